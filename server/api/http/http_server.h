#pragma once
// The HTTP/1.1 server on the event loop: accepts on loopback addresses only, reads each request
// within the read timeout and body limit, hands it to the request handler and writes the answer.
// One request in flight per connection; a closed or reset connection is normal, not an error.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quiltra::server {

struct WebsocketUpgrade;
// Takes over a connection that became a websocket; runs until the websocket has ended.
using WebsocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebsocketUpgrade>)>;

struct HttpServerOptions {
  std::vector<std::string> addresses = {"127.0.0.1"};  // loopback addresses only
  int port = 0;                                        // 0: any free port
  std::size_t max_body_bytes = 16 * 1024 * 1024;       // larger bodies get 413
  std::chrono::seconds read_timeout{30};               // per request, and for an idle connection
  // Told of connection failures other than the normal ends (close, reset, timeout); the start-up
  // installs the connection-reset filter here.
  std::function<void(std::error_code error, std::string_view message)> on_error;
  // The handler of a websocket upgrade request for this request's path; empty for a path that has
  // none (the request is then answered as a plain one). Upgraded connections are not answered by
  // the request handler.
  std::function<WebsocketHandler(const HttpRequest&)> websocket_handler;
};

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

class HttpServer {
 public:
  // A handler failure is answered 500 {"detail": "Internal Server Error"}.
  HttpServer(boost::asio::io_context& io_context, RequestHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every address and starts accepting; returns the port. ValueError for an address that is
  // not loopback, OSError when binding fails. Does nothing once an exit was requested.
  int listen();
  // From any thread: stop accepting, finish the answers in flight, close idle connections. The
  // event loop's run() returns once every connection has ended.
  void request_exit();
  bool exit_requested() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quiltra::server
