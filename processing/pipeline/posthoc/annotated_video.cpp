#include "processing/pipeline/posthoc/annotated_video.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& annotated_video_logger = runtime::get_logger("processing.pipeline.posthoc.annotated_video");

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error)
    annotated_video_logger.warning("Could not delete {}: {}", path.string(), error.message());
}

}  // namespace

AnnotatedVideoPaths annotated_video_paths(const fs::path& recording_path,
                                          const fs::path& video_path) {
  const fs::path folder = recording_path / runtime::ANNOTATED_VIDEOS_FOLDER_NAME;
  const std::string stem = video_path.stem().string();
  const std::string extension = video_path.extension().string();
  return {folder / (stem + "_annotated" + extension),
          folder / (stem + "_annotated.prev" + extension)};
}

std::unique_ptr<cv::VideoWriter> open_video_writer(const fs::path& path, std::string_view fourcc,
                                                   double fps, cv::Size frame_size) {
  return std::make_unique<cv::VideoWriter>(
      path.string(), cv::CAP_FFMPEG,
      cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), fps, frame_size);
}

std::unique_ptr<AnnotatedVideo> AnnotatedVideo::open(const fs::path& recording_path,
                                                     const fs::path& video_path, double fps,
                                                     cv::Size frame_size,
                                                     const VideoWriterOpener& opener) {
  std::unique_ptr<AnnotatedVideo> video(new AnnotatedVideo());
  video->paths_ = annotated_video_paths(recording_path, video_path);
  video->video_stem_ = video_path.stem().string();
  const auto& [output, previous] = video->paths_;
  fs::create_directories(output.parent_path());
  if (fs::exists(output)) {
    if (fs::exists(previous)) fs::remove(previous);
    fs::rename(output, previous);
    annotated_video_logger.info(
        "Annotated video {} exists — new annotations will be layered on top of it",
        output.string());
    video->base_ = std::make_unique<cv::VideoCapture>(previous.string(), cv::CAP_FFMPEG);
    if (!video->base_->isOpened()) {
      annotated_video_logger.warning(
          "Failed to open previous annotated video for {} — will annotate from source frames "
          "instead",
          video->video_stem_);
      video->base_.reset();
    }
  }
  for (const std::string_view fourcc : ANNOTATED_VIDEO_FOURCCS) {
    auto writer = opener(output, fourcc, fps, frame_size);
    if (writer && writer->isOpened()) {
      video->writer_ = std::move(writer);
      video->fourcc_ = fourcc;
      break;
    }
    if (writer) writer->release();
  }
  if (!video->writer_) {
    video->finish(false);
    throw RuntimeError(fmt::format("Failed to create video writer for: {}", output.string()));
  }
  if (video->fourcc_ != ANNOTATED_VIDEO_FOURCCS[0]) {
    annotated_video_logger.warning("H.264 ('avc1') encoder unavailable for {} — using '{}' instead",
                                   video->video_stem_, video->fourcc_);
  }
  return video;
}

AnnotatedVideo::~AnnotatedVideo() {
  if (!finished_) finish(false);
}

cv::Mat& AnnotatedVideo::base_frame(cv::Mat& source_frame, std::int64_t frame_number) {
  if (!base_) return source_frame;
  if (base_->read(base_buffer_) && !base_buffer_.empty()) return base_buffer_;
  annotated_video_logger.info(
      "Previous annotated video ran out of frames at frame {} for {} — falling back to source "
      "frames",
      frame_number, video_stem_);
  base_->release();
  base_.reset();
  return source_frame;
}

void AnnotatedVideo::write(const cv::Mat& frame) { writer_->write(frame); }

void AnnotatedVideo::finish(bool complete) {
  if (finished_) return;
  finished_ = true;
  if (writer_) writer_->release();
  if (base_) base_->release();
  base_.reset();
  std::error_code error;
  if (!fs::exists(paths_.previous, error)) return;
  if (complete) {
    remove_quietly(paths_.previous);
    return;
  }
  // The new file is incomplete: the previous version stays the annotated video.
  remove_quietly(paths_.output);
  fs::rename(paths_.previous, paths_.output, error);
  if (error) {
    annotated_video_logger.error("Could not restore {} from {}: {}", paths_.output.string(),
                                 paths_.previous.string(), error.message());
  } else {
    annotated_video_logger.info("Restored the previous annotated video {}", paths_.output.string());
  }
}

}  // namespace quiltra::processing
