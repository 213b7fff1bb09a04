#pragma once
// The handler form of the recording, calibration and processing routes.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>

#include "camera/camera_group/camera_group.h"
#include "server/api/http/router.h"

namespace quiltra::server {

class QuiltraApplication;

// The work gets the application object. An HTTPException it raises passes unchanged; any other
// failure is logged with its trace as `failure_line` followed by its text, and answered with the
// text: 409 for a take folder that holds an earlier take's files (FileExistsError), else 500.
using RecordingRouteWork =
    std::function<boost::asio::awaitable<HttpResponse>(QuiltraApplication&, RouteRequest&)>;
AsyncHandler recording_route_handler(std::string failure_line, RecordingRouteWork work);

// Adds a POST route with a required body that runs `work` through recording_route_handler.
void add_recording_route(Router& router, std::string path, std::string summary,
                         RequestModel body_model, Json response_schema, std::string failure_line,
                         RecordingRouteWork work);

// Launches the processing of a take once it is finalised.
using ProcessTake =
    std::function<boost::asio::awaitable<void>(QuiltraApplication&, const camera::RecordingInfo&)>;
// For a stop-and-process route whose take waits for room: `process` runs on `executor` (the
// event loop's) once the take is finalised; its failure is logged as `what` (the processing's
// name), and nothing runs when the take is never finalised.
void process_once_finalised(const boost::asio::any_io_executor& executor,
                            const camera::RecordingResult& stopped, std::string what,
                            ProcessTake process);

}  // namespace quiltra::server
