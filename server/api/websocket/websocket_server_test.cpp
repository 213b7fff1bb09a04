// The websocket relay in process, fed by a scripted source, with Beast clients: the ring
// overwrite, a camera group opened anew, clients that vanish in the middle of a frame, a failing
// source, oversized client messages, refused origins and hosts, progress while a frame waits for
// its acknowledgement, and the server's exit closing every websocket with 1001.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/websocket/websocket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logs/logging_config.h"
#include "server/api/http/http_server.h"
#include "server/api/http/router.h"
#include "server/api/http/work_lane.h"
#include "testing/processor_use.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A packet whose image message is `image_bytes` long, with the frame number where the image
// message keeps it (byte 8).
processing::FrontendImagePacket packet(std::int64_t frame_number, std::size_t image_bytes = 64,
                                       const std::string& camera_group_id = "group1") {
  processing::FrontendImagePacket made;
  made.frontend_payload = processing::FrontendPayload::camera_only(frame_number, camera_group_id);
  made.images_bytearray.assign(image_bytes, 0);
  std::memcpy(made.images_bytearray.data() + 8, &frame_number, sizeof(frame_number));
  made.multiframe_timestamp = static_cast<double>(frame_number) * 1e7;
  return made;
}

// Frames from a script (called on the event loop), progress messages from a queue.
class ScriptedSource : public RelaySource {
 public:
  std::function<FrontendPayloads(const camera::LastFrameNumbers& taken)> frames = [](const auto&) {
    return FrontendPayloads{};
  };
  std::mutex mutex;
  std::deque<Json> progress;
  std::vector<std::int64_t> asked;  // the last frame taken of "group1", at every fetch
  std::chrono::milliseconds result_wait{2};

  std::vector<Json> take_progress_messages() override {
    std::lock_guard lock(mutex);
    std::vector<Json> taken(progress.begin(), progress.end());
    progress.clear();
    return taken;
  }
  asio::awaitable<void> wait_for_realtime_result(double) override {
    // Like a source with no live pipeline: a short wait that leaves the loop free.
    asio::steady_timer timer(co_await asio::this_coro::executor, result_wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
  FrontendPayloads get_latest_frontend_payloads(const camera::LastFrameNumbers& taken,
                                                const camera::DisplayImageSizes&) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(camera::last_frame_number_of(taken, "group1"));
    }
    return frames(taken);
  }
  Json to_state_dict() override { return {{"camera_groups", Json::object()}, {"realtime_pipelines", Json::array()}}; }
};

// The HTTP server with the relay on "/websocket/connect", its loop on a thread of its own.
class RelayServer {
 public:
  explicit RelayServer(ScriptedSource& source, WorkLane* large_messages = nullptr)
      : source_(source) {
    HttpServerOptions options;
    options.websocket_handler = [this,
                                 large_messages](const HttpRequest& request) -> WebsocketHandler {
      if (request.path() != "/websocket/connect") return {};
      return [this, large_messages](std::shared_ptr<WebsocketUpgrade> upgrade) {
        return serve_websocket(std::move(upgrade), global_kill_flag, source_, cors_,
                               large_messages);
      };
    };
    server_.emplace(
        io_context_, [](const HttpRequest&) -> asio::awaitable<HttpResponse> { co_return detail_response(404, "Not Found"); },
        options);
    port = server_->listen();
    loop_ = std::thread([this] {
      loop_thread = ::gettid();
      io_context_.run();
    });
  }
  ~RelayServer() { exit(); }

  // Asks the server to exit and waits until its loop has ended; true when that took under 5 s.
  bool exit() {
    if (!loop_.joinable()) return true;
    const auto start = std::chrono::steady_clock::now();
    server_->request_exit();
    loop_.join();
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
  }

  runtime::SharedFlag global_kill_flag = runtime::SharedFlag::create(0);
  int port = 0;
  std::atomic<pid_t> loop_thread = 0;

 private:
  ScriptedSource& source_;
  CorsPolicy cors_;
  asio::io_context io_context_;
  std::optional<HttpServer> server_;
  std::thread loop_;
};

struct Message {
  bool text = false;
  std::string data;
  Json json() const { return Json::parse(data); }
  std::int64_t frame_number() const {
    std::int64_t number = 0;
    std::memcpy(&number, data.data() + 8, sizeof(number));
    return number;
  }
};

// A blocking Beast client.
class Client {
 public:
  explicit Client(int port, HeaderList headers = {}) : socket_(io_context_), ws_(socket_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.read_message_max(64 << 20);
    const bool has_host = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Host"; });
    ws_.handshake(response, has_host ? "" : "127.0.0.1:" + std::to_string(port), "/websocket/connect", error);
  }

  // The next message; nothing once the connection has ended (then `error` says how).
  std::optional<Message> read() {
    beast::flat_buffer buffer;
    ws_.read(buffer, error);
    if (error) return std::nullopt;
    return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  // Reads until `wanted` matches; skips the rest.
  std::optional<Message> read_until(const std::function<bool(const Message&)>& wanted, int max_messages = 10000) {
    for (int i = 0; i < max_messages; ++i) {
      auto message = read();
      if (!message || wanted(*message)) return message;
    }
    return std::nullopt;
  }
  void send_text(const std::string& text) { ws_.write(asio::buffer(text)); }
  // Ends the connection with a TCP reset, as a crashed client does.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ws_.next_layer().close();
  }
  int close_code() const { return ws_.reason().code; }
  // Ends a read that waits, from another thread.
  void shut_down() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

  beast::error_code error;
  websocket::response_type response;

 private:
  asio::io_context io_context_;
  tcp::socket socket_;
  websocket::stream<tcp::socket&> ws_;
};

// Shuts the client's connection down when it is still held after `limit`: a read that would wait
// for good ends with an error instead.
class ReadLimit {
 public:
  ReadLimit(Client& client, std::chrono::seconds limit)
      : thread_([this, &client, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) client.shut_down();
        }) {}
  ~ReadLimit() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

bool is_frame(const Message& message) { return !message.text && !message.data.empty() && message.data[0] == 0; }
auto message_type_is(const std::string& type) {
  return [type](const Message& message) { return message.text && message.data.find(type) != std::string::npos; };
}

TEST(WebsocketRelay, RingOverwriteWarnsThenSendsTheNewestFrame) {
  runtime::configure_logging(runtime::LogLevels::TRACE);
  runtime::start_log_queue_consumer();
  ScriptedSource source;
  int fetches = 0;
  source.frames = [&fetches](const camera::LastFrameNumbers& taken) {
    ++fetches;
    if (camera::last_frame_number_of(taken, "group1") == 5) {
      throw FramesOutOfRange("Index 6 has been overwritten by the ring buffer wrapping. Write head: 905, ring length: 30",
                             {Json{{"message_type", "posthoc_progress"}, {"pipeline_id", "abc123"}}});
    }
    FrontendPayloads payloads;
    payloads.packets.push_back(packet(fetches == 1 ? 5 : 900));
    return payloads;
  };
  RelayServer server(source);
  Client client(server.port);
  ASSERT_FALSE(client.error) << client.error.message();
  auto first = client.read_until(is_frame);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_number(), 5);
  client.send_text(R"({"frameNumber": 5})");
  bool warned = false, progress = false;
  auto newest = client.read_until([&](const Message& message) {
    if (message.text && message.data.find("Ring buffer overwrite — resetting to latest frame") != std::string::npos) warned = true;
    if (message.text && message.data.find("abc123") != std::string::npos) progress = true;
    return is_frame(message);
  });
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->frame_number(), 900);
  EXPECT_TRUE(progress) << "the progress taken before the overwrite is sent";
  if (!warned) {
    client.send_text(R"({"frameNumber": 900})");
    warned = client.read_until(message_type_is("Ring buffer overwrite")).has_value();
  }
  EXPECT_TRUE(warned) << "the warning arrives as a log record";
  {
    std::lock_guard lock(source.mutex);
    auto overwritten = std::find(source.asked.begin(), source.asked.end(), 5);
    ASSERT_NE(overwritten, source.asked.end());
    EXPECT_EQ(*(overwritten + 1), -1) << "the fetch after the overwrite asks for the newest frame";
  }
  EXPECT_FALSE(runtime::is_set(server.global_kill_flag));
}

TEST(WebsocketRelay, ClientsResetMidFrameEndOnlyTheirOwnConnection) {
  ScriptedSource source;
  std::atomic<std::int64_t> next_frame = 0;
  // Images of 8 MiB: a reset nearly always lands while one is being written.
  source.frames = [&](const camera::LastFrameNumbers&) {
    FrontendPayloads payloads;
    payloads.packets.push_back(packet(next_frame++, 8 << 20));
    return payloads;
  };
  RelayServer server(source);
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      Client client(server.port);
      if (client.read_until(message_type_is("frontend_payload"))) client.reset();
    });
  }
  for (auto& thread : clients) thread.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(runtime::is_set(server.global_kill_flag)) << "a vanished client stops nothing";

  Client survivor(server.port);
  auto frame = survivor.read_until(is_frame);
  ASSERT_TRUE(frame) << survivor.error.message();
  EXPECT_FALSE(runtime::is_set(server.global_kill_flag));
}

TEST(WebsocketRelay, AFailingSourceStopsTheSystemAndClosesTheConnection) {
  ScriptedSource source;
  source.frames = [](const camera::LastFrameNumbers&) -> FrontendPayloads {
    throw std::runtime_error("boom");
  };
  RelayServer server(source);
  Client client(server.port);
  while (client.read()) {
  }
  EXPECT_TRUE(runtime::is_set(server.global_kill_flag));
  EXPECT_EQ(client.close_code(), websocket::close_code::going_away);
  EXPECT_TRUE(server.exit());
}

TEST(WebsocketRelay, AMessageAboveOneMebibyteClosesThatConnectionWith1009) {
  ScriptedSource source;
  RelayServer server(source);
  Client other(server.port);
  Client client(server.port);
  ASSERT_TRUE(client.read_until(message_type_is("tracker_schemas")));
  client.send_text(std::string(MAX_CLIENT_MESSAGE_BYTES + 1, 'x'));
  while (client.read()) {
  }
  EXPECT_EQ(client.close_code(), websocket::close_code::too_big);
  // A message of exactly the limit is taken; the other connection and the server go on.
  other.send_text("ping" + std::string(MAX_CLIENT_MESSAGE_BYTES - 4, 'x'));
  auto pong = other.read_until([](const Message& message) { return message.text && message.data == "pong"; });
  EXPECT_TRUE(pong) << other.error.message();
  EXPECT_FALSE(runtime::is_set(server.global_kill_flag));
}

TEST(WebsocketRelay, ALargeMessageTheBusyLaneCannotTakeIsAnsweredWithTheReason) {
  WorkLane lane("large-body", {.threads = 1, .max_requests = 1});
  ScriptedSource source;
  RelayServer server(source, &lane);
  Client client(server.port);
  ASSERT_TRUE(client.read_until(message_type_is("tracker_schemas")));
  // The lane's one place is taken until the message has been refused.
  asio::io_context holder;
  std::promise<void> started;
  std::promise<void> release;
  auto held = asio::co_spawn(holder, lane.run([&started, done = release.get_future().share()] {
    started.set_value();
    done.wait();
  }),
                             asio::use_future);
  std::thread holder_loop([&] { holder.run(); });
  started.get_future().wait();
  const std::string large = R"({"note": ")" + std::string(INLINE_BODY_BYTES, 'x') + R"("})";
  client.send_text(large);
  auto refusal = client.read_until(message_type_is("\"error\""));
  release.set_value();
  ASSERT_TRUE(refusal) << client.error.message();
  EXPECT_EQ(refusal->json().dump(),
            Json({{"message_type", "error"}, {"detail", lane.busy_detail()}}).dump());
  EXPECT_EQ(held.get(), LaneOutcome::RAN);
  holder_loop.join();
  // With room again the same message is read, and the connection goes on.
  client.send_text(large);
  client.send_text("ping");
  EXPECT_TRUE(client.read_until(
      [](const Message& message) { return message.text && message.data == "pong"; }));
  EXPECT_FALSE(runtime::is_set(server.global_kill_flag));
}

TEST(WebsocketRelay, UpgradeRefusedForForeignOriginOrHostAcceptedWithoutOrigin) {
  ScriptedSource source;
  RelayServer server(source);
  const struct {
    HeaderList headers;
    bool accepted;
  } cases[] = {
      {{}, true},
      {{{"Origin", "http://localhost:5173"}}, true},
      {{{"Origin", "http://127.0.0.1:3000"}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Host", "evil.example:53117"}}, false},
  };
  for (const auto& c : cases) {
    Client client(server.port, c.headers);
    const std::string name = c.headers.empty() ? "no Origin" : c.headers.front().second;
    if (c.accepted) {
      EXPECT_FALSE(client.error) << name << ": " << client.error.message();
      EXPECT_TRUE(client.read_until(message_type_is("tracker_schemas"))) << name;
    } else {
      EXPECT_EQ(client.error, websocket::error::upgrade_declined) << name << ": " << client.error.message();
    }
  }
}

TEST(WebsocketRelay, ProgressFlowsWhileAFrameAwaitsItsAcknowledgement) {
  ScriptedSource source;
  source.frames = [](const camera::LastFrameNumbers& taken) {
    FrontendPayloads payloads;
    payloads.packets.push_back(packet(camera::last_frame_number_of(taken, "group1") + 1));
    return payloads;
  };
  RelayServer server(source);
  Client client(server.port);
  ASSERT_TRUE(client.read_until(is_frame));
  {
    std::lock_guard lock(source.mutex);
    source.progress.push_back(Json{{"message_type", "sync_progress"}, {"pipeline_id", "job42"}});
  }
  auto progress = client.read_until([](const Message& message) { return is_frame(message) || message.data.find("job42") != std::string::npos; });
  ASSERT_TRUE(progress);
  EXPECT_TRUE(progress->text) << "no second frame before the acknowledgement, but the progress";
}

// Frames whose numbers are below the last one acknowledged follow at once on the same connection
// and then await their own acknowledgement like any other: a camera group opened anew, and live
// results that lag behind the camera frames sent while the pipeline was not alive (numbers above
// the lag threshold, which must not let a second frame out unacknowledged).
TEST(WebsocketRelay, LowerNumberedFramesFollowAtOnceAndAwaitTheirAcknowledgement) {
  struct Case {
    const char* what;
    std::int64_t before, after;
    const char* group_after;
  };
  for (const Case& c : {Case{"a camera group opened anew", 250, 3, "group2"},
                        Case{"live results behind the camera frames", 1000, 990, "group1"}}) {
    SCOPED_TRACE(c.what);
    ScriptedSource source;
    std::atomic<bool> lowered = false;
    std::atomic<std::int64_t> newest_after = c.after;
    source.frames = [&](const camera::LastFrameNumbers& taken) {
      FrontendPayloads payloads;
      if (!lowered) {
        if (camera::last_frame_number_of(taken, "group1") != c.before)
          payloads.packets.push_back(packet(c.before));
      } else {
        payloads.packets.push_back(packet(newest_after++, 64, c.group_after));
      }
      return payloads;
    };
    RelayServer server(source);
    Client client(server.port);
    auto old_frame = client.read_until(is_frame);
    ASSERT_TRUE(old_frame);
    EXPECT_EQ(old_frame->frame_number(), c.before);
    client.send_text(Json{{"frameNumber", c.before}}.dump());
    client.send_text("ping");  // answered once the acknowledgement before it was taken
    ASSERT_TRUE(client.read_until(
        [](const Message& message) { return message.text && message.data == "pong"; }));

    lowered = true;
    auto new_frame = client.read_until(is_frame);
    ASSERT_TRUE(new_frame);
    EXPECT_LT(new_frame->frame_number(), c.before);
    // Two passes of the relay go by without a frame: the second marker is queued once the first
    // has come, so the pass that sent the first one has ended before the second comes.
    for (const char* marker : {"job42", "job43"}) {
      {
        std::lock_guard lock(source.mutex);
        source.progress.push_back(Json{{"message_type", "sync_progress"}, {"pipeline_id", marker}});
      }
      auto waiting = client.read_until([marker](const Message& message) {
        return is_frame(message) || message.data.find(marker) != std::string::npos;
      });
      ASSERT_TRUE(waiting);
      EXPECT_TRUE(waiting->text) << "no second frame before the first one's acknowledgement";
    }
    client.send_text(Json{{"frameNumber", new_frame->frame_number()}}.dump());
    auto next = client.read_until(is_frame);
    ASSERT_TRUE(next);
    EXPECT_GT(next->frame_number(), new_frame->frame_number());
  }
}

// A client that draws frames asynchronously may acknowledge two frames out of order; this happens
// where the relay lets a second frame go without waiting (the first frame of a connection, numbered
// above the lag threshold). The stream goes on once the newer one is acknowledged, also when the
// acknowledgement of the older one comes last and no new frame came between them.
TEST(WebsocketRelay, AnAcknowledgementOvertakenByAnEarlierOneStillLetsTheNextFrameGo) {
  ScriptedSource source;
  std::atomic<std::int64_t> newest = 1000;
  // Frame 1002 comes only to a fetch whose pass began once both acknowledgements were taken.
  std::atomic<bool> acknowledged = false;
  int fetches_since = 0;
  source.frames = [&](const camera::LastFrameNumbers& taken) {
    if (acknowledged && ++fetches_since == 2) newest = 1002;
    FrontendPayloads payloads;
    if (camera::last_frame_number_of(taken, "group1") != newest)
      payloads.packets.push_back(packet(newest));
    return payloads;
  };
  RelayServer server(source);
  Client client(server.port);
  ReadLimit limit(client, std::chrono::seconds(20));
  auto first = client.read_until(is_frame);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_number(), 1000);
  newest = 1001;  // sent unacknowledged: 1001 lies more than the threshold above "none yet" (-1)
  auto second = client.read_until(is_frame);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame_number(), 1001);
  client.send_text(R"({"frameNumber": 1001})");
  client.send_text(R"({"frameNumber": 1000})");
  client.send_text("ping");  // both acknowledgements were taken before the next frame comes
  ASSERT_TRUE(client.read_until(
      [](const Message& message) { return message.text && message.data == "pong"; }));
  acknowledged = true;
  auto third = client.read_until(is_frame);
  ASSERT_TRUE(third) << "the stream stopped: " << client.error.message();
  EXPECT_EQ(third->frame_number(), 1002);
}

// With nothing to send, a connection's tasks sleep (the frame relay in the source's result wait,
// the state sender for its second); a log record queued meanwhile wakes the log relay at once, long
// before its own time limit.
TEST(WebsocketRelay, AnIdleConnectionSleepsUntilALogRecordIsQueued) {
  ScriptedSource source;
  source.result_wait = std::chrono::milliseconds(500);  // a live pipeline with nothing new
  RelayServer server(source);
  Client client(server.port);
  ASSERT_TRUE(client.read_until(message_type_is("app_state")));
  const auto before = test_helpers::thread_processor_use(server.loop_thread);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT((test_helpers::thread_processor_use(server.loop_thread) - before).runs / seconds, 30)
      << "wake-ups per second of the event loop";

  const auto queued = std::chrono::steady_clock::now();
  runtime::FRONTEND_LOG_QUEUE().put_nowait(Json{{"message_type", "log_record"},
                                                {"levelno", 20},
                                                {"message", "a record for the sleeping relay"}});
  ASSERT_TRUE(client.read_until(message_type_is("a record for the sleeping relay")));
  EXPECT_LT(std::chrono::steady_clock::now() - queued, LOG_WAIT_LIMIT / 2);
}

// Each message is taken by whichever connection reads it first; the server's exit then closes
// both with 1001 without waiting for them.
TEST(WebsocketRelay, SeveralConnectionsShareEachMessageAndTheExitClosesThemWith1001) {
  ScriptedSource source;
  RelayServer server(source);
  Client first(server.port);
  Client second(server.port);
  ASSERT_TRUE(first.read_until(message_type_is("app_state")));
  ASSERT_TRUE(second.read_until(message_type_is("app_state")));
  {
    std::lock_guard lock(source.mutex);
    for (int i = 0; i < 30; ++i) source.progress.push_back(Json{{"message_type", "posthoc_progress"}, {"pipeline_id", i}});
  }
  std::vector<int> received[2];
  std::vector<std::thread> readers;
  for (int c = 0; c < 2; ++c) {
    readers.emplace_back([&, c] {
      Client& client = c == 0 ? first : second;
      while (auto message = client.read()) {
        if (message->text && message->data.find("posthoc_progress") != std::string::npos) {
          received[c].push_back(message->json()["pipeline_id"]);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.exit()) << "the exit is not held up by the open websockets";
  for (auto& reader : readers) reader.join();
  std::vector<int> all = received[0];
  all.insert(all.end(), received[1].begin(), received[1].end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(30);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected) << "every message once, on one connection or the other";
  for (Client* client : {&first, &second}) EXPECT_EQ(client->close_code(), websocket::close_code::going_away);
}

}  // namespace
}  // namespace quiltra::server
