// The websocket relay: how many live frames reach an attentive client, how late, and what the
// relay costs beside a bare websocket loop.
//   bench_websocket_relay [seconds=10]
// Live frames: 3 synthetic cameras, 640x480 at 60 fps, the server's application object as the relay's
// source, a client that acknowledges every frame at once: frames delivered / frames captured
// (goal >= 0.95) and the median time from capture (the frame's mean capture time) to receipt.
// Relay cost: the relay fed by a source that always has a next frame, against a bare Beast websocket
// loop that sends the same three messages (payload, keypoints, image) per acknowledged frame:
// frames per second of each and their ratio (goal >= 0.8).

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "camera/camera_group/camera_group_manager.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/ipc/worker_entries.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/logs/logging_config.h"
#include "server/api/http/http_server.h"
#include "bench/relay_server.h"
#include "server/api/websocket/relay_source.h"
#include "server/api/websocket/websocket_server.h"
#include "server/app/quiltra_application.h"
#include "server/app/web_app.h"

using namespace quiltra;
using namespace quiltra::server;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the client saw: per image message its frame number and the time it arrived.
struct Receipts {
  std::vector<std::pair<std::int64_t, std::int64_t>> frames;  // (frame number, perf counter ns)
};

// Acknowledges every image message at once and notes when each arrived, for `seconds`.
Receipts acknowledging_client(int port, double seconds) {
  Receipts receipts;
  receipts.frames.reserve(200000);
  bench::acknowledging_client(port, seconds, [&](std::int64_t frame_number) {
    receipts.frames.emplace_back(frame_number, camera::perf_counter_ns());
  });
  return receipts;
}

using bench::RelayServer;

// --- Live frames ------------------------------------------------------------------------------

// The application object as the relay's source, noting each sent frame's capture time.
class TimedApplicationSource : public RelaySource {
 public:
  explicit TimedApplicationSource(QuiltraApplication& application) : source_(application_relay_source(application)) {}
  std::vector<nlohmann::ordered_json> take_progress_messages() override { return source_->take_progress_messages(); }
  asio::awaitable<void> wait_for_realtime_result(double timeout_s) override {
    return source_->wait_for_realtime_result(timeout_s);
  }
  FrontendPayloads get_latest_frontend_payloads(const camera::LastFrameNumbers& taken,
                                                const camera::DisplayImageSizes& sizes) override {
    FrontendPayloads payloads = source_->get_latest_frontend_payloads(taken, sizes);
    std::lock_guard lock(mutex);
    for (const auto& packet : payloads.packets) capture_ns[packet.frame_number()] = packet.multiframe_timestamp;
    return payloads;
  }
  nlohmann::ordered_json to_state_dict() override { return source_->to_state_dict(); }

  std::mutex mutex;
  std::map<std::int64_t, double> capture_ns;

 private:
  std::unique_ptr<RelaySource> source_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void part_one(double seconds) {
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "3", 1);
  runtime::create_websocket_log_queue();
  auto flag = runtime::SharedFlag::create(0);
  WebApp web_app(runtime::WebAppState{flag, std::make_shared<runtime::WorkerRegistry>(flag, runtime::WorkerMode::PROCESS), 0},
                 CorsPolicy{});
  web_app.state.worker_registry->start_heartbeat();
  QuiltraApplication& application = create_quiltra_app(web_app);
  camera::CameraConfigs configs;
  for (int i = 0; i < 3; ++i) {
    camera::CameraConfig config{.camera_id = std::to_string(i), .camera_index = i, .resolution = {480, 640}};
    config.framerate = 60.0;
    configs[config.camera_id] = config.validate();
  }
  TimedApplicationSource source(application);
  {
    RelayServer server(source, flag);
    asio::co_spawn(server.executor(), application.camera_group_manager.create_or_update_camera_group(configs),
                   asio::use_future)
        .get();
    // Let every camera deliver before the count begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Receipts receipts = acknowledging_client(server.port, seconds);
    if (receipts.frames.size() < 2) {
      fmt::print("Live frames: fewer than 2 frames arrived\n");
    } else {
      const std::int64_t first = receipts.frames.front().first;
      const std::int64_t last = receipts.frames.back().first;
      std::vector<double> latencies_ms;
      {
        std::lock_guard lock(source.mutex);
        for (const auto& [frame_number, received_ns] : receipts.frames) {
          latencies_ms.push_back((static_cast<double>(received_ns) - source.capture_ns[frame_number]) / 1e6);
        }
      }
      const double captured = static_cast<double>(last - first + 1);
      fmt::print("Live frames, 3 synthetic cameras 640x480 @ 60 fps, {:.0f} s: {} delivered of {} captured\n", seconds,
                 receipts.frames.size(), last - first + 1);
      fmt::print("  ratio delivered / captured: {:.3f} (goal >= 0.95)\n",
                 static_cast<double>(receipts.frames.size()) / captured);
      fmt::print("  capture-to-receipt latency: median {:.1f} ms\n", median(latencies_ms));
    }
  }
  runtime::set_flag(flag);
  web_app.state.worker_registry->shutdown_all();
  camera::unlink_camera_group_shared_memory();
}

// --- Relay cost -------------------------------------------------------------------------------

// The three messages of one frame: a camera-only payload, a keypoints message and an image
// message of three cameras' JPEG-sized images.
struct FrameMessages {
  std::string payload = processing::FrontendPayload::camera_only(0, "group1").to_json_text();
  std::vector<std::uint8_t> keypoints = std::vector<std::uint8_t>(8 * 1024, 3);
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(48 + 3 * (56 + 20 * 1024), 0);
};

class AlwaysReadySource : public RelaySource {
 public:
  std::vector<nlohmann::ordered_json> take_progress_messages() override { return {}; }
  asio::awaitable<void> wait_for_realtime_result(double) override { co_return; }
  FrontendPayloads get_latest_frontend_payloads(const camera::LastFrameNumbers& taken,
                                                const camera::DisplayImageSizes&) override {
    FrontendPayloads payloads;
    processing::FrontendImagePacket& packet = payloads.packets.emplace_back();
    const std::int64_t frame_number = camera::last_frame_number_of(taken, "group1") + 1;
    packet.frontend_payload = processing::FrontendPayload::camera_only(frame_number, "group1");
    packet.keypoints_binary_payload = messages_.keypoints;
    packet.images_bytearray = messages_.image;
    std::memcpy(packet.images_bytearray.data() + 8, &frame_number, sizeof(frame_number));
    packet.multiframe_timestamp = static_cast<double>(camera::perf_counter_ns());
    return payloads;
  }
  nlohmann::ordered_json to_state_dict() override {
    return {{"camera_groups", nlohmann::ordered_json::object()}, {"realtime_pipelines", nlohmann::ordered_json::array()}};
  }

 private:
  FrameMessages messages_;
};

// One websocket, served by a loop that writes the three messages and reads the acknowledgement.
asio::awaitable<void> bare_loop(tcp::acceptor& acceptor) {
  FrameMessages messages;
  websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(asio::use_awaitable));
  co_await ws.async_accept(asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (std::int64_t frame_number = 0;; ++frame_number) {
    beast::error_code error;
    std::memcpy(messages.image.data() + 8, &frame_number, sizeof(frame_number));
    ws.text(true);
    co_await ws.async_write(asio::buffer(messages.payload), asio::redirect_error(asio::use_awaitable, error));
    ws.binary(true);
    if (!error) co_await ws.async_write(asio::buffer(messages.keypoints), asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await ws.async_write(asio::buffer(messages.image), asio::redirect_error(asio::use_awaitable, error));
    if (!error) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    buffer.clear();
  }
}

double frames_per_second(const Receipts& receipts, double seconds) {
  return static_cast<double>(receipts.frames.size()) / seconds;
}

void part_two(double seconds) {
  double bare_fps = 0;
  {
    asio::io_context io_context;
    tcp::acceptor acceptor(io_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    asio::co_spawn(io_context, bare_loop(acceptor), asio::detached);
    std::thread loop([&] { io_context.run(); });
    bare_fps = frames_per_second(acknowledging_client(port, seconds), seconds);
    loop.join();
  }
  double relay_fps = 0;
  {
    AlwaysReadySource source;
    RelayServer server(source, runtime::SharedFlag::create(0));
    relay_fps = frames_per_second(acknowledging_client(server.port, seconds), seconds);
  }
  fmt::print("Relay with an always-ready source: {:.0f} frames/s; bare Beast loop: {:.0f} frames/s\n", relay_fps, bare_fps);
  fmt::print("  ratio relay / bare loop: {:.3f} (goal >= 0.8)\n", relay_fps / bare_fps);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
  part_one(seconds);
  part_two(std::min(seconds, 5.0));
  std::fflush(stdout);
  // The application object and its managers live until the process ends, as in the server.
  std::_Exit(0);
}
