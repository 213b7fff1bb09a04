#pragma once
// The annotated copy of one camera video in the recording's "annotated_videos" folder. A new
// version is drawn over the previous one: the existing file is renamed to "<stem>_annotated.prev
// <ext>" and read frame by frame as the base of the new drawings (source frames once it runs out
// or when it cannot be opened). After a complete run the ".prev" file is deleted; after a failed or
// stopped run the ".prev" file is put back in place of the incomplete one.

#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/videoio.hpp>
#include <string>
#include <string_view>

namespace quiltra::processing {

// Tried in this order; the first the writer opens is used.
inline constexpr std::string_view ANNOTATED_VIDEO_FOURCCS[] = {"avc1", "mp4v", "MJPG"};

struct AnnotatedVideoPaths {
  std::filesystem::path output;    // <recording>/annotated_videos/<stem>_annotated<ext>
  std::filesystem::path previous;  // <recording>/annotated_videos/<stem>_annotated.prev<ext>
};
AnnotatedVideoPaths annotated_video_paths(const std::filesystem::path& recording_path,
                                          const std::filesystem::path& video_path);

// Opens a writer for one codec; the result may be closed. Tests replace it to leave a codec out.
using VideoWriterOpener = std::function<std::unique_ptr<cv::VideoWriter>(
    const std::filesystem::path& path, std::string_view fourcc, double fps, cv::Size frame_size)>;
std::unique_ptr<cv::VideoWriter> open_video_writer(const std::filesystem::path& path,
                                                   std::string_view fourcc, double fps,
                                                   cv::Size frame_size);

class AnnotatedVideo {
 public:
  // Creates the folder, moves an existing annotated video to the ".prev" name (replacing an old
  // ".prev"), opens it as the base and opens the writer with the first codec that works
  // (RuntimeError "Failed to create video writer for: {path}" when none does).
  static std::unique_ptr<AnnotatedVideo> open(const std::filesystem::path& recording_path,
                                              const std::filesystem::path& video_path, double fps,
                                              cv::Size frame_size,
                                              const VideoWriterOpener& opener = open_video_writer);
  ~AnnotatedVideo();
  AnnotatedVideo(const AnnotatedVideo&) = delete;
  AnnotatedVideo& operator=(const AnnotatedVideo&) = delete;

  // The image to draw frame `frame_number` on, in place: the previous version's next frame, else
  // the source frame itself.
  cv::Mat& base_frame(cv::Mat& source_frame, std::int64_t frame_number);
  void write(const cv::Mat& frame);
  // Closes both files. A complete run deletes the ".prev" file; an incomplete one restores it
  // over the new file (without a previous version the partial file stays).
  void finish(bool complete);

  const AnnotatedVideoPaths& paths() const { return paths_; }
  const std::string& fourcc() const { return fourcc_; }
  bool has_base() const { return base_ != nullptr; }

 private:
  AnnotatedVideo() = default;

  AnnotatedVideoPaths paths_;
  std::string video_stem_;
  std::string fourcc_;
  std::unique_ptr<cv::VideoWriter> writer_;
  std::unique_ptr<cv::VideoCapture> base_;  // null: draw on source frames
  cv::Mat base_buffer_;
  bool finished_ = false;
};

}  // namespace quiltra::processing
