/*
 * Turns what the cameras left of a stopped take into a checked, complete folder.
 * finalize_recording() writes the new files under a second RecordingInfo, the view, whose folder
 * lies in a staging, links the cameras' videos in beside them and runs validate_folder() over the
 * result. After that the videos are rewritten at the take's own rate, everything is moved to its
 * staged place, and one commit puts it into the take. validate_recording() runs the same checks on
 * the take where it lies. The order matters: the links must exist before the checks and be gone
 * before a rewrite starts.
 */
#include "camera/recorders/recording_finalizer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <opencv2/videoio.hpp>

#include "camera/recorders/video_retiming.h"
#include "camera/recorders/write_new_file.h"
#include "camera/types/video_file.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/sparse_copy.h"
#include "runtime/system/staged_files.h"
#include "runtime/utilities/text_file.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

const std::string_view SYNCHRONIZED_VIDEOS_FOLDER_README_CONTENT =
    "# Synchronized Videos Folder\n"
    "This folder contains the synchronized videos and timestamps for a recording session.\n"
    "\n"
    "Each video in this folder should have precisely the same number of frames, each of which "
    "corresponds to the "
    "same time period across all cameras (i.e. 'frame 12 in camera 1' should represent an image of "
    "the same moment "
    "in time as 'frame 12 in camera 2' etc.) \n";

namespace {

auto& recording_finalizer_logger = runtime::get_logger("camera.core.recorders.recording_finalizer");

// Gives a shape the form used in the error messages: {48, 64, 3} becomes "(48, 64, 3)".
std::string tuple_text(const std::vector<int>& values) {
  return fmt::format("({})", fmt::join(values, ", "));
}

// Counts the lines that are not empty and takes one off for the header, so a header and three rows
// give 3. An empty file would come to -1, which the max turns into 0.
std::int64_t count_data_rows(const std::string& path) {
  std::int64_t lines = 0;
  runtime::for_each_line(path, runtime::MAX_TEXT_LINE_BYTES, [&lines](std::string_view line) {
    if (!line.empty()) ++lines;
    return true;
  });
  return std::max<std::int64_t>(0, lines - 1);
}

// Moves every file written in `written` (a take's folder written elsewhere) into `staged`, for its
// place in `take`.
void stage_written_files(const fs::path& written, const fs::path& take,
                         runtime::StagedFiles& staged) {
  // The files are listed first and moved afterwards, since renaming them during the walk would
  // change the folders under the iterator.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(written)) {
    // is_regular_file() follows links, so without the second test a link to a camera's video would
    // count as a file and be staged in place of the video itself.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files.push_back(entry.path().lexically_relative(written));
    }
  }
  // A rename cannot cross file systems, so `written` has to share one with the staged places; the
  // caller passes a folder of the same staging.
  for (const fs::path& file : files) fs::rename(written / file, staged.stage(take / file));
}

}  // namespace

// The README text ends with a newline and this note starts with one, which leaves a blank line
// between them and makes the note a Markdown paragraph of its own.
std::string videos_not_rewritten_note(std::string_view cause) {
  return fmt::format(
      "\nThe videos were not brought to the recording's own frame rate: they keep the rate their "
      "writers were opened with, so they may play faster or slower than the recording took. The "
      "time of every frame is in the timestamp tables. Cause: {}\n",
      cause);
}

// Only stores what it is given. The disk is first touched by finalize_recording() or
// validate_recording().
RecordingFinalizer RecordingFinalizer::create(RecordingInfo recording_info,
                                              CameraConfigs camera_configs,
                                              FrameMetadatasByCamera frame_metadatas_by_camera) {
  RecordingFinalizer finalizer;
  finalizer.recording_info_ = std::move(recording_info);
  finalizer.camera_configs_ = std::move(camera_configs);
  finalizer.frame_metadatas_by_camera_ = std::move(frame_metadatas_by_camera);
  return finalizer;
}

RecordingTimestampsStats RecordingFinalizer::finalize_recording() {
  recording_finalizer_logger.debug("Finalizing recording: `{}`...",
                                   recording_info_.recording_name());
  // The loop goes over the settings, not over the metadata, so a camera with no entry at all is
  // caught as well as one with an empty list. It runs before the first path is asked for, because
  // asking for a path creates folders.
  for (const auto& [camera_id, config] : camera_configs_) {
    const auto found = frame_metadatas_by_camera_.find(camera_id);
    if (found == frame_metadatas_by_camera_.end() || found->second.empty()) {
      throw ValueError(fmt::format("No frames were recorded for camera {} in recording '{}'.",
                                   camera_id, recording_info_.recording_name()));
    }
  }
  // The take's links are the user's layout: its files go into its real folder.
  const fs::path take = fs::canonical(recording_info_.full_recording_path());
  std::vector<fs::path> videos;
  for (const auto& [camera_id, config] : camera_configs_) {
    // The empty extension means the one from the settings, but a file already there for the camera
    // wins, such as an .avi written by a fallback codec. The path is made absolute because a link
    // is created from it in another folder, where a relative target would point elsewhere.
    videos.push_back(fs::absolute(recording_info_.video_file_path_from_camera_config(config, "")));
  }
  // Every file is written into one staging and put in place by one commit: a failure or a crash
  // at any point leaves the take as the cameras left it, or (once the commit's journal is
  // written) the next start completes it. A take that is a disk of its own is committed in
  // itself, so that each placement is a rename.
  runtime::StagedFiles staged(runtime::commit_root_for(take.parent_path(), take));
  staged.record_root();
  // The take's new files are written in a folder of the staging named like the take, and moved
  // to their places in the staging once all are written and checked.
  const fs::path view_parent = staged.stage_folder(take / ".finalizing");
  // The same name and group tag give the view the same relative paths as the take, so a file can
  // later be moved by its relative path alone. UUID and start time are passed on, as create()
  // would otherwise make new ones.
  const RecordingInfo view =
      RecordingInfo::create(recording_info_.recording_name(), view_parent.string(),
                            recording_info_.recording_uuid(), recording_info_.mic_device_index(),
                            recording_info_.recording_start_timestamp())
          .with_group_file_tag(recording_info_.group_file_tag());
  // Saved through recording_info_ and not through the view, so that the description names the
  // take's real directory while the file itself is written into the staging.
  recording_info_.save_to_file(camera_configs_, view.recording_info_path());
  RecordingTimestampsStats stats =
      process_and_save_recording_timestamps(frame_metadatas_by_camera_, camera_configs_, view);
  // A disk without room for the rewrite beside the tables still gets the take's tables: the
  // videos then keep their writers' rates, and the README says so.
  std::string not_rewritten;
  try {
    // Only an OSError from this check is turned into a note. An exception of another type leaves
    // the function and ends the finalizing before anything is committed.
    runtime::require_free_space_for_copies(videos, take);  // the staging's disk
  } catch (const OSError& error) {
    not_rewritten = error.what();
  }
  std::string readme(SYNCHRONIZED_VIDEOS_FOLDER_README_CONTENT);
  if (!not_rewritten.empty()) readme += videos_not_rewritten_note(not_rewritten);
  write_new_file(fs::path(view.videos_folder()) / SYNCHRONIZED_VIDEOS_FOLDER_README_FILENAME,
                 readme);
  // Checked as the cameras wrote them, reached from the staging by links.
  for (const fs::path& video : videos) {
    fs::create_symlink(video, fs::path(view.videos_folder()) / video.filename());
  }
  // Runs before the rewrite, so a take whose videos and tables disagree fails without the cost of
  // encoding. It needs the tables, which are already written, and the links made just above.
  validate_folder(view, take);
  // The writers wrote at a rate measured before the take; the videos take the take's own.
  const std::vector<std::int64_t> frame_times = take_frame_times_ns(frame_metadatas_by_camera_);
  const std::optional<double> rate = take_frame_rate(frame_times);
  if (!not_rewritten.empty()) {
    recording_finalizer_logger.warning(
        "The videos of recording '{}' keep their writers' rates: they were not brought to the "
        "take's own rate ({})",
        recording_info_.recording_name(), not_rewritten);
    videos.clear();  // their links in the staging are dropped with it
  }
  // With the list cleared above, this loop does nothing and the links stay in the view.
  for (const fs::path& video : videos) {
    const fs::path rewritten = fs::path(view.videos_folder()) / video.filename();
    // Opening the link for writing would go through to the camera's own video, which is also the
    // source being read.
    fs::remove(rewritten);  // the link: nothing is written through it
    if (rate) {
      retime_video(video, rewritten, frame_times.size(), *rate);
    } else {
      fs::copy_file(video, rewritten);  // one frame: no rate to correct
    }
  }
  stage_written_files(fs::path(view.full_recording_path()), take, staged);
  // What is left in the view is empty folders and, for videos that were not rewritten, their
  // links. remove_all() deletes a link and not its target, so the cameras' files stay.
  fs::remove_all(view_parent);
  // Every file has to be staged by now, since this one call puts them all into the take.
  staged.commit();
  staged.finish();
  recording_finalizer_logger.success(
      "Recording Finalized successfully! Timestamps statistics summary:\n\n{}\n\n{}\n",
      stats.to_string(), std::string(56, '-'));
  return stats;
}

void RecordingFinalizer::validate_recording() const {
  // Here the folder checked and the folder shown are the same, so the messages carry the take's
  // paths unchanged.
  validate_folder(recording_info_, recording_info_.full_recording_path());
}

// Goes camera by camera through the videos, then compares their frame counts, then looks at the
// tables, and throws at the first disagreement. The later steps rely on frame_counts having an
// entry for each camera of the settings.
void RecordingFinalizer::validate_folder(const RecordingInfo& info,
                                         const fs::path& shown_as) const {
  const std::string& name = recording_info_.recording_name();
  recording_finalizer_logger.debug("Validating recording: {}", name);
  const fs::path folder = info.full_recording_path();
  // Swaps the checked folder for the shown one in a path, so that an error names the file's place
  // in the take and not a staging folder that is gone by the time the message is read.
  const auto shown = [&](const std::string& path) {
    return (shown_as / fs::path(path).lexically_relative(folder)).string();
  };
  KeyedList<std::int64_t> frame_counts;
  for (const auto& [camera_id, config] : camera_configs_) {
    const std::string found_path = info.video_file_path_from_camera_config(config, "");
    const std::string video_path = shown(found_path);
    // This test only feeds the trace log. A missing file is reported by the failed opening below.
    if (fs::exists(found_path)) {
      recording_finalizer_logger.trace(
          "Recording Validation Check#1 - Found video file for camera {}: {}", camera_id,
          video_path);
    }
    cv::VideoCapture video = open_video_file(found_path);
    if (!video.isOpened()) {
      throw ValueError(
          fmt::format("Failed to open video file for camera {}: {}", camera_id, video_path));
    }
    // The count comes from the container's properties; only the first frame is decoded, to show
    // that the video can be read and to learn its size.
    const auto frame_count = static_cast<std::int64_t>(video.get(cv::CAP_PROP_FRAME_COUNT));
    cv::Mat first;
    if (!video.read(first)) {
      throw ValueError(fmt::format("Failed to read first frame from video file for camera {}: {}",
                                   camera_id, video_path));
    }
    if (first.empty()) {
      throw ValueError(
          fmt::format("Video file for camera {} is empty or corrupted: {}", camera_id, video_path));
    }
    // Height comes first: a picture 64 wide and 48 high gives (48, 64, 3).
    const std::vector<int> shape{first.rows, first.cols, 3};
    if (shape != config.image_shape()) {
      throw ValueError(
          fmt::format("Video file for camera {} has unexpected shape: {}. Expected: {}", camera_id,
                      tuple_text(shape), tuple_text(config.image_shape())));
    }
    video.release();
    recording_finalizer_logger.trace("Recording Validation Check#2 - Camera {} video has {} frames",
                                     camera_id, frame_count);
    frame_counts[camera_id] = frame_count;
  }
  // Comparing every count with the first is enough to show that all are equal. Without cameras the
  // count is 0 and the loop has nothing to compare.
  std::int64_t common_count = frame_counts.empty() ? 0 : frame_counts.begin()->second;
  for (const auto& [camera_id, count] : frame_counts) {
    if (count != common_count) {
      std::vector<std::string> pairs;
      // On a mismatch all the counts are listed, as the first camera may be the odd one out.
      for (const auto& [id, n] : frame_counts) pairs.push_back(fmt::format("{}: {}", id, n));
      throw ValueError(
          fmt::format("Videos have different frame counts: {}", fmt::join(pairs, ", ")));
    }
  }
  recording_finalizer_logger.trace("Recording Validation Check#2 - All videos have {} frames",
                                   common_count);
  const std::string multiframe_path = info.timestamp_file_path();
  if (!fs::exists(multiframe_path)) {
    throw ValueError(
        fmt::format("Multiframe timestamp file does not exist: {}", shown(multiframe_path)));
  }
  for (const auto& [camera_id, config] : camera_configs_) {
    const std::string table = info.camera_timestamps_file_path_from_camera_id(camera_id);
    if (!fs::exists(table)) {
      throw ValueError(fmt::format("Camera timestamp file for camera {} does not exist: {}",
                                   camera_id, shown(table)));
    }
    recording_finalizer_logger.trace(
        "Recording Validation Check#3 - Camera timestamp file for camera {} exists: {}", camera_id,
        shown(table));
    // The handler also catches the ValueError thrown inside this block, so a count mismatch
    // reaches the caller with the "Error validating timestamp file" text in front of it, the same
    // as a table that cannot be read.
    try {
      const std::int64_t rows = count_data_rows(table);
      if (rows != frame_counts.at(camera_id)) {
        throw ValueError(fmt::format("Camera {} has {} video frames but {} timestamp entries",
                                     camera_id, frame_counts.at(camera_id), rows));
      }
      recording_finalizer_logger.trace(
          "Recording Validation Check#4 - Camera {} has matching frame count in video and "
          "timestamps: {}",
          camera_id, rows);
    } catch (const std::exception& error) {
      throw ValueError(fmt::format("Error validating timestamp file for camera {}: {}", camera_id,
                                   error.what()));
    }
  }
  recording_finalizer_logger.info(
      "Recording validation successful for {}\n\t- {} videos saved with {} frames each\n\t- All "
      "timestamp files "
      "present and match video frame counts",
      name, frame_counts.size(), common_count);
}

}  // namespace quiltra::camera
