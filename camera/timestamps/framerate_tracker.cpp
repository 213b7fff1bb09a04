/*
 * Turns event times into windows of frame durations and those windows into rate statistics. Both
 * measuring classes keep the last time seen plus a bounded window, so the first update after
 * construction or clear() only sets a reference. FramerateTracker stores whole nanoseconds and
 * converts them when asked for a rate, while ServerFramerateCalculator stores milliseconds already
 * divided over skipped frame numbers. Both end in CurrentFramerate::from_durations_ms, which takes
 * its figures from calculate_statistics.
 */
#include "camera/timestamps/framerate_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "camera/timestamps/recording_timestamps_stats.h"
#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {

namespace {
using runtime::NS_PER_MS;
// Bounds the per-frame durations a ServerFramerateCalculator holds, independently of its
// max_observations.
constexpr std::size_t MAX_SERVER_FRAME_DURATIONS = 1000;
}  // namespace

CurrentFramerate CurrentFramerate::from_durations_ms(std::span<const double> durations_ms,
                                                     const std::string& framerate_source) {
  if (durations_ms.empty()) {
    throw ValueError(
        fmt::format("Need at least 1 duration to compute framerate, got {}", durations_ms.size()));
  }
  const StatsRecord stats = calculate_statistics(durations_ms);
  // Checked before the divisions below, which need a mean other than zero; timestamps that run
  // backwards can bring the mean below it.
  if (stats.mean_value <= 0) {
    throw ValueError(
        fmt::format("Mean frame duration is non-positive ({}), cannot compute framerate",
                    runtime::py_float_repr(stats.mean_value)));
  }
  CurrentFramerate framerate;
  framerate.mean_frame_duration_ms = stats.mean_value;
  framerate.mean_frames_per_second = 1000.0 / stats.mean_value;
  framerate.frame_duration_max = stats.max_value;
  framerate.frame_duration_min = stats.min_value;
  framerate.frame_duration_mean = stats.mean_value;
  framerate.frame_duration_stddev = stats.standard_deviation_value;
  framerate.frame_duration_median = stats.median_value;
  framerate.frame_duration_coefficient_of_variation =
      stats.standard_deviation_value / stats.mean_value;
  // Counts the durations passed in, NaN ones included, so it can exceed the number of values
  // behind the mean.
  framerate.calculation_window_size = static_cast<std::int64_t>(durations_ms.size());
  framerate.framerate_source = framerate_source;
  return framerate;
}

void to_json(nlohmann::ordered_json& json, const CurrentFramerate& framerate) {
  json = nlohmann::ordered_json{
      {"mean_frame_duration_ms", framerate.mean_frame_duration_ms},
      {"mean_frames_per_second", framerate.mean_frames_per_second},
      {"frame_duration_max", framerate.frame_duration_max},
      {"frame_duration_min", framerate.frame_duration_min},
      {"frame_duration_mean", framerate.frame_duration_mean},
      {"frame_duration_stddev", framerate.frame_duration_stddev},
      {"frame_duration_median", framerate.frame_duration_median},
      {"frame_duration_coefficient_of_variation",
       framerate.frame_duration_coefficient_of_variation},
      {"calculation_window_size", framerate.calculation_window_size},
      {"framerate_source", framerate.framerate_source},
  };
}

FramerateTracker FramerateTracker::create(std::string framerate_source,
                                          std::size_t recency_window_size) {
  return FramerateTracker(std::move(framerate_source), recency_window_size);
}

void FramerateTracker::update(std::int64_t timestamp_ns) {
  // n timestamps leave n - 1 durations: with a window of 2, times 0, 10, 30 and 60 give 10, 20 and
  // 30, of which 20 and 30 remain.
  if (last_timestamp_ns_) frame_durations_ns_.push(timestamp_ns - *last_timestamp_ns_);
  last_timestamp_ns_ = timestamp_ns;
}

void FramerateTracker::clear() {
  frame_durations_ns_.clear();
  // Without this reset, the pause between clear() and the next update would enter the window as
  // one long duration.
  last_timestamp_ns_.reset();
}

std::vector<std::int64_t> FramerateTracker::frame_durations_ns() const {
  std::vector<std::int64_t> durations;
  durations.reserve(frame_durations_ns_.size());
  for (std::size_t i = 0; i < frame_durations_ns_.size(); ++i)
    durations.push_back(frame_durations_ns_[i]);
  return durations;
}

CurrentFramerate FramerateTracker::current_framerate() const {
  if (!has_data()) {
    throw ValueError(fmt::format("No frame durations recorded yet for '{}'", framerate_source_));
  }
  std::vector<double> durations_ms;
  durations_ms.reserve(frame_durations_ns_.size());
  // Index 0 is the oldest held value even after the ring has wrapped, because RecentValues adds
  // its start offset. The cast to double keeps fractions of a millisecond.
  for (std::size_t i = 0; i < frame_durations_ns_.size(); ++i)
    durations_ms.push_back(static_cast<double>(frame_durations_ns_[i]) / NS_PER_MS);
  return CurrentFramerate::from_durations_ms(durations_ms, framerate_source_);
}

// update() reads back only the newest observation, so one is enough for measuring; with
// max_observations 0 none is kept and no duration is ever produced.
ServerFramerateCalculator::ServerFramerateCalculator(std::string source_name,
                                                     std::size_t max_observations)
    : source_name_(std::move(source_name)),
      observations_(max_observations),
      frame_durations_ms_(MAX_SERVER_FRAME_DURATIONS) {}

void ServerFramerateCalculator::update(std::int64_t frame_number, double capture_timestamp_ns) {
  if (!observations_.empty()) {
    const auto [previous_frame_number, previous_timestamp_ns] = observations_.back();
    const std::int64_t frame_delta = frame_number - previous_frame_number;
    if (frame_delta > 0) {
      // Frame 10 at 0 ns and frame 13 at 100,000,000 ns differ by 3 numbers, so 100 ms / 3 = 33.33
      // ms is pushed three times.
      const double duration_ms = (capture_timestamp_ns - previous_timestamp_ns) /
                                 static_cast<double>(frame_delta) / NS_PER_MS;
      // Only the newest window's worth of copies can remain held.
      const auto copies = std::min<std::int64_t>(
          frame_delta, static_cast<std::int64_t>(frame_durations_ms_.capacity()));
      for (std::int64_t i = 0; i < copies; ++i) frame_durations_ms_.push(duration_ms);
    }
  }
  // Pushed last, because the code above needs back() to be the previous observation. It also runs
  // when the frame number did not rise, which moves the reference.
  observations_.push({frame_number, capture_timestamp_ns});
}

std::vector<double> ServerFramerateCalculator::frame_durations_ms() const {
  std::vector<double> durations;
  durations.reserve(frame_durations_ms_.size());
  for (std::size_t i = 0; i < frame_durations_ms_.size(); ++i)
    durations.push_back(frame_durations_ms_[i]);
  return durations;
}

std::optional<CurrentFramerate> ServerFramerateCalculator::current_framerate() const {
  // Asks for one more duration than FramerateTracker does, and answers with nullopt where the
  // tracker throws.
  if (frame_durations_ms_.size() < 2) return std::nullopt;
  return CurrentFramerate::from_durations_ms(frame_durations_ms(), source_name_);
}

void ServerFramerateCalculator::clear() {
  observations_.clear();
  frame_durations_ms_.clear();
}

}  // namespace quiltra::camera
