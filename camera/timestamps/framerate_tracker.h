#pragma once
// Frame rates shown beside the live images: the rate at which the cameras captured the frames that
// were sent (from frame numbers and capture times, counting skipped frames) and the rate at which
// frames were sent to the display (from successive send times).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quiltra::camera {

inline constexpr std::size_t MAX_FRAMERATE_TRACKER_WINDOW = 1000;
inline constexpr std::size_t DEFAULT_MAX_FRAMERATE_OBSERVATIONS = 200;

// Statistics of a window of frame durations (milliseconds); durations that are NaN are skipped.
struct CurrentFramerate {
  double mean_frame_duration_ms = 0.0;
  double mean_frames_per_second = 0.0;  // 1000 / mean duration (not the median)
  double frame_duration_max = 0.0;
  double frame_duration_min = 0.0;
  double frame_duration_mean = 0.0;
  double frame_duration_stddev = 0.0;  // population (divisor n)
  double frame_duration_median = 0.0;
  double frame_duration_coefficient_of_variation = 0.0;
  std::int64_t calculation_window_size = 0;
  std::string framerate_source;

  // ValueError with no duration or a mean that is not positive.
  static CurrentFramerate from_durations_ms(std::span<const double> durations_ms,
                                            const std::string& framerate_source);
};
// An object with the fields as keys, in declaration order.
void to_json(nlohmann::ordered_json& json, const CurrentFramerate& framerate);

// The newest values up to a fixed count, oldest first; the oldest is dropped when full. Storage
// is allocated once.
template <class T>
class RecentValues {
 public:
  explicit RecentValues(std::size_t capacity) : capacity_(capacity) { values_.reserve(capacity); }
  void push(const T& value) {
    if (capacity_ == 0) return;
    if (values_.size() < capacity_) {
      values_.push_back(value);
    } else {
      values_[start_] = value;
      start_ = (start_ + 1) % capacity_;
    }
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::size_t capacity() const { return capacity_; }
  const T& operator[](std::size_t i) const { return values_[(start_ + i) % values_.size()]; }
  const T& back() const { return (*this)[values_.size() - 1]; }
  void clear() {
    values_.clear();
    start_ = 0;
  }

 private:
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::vector<T> values_;
};

// Measures the rate of events from their timestamps (shared monotonic clock, nanoseconds).
class FramerateTracker {
 public:
  static FramerateTracker create(std::string framerate_source,
                                 std::size_t recency_window_size = MAX_FRAMERATE_TRACKER_WINDOW);

  // Appends the time since the previous timestamp, if any.
  void update(std::int64_t timestamp_ns);
  void clear();
  bool has_data() const { return !frame_durations_ns_.empty(); }
  // ValueError "No frame durations recorded yet for '{source}'" while no duration is held.
  CurrentFramerate current_framerate() const;

  const std::string& framerate_source() const { return framerate_source_; }
  std::size_t recency_window_size() const { return frame_durations_ns_.capacity(); }
  // Held durations, oldest first.
  std::vector<std::int64_t> frame_durations_ns() const;

 private:
  FramerateTracker(std::string framerate_source, std::size_t recency_window_size)
      : framerate_source_(std::move(framerate_source)), frame_durations_ns_(recency_window_size) {}

  std::string framerate_source_;
  RecentValues<std::int64_t> frame_durations_ns_;
  std::optional<std::int64_t> last_timestamp_ns_;
};

// Measures the capture rate from (frame number, capture time) pairs: a gap of n frame numbers
// counts as n frames, each with the gap's average duration.
class ServerFramerateCalculator {
 public:
  explicit ServerFramerateCalculator(
      std::string source_name, std::size_t max_observations = DEFAULT_MAX_FRAMERATE_OBSERVATIONS);

  // capture_timestamp_ns: shared monotonic clock, possibly fractional. A frame number not above
  // the previous one adds no duration but becomes the new reference.
  void update(std::int64_t frame_number, double capture_timestamp_ns);
  // Nothing while fewer than 2 per-frame durations are held.
  std::optional<CurrentFramerate> current_framerate() const;
  // Drops observations and durations; the next update only sets the reference.
  void clear();

  const std::string& source_name() const { return source_name_; }
  // Held per-frame durations in milliseconds, oldest first.
  std::vector<double> frame_durations_ms() const;

 private:
  std::string source_name_;
  RecentValues<std::pair<std::int64_t, double>> observations_;
  RecentValues<double> frame_durations_ms_;
};

}  // namespace quiltra::camera
