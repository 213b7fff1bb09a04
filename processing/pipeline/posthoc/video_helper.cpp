/*
 * Reads frames of one video by number through a reader that only moves forward, with a
 * byte-bounded cache in front of it. Batch, interval, timestamp and next-frame reads all go
 * through read_frame_number, which asks the cache first, then steps or reopens the reader, and
 * stores what it decoded. While the reader is open, last_read_frame_ must name the last frame it
 * has passed, so rewind replaces the reader and resets the number together. After close, the next
 * decode opens the file again.
 */
#include "processing/pipeline/posthoc/video_helper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"

namespace quiltra::processing {

std::optional<cv::Mat> FrameCache::get(std::int64_t frame_number) {
  const auto found = index_.find(frame_number);
  if (found == index_.end()) return std::nullopt;
  // Splicing moves the list node without copying the image, and the iterator held in index_ stays
  // valid.
  frames_.splice(frames_.end(), frames_, found->second);
  return found->second->image.clone();
}

void FrameCache::put(std::int64_t frame_number, const cv::Mat& image) {
  // The old copy is removed first, so its bytes are not counted twice and it cannot push out other
  // frames needlessly.
  if (const auto found = index_.find(frame_number); found != index_.end()) {
    current_bytes_ -= found->second->image.total() * found->second->image.elemSize();
    frames_.erase(found->second);
    index_.erase(found);
  }
  const std::size_t bytes = image.total() * image.elemSize();
  // Stopping at an empty list is what lets a frame above the limit be stored instead of looping
  // forever.
  while (!frames_.empty() && current_bytes_ + bytes > max_bytes()) {
    const Entry& oldest = frames_.front();
    current_bytes_ -= oldest.image.total() * oldest.image.elemSize();
    // The index entry goes first because oldest refers into the node that pop_front destroys.
    index_.erase(oldest.frame_number);
    frames_.pop_front();
  }
  frames_.push_back({frame_number, image.clone()});
  index_[frame_number] = std::prev(frames_.end());
  current_bytes_ += bytes;
}

void FrameCache::clear() {
  frames_.clear();
  index_.clear();
  current_bytes_ = 0;
}

std::vector<std::int64_t> FrameCache::frame_numbers() const {
  std::vector<std::int64_t> numbers;
  for (const auto& entry : frames_) numbers.push_back(entry.frame_number);
  return numbers;
}

VideoHelper VideoHelper::from_video_path(const std::filesystem::path& video_path,
                                         int cache_size_mb) {
  // With an error code exists() does not throw; a path that cannot be examined is reported as not
  // found.
  std::error_code error;
  if (!std::filesystem::exists(video_path, error)) {
    throw FileNotFoundError(fmt::format("Video file not found: {}", video_path.string()));
  }
  auto reader = std::make_unique<camera::VideoReader>(camera::VideoReader::open(video_path));
  auto metadata = VideoMetadata::create(video_path, reader->width(), reader->height(),
                                        reader->fps(), reader->frame_count(), reader->fourcc());
  return VideoHelper(video_path, std::move(reader), std::move(metadata), cache_size_mb);
}

VideoHelper::VideoHelper(std::filesystem::path video_path,
                         std::unique_ptr<camera::VideoReader> reader, VideoMetadata metadata,
                         int cache_size_mb)
    : video_path_(std::move(video_path)),
      video_reader_(std::move(reader)),
      metadata_(std::move(metadata)),
      cache_(cache_size_mb) {}

void VideoHelper::close() {
  video_reader_.reset();
  cache_.clear();
}

void VideoHelper::rewind() {
  // If opening throws, the old reader and position are both left as they were.
  video_reader_ = std::make_unique<camera::VideoReader>(camera::VideoReader::open(video_path_));
  last_read_frame_ = -1;
}

cv::Mat VideoHelper::read_frame_number(std::int64_t frame_number) {
  if (frame_number < 0 || frame_number >= metadata_.frame_count) {
    throw IndexError(
        fmt::format("Frame {} out of bounds [0, {})", frame_number, metadata_.frame_count));
  }
  if (auto cached = cache_.get(frame_number)) return std::move(*cached);
  // Decoding only moves forward: a frame behind the read position starts again from frame 0,
  // which gives exactly that frame (seeking by position is not frame-exact for every codec).
  if (!video_reader_ || frame_number <= last_read_frame_) rewind();
  // From position 2, a request for 11 grabs frames 3 to 10 and leaves 11 for the read below.
  for (std::int64_t skipped = last_read_frame_ + 1; skipped < frame_number; ++skipped) {
    if (!video_reader_->grab()) {
      throw RuntimeError(fmt::format("Failed to grab frame while seeking to {}", frame_number));
    }
    // Updated after each grab, so the position is still right when a later grab fails.
    last_read_frame_ = skipped;
  }
  cv::Mat frame;
  if (!video_reader_->read(frame) || frame.empty()) {
    throw RuntimeError(fmt::format("Failed to retrieve frame {}", frame_number));
  }
  last_read_frame_ = frame_number;
  cache_.put(frame_number, frame);
  return frame;
}

std::optional<cv::Mat> VideoHelper::read_next_frame() {
  const std::int64_t next = last_read_frame_ + 1;
  if (next >= metadata_.frame_count) return std::nullopt;
  return read_frame_number(next);
}

std::vector<cv::Mat> VideoHelper::read_frame_batch(std::span<const std::int64_t> frame_numbers) {
  // Sorted without duplicates, {9, 1, 9, 3} becomes 1, 3, 9, so the batch reopens the video at
  // most once.
  std::vector<std::int64_t> ascending(frame_numbers.begin(), frame_numbers.end());
  std::sort(ascending.begin(), ascending.end());
  ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
  std::unordered_map<std::int64_t, cv::Mat> frames;
  for (const std::int64_t number : ascending) frames[number] = read_frame_number(number);
  std::vector<cv::Mat> ordered;
  ordered.reserve(frame_numbers.size());
  // Copying a cv::Mat shares its pixels; clone() keeps two results for a repeated number
  // independent.
  for (const std::int64_t number : frame_numbers) ordered.push_back(frames.at(number).clone());
  return ordered;
}

std::vector<cv::Mat> VideoHelper::extract_frames_interval(std::int64_t start_frame,
                                                          std::int64_t end_frame,
                                                          std::int64_t step) {
  if (step == 0) throw ValueError("step must not be zero");
  std::vector<std::int64_t> numbers;  // a negative step, as an ascending range, gives none
  for (std::int64_t n = start_frame; step > 0 && n < end_frame; n += step) numbers.push_back(n);
  return read_frame_batch(numbers);
}

double VideoHelper::get_frame_timestamp(std::int64_t frame_number) const {
  if (metadata_.fps <= 0.0) throw RuntimeError("Invalid FPS value");
  return static_cast<double>(frame_number) / metadata_.fps;
}

cv::Mat VideoHelper::get_frame_at_timestamp(double timestamp_seconds) {
  if (metadata_.fps <= 0.0) throw RuntimeError("Invalid FPS value");
  // Truncation picks the frame on display at that time: 0.299 s at 30 fps gives 8.97, so frame 8.
  return read_frame_number(
      static_cast<std::int64_t>(std::trunc(timestamp_seconds * metadata_.fps)));
}

bool VideoHelper::has_frames() const {
  return metadata_.frame_count > 0 && last_read_frame_ < metadata_.frame_count - 1;
}

}  // namespace quiltra::processing
