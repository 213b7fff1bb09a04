#include "server/api/http/recording_route_handler.h"

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

auto& recording_route_handler_logger = runtime::get_logger("server.api.http.recording_routes");

}  // namespace

AsyncHandler recording_route_handler(std::string failure_line, RecordingRouteWork work) {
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

}  // namespace quiltra::server
