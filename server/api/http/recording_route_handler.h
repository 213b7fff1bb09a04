#pragma once
// The handler form of the recording, calibration and processing routes.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/router.h"

#include <functional>
#include <string>

namespace quiltra::server {

class QuiltraApplication;

// The work gets the application object. An HTTPException it raises passes unchanged; any other
// failure is logged with its trace as `failure_line` followed by its text, and answered with the
// text: 409 for a take folder that holds an earlier take's files (FileExistsError), else 500.
using RecordingRouteWork = std::function<boost::asio::awaitable<HttpResponse>(QuiltraApplication&, RouteRequest&)>;
AsyncHandler recording_route_handler(std::string failure_line, RecordingRouteWork work);

}  // namespace quiltra::server
