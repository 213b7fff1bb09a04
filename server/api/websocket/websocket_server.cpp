#include "server/api/websocket/websocket_server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "camera/timestamps/framerate_tracker.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/errors.h"
#include "runtime/logs/exception_trace.h"
#include "runtime/logs/log_handlers.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/logging_config.h"
#include "runtime/utilities/py_format.h"
#include "server/api/http/json_body.h"
#include "server/api/http/router.h"
#include "server/api/http/websocket_upgrade.h"
#include "server/api/websocket/client_messages.h"
#include "server/api/websocket/tracker_schemas.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

auto& websocket_server_logger = runtime::get_logger("server.api.websocket.websocket_server");

constexpr double RESULT_WAIT_S = 0.5;
constexpr std::chrono::seconds APP_STATE_POLL_INTERVAL{1};
// How long closing may wait for the client's answer before the socket is simply closed.
constexpr std::chrono::seconds CLOSE_GUARD{2};

// The connection itself failed (closed, reset, broken pipe, protocol error, timeout): it ends
// this connection only, as a disconnect.
class ConnectionLost : public std::runtime_error {
 public:
  explicit ConnectionLost(const beast::error_code& error) : std::runtime_error(error.message()) {}
};

// The send lock: one write in flight per connection. Waiters sleep on a timer that never expires
// by itself; each release wakes one of them.
class SendLock {
 public:
  explicit SendLock(const asio::any_io_executor& executor)
      : gate_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> acquire() {
    while (locked_) {
      beast::error_code woken;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    locked_ = true;
  }
  void release() {
    locked_ = false;
    gate_.cancel_one();
  }

 private:
  asio::steady_timer gate_;
  bool locked_ = false;
};

class SendLockGuard {
 public:
  explicit SendLockGuard(SendLock& lock) : lock_(lock) {}
  ~SendLockGuard() { lock_.release(); }
  SendLockGuard(const SendLockGuard&) = delete;
  SendLockGuard& operator=(const SendLockGuard&) = delete;

 private:
  SendLock& lock_;
};

std::string encode_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

class WebsocketServer : public std::enable_shared_from_this<WebsocketServer> {
 public:
  WebsocketServer(WsStream websocket, runtime::SharedFlag global_kill_flag, RelaySource& source,
                  WorkLane* large_messages)
      : websocket_(std::move(websocket)),
        global_kill_flag_(std::move(global_kill_flag)),
        source_(source),
        large_messages_(large_messages),
        send_lock_(websocket_.get_executor()),
        tasks_ended_(websocket_.get_executor(), asio::steady_timer::time_point::max()),
        acknowledgement_arrived_(websocket_.get_executor()),
        log_wait_(websocket_.get_executor()),
        state_wait_(websocket_.get_executor()) {
    if (!global_kill_flag_.is_open()) {
      throw ValueError("The web application's state has no global_kill_flag for the websocket server");
    }
  }

  // The handshake; false when it failed (the client is gone or spoke no websocket).
  asio::awaitable<bool> accept(const http::request<http::string_body>& request) {
    beast::get_lowest_layer(websocket_).expires_never();
    // A frame's small payload must not wait behind the client's delayed acknowledgement.
    beast::error_code ignored;
    beast::get_lowest_layer(websocket_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    websocket_.set_option(timeout);
    // The size limit is applied by read_message: Beast's own limit tears the connection down
    // while the client still sends, which resets it before the client reads the close code.
    websocket_.read_message_max(0);
    // Messages go out whole, straight from the caller's buffer.
    websocket_.auto_fragment(false);
    beast::error_code error;
    co_await websocket_.async_accept(request, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      websocket_server_logger.debug("Websocket handshake failed: {}", error.message());
      co_return false;
    }
    accepted_ = true;
    co_return true;
  }

  void enter() {
    continue_ = true;
    websocket_server_logger.debug("Websocket server entered");
  }

  // Closes the connection when it is still open (a failure to close is ignored); the tasks have
  // all ended when run() returned.
  asio::awaitable<void> leave() {
    continue_ = false;
    if (websocket_.is_open()) co_await close(close_code());
    websocket_server_logger.debug("Websocket server left");
  }

  // The server is exiting: close with 1001 so that the client lets go at once.
  void close_for_exit() {
    continue_ = false;
    wake_idle_tasks();
    if (!accepted_) {
      beast::error_code ignored;
      beast::get_lowest_layer(websocket_).socket().close(ignored);
      return;
    }
    asio::co_spawn(websocket_.get_executor(), close(websocket::close_code::going_away, shared_from_this()),
                   [](std::exception_ptr) {});
  }

  asio::awaitable<void> run() {
    websocket_server_logger.info("Starting websocket runner...");
    co_await send_tracker_schemas();
    auto self = shared_from_this();
    auto start = [&](asio::awaitable<void> task) {
      ++running_tasks_;
      asio::co_spawn(websocket_.get_executor(), std::move(task),
                     [self](std::exception_ptr error) { self->task_ended(error); });
    };
    start(frontend_image_relay());     // "WebsocketFrontendImageRelay"
    start(logs_relay());               // "WebsocketLogsRelay"
    start(client_message_handler());   // "WebsocketClientMessageHandler"
    start(app_state_sender());         // "WebsocketAppStateSender"
    while (running_tasks_ > 0) {
      beast::error_code woken;
      co_await tasks_ended_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (task_failure_) std::rethrow_exception(task_failure_);
  }

 private:
  bool should_continue() const { return !runtime::is_set(global_kill_flag_) && continue_ && websocket_.is_open(); }

  bool last_frame_acknowledged() const {
    return last_sent_frame_number_ == -1 || last_sent_acknowledged_;
  }

  void task_ended(std::exception_ptr error) {
    if (error && !task_failure_) {
      task_failure_ = error;
      try {
        std::rethrow_exception(error);
      } catch (...) {
        websocket_server_logger.exception("Error in websocket runner: {}",
                                          runtime::exception_summary(error));
      }
      cancel_tasks();
    } else if (runtime::is_set(global_kill_flag_) && !tasks_cancelled_ && running_tasks_ > 1) {
      // The system is stopping: the reader need not wait for the client's next message.
      cancel_tasks();
    }
    // A task ends once the connection is to end: the others look again at once.
    wake_idle_tasks();
    if (--running_tasks_ == 0) tasks_ended_.cancel();
  }

  // Ends the tasks still running: the polling ones at their next check, the reader once the
  // close handshake is done.
  void cancel_tasks() {
    continue_ = false;
    tasks_cancelled_ = true;
    wake_idle_tasks();
    asio::co_spawn(websocket_.get_executor(), close(close_code(), shared_from_this()), [](std::exception_ptr) {});
  }

  // 1001 once the system is stopping, else a normal close.
  websocket::close_code close_code() const {
    return runtime::is_set(global_kill_flag_) ? websocket::close_code::going_away : websocket::close_code::normal;
  }

  // A caller that may outlive this object passes it as the last argument, which the coroutine keeps.
  asio::awaitable<void> close(websocket::close_code code, std::shared_ptr<WebsocketServer> /*keep_alive*/ = nullptr) {
    if (closing_) co_return;
    closing_ = true;
    asio::steady_timer guard(websocket_.get_executor(), CLOSE_GUARD);
    guard.async_wait([this](const beast::error_code& error) {
      if (error) return;
      beast::error_code ignored;
      beast::get_lowest_layer(websocket_).socket().close(ignored);
    });
    beast::error_code ignored;
    co_await websocket_.async_close(code, asio::redirect_error(asio::use_awaitable, ignored));
    guard.cancel();
  }

  // The idle wait of 10 ms, cut short when the client's acknowledgement arrives, so that an
  // attentive client gets the next frame at once.
  asio::awaitable<void> wait_for_acknowledgement() {
    acknowledgement_arrived_.expires_after(std::chrono::milliseconds(10));
    beast::error_code woken;
    co_await acknowledgement_arrived_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }

  // The idle waits of the log relay and the state sender sleep on timers of their own, ended early
  // by what they wait for and by the connection's end (a task that ends, a close).
  void wake_idle_tasks() {
    log_wait_.cancel();
    state_wait_.cancel();
  }

  static asio::awaitable<void> sleep_on(asio::steady_timer& timer,
                                        asio::steady_timer::duration duration) {
    timer.expires_after(duration);
    beast::error_code woken;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }

  // Waits up to `duration`, less when the connection is to end meanwhile.
  asio::awaitable<void> wait_while_continuing(std::chrono::steady_clock::duration duration) {
    if (should_continue()) co_await sleep_on(state_wait_, duration);
  }

  // --- sending ---------------------------------------------------------------------------------

  asio::awaitable<void> write(asio::const_buffer bytes, bool text) {
    websocket_.text(text);
    beast::error_code error;
    co_await websocket_.async_write(bytes, asio::redirect_error(asio::use_awaitable, error));
    if (error) throw ConnectionLost(error);
  }

  // JSON text: sent only while the connection is open, else dropped.
  asio::awaitable<void> send_json_text(const std::string& text) {
    co_await send_lock_.acquire();
    SendLockGuard guard(send_lock_);
    if (websocket_.is_open()) co_await write(asio::buffer(text), true);
  }

  asio::awaitable<void> send_json(const Json& value) { co_await send_json_text(encode_json(value)); }

  // Binary messages are sent from the caller's buffer as they are.
  asio::awaitable<void> send_binary(const std::vector<std::uint8_t>& bytes) {
    co_await send_lock_.acquire();
    SendLockGuard guard(send_lock_);
    co_await write(asio::buffer(bytes), false);
  }

  asio::awaitable<void> send_tracker_schemas() {
    try {
      Json schemas = collect_active_tracker_schemas();
      Json names = Json::array();
      for (const auto& [name, schema] : schemas.items()) names.push_back(name);
      const Json message{{"schemas", std::move(schemas)}, {"message_type", "tracker_schemas"}};
      co_await send_json(message);
      websocket_server_logger.debug("Sent tracker_schemas message ({})", runtime::py_repr(names));
    } catch (const ConnectionLost&) {
      continue_ = false;  // the tasks see the closed connection and end at once
    } catch (const std::exception&) {
      websocket_server_logger.exception("Failed to send tracker_schemas handshake message");
    }
  }

  // --- the four tasks --------------------------------------------------------------------------

  asio::awaitable<void> frontend_image_relay() {
    websocket_server_logger.info("Starting frontend image payload relay...");
    try {
      while (should_continue()) co_await relay_pass();
    } catch (const ConnectionLost&) {
      websocket_server_logger.api("Client disconnected, ending Frontend Image relay task...");
      continue_ = false;
      co_return;
    } catch (const std::exception&) {
      websocket_server_logger.exception("Error in frontend image relay: {}",
                                        runtime::exception_summary(std::current_exception()));
      fail();
      throw;
    }
    if (!websocket_.is_open())
      websocket_server_logger.api("Client disconnected, ending Frontend Image relay task...");
  }

  asio::awaitable<void> relay_pass() {
    // Progress flows also while the client has not acknowledged the last frame.
    for (const auto& message : source_.take_progress_messages()) co_await send_json(message);

    if (!last_frame_acknowledged()) {
      const std::int64_t lag = last_sent_frame_number_ - last_received_frontend_confirmation_;
      if (lag < BACKPRESSURE_RESET_THRESHOLD) {
        co_await wait_for_acknowledgement();
        co_return;
      }
      websocket_server_logger.warning(
          "Frontend ack lag reached {} frames (threshold={}) — resetting ack counter", lag,
          BACKPRESSURE_RESET_THRESHOLD);
      last_received_frontend_confirmation_ = last_sent_frame_number_;
      last_sent_acknowledged_ = true;
    }

    co_await source_.wait_for_realtime_result(RESULT_WAIT_S);
    if (!should_continue()) co_return;
    FrontendPayloads payloads;
    bool overwritten = false;
    try {
      payloads = source_.get_latest_frontend_payloads(
          last_sent_by_group_, display_image_sizes_ ? *display_image_sizes_ : no_sizes_);
    } catch (FramesOutOfRange& out_of_range) {
      // The next fetch takes the newest frame; the progress taken before the failure still goes out.
      websocket_server_logger.warning("Ring buffer overwrite — resetting to latest frame");
      last_sent_frame_number_ = -1;
      last_sent_by_group_.clear();
      payloads.progress_messages = std::move(out_of_range.progress_messages);
      overwritten = true;
    }
    if (overwritten) {
      for (const auto& message : payloads.progress_messages) co_await send_json(message);
      co_return;
    }

    for (auto& packet : payloads.packets) {
      // The relay follows each camera group, not one number: a group it has not sent from, or
      // whose numbers began again below the last one sent, gives its newest frame at once. A group
      // hands out its newest frame again when no newer one has come yet.
      std::int64_t& last_of_group = last_sent_by_group_.try_emplace(packet.camera_group_id(), -1).first->second;
      if (packet.frame_number() == last_of_group) continue;
      last_of_group = packet.frame_number();
      // Only an acknowledgement that comes once this frame is on its way lets the next one go,
      // also when its number is below those acknowledged before (numbers that began again, or
      // live results behind the camera frames sent while the pipeline was not alive).
      last_sent_frame_number_ = packet.frame_number();
      last_sent_acknowledged_ = false;
      co_await send_json_text(packet.frontend_payload.to_json_text());
      if (packet.keypoints_binary_payload) co_await send_binary(*packet.keypoints_binary_payload);
      co_await send_binary(packet.images_bytearray);
      const std::string& group = packet.camera_group_id();
      server_framerates_.try_emplace(group, "Server").first->second.update(packet.frame_number(),
                                                                         packet.multiframe_timestamp);
      auto display = display_framerates_.find(group);
      if (display == display_framerates_.end()) {
        display = display_framerates_.emplace(group, camera::FramerateTracker::create("Display")).first;
      }
      display->second.update(camera::perf_counter_ns());
    }
    for (const auto& message : payloads.progress_messages) co_await send_json(message);
    co_await send_framerates();
  }

  asio::awaitable<void> send_framerates() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_framerate_send_time_ < FRAMERATE_MESSAGE_INTERVAL) co_return;
    for (auto& [group, server_rate] : server_framerates_) {
      auto display = display_framerates_.find(group);
      if (display == display_framerates_.end()) continue;
      auto backend = server_rate.current_framerate();
      if (!backend || !display->second.has_data()) continue;
      Json message{{"camera_group_id", group},
                   {"backend_framerate", *backend},
                   {"frontend_framerate", display->second.current_framerate()},
                   {"message_type", "framerate_update"}};
      server_rate.clear();
      display->second.clear();
      co_await send_json(message);
    }
    last_framerate_send_time_ = now;
  }

  asio::awaitable<void> logs_relay(int ws_log_level = runtime::MIN_LOG_LEVEL_FOR_WEBSOCKET) {
    websocket_server_logger.info("Starting websocket log relay listener...");
    // An empty queue is slept on until a record is queued: the putting thread wakes this task
    // through the event loop, which owns the timer. The loop runs one thread, so no wake can come
    // between the look at the queue and the wait.
    auto& queue = runtime::FRONTEND_LOG_QUEUE();
    struct Listening {
      runtime::BoundedQueue<Json>& queue;
      std::uint64_t id;
      ~Listening() { queue.remove_put_listener(id); }
    } listening{queue, queue.add_put_listener(
                           [executor = websocket_.get_executor(), weak = weak_from_this()] {
                             asio::post(executor, [weak] {
                               if (auto self = weak.lock()) self->log_wait_.cancel();
                             });
                           })};
    try {
      while (should_continue()) {
        auto record = queue.get_nowait();
        if (!record) {
          co_await sleep_on(log_wait_, LOG_WAIT_LIMIT);
          continue;
        }
        if (!record->is_object()) continue;
        const auto level = record->find("levelno");
        if (level == record->end() || !level->is_number() || level->get<double>() < ws_log_level) continue;
        co_await send_json(*record);
      }
    } catch (const ConnectionLost&) {
      websocket_server_logger.info("Client disconnected, ending log relay task...");
      continue_ = false;
      co_return;
    } catch (const std::exception&) {
      websocket_server_logger.exception("Error in websocket log relay: {} — ws state: {}",
                                        runtime::exception_summary(std::current_exception()),
                                        state_name());
      fail();
      throw;
    }
    if (tasks_cancelled_) {
      websocket_server_logger.debug("Log relay task cancelled");
    } else if (!websocket_.is_open()) {
      websocket_server_logger.info("Client disconnected, ending log relay task...");
    }
  }

  asio::awaitable<void> app_state_sender() {
    websocket_server_logger.info("Starting app-state sender task...");
    try {
      std::optional<Json> previous;
      while (should_continue()) {
        Json state = source_.to_state_dict();
        if (!previous || state != *previous) {
          const Json message{{"message_type", "app_state"}, {"server_pid", ::getpid()}, {"state", state}};
          co_await send_json(message);
        }
        previous = std::move(state);
        co_await wait_while_continuing(APP_STATE_POLL_INTERVAL);
      }
    } catch (const ConnectionLost&) {
      websocket_server_logger.info("Client disconnected, ending app-state sender task...");
      continue_ = false;
      co_return;
    } catch (const std::exception&) {
      websocket_server_logger.exception("Error in app-state sender: {}",
                                        runtime::exception_summary(std::current_exception()));
      fail();
      throw;
    }
    if (!websocket_.is_open())
      websocket_server_logger.info("Client disconnected, ending app-state sender task...");
  }

  asio::awaitable<void> client_message_handler() {
    websocket_server_logger.info("Starting client message handler...");
    try {
      beast::flat_buffer buffer;
      while (should_continue()) {
        beast::error_code error;
        if (!co_await read_message(buffer, error)) {
          if (error) end_on_read_failure(error);
          break;
        }
        if (websocket_.got_text()) {
          co_await handle_text(beast::buffers_to_string(buffer.data()));
        } else {
          websocket_server_logger.trace("Received binary websocket message ({} bytes)",
                                        buffer.size());
        }
        buffer.consume(buffer.size());
      }
    } catch (const ConnectionLost&) {
      websocket_server_logger.info("Received websocket disconnect (code=unknown)");
      continue_ = false;
    } catch (const std::exception&) {
      websocket_server_logger.exception("Error handling client message: {}",
                                        runtime::exception_summary(std::current_exception()));
      websocket_server_logger.info("Ending client message handler...");
      fail();
      throw;
    }
    websocket_server_logger.info("Ending client message handler...");
  }

  // Reads the next message whole into `buffer`. False when the connection ended (`error` says
  // how) or the message is larger than MAX_CLIENT_MESSAGE_BYTES: that closes the connection with
  // 1009 once the client has answered the close (the rest of its message is read and dropped).
  asio::awaitable<bool> read_message(beast::flat_buffer& buffer, beast::error_code& error) {
    do {
      const std::size_t room = MAX_CLIENT_MESSAGE_BYTES + 1 - buffer.size();
      co_await websocket_.async_read_some(buffer, room, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return false;
      if (buffer.size() > MAX_CLIENT_MESSAGE_BYTES) {
        websocket_server_logger.warning(
            "Websocket message larger than {} bytes: closing the connection (1009)",
            MAX_CLIENT_MESSAGE_BYTES);
        websocket_server_logger.info("Received websocket disconnect (code=unknown)");
        continue_ = false;
        co_await close(websocket::close_code::too_big);
        co_return false;
      }
    } while (!websocket_.is_message_done());
    co_return true;
  }

  void end_on_read_failure(const beast::error_code& error) {
    if (tasks_cancelled_) {
      websocket_server_logger.debug("Client message handler task cancelled");
    } else if (error == websocket::error::closed) {
      websocket_server_logger.info("Received websocket disconnect (code={})",
                                   static_cast<int>(websocket_.reason().code));
    } else {
      websocket_server_logger.info("Received websocket disconnect (code=unknown)");
    }
    continue_ = false;
  }

  // A large message is read off the event loop; one the lane has no room for is refused: nothing
  // (acknowledgements are small and always read).
  asio::awaitable<std::optional<ClientTextMessage>> read_text(const std::string& text) {
    if (!large_messages_ || text.size() <= INLINE_BODY_BYTES) co_return read_client_text(text);
    ClientTextMessage message;
    if (co_await large_messages_->run([&] { message = read_client_text(text); }) !=
        LaneOutcome::RAN) {
      co_return std::nullopt;
    }
    co_return message;
  }

  // The client learns that its message was not read, with the reason an HTTP request gets.
  asio::awaitable<void> refuse_busy(std::size_t message_bytes) {
    const std::string detail = large_messages_->busy_detail();
    websocket_server_logger.warning("Refusing a websocket message of {} bytes: {}", message_bytes,
                                    detail);
    const Json refusal = {{"message_type", "error"}, {"detail", detail}};
    co_await send_json(refusal);
  }

  asio::awaitable<void> handle_text(const std::string& text) {
    using Kind = ClientTextMessage::Kind;
    std::optional<ClientTextMessage> read = co_await read_text(text);
    if (!read) {
      co_await refuse_busy(text.size());
      co_return;
    }
    ClientTextMessage& message = *read;
    switch (message.kind) {
      case Kind::FRAME_ACK:
        last_received_frontend_confirmation_ = message.frame_number;
        // It holds until the next frame is sent: a client that draws asynchronously may
        // acknowledge an earlier frame after it, which must not hold the stream for good.
        if (message.frame_number >= last_sent_frame_number_) last_sent_acknowledged_ = true;
        acknowledgement_arrived_.cancel();
        if (message.keep_display_image_sizes) {
          websocket_server_logger.warning("{}", message.problem);
        } else {
          display_image_sizes_ = std::move(message.display_image_sizes);
        }
        break;
      case Kind::UNHANDLED_JSON:
        websocket_server_logger.debug("Received unhandled JSON message: {}",
                                      truncated_text(message.problem, 1000));
        break;
      case Kind::MALFORMED:
        websocket_server_logger.warning("{}", truncated_text(message.problem, 1000));
        break;
      case Kind::PING: {
        static const std::string pong = "pong";
        co_await send_lock_.acquire();
        SendLockGuard guard(send_lock_);
        co_await write(asio::buffer(pong), true);
        break;
      }
      case Kind::PONG:
        break;
      case Kind::OTHER_TEXT:
        websocket_server_logger.info("Websocket received message: `{}`",
                                     truncated_text(text, 1000));
        break;
    }
  }

  // A task failure other than the connection's own stops this connection and the whole system.
  void fail() {
    continue_ = false;
    runtime::set_flag(global_kill_flag_);
  }

  std::string state_name() const { return websocket_.is_open() ? "CONNECTED" : "DISCONNECTED"; }

  WsStream websocket_;
  runtime::SharedFlag global_kill_flag_;
  RelaySource& source_;
  WorkLane* large_messages_;
  SendLock send_lock_;
  asio::steady_timer tasks_ended_;
  asio::steady_timer acknowledgement_arrived_;
  asio::steady_timer log_wait_, state_wait_;
  int running_tasks_ = 0;
  std::exception_ptr task_failure_;
  bool accepted_ = false;
  bool continue_ = true;
  bool closing_ = false;
  bool tasks_cancelled_ = false;

  std::int64_t last_received_frontend_confirmation_ = -1;
  std::int64_t last_sent_frame_number_ = -1;
  bool last_sent_acknowledged_ = true;  // an acknowledgement of the last frame sent has come
  std::optional<camera::DisplayImageSizes> display_image_sizes_;
  const camera::DisplayImageSizes no_sizes_;
  camera::LastFrameNumbers last_sent_by_group_;
  std::map<std::string, camera::ServerFramerateCalculator> server_framerates_;
  std::map<std::string, camera::FramerateTracker> display_framerates_;
  std::chrono::steady_clock::time_point last_framerate_send_time_{};
};

asio::awaitable<void> refuse(WebsocketUpgrade& upgrade, const HttpResponse& answer) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), upgrade.message.version()};
  response.set(http::field::server, "quiltra");
  response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(false);
  response.prepare_payload();
  upgrade.stream.expires_after(std::chrono::seconds(10));
  beast::error_code ignored;
  co_await http::async_write(upgrade.stream, response, asio::redirect_error(asio::use_awaitable, ignored));
  upgrade.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  upgrade.stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<WebsocketUpgrade> upgrade, runtime::SharedFlag global_kill_flag,
                                      RelaySource& source, const CorsPolicy& cors, WorkLane* large_messages) {
  upgrade->on_server_exit = [raw = upgrade.get()] {
    beast::error_code ignored;
    raw->stream.socket().close(ignored);
  };
  if (auto refused = cors.refuse_foreign(upgrade->request)) {
    websocket_server_logger.warning("Websocket connection refused: {}",
                                    truncated_text(refused->body, 1000));
    co_await refuse(*upgrade, *refused);
    co_return;
  }
  auto server = std::make_shared<WebsocketServer>(WsStream(std::move(upgrade->stream)), std::move(global_kill_flag), source,
                                                  large_messages);
  upgrade->on_server_exit = [weak = std::weak_ptr<WebsocketServer>(server)] {
    if (auto alive = weak.lock()) alive->close_for_exit();
  };
  if (!co_await server->accept(upgrade->message)) co_return;
  websocket_server_logger.success("Websocket connection established at url: ws://{}{}",
                                  upgrade->request.header("host"), upgrade->request.target);
  server->enter();
  std::exception_ptr failure;
  try {
    co_await server->run();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await server->leave();
  if (failure) std::rethrow_exception(failure);
  websocket_server_logger.info("Websocket closed");
}

}  // namespace quiltra::server
