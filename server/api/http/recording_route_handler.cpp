/*
 * Wraps the work of a recording route so that its failures become logged HTTP errors, and starts a
 * take's processing after the take is finalised. add_recording_route makes the wrapped work the
 * async_handler of a POST route, so it runs inside RouteTable::dispatch, which builds the response
 * from the HTTPException thrown here. process_once_finalised returns nothing to a client, so the
 * outcome of the processing goes to the log.
 */
#include "server/api/http/recording_route_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

auto& recording_route_handler_logger = runtime::get_logger("server.api.http.recording_routes");

// Takes its arguments by value because the coroutine can outlive the callback that starts it, and
// references would dangle. It catches the failure itself, as a detached spawn would drop the
// exception unseen.
boost::asio::awaitable<void> launch_processing(std::string what, ProcessTake process,
                                               camera::RecordingInfo info) {
  try {
    co_await process(get_quiltra_app(), info);
    recording_route_handler_logger.api("{} of recording '{}' launched once it was finalised", what,
                                       info.recording_name());
  } catch (const std::exception& error) {
    recording_route_handler_logger.error(
        "{} of recording '{}' could not be launched once it was finalised: {}", what,
        info.recording_name(), error.what());
  }
}

}  // namespace

AsyncHandler recording_route_handler(std::string failure_line, RecordingRouteWork work) {
  // The captures live in the lambda object and not in the coroutine's frame, so the stored handler
  // has to outlive each request it is running.
  return [failure_line = std::move(failure_line),
          work = std::move(work)](RouteRequest& request) -> boost::asio::awaitable<HttpResponse> {
    try {
      co_return co_await work(get_quiltra_app(), request);
    } catch (const HTTPException&) {
      throw;
    } catch (const std::exception& error) {
      recording_route_handler_logger.exception("{}{}", failure_line, error.what());
      // A take folder holding an earlier take's files is a conflict, as on the camera routes.
      throw HTTPException(dynamic_cast<const FileExistsError*>(&error) ? 409 : 500, error.what());
    }
  };
}

void add_recording_route(Router& router, std::string path, std::string summary,
                         RequestModel body_model, Json response_schema, std::string failure_line,
                         RecordingRouteWork work) {
  Route route = make_route("POST", std::move(path), std::move(summary));
  route.body_model = std::move(body_model);
  route.response_schema = std::move(response_schema);
  route.async_handler = recording_route_handler(std::move(failure_line), std::move(work));
  router.add(std::move(route));
}

void process_once_finalised(const boost::asio::any_io_executor& executor,
                            const camera::RecordingResult& stopped, std::string what,
                            ProcessTake process) {
  // Captures copies, as `stopped` may be gone when the take is finalised. The callback only spawns
  // the coroutine, so the processing runs on the executor whichever thread calls back.
  stopped.finalisation->then([executor, what = std::move(what),
                              process = std::move(process)](const camera::RecordingInfo& info) {
    boost::asio::co_spawn(executor, launch_processing(what, process, info), boost::asio::detached);
  });
}

}  // namespace quiltra::server
