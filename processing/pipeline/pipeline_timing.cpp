/*
 * Turns stage durations into a periodic text report. A timer gathers samples on the node's side
 * and hands them to a queue in batches; the reporter's thread takes those messages off the queue,
 * files them in rolling windows and logs the tables built from the windows. Table building is
 * split in two: one step picks the rows, their order and the shares, the other pads the cells into
 * aligned lines. The windows are touched by the reporter's thread alone and have no lock, so the
 * mutex covers just the flag that says the thread has ended.
 */
#include "processing/pipeline/pipeline_timing.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "processing/pubsub/topic_queues.h"
#include "runtime/ipc/futex.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/statistics.h"

namespace quiltra::processing {
namespace {

auto& pipeline_timing_logger = runtime::get_logger("processing.pipeline.timing");

using StageSamples = tracking::OrderedMap<std::vector<double>>;

// numpy's linear interpolation between two values (its form for t >= 0.5 keeps the upper end
// exact).
double lerp(double a, double b, double t) {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Percentile q (0-100) of sorted values, interpolated at position q/100 · (n − 1).
double percentile(const std::vector<double>& sorted, double q) {
  // The input must be sorted and hold at least one value, since size() - 1 would wrap around on an
  // empty vector. For {1, 2, 3, 4} and q = 25 the position is 0.75, so the result lies three
  // quarters of the way from 1 to 2, which is 1.75.
  const double position = q / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // At q = 100, or with a single sample, below is already the last index; the clamp keeps above
  // inside the vector.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return lerp(sorted[below], sorted[above], position - static_cast<double>(below));
}

// Divides by the size, so an empty vector would give NaN. Callers rule that out first:
// statistics_cells returns early and report() skips empty windows.
double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

std::string fixed(double value, int decimals = PRECISION) {
  return runtime::py_format_fixed(value, decimals);
}

// The cells of one stage's row (without the share and spread columns).
std::vector<std::string> statistics_cells(const std::string& label,
                                          const std::vector<double>& samples) {
  // Seven cells, as in the normal case, so the share and spread cells that the caller appends
  // still land under their own headers.
  if (samples.empty()) return {label, "0", "-", "-", "-", "-", "-"};
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const double mean = mean_of(samples);
  // Population standard deviation: it divides by n, not n − 1, which is also numpy's default. {1,
  // 2, 3, 4} has mean 2.5 and squares summing to 5, so the result is sqrt(1.25), printed as 1.12.
  double squares = 0.0;
  for (double v : samples) squares += (v - mean) * (v - mean);
  const double std_dev = std::sqrt(squares / static_cast<double>(samples.size()));
  return {
      label,          std::to_string(samples.size()),  fixed(percentile(sorted, 50.0)), fixed(mean),
      fixed(std_dev), fixed(percentile(sorted, 25.0)), fixed(percentile(sorted, 75.0))};
}

// The first row is the header and fixes the number of columns. No later row may have more cells
// than it, because widths is indexed by cell position; rows must not be empty either.
std::vector<std::string> layout_lines(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) text += "  ";
      // Each cell is padded, the last one included, so lines can end in blanks.
      text += fmt::format("{:<{}}", cells[c], widths[c]);
    }
    return text;
  };
  std::vector<std::string> lines{line(rows.front())};
  std::vector<std::string> rule;
  // Builds one string of width dashes per column; the rule then goes through the same padding as
  // the other rows.
  for (std::size_t width : widths) rule.emplace_back(width, '-');
  lines.push_back(line(rule));
  for (std::size_t r = 1; r < rows.size(); ++r) lines.push_back(line(rows[r]));
  return lines;
}

// The line character takes several bytes in UTF-8, so it is appended as a string; the
// std::string(count, char) constructor could not repeat it.
std::string separator() {
  std::string line;
  for (int i = 0; i < SEPARATOR_WIDTH; ++i) line += "─";
  return line;
}

}  // namespace

// steady_clock never runs backwards, but its starting point is arbitrary, so only differences
// between two readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The order of names inside a layout is the order of the printed rows. The map is built on the
// first call, and C++ makes that initialization thread-safe. "skeleton_inference" has no wrapper,
// so its shares are taken from the sum of its substage medians.
const std::map<std::string, _SectionLayout, std::less<>>& SECTION_LAYOUTS() {
  static const std::map<std::string, _SectionLayout, std::less<>> layouts{
      {"aggregator",
       {{"skeleton_triangulation", "charuco_triangulation", "keypoint_filter", "velocity_gate",
         "skeleton_filter"},
        "full_frame_processing",
        {"frame_collection_wait", "loop_time"}}},
      {"skeleton_inference",
       {{"frame_read", "predict_batch"}, std::nullopt, {"predict_per_camera", "dropped_frames"}}},
      {"camera", {{"skeleton_detection", "charuco_detection"}, "total_camera_node", {}}},
  };
  return layouts;
}

// ---- timer
// ---------------------------------------------------------------------------------------

PipelineStageTimer::PipelineStageTimer(std::string name, double flush_interval,
                                       MonotonicClock clock)
    : name_(std::move(name)),
      flush_interval_(flush_interval),
      clock_(std::move(clock)),
      last_flush_(clock_()) {}

// The timer holds no lock, so record() and maybe_flush() must run on one thread or be serialized
// by the caller. Samples pile up here until a flush takes them.
void PipelineStageTimer::record(std::string_view stage, double elapsed_ms) {
  samples_[stage].push_back(elapsed_ms);
}

bool PipelineStageTimer::maybe_flush(runtime::InterprocessQueue& publication_queue,
                                     std::string_view node_kind,
                                     const std::optional<std::string>& camera_id) {
  const double now = clock_();
  if (now - last_flush_ < flush_interval_) return false;
  // The interval restarts even when there turns out to be nothing to send, so samples recorded
  // just after an idle check wait a full interval.
  last_flush_ = now;
  if (samples_.empty()) return false;
  PipelineTimingMessage message;
  for (auto& [stage, values] : samples_) {
    if (values.empty()) continue;
    // The list is moved out and then reset, because a moved-from vector has no guaranteed content.
    // The stage name stays in samples_, which keeps the order of first recording for later
    // batches.
    message.samples.append_new(stage, std::move(values));
    values = {};
  }
  // After an earlier flush samples_ still holds stage names with empty lists, so the check on
  // samples_ alone does not catch an idle interval.
  if (message.samples.empty()) return false;
  message.node_kind = std::string(node_kind);
  message.node_label = name_;
  message.camera_id = camera_id;
  // By now the lists are empty, so a batch that the queue refuses is lost and not retried.
  return put_message_nowait(publication_queue, message);
}

// ---- report
// --------------------------------------------------------------------------------------

std::vector<std::string> format_timing_table(
    const StageSamples& stage_samples, const _SectionLayout* layout,
    const std::map<std::string, double, std::less<>>* spreads) {
  _SectionLayout plain;
  if (layout == nullptr) {
    // Without a layout a local one is filled in and pointed to, so the rest of the function needs
    // no special case. There is no wrapper then, and the shares are parts of the summed medians.
    for (const auto& [stage, samples] : stage_samples) plain.substages.push_back(stage);
    std::sort(plain.substages.begin(), plain.substages.end());
    layout = &plain;
  }
  auto has_samples = [&](const std::string& stage) {
    const auto* samples = stage_samples.get(stage);
    return samples != nullptr && !samples->empty();
  };
  std::vector<std::string> substages;
  std::vector<std::string> framing;
  for (const auto& stage : layout->substages) {
    if (has_samples(stage)) substages.push_back(stage);
  }
  for (const auto& stage : layout->framing) {
    if (has_samples(stage)) framing.push_back(stage);
  }
  // A wrapper without samples cannot serve as the denominator, so the table then falls back to the
  // sum of the substage medians.
  const bool wrapper = layout->wrapper && has_samples(*layout->wrapper);
  std::vector<std::string> extras;
  for (const auto& [stage, samples] : stage_samples) {
    const bool placed = std::find(substages.begin(), substages.end(), stage) != substages.end() ||
                        std::find(framing.begin(), framing.end(), stage) != framing.end() ||
                        (wrapper && stage == *layout->wrapper);
    // Stages the layout does not name end up here instead of vanishing from the report. So does a
    // stage whose list is empty, which is later printed as a row of dashes.
    if (!placed) extras.push_back(stage);
  }
  std::sort(extras.begin(), extras.end());

  // With a wrapper the shares need not add up to 100%: medians 2.5 and 1 under a wrapper median of
  // 5 give 50% and 20%. Without one, medians 3 and 9 give 25% and 75%.
  double denominator = 0.0;
  if (wrapper) {
    denominator = runtime::median_of(stage_samples.at(*layout->wrapper));
  } else {
    for (const auto& stage : substages) denominator += runtime::median_of(stage_samples.at(stage));
  }

  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header{"Stage", "n", "Median", "Mean", "Std", "Q1", "Q3", "% of Total"};
  if (spreads != nullptr) header.push_back("Cam-spread");
  rows.push_back(header);
  // stage is the lookup key and label the printed text; they differ for the wrapper, which gets a
  // "TOTAL: " prefix.
  auto add_row = [&](const std::string& stage, const std::string& label, bool with_share) {
    const auto& samples = stage_samples.at(stage);
    auto cells = statistics_cells(label, samples);
    if (samples.empty()) {
      cells.push_back("-");
      if (spreads != nullptr) cells.push_back("-");
      rows.push_back(std::move(cells));
      return;
    }
    // The check for a positive denominator avoids a division by zero when the medians are all 0.
    cells.push_back(with_share && denominator > 0.0
                        ? fixed(runtime::median_of(samples) / denominator * 100.0, 1) + "%"
                        : "-");
    if (spreads != nullptr) {
      const auto found = spreads->find(stage);
      cells.push_back(fixed(found != spreads->end() ? found->second : 0.0));
    }
    rows.push_back(std::move(cells));
  };
  for (const auto& stage : substages) add_row(stage, stage, true);
  if (wrapper) add_row(*layout->wrapper, "TOTAL: " + *layout->wrapper, true);
  if (!framing.empty() || !extras.empty()) {
    // A row of empty cells sets off the stages that have no share; it is added only when such
    // stages follow.
    rows.emplace_back(header.size(), "");
    for (const auto& stage : framing) add_row(stage, stage, false);
    for (const auto& stage : extras) add_row(stage, stage, false);
  }
  return layout_lines(rows);
}

// The whole batch goes in before the oldest values drop out, so a batch larger than the window
// leaves its own newest samples.
void TimingWindows::append(Window& window, const std::vector<double>& samples) {
  window.insert(window.end(), samples.begin(), samples.end());
  while (window.size() > ROLLING_WINDOW_FRAMES) window.pop_front();
}

void TimingWindows::ingest(const PipelineTimingMessage& message) {
  // An empty label does not overwrite one received earlier; the report falls back to the kind if
  // none ever came.
  if (!message.node_label.empty()) node_labels_[message.node_kind] = message.node_label;
  const bool camera = message.node_kind == "camera" && message.camera_id.has_value();
  auto& windows = camera ? camera_windows_ : node_windows_;
  const std::string& owner = camera ? *message.camera_id : message.node_kind;
  for (const auto& [stage, samples] : message.samples) {
    const std::pair<std::string, std::string> key{owner, stage};
    auto found = std::find_if(windows.begin(), windows.end(),
                              [&](const auto& entry) { return entry.first == key; });
    // The window is looked up again after the insertion because emplace_back may move the vector's
    // storage and invalidate iterators.
    if (found == windows.end()) {
      windows.emplace_back(key, Window{});
      found = windows.end() - 1;
    }
    append(found->second, samples);
  }
}

std::optional<std::string> TimingWindows::report() const {
  if (camera_windows_.empty() && node_windows_.empty()) return std::nullopt;
  std::vector<std::string> lines{separator(), "Pipeline Timing Report — " + name_, ""};
  auto add = [&](const std::vector<std::string>& table) {
    lines.insert(lines.end(), table.begin(), table.end());
  };

  for (const std::string kind : {"aggregator", "skeleton_inference"}) {
    StageSamples stages;
    for (const auto& [key, window] : node_windows_) {
      if (key.first == kind) stages.append_new(key.second, {window.begin(), window.end()});
    }
    // A node kind that has sent nothing gets no heading at all.
    if (stages.empty()) continue;
    const auto label = node_labels_.find(kind);
    lines.push_back("");
    lines.push_back(fmt::format("[ {} ]", label != node_labels_.end() ? label->second : kind));
    add(format_timing_table(stages, &SECTION_LAYOUTS().at(kind)));
  }

  if (!camera_windows_.empty()) {
    std::set<std::string> camera_ids;
    std::set<std::string> stage_names;
    for (const auto& [key, window] : camera_windows_) {
      camera_ids.insert(key.first);
      stage_names.insert(key.second);
    }
    StageSamples pooled;
    std::map<std::string, double, std::less<>> spreads;
    // Pools the samples of all cameras for the statistics, but keeps one mean per camera for the
    // spread. Camera samples {10, 12} and {20} pool to three values, while their means 11 and 20
    // give a spread of 9. Cameras without samples for the stage do not count.
    for (const auto& stage : stage_names) {
      std::vector<double> samples;
      std::vector<double> means;
      for (const auto& camera_id : camera_ids) {
        for (const auto& [key, window] : camera_windows_) {
          if (key.first != camera_id || key.second != stage || window.empty()) continue;
          samples.insert(samples.end(), window.begin(), window.end());
          means.push_back(mean_of({window.begin(), window.end()}));
        }
      }
      spreads[stage] = means.size() > 1 ? *std::max_element(means.begin(), means.end()) -
                                              *std::min_element(means.begin(), means.end())
                                        : 0.0;
      pooled.append_new(stage, std::move(samples));
    }
    // Counts each camera that has sent samples since this object was built, as windows are never
    // removed. An expected count of 0 means unknown, and the heading then shows the number seen.
    const int seen = static_cast<int>(camera_ids.size());
    const int expected = expected_camera_count_;
    const std::string header =
        expected != 0 && expected != seen
            ? fmt::format("[ Camera ensemble — {}/{} cameras reporting (pooled samples) ]", seen,
                          expected)
            : fmt::format("[ Camera ensemble — {} cameras (pooled samples) ]",
                          expected != 0 ? expected : seen);
    lines.push_back("");
    lines.push_back(header);
    add(format_timing_table(pooled, &SECTION_LAYOUTS().at("camera"), &spreads));
  }
  lines.push_back(separator());
  return "\n" + fmt::format("{}", fmt::join(lines, "\n"));
}

// ---- reporter
// ------------------------------------------------------------------------------------

PipelineTimingReporter::PipelineTimingReporter(std::string name,
                                               runtime::InterprocessQueue& timing_sub,
                                               int expected_camera_count, double report_interval)
    : name_(std::move(name)),
      timing_sub_(timing_sub),
      report_interval_(report_interval),
      windows_(name_, expected_camera_count) {}

PipelineTimingReporter::~PipelineTimingReporter() {
  stop();
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // would terminate the process, so it has to end here. A reporter that was never started has
  // nothing to join.
  if (thread_.joinable()) thread_.join();
}

void PipelineTimingReporter::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
  // Linux limits thread names to 15 characters plus the terminator and rejects longer ones, hence
  // the cut.
  const std::string thread_name = ("PipelineTimingReporter-" + name_).substr(0, 15);
  pthread_setname_np(thread_.native_handle(), thread_name.c_str());
}

void PipelineTimingReporter::stop() {
  // The store must come before the wake-up; a thread woken while the word is still 0 would go back
  // to waiting. Nothing sets the word back to 0.
  stop_word_.store(1);
  runtime::futex_wake_all(stop_word_);
}

// Does not ask the thread to stop: without an earlier stop() an untimed call blocks for as long as
// the loop runs. std::thread has no timed join, so the wait is on ended_, and the real join
// follows once only the thread's exit is left.
bool PipelineTimingReporter::join(std::optional<double> timeout) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mutex_);
  if (timeout) {
    if (!ended_cv_.wait_for(lock, std::chrono::duration<double>(*timeout),
                            [&] { return ended_; })) {
      return false;
    }
  } else {
    ended_cv_.wait(lock, [&] { return ended_; });
  }
  lock.unlock();
  thread_.join();
  return true;
}

void PipelineTimingReporter::run() {
  try {
    double last_report = monotonic_seconds();
    bool new_data = false;
    runtime::InterprocessQueue* const queues[] = {&timing_sub_};
    const runtime::FutexWaiter stopped{&stop_word_, 0};
    while (stop_word_.load() == 0) {
      // Woken by a message or by stop(), so a stopped reporter ends without waiting out the poll.
      runtime::InterprocessQueue::wait_any(queues, 0.5, {&stopped, 1});
      // Takes at most one message per pass, so the report time is checked between messages even
      // when many are waiting.
      if (auto message = timing_sub_.get_message(0.0)) {
        windows_.ingest(PipelineTimingMessage::from_message(*message));
        new_data = true;
      }
      const double now = monotonic_seconds();
      if (now - last_report >= report_interval_) {
        // The interval restarts whether or not a report is logged. With 30 s, a quiet check at 30
        // s means that a message arriving at 31 s is reported at about 60 s.
        last_report = now;
        if (new_data) {
          new_data = false;
          if (auto text = windows_.report()) pipeline_timing_logger.info("{}", *text);
        }
      }
    }
  } catch (const std::exception& error) {
    // An exception leaving a thread's function would terminate the process; here it ends just the
    // reporting.
    pipeline_timing_logger.exception("PipelineTimingReporter [{}] crashed: {}", name_,
                                     error.what());
  }
  // Reached after a normal stop and after a caught exception alike, so join() does not hang on a
  // crashed reporter.
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_cv_.notify_all();
}

}  // namespace quiltra::processing
