#pragma once
// The benchmarks' websocket server: the HTTP server with the server's relay on
// "/websocket/connect", fed by a given source, its loop on a thread of its own.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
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

// Connects to "/websocket/connect", acknowledges every image message at once and hands its frame
// number to `on_image` as it arrives, until `seconds` have passed.
template <typename OnImage>
void acknowledging_client(int port, double seconds, OnImage&& on_image) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  asio::io_context io_context;
  websocket::stream<tcp::socket> ws(io_context);
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/websocket/connect");
  ws.next_layer().set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    buffer.clear();
    boost::beast::error_code error;
    ws.read(buffer, error);
    if (error) break;
    const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
    // The image message starts with its header record: type 0, then the frame number at byte 8.
    if (ws.got_text() || buffer.size() < 16 || bytes[0] != 0) continue;
    std::int64_t frame_number = 0;
    std::memcpy(&frame_number, bytes + 8, sizeof(frame_number));
    on_image(frame_number);
    ws.text(true);
    ws.write(asio::buffer(fmt::format(R"({{"frameNumber": {}}})", frame_number)));
  }
  boost::beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
}

}  // namespace quiltra::bench
