// The pipeline bus between processes: whole-body CameraNodeOutputMessages (133 named points plus
// the default board's corners) from a worker process through the relay to a subscriber in the main
// process, beside a bare queue hop between the same processes in the same run.
// - throughput: messages per second of each path and their ratio (goal: relay >= 0.5 x bare);
// - latency: median one-way time of paced messages on each path, and the relay's added median
//   (goal: within its 1 ms poll interval).
// Usage: bench_pubsub_relay [messages]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "processing/pubsub/pubsub_manager.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/ipc/worker_registry.h"
#include "tracking/io/keypoint_schema.h"
#include "source_dir.h"

using namespace quiltra;
using namespace quiltra::processing;
using runtime::SharedValue;
using Clock = std::chrono::steady_clock;

namespace {

tracking::Observation observation(std::vector<std::string> names, std::string stage) {
  // Counted before the names are moved into the keypoints, since the matrix and the 0.8 vector
  // need one row per name.
  const auto n = static_cast<Eigen::Index>(names.size());
  // Random gives values from -1 to 1, so the coordinates lie within ±500.
  Eigen::MatrixXd xyz = Eigen::MatrixXd::Random(n, 3) * 500.0;
  tracking::Observation o;
  o.image_size = {1080, 1920};
  tracking::StageObservation s;
  s.name = stage;
  s.bounding_boxes = {tracking::BoundingBox(10, 20, 640, 1000, 0.9)};
  s.keypoints = tracking::Keypoints(std::move(names), xyz, Eigen::VectorXd::Constant(n, 0.8));
  o.stages.append_new(stage, std::move(s));
  return o;
}

CameraNodeOutputMessage whole_body_message() {
  auto names = tracking::load_point_names(
      std::string(QUILTRA_SOURCE_DIR) +
      "/data/tracking/keypoint_detectors/rtmpose/wholebody/rtmpose_wholebody.yaml");
  // Adds 8 board corners and 7 * 4 = 28 marker corners, 36 names in all.
  std::vector<std::string> corners;
  for (int i = 0; i < 8; ++i) corners.push_back("CharucoCorner-" + std::to_string(i));
  for (int m = 0; m < 7; ++m) {
    for (int j = 0; j < 4; ++j) corners.push_back(fmt::format("ArucoMarkerCorner-{}-{}", m, j));
  }
  return CameraNodeOutputMessage("cam0", 0, observation(corners, "charuco"),
                                 observation(names, "body"));
}

// Publishes "count" messages into "queue", each stamped with its send time, never more than 50
// ahead of the reader's "acked" count; with "pace_us" one message every that many microseconds.
const auto& PUBLISHER =
    runtime::register_worker_entry("bench.pubsub.publisher", [](const runtime::WorkerContext& c) {
      auto queue = attach_queue(c.kwargs.at("queue"));
      auto acked =
          SharedValue<std::int64_t>::attach(c.kwargs.at("acked").get<runtime::SharedValueDTO>());
      const auto count = c.kwargs.at("count").get<std::int64_t>();
      const auto pace = std::chrono::microseconds(c.kwargs.at("pace_us").get<std::int64_t>());
      // Built once outside the loop; only the frame number and timestamp change per message, so
      // loading the names isn't part of the measured rate.
      auto message = whole_body_message();
      // The acknowledged count starts at -1, so messages 0 to 49 go out without waiting, and
      // message 50 waits until message 0 is acknowledged (50 - (-1) = 51). A stop request also
      // ends the wait.
      for (std::int64_t i = 0; i < count; ++i) {
        while (i - acked.load() > 50 && !c.should_stop()) std::this_thread::yield();
        // Sleeps before the timestamp is taken, so the pacing delay isn't counted as latency.
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        message.frame_number = i;
        // Stamped just before the put, so the latency includes the put itself and any wait in the
        // queue. The reader subtracts this from its own monotonic reading.
        message.skeleton_observation->timestamp = runtime::monotonic_seconds();
        if (!put_message(*queue, message, [&] { return c.should_stop(); })) return;
      }
    });

struct Run {
  double messages_per_second = 0.0;
  double median_latency_ms = 0.0;
};

// One worker publishing into `publication`; the main process reads `reading`.
Run run(runtime::WorkerRegistry& registry, const QueueHandle& publication,
        const QueueHandle& reading, std::int64_t count, std::int64_t pace_us) {
  // -1 stands for nothing acknowledged yet, because frame numbers start at 0.
  auto acked = SharedValue<std::int64_t>::create(-1);
  // The keys must match those the publisher entry looks up, since it reads each one with at().
  auto worker = registry.create_worker(PUBLISHER, "bench-publisher", nullptr, true,
                                       {{"queue", queue_argument(publication)},
                                        {"acked", acked.to_dto()},
                                        {"count", count},
                                        {"pace_us", pace_us}});
  std::vector<double> latencies;
  latencies.reserve(count);
  std::vector<std::uint8_t> bytes;
  worker->start();
  Clock::time_point start;
  for (std::int64_t i = 0; i < count; ++i) {
    // Gives up after 30 seconds without a message, so a dead publisher ends the benchmark instead
    // of hanging it.
    if (!reading->get(bytes, 30.0)) throw std::runtime_error("a message did not arrive");
    // Read before decoding, so decoding stays out of the latency, though it still counts in the
    // throughput.
    const double now = runtime::monotonic_seconds();
    // The rate clock starts at the first arrival, which leaves out the worker's startup. That is
    // why the result divides count - 1: 20000 messages in 2 s after the first give 19999 / 2,
    // about 10000 per second.
    if (i == 0) start = Clock::now();
    auto message = CameraNodeOutputMessage::from_message(runtime::decode_message(bytes));
    latencies.push_back((now - *message.skeleton_observation->timestamp) * 1000.0);
    // Stored after decoding; this is what lets the publisher move its window of 50 forward.
    acked.store(message.frame_number);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  worker->join(30.0);
  // Only the middle element needs its sorted place. For 2000 latencies that is index 1000, the
  // upper of the two middle values.
  std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
  return {static_cast<double>(count - 1) / seconds, latencies[latencies.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: a process started as a worker does its work here and exits with the returned
  // code instead of running the benchmark again.
  if (auto code = runtime::run_worker_if_requested(argc, argv)) return *code;
  const std::int64_t count = argc > 1 ? std::stoll(argv[1]) : 20000;
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  const auto size = runtime::encode_message(whole_body_message().to_message()).size();

  // Uses the topic's own length limit and byte capacity, so the comparison isn't skewed by a
  // differently sized queue.
  auto bare = std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(
      TOPIC_QUEUE_MAXSIZE, CameraNodeOutputTopic.queue_capacity_bytes()));
  auto bus = PubSubTopicManager::create(flag);
  auto subscription = bus->get_subscription(CameraNodeOutputTopic);
  auto publication = bus->get_publication_queue(CameraNodeOutputTopic);

  const auto bare_fast = run(registry, bare, bare, count, 0);
  // Each run reads as many messages as its publisher sends, so the later paced run on the same
  // queues doesn't start with leftovers.
  const auto relay_fast = run(registry, publication, subscription, count, 0);
  // Capped because each message waits at least 2 ms: 2000 of them already take 4 s per path.
  const std::int64_t paced = std::min<std::int64_t>(count, 2000);
  const auto bare_paced = run(registry, bare, bare, paced, 2000);
  const auto relay_paced = run(registry, publication, subscription, paced, 2000);
  bus->close();

  fmt::print("whole-body CameraNodeOutputMessage: {} bytes, {} messages\n", size, count);
  fmt::print("bare queue hop:        {:10.0f} messages/s\n", bare_fast.messages_per_second);
  fmt::print("worker -> relay -> sub:{:10.0f} messages/s  ({:.2f} x bare; goal >= 0.5)\n",
             relay_fast.messages_per_second,
             relay_fast.messages_per_second / bare_fast.messages_per_second);
  fmt::print("median latency, paced every 2 ms: bare {:.3f} ms, relay {:.3f} ms\n",
             bare_paced.median_latency_ms, relay_paced.median_latency_ms);
  // Both paths include the same stamping and put, so subtracting the bare median leaves what the
  // relay adds: 0.9 ms against 0.2 ms would give 0.7 ms.
  fmt::print("relay's added median latency: {:.3f} ms (goal: within its 1 ms poll)\n",
             relay_paced.median_latency_ms - bare_paced.median_latency_ms);
  return 0;
}
