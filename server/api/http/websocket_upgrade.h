#pragma once
// A request that asks to become a websocket, as the HTTP server hands it over: the connection's
// stream, the request as read, and the slot through which the server tells the websocket that it
// is exiting.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_types.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

namespace quiltra::server {

struct WebsocketUpgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> message;
  HttpRequest request;
  // Set by the websocket handler before it first suspends; run on the event loop once the server
  // is asked to exit, so that no websocket holds the exit up.
  std::function<void()> on_server_exit;
};

}  // namespace quiltra::server
