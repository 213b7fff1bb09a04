#include "server/api/http/http_server.h"

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/api/http/websocket_upgrade.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <optional>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

auto& http_server_logger = runtime::get_logger("server.api.http.http_server");

constexpr std::chrono::seconds WRITE_TIMEOUT{60};
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
constexpr std::chrono::seconds ACCEPT_REPORT_PERIOD{10};

// The system has no descriptor or buffer to give a new connection right now.
bool is_resource_shortage(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::no_memory;
}

// A listening socket with close-on-exec set as it is made, non-blocking for accept_close_on_exec.
void open_close_on_exec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                        beast::error_code& ec) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec = beast::error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  acceptor.non_blocking(true, ec);
}

// Waits on the event loop for a connection and accepts it with close-on-exec set as it is made, so
// that no program started meanwhile (a worker, ffmpeg) holds it.
asio::awaitable<tcp::socket> accept_close_on_exec(tcp::acceptor& acceptor, beast::error_code& ec) {
  while (true) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tcp::socket(acceptor.get_executor());
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(acceptor.get_executor());
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return socket;
    }
    // Another wake-up took the connection, or its client reset it before it was taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
      continue;
    ec = beast::error_code(errno, boost::system::system_category());
    co_return tcp::socket(acceptor.get_executor());
  }
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;  // between a complete request and its written answer
  std::weak_ptr<WebsocketUpgrade> websocket;  // set once the connection became a websocket
};

// The body is moved out, not copied: the event loop touches a large body no more than it must.
HttpRequest to_request(http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

template <class Body>
http::response<Body> message_head(const HttpResponse& response, unsigned version, bool keep_alive) {
  http::response<Body> message{static_cast<http::status>(response.status), version};
  message.set(http::field::server, "quiltra");
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keep_alive);
  return message;
}

http::response<http::string_body> to_message(HttpResponse& response, unsigned version, bool keep_alive) {
  auto message = message_head<http::string_body>(response, version, keep_alive);
  message.body() = std::move(response.body);
  message.prepare_payload();
  return message;
}

// Large enough to keep the socket busy, small enough that many parallel streams stay cheap.
constexpr std::size_t FILE_CHUNK_BYTES = 256 * 1024;

bool is_loopback_address(const asio::ip::address& address) { return address.is_loopback(); }

// Whether the peer has closed (or reset) the connection: it sends nothing more and will read no
// answer. Data it sent ahead (a pipelined request) does not count.
bool peer_has_closed(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A request HTTP/1.1 forbids: one without Host, or with more than one.
std::optional<HttpResponse> refuse_host_fields(const http::request<http::string_body>& message) {
  const auto hosts = message.count(http::field::host);
  if (hosts > 1) return detail_response(400, "More than one Host header");
  if (hosts == 0 && message.version() >= 11) return detail_response(400, "Missing Host header");
  return std::nullopt;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io_context, RequestHandler handler, HttpServerOptions options)
      : io_context(io_context), handler(std::move(handler)), options(std::move(options)) {}

  asio::io_context& io_context;
  RequestHandler handler;
  HttpServerOptions options;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::list<std::weak_ptr<Connection>> connections;  // touched on the event loop only
  // Shared with requests still being answered, which may outlive the server when stuck.
  std::shared_ptr<std::atomic<bool>> exit_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& exiting = *exit_flag;

  void report(const beast::error_code& ec, std::string_view message) {
    // A peer that closes or resets its connection is normal.
    if (!options.on_error || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
        ec == asio::error::eof || ec == asio::error::not_connected || ec == beast::error::timeout) {
      return;
    }
    options.on_error(std::error_code(ec), message);
  }

  // A failure to accept for lack of descriptors or memory repeats at once until some are freed:
  // the loop pauses between tries and logs one line per period, so that it neither spins nor
  // floods the log, and serves again within a pause once the system has room.
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor.get_executor());
    std::chrono::steady_clock::time_point last_report{};
    std::size_t unreported = 0;
    while (!exiting) {
      beast::error_code ec;
      tcp::socket socket = co_await accept_close_on_exec(acceptor, ec);
      if (ec) {
        if (ec == asio::error::operation_aborted || exiting) break;
        if (!is_resource_shortage(ec)) {
          report(ec, "accepting a connection");
          continue;
        }
        ++unreported;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report >= ACCEPT_REPORT_PERIOD) {
          http_server_logger.warning(
              "Cannot accept connections: {} ({} failed attempt(s); retrying every {} ms)",
              ec.message(), unreported, ACCEPT_RETRY_PAUSE.count());
          last_report = now;
          unreported = 0;
        }
        pause.expires_after(ACCEPT_RETRY_PAUSE);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket));
      connections.remove_if([](const auto& weak) { return weak.expired(); });
      connections.push_back(connection);
      asio::co_spawn(acceptor.get_executor(), session(connection), asio::detached);
    }
  }

  asio::awaitable<void> write(Connection& connection, HttpResponse response, unsigned version, bool keep_alive,
                              beast::error_code& ec) {
    if (response.file) {
      co_await write_file(connection, response, version, keep_alive, ec);
      co_return;
    }
    auto message = to_message(response, version, keep_alive);
    connection.stream.expires_after(WRITE_TIMEOUT);
    co_await http::async_write(connection.stream, message, asio::redirect_error(asio::use_awaitable, ec));
  }

  // The head, then the file's bytes read chunk by chunk into one buffer and written by this
  // connection's own asynchronous writes. A file that shrinks meanwhile ends the connection, since
  // the announced length can no longer be kept.
  asio::awaitable<void> write_file(Connection& connection, const HttpResponse& response, unsigned version,
                                   bool keep_alive, beast::error_code& ec) {
    const FileBody& file = *response.file;
    auto message = message_head<http::empty_body>(response, version, keep_alive);
    message.content_length(file.length);
    http::response_serializer<http::empty_body> serializer{message};
    connection.stream.expires_after(WRITE_TIMEOUT);
    co_await http::async_write_header(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    std::vector<char> chunk(std::min<std::uint64_t>(file.length, FILE_CHUNK_BYTES));
    std::uint64_t offset = file.offset;
    std::uint64_t remaining = file.length;
    while (!ec && remaining > 0) {
      const ssize_t n = ::pread(file.fd.get(), chunk.data(), std::min<std::uint64_t>(remaining, chunk.size()),
                                static_cast<off_t>(offset));
      if (n <= 0) {
        ec = n < 0 ? beast::error_code(errno, beast::system_category()) : beast::error_code(asio::error::eof);
        break;
      }
      connection.stream.expires_after(WRITE_TIMEOUT);
      co_await asio::async_write(connection.stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      offset += static_cast<std::uint64_t>(n);
      remaining -= static_cast<std::uint64_t>(n);
    }
  }

  // After refusing a request early, reads and drops what the client still sends (up to a bound), so
  // that closing does not reset the connection before the client has read the answer.
  asio::awaitable<void> drain(Connection& connection) {
    beast::error_code ec;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 * 1024);
    std::size_t dropped = 0;
    connection.stream.expires_after(std::chrono::seconds(5));
    while (!ec && dropped < (std::size_t{8} << 20)) {
      dropped += co_await connection.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    while (!exiting) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      connection->busy = false;
      connection->stream.expires_after(options.read_timeout);
      beast::error_code ec;
      co_await http::async_read(connection->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      connection->busy = true;
      if (ec == http::error::body_limit) {
        co_await write(*connection, detail_response(413, fmt::format("Request body larger than {} bytes", options.max_body_bytes)),
                       11, false, ec);
        if (!ec) co_await drain(*connection);
        break;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        break;
      }
      if (ec) {
        // A malformed request is the client's fault and answered below; anything else is reported.
        if (ec.category() != http::make_error_code(http::error::bad_target).category()) report(ec, "reading a request");
        if (parser.got_some()) {
          co_await write(*connection, detail_response(400, "Invalid HTTP request"), 11, false, ec);
          if (!ec) co_await drain(*connection);
        }
        break;
      }
      auto& message = parser.get();
      if (auto refusal = refuse_host_fields(message)) {
        co_await write(*connection, std::move(*refusal), message.version(), false, ec);
        if (!ec) co_await drain(*connection);
        break;
      }
      HttpRequest request = to_request(message);
      // The session holds the connection, and so its descriptor, until the answer is written. An
      // exiting server answers no more long work: it is abandoned as if its client had gone.
      request.client_gone = [fd = connection->stream.socket().native_handle(), exit_flag = exit_flag] {
        return *exit_flag || peer_has_closed(fd);
      };
      if (options.websocket_handler && !exiting && beast::websocket::is_upgrade(message)) {
        if (auto websocket_handler = options.websocket_handler(request)) {
          // The websocket owns the stream from here on; this session only waits for its end.
          auto upgrade = std::make_shared<WebsocketUpgrade>(
              WebsocketUpgrade{std::move(connection->stream), parser.release(), std::move(request), {}});
          connection->websocket = upgrade;
          try {
            co_await websocket_handler(std::move(upgrade));
          } catch (const std::exception& error) {
            http_server_logger.debug("Websocket ended with a failure: {}", error.what());
          }
          co_return;
        }
      }
      HttpResponse response;
      try {
        response = co_await handler(request);
      } catch (const std::exception&) {
        response = detail_response(500, "Internal Server Error");
      }
      const bool keep_alive = message.keep_alive() && !exiting;
      co_await write(*connection, std::move(response), message.version(), keep_alive, ec);
      if (ec) report(ec, "writing an answer");
      if (ec || !keep_alive) break;
    }
    beast::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
  }

  void stop() {
    beast::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    for (auto& weak : connections) {
      auto connection = weak.lock();
      if (!connection) continue;
      if (auto websocket = connection->websocket.lock()) {
        if (websocket->on_server_exit) websocket->on_server_exit();
      } else if (!connection->busy) {
        connection->stream.socket().cancel(ignored);
      }
    }
  }
};

HttpServer::HttpServer(asio::io_context& io_context, RequestHandler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io_context, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

int HttpServer::listen() {
  if (impl_->exiting) return impl_->options.port;
  int port = impl_->options.port;
  for (const auto& text : impl_->options.addresses) {
    beast::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec || !is_loopback_address(address)) {
      throw ValueError(fmt::format("The server listens on loopback addresses only, not {}", text));
    }
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->io_context);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    open_close_on_exec(*acceptor, endpoint, ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw OSError(fmt::format("[Errno {}] error while attempting to bind on address ('{}', {}): {}", ec.value(), text,
                                port, ec.message()));
    }
    port = acceptor->local_endpoint().port();
    impl_->acceptors.push_back(std::move(acceptor));
  }
  impl_->options.port = port;
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->io_context, impl_->accept_loop(*acceptor), asio::detached);
  }
  return port;
}

void HttpServer::request_exit() {
  if (impl_->exiting.exchange(true)) return;
  asio::post(impl_->io_context, [impl = impl_] { impl->stop(); });
}

bool HttpServer::exit_requested() const { return impl_->exiting; }

}  // namespace quiltra::server
