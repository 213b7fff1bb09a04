#pragma once
// Stage timing of a live pipeline. Each node keeps a PipelineStageTimer that collects per-frame
// stage durations (milliseconds; two stages count items instead) and sends them as one
// PipelineTimingMessage at most every 5 s, never waiting on the queue. The aggregator's process
// runs one PipelineTimingReporter thread that keeps the newest 500 samples of every stage and logs
// one table per 30 s (only when something arrived): node sections for the aggregator and the
// inference node, and one camera section that pools every camera's samples of a stage.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "processing/pubsub/pubsub_topics.h"
#include "runtime/ipc/interprocess_queue.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

inline constexpr double FLUSH_INTERVAL_SECONDS = 5.0;
inline constexpr double REPORT_INTERVAL_SECONDS = 30.0;
inline constexpr std::size_t ROLLING_WINDOW_FRAMES = 500;
inline constexpr int SEPARATOR_WIDTH = 100;
inline constexpr int PRECISION = 2;

// Seconds of a monotonic clock.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

// How the stages of one node kind are grouped in its report section: the substages add up to the
// wrapper; framing stages are shown without a share.
struct _SectionLayout {
  std::vector<std::string> substages;
  std::optional<std::string> wrapper;
  std::vector<std::string> framing;
};
// "aggregator", "skeleton_inference" and "camera".
const std::map<std::string, _SectionLayout, std::less<>>& SECTION_LAYOUTS();

class PipelineStageTimer {
 public:
  explicit PipelineStageTimer(std::string name, double flush_interval = FLUSH_INTERVAL_SECONDS,
                              MonotonicClock clock = monotonic_seconds);

  void record(std::string_view stage, double elapsed_ms);
  // Once per processed frame: when the interval has passed, sends every stage that has samples
  // and empties the lists. A full queue drops the batch. Returns whether a message was queued.
  bool maybe_flush(runtime::InterprocessQueue& publication_queue, std::string_view node_kind,
                   const std::optional<std::string>& camera_id = std::nullopt);

  const std::string& name() const { return name_; }
  const tracking::OrderedMap<std::vector<double>>& samples() const { return samples_; }

 private:
  std::string name_;
  double flush_interval_;
  MonotonicClock clock_;
  double last_flush_;
  tracking::OrderedMap<std::vector<double>> samples_;  // order of first recording
};

// One section's table: "Stage", "n", "Median", "Mean", "Std", "Q1", "Q3", "% of Total" and, when
// `spreads` is given, "Cam-spread". Without a layout every stage is a substage (sorted).
std::vector<std::string> format_timing_table(
    const tracking::OrderedMap<std::vector<double>>& stage_samples, const _SectionLayout* layout,
    const std::map<std::string, double, std::less<>>* spreads = nullptr);

// The rolling windows of one pipeline's timing messages and the report built from them.
class TimingWindows {
 public:
  TimingWindows(std::string name, int expected_camera_count)
      : name_(std::move(name)), expected_camera_count_(expected_camera_count) {}

  void ingest(const PipelineTimingMessage& message);
  // The whole report text (a line break, then the lines), or none when nothing was received.
  std::optional<std::string> report() const;

 private:
  using Window = std::deque<double>;
  static void append(Window& window, const std::vector<double>& samples);

  std::string name_;
  int expected_camera_count_;
  // (camera id, stage) and (node kind, stage) → newest samples, in first-seen order.
  std::vector<std::pair<std::pair<std::string, std::string>, Window>> camera_windows_;
  std::vector<std::pair<std::pair<std::string, std::string>, Window>> node_windows_;
  std::map<std::string, std::string, std::less<>> node_labels_;
};

class PipelineTimingReporter {
 public:
  // `timing_sub` must outlive the reporter's thread.
  PipelineTimingReporter(std::string name, runtime::InterprocessQueue& timing_sub,
                         int expected_camera_count = 0,
                         double report_interval = REPORT_INTERVAL_SECONDS);
  // Stops and joins the thread.
  ~PipelineTimingReporter();
  PipelineTimingReporter(const PipelineTimingReporter&) = delete;
  PipelineTimingReporter& operator=(const PipelineTimingReporter&) = delete;

  // Starts the thread "PipelineTimingReporter-{name}" once; later calls do nothing.
  void start();
  // Ends the thread's wait at once.
  void stop();
  // Waits for the thread to end, at most `timeout` seconds when given; true when it has ended.
  bool join(std::optional<double> timeout = std::nullopt);

 private:
  void run();

  std::string name_;
  runtime::InterprocessQueue& timing_sub_;
  double report_interval_;
  TimingWindows windows_;
  std::atomic<std::uint32_t> stop_word_{0};  // 1 once stopped; woken by stop()
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

}  // namespace quiltra::processing
