/*
 * Builds a new annotated version of a video while the earlier one stays in place. open() works out
 * the paths, takes an existing output as the base and tries codecs until a writer opens; the
 * caller then goes through the frames in order with base_frame() and write(), and finish() closes
 * the files and renames a complete version out of the "writing" subfolder.
 * stage_annotated_videos() comes after that and hands over just the regular files lying directly
 * in the staging folder, so a file still under "writing" cannot be placed.
 */
#include "processing/pipeline/posthoc/annotated_video.h"

#include <fmt/format.h>

#include <vector>

#include "camera/types/video_reader.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& annotated_video_logger = runtime::get_logger("processing.pipeline.posthoc.annotated_video");

// Above 4K UHD libx264 works without look-ahead, B-frames or sub-pixel planes, each of which holds
// frames of their own.
constexpr std::int64_t LARGE_FRAME_PIXELS = 3840ll * 2160;

// Uses the error_code overload so that fs::remove does not throw: finish() calls this from the
// destructor and from a catch block that rethrows. A path that does not exist is no error, so a
// file that was never created logs nothing.
void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error)
    annotated_video_logger.warning("Could not delete {}: {}", path.string(), error.message());
}

}  // namespace

AnnotatedVideoPaths annotated_video_paths(const fs::path& recording_path,
                                          const fs::path& video_path,
                                          const fs::path& staging_folder) {
  // stem() cuts at the last dot only: "take.id-0.idx-0.mp4" gives "take.id-0.idx-0_annotated.mp4".
  // All three paths share this name, so staging needs nothing but the file name to find the
  // target.
  const std::string name =
      video_path.stem().string() + "_annotated" + video_path.extension().string();
  return {recording_path / runtime::ANNOTATED_VIDEOS_FOLDER_NAME / name, staging_folder / name,
          staging_folder / "writing" / name};
}

void stage_annotated_videos(const fs::path& staging_folder, const fs::path& recording_path,
                            runtime::StagedFiles& staged) {
  std::error_code error;
  // An empty path or a folder that does not exist means there is nothing to stage, not a failure.
  if (staging_folder.empty() || !fs::is_directory(staging_folder, error)) return;
  const fs::path folder = recording_path / runtime::ANNOTATED_VIDEOS_FOLDER_NAME;
  // The paths are collected before any file is moved, because it is unspecified whether a
  // directory_iterator notices changes made to the folder during the walk.
  std::vector<fs::path> finished;
  for (const auto& entry : fs::directory_iterator(staging_folder)) {
    if (entry.is_regular_file()) finished.push_back(entry.path());  // "writing": unfinished ones
  }
  for (const fs::path& video : finished) {
    const fs::path target = staged.stage(folder / video.filename());
    fs::rename(video, target, error);
    if (error) {  // another file system
      // These overloads throw, so a video that can be neither renamed nor copied fails the staging
      // instead of being left out silently.
      fs::copy_file(video, target, fs::copy_options::overwrite_existing);
      fs::remove(video);
    }
  }
}

std::unique_ptr<camera::VideoWriterABC> open_video_writer(const fs::path& path,
                                                          std::string_view fourcc, double fps,
                                                          cv::Size frame_size) {
  // Just the first code goes to the FFmpeg writer; the others go to OpenCV. That writer is
  // returned without a check, so the caller has to ask is_opened().
  if (fourcc != ANNOTATED_VIDEO_FOURCCS[0]) {
    return std::make_unique<camera::OpenCvVideoWriter>(path.string(), std::string(fourcc), fps,
                                                       frame_size);
  }
  // Widened before multiplying, so the product is not computed in int. 3840x2160 is exactly the
  // limit and still gets "veryfast"; 4096x2160 is above it and gets "ultrafast".
  const std::int64_t pixels = std::int64_t{frame_size.width} * frame_size.height;
  camera::FfmpegWriterOptions options{
      .preset = pixels > LARGE_FRAME_PIXELS ? "ultrafast" : "veryfast",
      .crf = 23,
      .threads = camera::frame_thread_count(pixels),
      .exact_rate = true};
  try {
    return std::make_unique<camera::FfmpegVideoWriter>(path.string(), fps, frame_size.width,
                                                       frame_size.height, options);
  } catch (const RuntimeError& failure) {
    annotated_video_logger.debug("H.264 writer for {} did not open: {}", path.string(),
                                 failure.what());
    // Null makes open() go on to the next codec.
    return nullptr;
  }
}

std::unique_ptr<AnnotatedVideo> AnnotatedVideo::open(const fs::path& recording_path,
                                                     const fs::path& video_path,
                                                     const fs::path& staging_folder, double fps,
                                                     cv::Size frame_size,
                                                     const VideoWriterOpener& opener) {
  // The constructor is private, so make_unique cannot reach it. From here a throw runs the
  // destructor, which cleans up through finish(false).
  std::unique_ptr<AnnotatedVideo> video(new AnnotatedVideo());
  video->paths_ = annotated_video_paths(recording_path, video_path, staging_folder);
  video->video_stem_ = video_path.stem().string();
  const auto& [output, staged, writing] = video->paths_;
  // Only the last folder is made: the staging folder, made with the pipeline inside the take,
  // leaves with a take moved or removed meanwhile, and its old place is never made again.
  std::error_code error;
  // A folder that already exists is no error, so several videos can share one "writing" folder.
  fs::create_directory(writing.parent_path(), error);
  if (error) {
    throw RuntimeError(
        fmt::format("Cannot write the annotated video {}: {}", writing.string(), error.message()));
  }
  if (fs::exists(output, error)) {
    annotated_video_logger.info(
        "Annotated video {} exists — new annotations will be layered on top of it",
        output.string());
    try {
      video->base_ = std::make_unique<camera::VideoReader>(camera::VideoReader::open(output));
    } catch (const RuntimeError& failure) {
      annotated_video_logger.warning(
          "Failed to open previous annotated video for {} — will annotate from source frames "
          "instead",
          video->video_stem_);
      annotated_video_logger.debug("{}", failure.what());
    }
  }
  for (const std::string_view fourcc : ANNOTATED_VIDEO_FOURCCS) {
    // Each codec is tried on the same path, so a writer that did not open is released before the
    // next attempt.
    auto writer = opener(writing, fourcc, fps, frame_size);
    if (writer && writer->is_opened()) {
      video->writer_ = std::move(writer);
      video->fourcc_ = fourcc;
      break;
    }
    if (writer) writer->release();
  }
  if (!video->writer_) {
    // Deletes whatever a failed attempt left at the writing path and marks the object finished, so
    // the destructor has nothing more to do.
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
  try {
    // Reads simply the next frame; frame_number is used for the log lines alone. Call this once
    // per frame, in order from the first, or the old drawings land on the wrong frames. The
    // returned buffer is overwritten by the next call.
    if (base_->read(base_buffer_)) return base_buffer_;
  } catch (const RuntimeError& failure) {
    annotated_video_logger.warning("{} — drawing on source frames from frame {}", failure.what(),
                                   frame_number);
    base_.reset();
    return source_frame;
  }
  annotated_video_logger.info(
      "Previous annotated video ran out of frames at frame {} for {} — falling back to source "
      "frames",
      frame_number, video_stem_);
  // The switch to source frames is for good: with no base left, later calls return at the top and
  // log nothing.
  base_.reset();
  return source_frame;
}

void AnnotatedVideo::write(const cv::Mat& frame) { writer_->write(frame); }

void AnnotatedVideo::finish(bool complete) {
  if (finished_) return;
  // Set before anything can throw, so the destructor does not try again after a failed release.
  finished_ = true;
  base_.reset();
  if (writer_) {
    try {
      writer_->release();  // its last bytes: fails on a full disk
    } catch (...) {
      remove_quietly(paths_.writing);
      throw;
    }
  }
  if (!complete || !writer_) {
    remove_quietly(paths_.writing);
    return;
  }
  std::error_code error;
  // If the rename fails, the video stays under "writing" and is not staged; the run itself goes on
  // with just the log line.
  fs::rename(paths_.writing, paths_.staged, error);
  if (error) {
    annotated_video_logger.error("Could not keep the annotated video {}: {}",
                                 paths_.writing.string(), error.message());
  }
}

}  // namespace quiltra::processing
