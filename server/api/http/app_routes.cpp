/*
 * Builds the routers for the application-level routes. The root and health routes need nothing
 * from the web application, while the shutdown handler keeps a reference to it, so the WebApp has
 * to outlive that router. Shutdown is a fixed sequence: finish recordings, announce the stop, set
 * the kill flag, pause briefly, then signal this very process.
 */
#include "server/api/http/app_routes.h"

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/data_paths.h"
#include "runtime/utilities/async_waits.h"
#include "server/app/quiltra_application.h"
#include "server/app/web_app.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& app_routes_logger = runtime::get_logger("server.api.http.app_routes");

// Reads the icon from disk on each request, in binary mode so that its bytes arrive unaltered. A
// file that cannot be opened raises FileNotFoundError, leaving the answer to the caller.
HttpResponse favicon() {
  const auto path = runtime::quiltra_favicon_ico_path();
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FileNotFoundError("File at path " + path.string() + " does not exist.");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  HttpResponse response;
  response.content_type = "image/vnd.microsoft.icon";
  response.body = bytes.str();
  return response;
}

}  // namespace

Router make_root_router(WebApp&) {
  Router router("", {"App"});
  Route root = make_route("GET", "/");
  root.async_handler = [](RouteRequest&) -> asio::awaitable<HttpResponse> { co_return redirect_response("/docs"); };
  root.include_in_schema = false;
  router.add(std::move(root));
  Route icon = make_route("GET", "/favicon.ico");
  icon.plain_handler = [](RouteRequest&) { return favicon(); };
  icon.include_in_schema = false;
  router.add(std::move(icon));
  return router;
}

Router make_health_router(WebApp&) {
  Router router("", {"App"});
  Route health = make_route("GET", "/health", "Health check");
  health.plain_handler = [](RouteRequest&) { return json_response({{"alive", true}, {"pid", ::getpid()}}); };
  health.response_schema = {{"type", "object"},
                            {"properties", {{"alive", {{"type", "boolean"}}}, {"pid", {{"type", "integer"}}}}}};
  router.add(std::move(health));
  return router;
}

Router make_shutdown_router(WebApp& app) {
  Router router("", {"App"});
  Route shutdown = make_route("GET", "/shutdown", "Gracefully shutdown the server");
  shutdown.changes_state = true;
  shutdown.async_handler = [&app](RouteRequest& request) -> asio::awaitable<HttpResponse> {
    app_routes_logger.api("Shutdown requested via API - {}", request.url());
    // A take being recorded is finished first: the stop flag ends the capture workers at once.
    co_await get_quiltra_app().camera_group_manager.finish_recordings_before_exit();
    // Noted before the flag is set, so the registry already knows the stop is intended when
    // workers begin to end. Without a registry the step is skipped.
    if (app.state.worker_registry) app.state.worker_registry->note_orderly_stop();
    runtime::set_flag(app.state.global_kill_flag);
    // Leaves a short gap between flag and signal; it suspends this coroutine only, so the event
    // loop goes on serving.
    co_await runtime::await_100ms();
    ::kill(::getpid(), SIGTERM);
    // Reached, like the answer below, only when SIGTERM has a handler: the signal's default action
    // would end the process first.
    app_routes_logger.info("Sent SIGTERM signal to initiate shutdown");
    co_return json_response({{"status", "shutdown_initiated"}, {"message", "Server shutting down. Goodbye! 👋"}});
  };
  shutdown.response_schema = {{"type", "object"},
                              {"properties", {{"status", {{"type", "string"}}}, {"message", {{"type", "string"}}}}}};
  router.add(std::move(shutdown));
  return router;
}

}  // namespace quiltra::server
