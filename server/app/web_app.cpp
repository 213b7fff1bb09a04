/*
 * Assembles the web application and runs its requests and its lifespan. create_web_app builds the
 * object, mounts the routes, then fills the lifespan hooks and the OpenAPI text. An HTTP request
 * passes through logging, then the CORS policy, then the route table, whose two guards consult
 * that same policy. Websocket upgrades bypass the table: their handlers sit in a separate list
 * searched by full path. Start-up prepares the base folder before telemetry begins, and shutdown
 * raises the shared kill flag as its last act before the closing log line.
 */
#include "server/app/web_app.h"

#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "server/api/middleware/request_logging.h"
#include "server/api/websocket/websocket_router.h"
#include "server/app/quiltra_application.h"
#include "server/app/routers.h"
#include "server/app/server_constants.h"
#include "server/pings/telemetry.h"
#include "server/system/data_folder_recovery.h"
#include "server/system/system_report.h"

#include <filesystem>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& web_app_logger = runtime::get_logger("server.app.web_app");

// A Route carries a single method, so the bracketed list has one entry: "GET" gives "[GET]".
std::string methods_text(const Route& route) { return "[" + route.method + "]"; }

void register_routes(WebApp& app) {
  // Hidden and not logged: "/", "/favicon.ico" and the documentation page.
  app.routes.mount(root_router(app));
  app.routes.mount(docs_router(app));

  web_app_logger.api("\nRegistering WebSocket routes:");
  const WebsocketRouter websockets = websocket_router(app);
  for (const auto& route : websockets.routes) {
    // Prefix and path are joined here into the exact string that websocket_handler compares with
    // the request path. The handler is copied, so the entry does not depend on the local router.
    app.websocket_routes.emplace_back(websockets.prefix + route.path, route.handler);
    web_app_logger.api("\tRegistered WebSocket route: {}", app.websocket_routes.back().first);
  }

  web_app_logger.api("\nRegistering App level routes:");
  for (const auto& router : app_routers(app)) {
    // The pointers returned by mount are read before the next mount call and not kept.
    for (const auto* mounted : app.routes.mount(router)) {
      web_app_logger.api("\tRegistered: {} with methods: {}", mounted->full_path,
                         methods_text(mounted->route));
    }
  }

  web_app_logger.api("\nRegistering Quiltra endpoints:");
  const std::string quiltra_prefix = std::string("/") + PACKAGE_NAME;
  for (const auto& router : quiltra_routers(app)) {
    for (const auto* mounted : app.routes.mount(router, quiltra_prefix)) {
      web_app_logger.api("\tRegistering route: `{}` with methods: {}", mounted->full_path,
                         methods_text(mounted->route));
    }
  }

  web_app_logger.api("\nRegistering TamselCam endpoints:");
  const std::string camera_prefix = std::string("/") + CAMERA_PACKAGE_NAME;
  for (const auto& router : tamselcam_routers(app)) {
    // These lines are logged before mounting, so the path is put together from prefix, router
    // prefix and route path instead of being read from full_path.
    for (const auto& route : router.routes()) {
      web_app_logger.api("\tRegistering route: `{}{}{}` with methods: {}", camera_prefix,
                         router.prefix(), route.path, methods_text(route));
    }
    app.routes.mount(router, camera_prefix);
  }
}

}  // namespace

// The guards capture this, so a WebApp must stay at one address once built. Inside them this->cors
// names the member; plain cors would name the constructor parameter, which has been moved from.
WebApp::WebApp(runtime::WebAppState state, CorsPolicy cors) : state(std::move(state)), cors(std::move(cors)) {
  routes.set_state_change_guard([this](const HttpRequest& request) { return this->cors.refuse_cross_site(request); });
  routes.set_route_guard([this](const HttpRequest& request) { return this->cors.refuse_foreign_host(request); });
}

// The request is captured by reference across suspensions, so the caller has to keep it alive
// until the returned awaitable has finished.
asio::awaitable<HttpResponse> WebApp::handle(const HttpRequest& request) {
  return log_requests(request, [this, &request]() -> asio::awaitable<HttpResponse> {
    // A preflight answer ends the request here: it reaches neither the routes nor add_headers.
    if (auto answer = cors.preflight(request)) co_return *answer;
    HttpResponse response = co_await routes.dispatch(request);
    cors.add_headers(request, response);
    co_return response;
  });
}

// Compares whole paths, without patterns. If two entries share a path, the first registered wins.
WebsocketHandler WebApp::websocket_handler(const HttpRequest& request) const {
  const std::string path = request.path();
  for (const auto& [route_path, handler] : websocket_routes) {
    if (route_path == path) return handler;
  }
  return {};
}

asio::awaitable<void> WebApp::lifespan_startup() {
  web_app_logger.api("Quiltra API starting...");
  if (lifespan_hooks.system_report) co_await lifespan_hooks.system_report(*this);
  const auto base_folder = runtime::get_default_quiltra_base_folder_path();
  // Existing folders are no error, but a failure to create one throws and ends start-up before
  // recovery and telemetry.
  std::filesystem::create_directories(base_folder);
  web_app_logger.info("Base folder: {}", base_folder);
  co_await recover_data_folders_off_event_loop();
  if (lifespan_hooks.start_telemetry) co_await lifespan_hooks.start_telemetry(*this);
  web_app_logger.success(
      "Quiltra API {} started successfully 💀✨\nSwagger API docs: {}://{}:{}/docs", PACKAGE_VERSION,
      PROTOCOL, HOSTNAME, state.port);
}

void WebApp::lifespan_shutdown() {
  web_app_logger.api("Quiltra API shutting down...");
  if (lifespan_hooks.stop_telemetry) lifespan_hooks.stop_telemetry(*this);
  // The orderly stop is noted before the kill flag is raised, so whoever reacts to the flag finds
  // it already recorded. The registry may be null.
  if (state.worker_registry) state.worker_registry->note_orderly_stop();
  runtime::set_flag(state.global_kill_flag);
  web_app_logger.success("Quiltra API shutdown complete - Goodbye! 👋");
}

std::unique_ptr<WebApp> create_web_app(runtime::SharedFlag global_kill_flag,
                                       std::shared_ptr<runtime::WorkerRegistry> worker_registry, int port) {
  auto app = std::make_unique<WebApp>(runtime::WebAppState{std::move(global_kill_flag), std::move(worker_registry), port},
                                      CorsPolicy::from_environment());
  // The application object (and the camera group manager it obtains) exists before the first
  // request reaches a route.
  create_quiltra_app(*app);
  register_routes(*app);
  app->lifespan_hooks.system_report = [](WebApp&) { return log_system_info_off_event_loop(); };
  app->lifespan_hooks.start_telemetry = [](WebApp&) -> asio::awaitable<void> {
    initialize_telemetry();
    co_return;
  };
  app->lifespan_hooks.stop_telemetry = [](WebApp&) { shutdown_telemetry(); };
  web_app_logger.debug("Adding middleware...");
  std::string description =
      std::string("The local back end of Quiltra: it captures synchronised camera video, tracks and triangulates "
                  "skeletons live and from recordings, and hands processed recordings to Blender.\n\n") +
      PACKAGE_DESCRIPTION;
  // A second router is built just to read the descriptions; the handlers in use are those stored
  // by register_routes.
  const WebsocketRouter websockets = websocket_router(*app);
  for (const auto& route : websockets.routes) {
    description += "\n\nWebSocket `" + websockets.prefix + route.path + "`: " + route.description;
  }
  app->routes.set_openapi_info({DOCS_TITLE, PACKAGE_VERSION, std::move(description)});
  return app;
}

}  // namespace quiltra::server
