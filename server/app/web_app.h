#pragma once
// The web application: its state record, the table of mounted routes, CORS, request logging and
// the lifespan hook that runs once when serving begins and once when it ends.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "runtime/ipc/web_app_state.h"
#include "server/api/http/http_server.h"
#include "server/api/http/router.h"
#include "server/api/middleware/cors.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quiltra::server {

class WebApp;
using StartupHook = std::function<boost::asio::awaitable<void>(WebApp&)>;
using ShutdownHook = std::function<void(WebApp&)>;

// Where the start-up system report and usage pings plug into the lifespan.
struct LifespanHooks {
  StartupHook system_report;    // logs the report of the machine and its programs
  StartupHook start_telemetry;  // starts usage pings
  ShutdownHook stop_telemetry;  // final flush of usage pings
};

class WebApp {
 public:
  WebApp(runtime::WebAppState state, CorsPolicy cors);

  runtime::WebAppState state;
  RouteTable routes;
  // Full path -> handler of the websocket routes; reached by upgrade requests only, not logged.
  std::vector<std::pair<std::string, WebsocketHandler>> websocket_routes;
  CorsPolicy cors;
  LifespanHooks lifespan_hooks;

  // Request logging around CORS around the routes.
  boost::asio::awaitable<HttpResponse> handle(const HttpRequest& request);
  // The websocket route of the request's path; empty when there is none.
  WebsocketHandler websocket_handler(const HttpRequest& request) const;

  // The lifespan's start (before the port accepts connections) and end (after serving).
  boost::asio::awaitable<void> lifespan_startup();
  void lifespan_shutdown();
};

// The web application with every route mounted (the camera routes under "/tamselcam").
std::unique_ptr<WebApp> create_web_app(runtime::SharedFlag global_kill_flag,
                                       std::shared_ptr<runtime::WorkerRegistry> worker_registry, int port);

}  // namespace quiltra::server
