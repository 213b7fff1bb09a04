#pragma once
// The benchmarks' websocket server: the HTTP server with the server's relay on
// "/websocket/connect", fed by a given source, its loop on a thread of its own.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/ipc/shared_value.h"
#include "server/api/http/http_server.h"
#include "server/api/websocket/relay_source.h"
#include "server/api/websocket/websocket_server.h"

namespace quiltra::bench {

class RelayServer {
 public:
  RelayServer(server::RelaySource& source, runtime::SharedFlag flag)
      : source_(source), flag_(std::move(flag)) {
    server::HttpServerOptions options;
    options.websocket_handler = [this](const server::HttpRequest&) -> server::WebsocketHandler {
      return [this](std::shared_ptr<server::WebsocketUpgrade> upgrade) {
        return server::serve_websocket(std::move(upgrade), flag_, source_, cors_);
      };
    };
    server_.emplace(
        io_context_,
        [](const server::HttpRequest&) -> boost::asio::awaitable<server::HttpResponse> {
          co_return server::detail_response(404, "Not Found");
        },
        options);
    port = server_->listen();
    loop_ = std::thread([this] { io_context_.run(); });
  }
  ~RelayServer() {
    server_->request_exit();
    loop_.join();
  }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  int port = 0;
  boost::asio::any_io_executor executor() { return io_context_.get_executor(); }

 private:
  server::RelaySource& source_;
  runtime::SharedFlag flag_;
  server::CorsPolicy cors_;
  boost::asio::io_context io_context_;
  std::optional<server::HttpServer> server_;
  std::thread loop_;
};

}  // namespace quiltra::bench
