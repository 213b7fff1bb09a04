// Throughput of the inter-process paths:
// - a camera-sized ring: one process writes 1920x1080x3 frame records, another reads each by
//   index; GB/s and the ratio to a plain memcpy of the same bytes in this run (goal: >= 0.5);
// - log records per second from a worker process through the process-wide log queue.
// Usage: bench_ipc_throughput [frames] [log records]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "runtime/errors.h"
#include "runtime/ipc/child_process.h"
#include "runtime/ipc/shared_memory_ring_buffer.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/logs/logging_config.h"
#include "runtime/logs/process_identity.h"

using namespace quiltra::runtime;

namespace {

using quiltra::bench::Clock;
using quiltra::bench::seconds_since;

RecordType frame_type() {
  return RecordType::packed({{"frame_number", ScalarType::INT64, {}, 0},
                             {"image", ScalarType::UINT8, {1080, 1920, 3}, 0}});
}

// Writer role: writes `frames` records, never more than half a ring ahead of the reader.
int write_frames(const std::string& ring_dto, const std::string& progress_name, long frames) {
  auto ring = SharedMemoryRingBuffer::recreate(
      nlohmann::ordered_json::parse(ring_dto).get<SharedMemoryRingBufferDTO>(), false);
  auto read_up_to = SharedValue<std::int64_t>::attach({progress_name});
  auto record = RecordArray::single(ring.dtype());
  auto image = record.field_bytes("image");
  std::int64_t ahead = ring.ring_buffer_length() / 2;
  for (long i = 0; i < frames; ++i) {
    while (i - read_up_to.load() > ahead) std::this_thread::yield();
    record.set<std::int64_t>("frame_number", i);
    image[0] = static_cast<std::byte>(i);
    ring.put_data(record, true);
  }
  return 0;
}

int log_records(const std::string& queue_dto, long count) {
  std::freopen("/dev/null", "w", stdout);  // the console handler's lines are not measured here
  set_current_process_name("bench-log-worker");
  auto queue = std::make_shared<InterprocessQueue>(InterprocessQueue::attach(
      nlohmann::ordered_json::parse(queue_dto).get<InterprocessQueueDTO>()));
  configure_logging(LogLevels::TRACE, queue, std::nullopt, std::nullopt, true, false);
  auto& logger = get_logger("bench.worker");
  for (long i = 0; i < count; ++i) logger.info("frame {} processed in {} ms", i, 3.25);
  return 0;
}

void bench_ring(long frames) {
  auto example = RecordArray::single(frame_type());
  auto ring = SharedMemoryRingBuffer::create(example, false);
  auto read_up_to = SharedValue<std::int64_t>::create(-1);
  long warmup = ring.ring_buffer_length();  // first touches of the ring's pages are not measured
  long total = warmup + frames;
  auto writer = ChildProcess::spawn({current_executable().string(), "--write-frames",
                                     nlohmann::ordered_json(ring.to_dto()).dump(),
                                     read_up_to.to_dto().shm_name, std::to_string(total)});
  RecordArray rec;
  auto start = Clock::now();
  long lost = 0;
  for (long i = 0; i < total; ++i) {
    if (i == warmup) start = Clock::now();
    while (!ring.first_data_written() || ring.last_written_index().value() < i) {
      std::this_thread::yield();
    }
    try {
      ring.get_data_by_index(i, rec);
    } catch (const quiltra::IndexError&) {
      ++lost;
    }
    read_up_to.store(i);
  }
  double ring_s = seconds_since(start);
  writer.wait();
  double bytes = static_cast<double>(frames) * static_cast<double>(frame_type().itemsize());
  double ring_gbps = bytes / ring_s / 1e9;

  // The same bytes with a plain memcpy: the same frames, out of a private buffer as large as the
  // ring (touched once before timing), one after another into one reused record.
  std::size_t itemsize = frame_type().itemsize();
  std::vector<std::byte> source(static_cast<std::size_t>(warmup) * itemsize, std::byte{1});
  std::vector<std::byte> target(itemsize);
  start = Clock::now();
  for (long i = 0; i < frames; ++i) {
    std::memcpy(target.data(), source.data() + static_cast<std::size_t>(i % warmup) * itemsize,
                itemsize);
  }
  double copy_gbps = bytes / seconds_since(start) / 1e9;
  fmt::print(
      "ring: {} frames of {} bytes read by index in another process: {:.2f} GB/s ({} lost)\n",
      frames, frame_type().itemsize(), ring_gbps, lost);
  fmt::print("memcpy of the same bytes: {:.2f} GB/s\n", copy_gbps);
  fmt::print("ratio ring / memcpy: {:.2f} (goal >= 0.5)\n", ring_gbps / copy_gbps);
}

void bench_log_queue(long count) {
  auto queue = create_websocket_log_queue();
  auto worker =
      ChildProcess::spawn({current_executable().string(), "--log-records",
                           nlohmann::ordered_json(queue->to_dto()).dump(), std::to_string(count)});
  std::vector<std::uint8_t> buffer;
  long received = 0;
  auto start = Clock::now();
  auto last = start;
  while (true) {
    if (queue->get(buffer, 0.2)) {
      if (received == 0) start = Clock::now();
      ++received;
      last = Clock::now();
      auto entry = decode_message(buffer);  // the consumer decodes every entry
      (void)entry;
    } else if (worker.poll().has_value()) {
      break;
    }
  }
  double seconds = std::chrono::duration<double>(last - start).count();
  fmt::print(
      "log queue: {} of {} records from a worker process in {:.3f} s: {:.0f} records/s "
      "({} dropped by the full queue)\n",
      received, count, seconds, received / std::max(seconds, 1e-9), count - received);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--write-frames") {
    return write_frames(args.at(1), args.at(2), std::stol(args.at(3)));
  }
  if (!args.empty() && args[0] == "--log-records")
    return log_records(args.at(1), std::stol(args.at(2)));
  long frames = args.size() > 0 ? std::stol(args[0]) : 600;
  long records = args.size() > 1 ? std::stol(args[1]) : 50'000;
  bench_ring(frames);
  bench_log_queue(records);
  return 0;
}
