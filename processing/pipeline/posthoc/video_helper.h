#pragma once
// One opened video of a recording: its header (VideoMetadata) and frame reading by number with a
// least-recently-used frame cache bounded in bytes. Cached frames are handed out as copies, so no
// caller can alter what the cache holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "camera/types/video_reader.h"
#include "processing/pipeline/posthoc/video_metadata.h"

namespace quiltra::processing {

inline constexpr int DEFAULT_CACHE_SIZE_MB = 500;

class FrameCache {
 public:
  explicit FrameCache(int max_size_mb = DEFAULT_CACHE_SIZE_MB) : max_size_mb_(max_size_mb) {}

  // A copy of the frame, which becomes the most recently used; nothing when absent.
  std::optional<cv::Mat> get(std::int64_t frame_number);
  // Stores a copy, evicting least recently used frames until it fits; a frame larger than the
  // whole limit is still stored, alone.
  void put(std::int64_t frame_number, const cv::Mat& image);
  void clear();

  bool contains(std::int64_t frame_number) const { return index_.contains(frame_number); }
  std::size_t size() const { return index_.size(); }
  int max_size_mb() const { return max_size_mb_; }
  std::size_t max_bytes() const { return static_cast<std::size_t>(max_size_mb_) * 1024 * 1024; }
  std::size_t current_bytes() const { return current_bytes_; }
  // Frame numbers, least recently used first.
  std::vector<std::int64_t> frame_numbers() const;

 private:
  struct Entry {
    std::int64_t frame_number;
    cv::Mat image;
  };
  int max_size_mb_;
  std::list<Entry> frames_;  // least recently used first
  std::unordered_map<std::int64_t, std::list<Entry>::iterator> index_;
  std::size_t current_bytes_ = 0;
};

class VideoHelper {
 public:
  // FileNotFoundError "Video file not found: {path}", RuntimeError "Failed to open video file:
  // {path}", or the metadata's frame-range ValueError (a header announcing 0 frames).
  static VideoHelper from_video_path(const std::filesystem::path& video_path,
                                     int cache_size_mb = DEFAULT_CACHE_SIZE_MB);

  VideoHelper(VideoHelper&&) noexcept = default;
  VideoHelper& operator=(VideoHelper&&) noexcept = default;
  ~VideoHelper() { close(); }

  // Releases the reader and empties the cache; the metadata stays usable.
  void close();

  const std::filesystem::path& video_path() const { return video_path_; }
  const VideoMetadata& metadata() const { return metadata_; }
  const FrameCache& cache() const { return cache_; }
  std::int64_t last_read_frame() const { return last_read_frame_; }

  // IndexError "Frame {n} out of bounds [0, {frame_count})"; RuntimeError "Failed to grab frame
  // while seeking to {n}" or "Failed to retrieve frame {n}". A frame behind the read position that
  // the cache no longer holds is read again from the start of the video.
  cv::Mat read_frame_number(std::int64_t frame_number);
  // The frame after the last one read; nothing at the end.
  std::optional<cv::Mat> read_next_frame();
  // The frames in the order asked; uncached ones are read in ascending order.
  std::vector<cv::Mat> read_frame_batch(std::span<const std::int64_t> frame_numbers);
  std::vector<cv::Mat> extract_frames_interval(std::int64_t start_frame, std::int64_t end_frame,
                                               std::int64_t step = 1);
  // Seconds; RuntimeError "Invalid FPS value" when the header's rate is not above 0.
  double get_frame_timestamp(std::int64_t frame_number) const;
  cv::Mat get_frame_at_timestamp(double timestamp_seconds);
  bool has_frames() const;

 private:
  VideoHelper(std::filesystem::path video_path, std::unique_ptr<camera::VideoReader> reader,
              VideoMetadata metadata, int cache_size_mb);
  void rewind();

  std::filesystem::path video_path_;
  std::unique_ptr<camera::VideoReader> video_reader_;  // null once closed
  VideoMetadata metadata_;
  FrameCache cache_;
  std::int64_t last_read_frame_ = -1;
};

}  // namespace quiltra::processing
