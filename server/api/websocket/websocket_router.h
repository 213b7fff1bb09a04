#pragma once
// The websocket's route: "/websocket/connect", where the front end keeps its one websocket open.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_server.h"

#include <memory>
#include <string>
#include <vector>

namespace quiltra::server {

class WebApp;

struct WebsocketRoute {
  std::string path;  // relative to the router's prefix
  WebsocketHandler handler;
  std::string description;  // for the API documentation, which has no websocket paths
};

struct WebsocketRouter {
  std::string prefix;
  std::vector<std::string> tags;
  std::vector<WebsocketRoute> routes;
};

// Relays the application object's frames, progress and state and the log records to one client;
// the stop flag comes from the web application's state.
boost::asio::awaitable<void> websocket_server_connect(WebApp& app, std::shared_ptr<WebsocketUpgrade> upgrade);

// Prefix "/websocket", tag "Websocket".
WebsocketRouter websocket_router(WebApp& app);

}  // namespace quiltra::server
