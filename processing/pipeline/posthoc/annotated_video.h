#pragma once
// The annotated copy of one camera video in the recording's "annotated_videos" folder. A new
// version is drawn over the previous one, which is read frame by frame as the base of the new
// drawings (source frames once it runs out or when it cannot be opened). The new version is
// written into the pipeline's staging folder and never over the previous one: a complete run
// leaves it there under its final name, and the pipeline's task places it with its results
// (stage_annotated_videos), so a stop, a failure or a crash leaves the previous version as it was.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "camera/recorders/video_writers.h"
#include "camera/types/video_reader.h"
#include "runtime/system/staged_files.h"

namespace quiltra::processing {

// Tried in this order; the first the writer opens is used.
inline constexpr std::string_view ANNOTATED_VIDEO_FOURCCS[] = {"avc1", "mp4v", "MJPG"};

struct AnnotatedVideoPaths {
  std::filesystem::path output;   // <recording>/annotated_videos/<stem>_annotated<ext>
  std::filesystem::path staged;   // <staging>/<stem>_annotated<ext>: a finished new version
  std::filesystem::path writing;  // <staging>/writing/<stem>_annotated<ext>: while it is written
};
AnnotatedVideoPaths annotated_video_paths(const std::filesystem::path& recording_path,
                                          const std::filesystem::path& video_path,
                                          const std::filesystem::path& staging_folder);

// Stages every finished annotated video of `staging_folder` into `staged`, for the recording's
// "annotated_videos" folder: they are placed with whatever else `staged` commits.
void stage_annotated_videos(const std::filesystem::path& staging_folder,
                            const std::filesystem::path& recording_path,
                            runtime::StagedFiles& staged);

// Opens a writer for one codec; the result may be null or closed. Tests replace it to leave a codec
// out. H.264 is written by libx264 with the fewer threads the larger the frames, and without
// look-ahead or B-frames above 4K UHD, so the writer holds a few frames of the video's size.
using VideoWriterOpener = std::function<std::unique_ptr<camera::VideoWriterABC>(
    const std::filesystem::path& path, std::string_view fourcc, double fps, cv::Size frame_size)>;
std::unique_ptr<camera::VideoWriterABC> open_video_writer(const std::filesystem::path& path,
                                                          std::string_view fourcc, double fps,
                                                          cv::Size frame_size);

class AnnotatedVideo {
 public:
  // Opens the existing annotated video as the base and the writer in the staging folder, which
  // must exist, with the first codec that works (RuntimeError "Failed to create video writer for:
  // {output path}" when none does).
  static std::unique_ptr<AnnotatedVideo> open(const std::filesystem::path& recording_path,
                                              const std::filesystem::path& video_path,
                                              const std::filesystem::path& staging_folder,
                                              double fps, cv::Size frame_size,
                                              const VideoWriterOpener& opener = open_video_writer);
  ~AnnotatedVideo();
  AnnotatedVideo(const AnnotatedVideo&) = delete;
  AnnotatedVideo& operator=(const AnnotatedVideo&) = delete;

  // The image to draw frame `frame_number` on, in place: the previous version's next frame, else
  // the source frame itself.
  cv::Mat& base_frame(cv::Mat& source_frame, std::int64_t frame_number);
  void write(const cv::Mat& frame);
  // Closes both files. A complete run's new version takes its staged name; an incomplete one is
  // deleted, as is one whose writing cannot be ended (the failure then propagates).
  void finish(bool complete);

  const AnnotatedVideoPaths& paths() const { return paths_; }
  const std::string& fourcc() const { return fourcc_; }
  bool has_base() const { return base_ != nullptr; }

 private:
  AnnotatedVideo() = default;

  AnnotatedVideoPaths paths_;
  std::string video_stem_;
  std::string fourcc_;
  std::unique_ptr<camera::VideoWriterABC> writer_;
  std::unique_ptr<camera::VideoReader> base_;  // null: draw on source frames
  cv::Mat base_buffer_;
  bool finished_ = false;
};

}  // namespace quiltra::processing
