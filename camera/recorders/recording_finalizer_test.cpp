/*
 * Runs the finalizer on real takes: the fixture sets up two small cameras, and record_take()
 * writes their videos with VideoRecorder into a scratch folder and returns the matching metadata.
 * One test follows a take through to its finished folder, one makes the tables shorter than the
 * videos, and one leaves a camera without frames. entries() lists the folder so that a test can
 * compare it before and after, or search it for leftovers.
 */
#include "camera/recorders/recording_finalizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "camera/recorders/video_recorder.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/errors.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;

class FinalizerTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"cam_a", "cam_b"}) {
      CameraConfig config;
      config.camera_id = id;
      // The size is read before the camera is added, so cam_a gets index 0 and cam_b index 1.
      config.camera_index = static_cast<int>(configs_.size());
      config.resolution = {48, 64};
      config.framerate = 30;
      config.writer_fourcc = "X264";  // expects .mp4; the recorders fall back to MJPG (.avi)
      configs_[id] = config.validate();
    }
  }

  // Records `frames` frames per camera and returns the metadata of the first `keep` of each.
  FrameMetadatasByCamera record_take(const RecordingInfo& info, int frames, int keep) {
    // One mapping serves both cameras, so their performance counter readings convert to wall-clock
    // time in the same way.
    const TimebaseMapping mapping = TimebaseMapping::now();
    // Accepts MJPG alone, so the X264 of the settings is turned down even on a machine that could
    // encode it, and the file's extension is the same everywhere.
    auto mjpg_only = [](const std::string& fourcc, cv::Size) { return fourcc == "MJPG"; };
    FrameMetadatasByCamera metadatas;
    for (const auto& [camera_id, config] : configs_) {
      VideoRecorder recorder =
          VideoRecorder::create(info, config, 30.0, open_video_writer, mjpg_only);
      FrameRecord frame(frame_record_layout(config));
      frame.metadata().camera_info = to_frame_camera_info(config);
      frame.metadata().timebase_mapping = mapping.to_record_array();
      for (int i = 0; i < frames; ++i) {
        // The stamps of a frame lie 1000 ns apart, ending 6000 ns after the first. Each frame
        // starts from a fresh counter reading, so the times rise from frame to frame.
        auto& t = frame.metadata().timestamps;
        t.initialized_ns = perf_counter_ns();
        t.pre_frame_grab_ns = t.initialized_ns + 1000;
        t.post_frame_grab_ns = t.pre_frame_grab_ns + 1000;
        t.pre_frame_retrieve_ns = t.post_frame_grab_ns + 1000;
        t.post_frame_retrieve_ns = t.pre_frame_retrieve_ns + 1000;
        t.pre_copy_to_camera_shm_ns = t.post_frame_retrieve_ns + 1000;
        t.post_copy_to_camera_shm_ns = t.pre_copy_to_camera_shm_ns + 1000;
        // Numbers start at 7, so the finalizer is tested with a take whose first frame is not
        // number 0.
        frame.metadata().frame_number = 7 + i;
        // Each frame is a flat grey, 30 brighter than the one before: 0, 30, 60, 90 for four
        // frames.
        frame.image().setTo(cv::Scalar::all(30 * i));
        recorder.record_frame(frame);
      }
      auto written = recorder.finish_and_close();
      // Cuts the metadata but not the video, so 4 frames with 3 kept give a table one row short.
      // `keep` must not exceed `frames`, or the list would be padded with records of no frame.
      written->resize(static_cast<std::size_t>(keep));
      metadatas[camera_id] = std::move(*written);
    }
    return metadatas;
  }

  // Every entry below the take's parent folder, hidden ones included, with its size.
  std::map<std::string, std::uintmax_t> entries() const {
    // Folders count as size 0. Comparing two of these maps shows added, removed and resized files,
    // but not a change of content that keeps the size.
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      found[entry.path().lexically_relative(folder_).string()] =
          entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
  }

  quiltra::test_helpers::ScratchFolder scratch_{"finalizer"};
  // Refers into scratch_, which therefore has to be declared, and so constructed, before it.
  const fs::path& folder_ = scratch_.path();
  CameraConfigs configs_;
};

TEST_F(FinalizerTest, FinalizesRealVideosWrittenWithAFallbackCodec) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string());
  auto finalizer = RecordingFinalizer::create(info, configs_, record_take(info, 3, 3));
  testing::internal::CaptureStdout();
  const RecordingTimestampsStats stats = finalizer.finalize_recording();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stats.number_of_cameras, 2);
  EXPECT_EQ(stats.number_of_frames, 3);
  // The finished video keeps the name the recorder gave it, although the settings would lead to
  // .mp4.
  EXPECT_TRUE(fs::exists(folder_ / "take/synchronized_videos/take.id-cam_a.idx-0.avi"));
  for (const auto& [path, size] : entries()) {
    // Paths are relative to the scratch folder, so this finds hidden entries further down and the
    // next check those at the top.
    EXPECT_EQ(path.find("/."), std::string::npos) << path << ": nothing hidden is left";
    EXPECT_FALSE(path.starts_with(".")) << path << ": nothing hidden is left";
  }

  std::ifstream readme(folder_ / "take/synchronized_videos/synchronized_videos_README.md");
  std::stringstream readme_text;
  readme_text << readme.rdbuf();
  // Being equal to the whole text also shows that no note about videos left at their writers'
  // rates was added.
  EXPECT_EQ(readme_text.str(), SYNCHRONIZED_VIDEOS_FOLDER_README_CONTENT);
  EXPECT_TRUE(readme_text.str().starts_with("# Synchronized Videos Folder\n"));

  const auto description =
      nlohmann::ordered_json::parse(std::ifstream(folder_ / "take/take_info.json"));
  EXPECT_EQ(description["recording_uuid"], info.recording_uuid());
  EXPECT_EQ(description["camera_configs"]["cam_b"]["rotation"], "NO_ROTATION");
  EXPECT_FALSE(description.contains("videos"));
  // One key for each of the 12 fields of FullTimestamp.
  EXPECT_EQ(description["recording_start_timestamp"].size(), 12u);
}

// The take keeps what the cameras wrote, and nothing of the finalizer is left, hidden or not.
TEST_F(FinalizerTest, VideoWithMoreFramesThanItsTableFails) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string());
  auto finalizer = RecordingFinalizer::create(info, configs_, record_take(info, 4, 3));
  // Taken after the recording, which ran while the finalizer was being created, and before the
  // finalizer writes anything.
  const auto written = entries();
  testing::internal::CaptureStdout();
  try {
    finalizer.finalize_recording();
    FAIL();
  } catch (const ValueError& error) {
    // Both cameras are one row short; cam_a is named because the checks stop at the first
    // disagreement. The videos agree with each other at 4 frames, so the table check is the one
    // that fails.
    EXPECT_STREQ(error.what(),
                 "Error validating timestamp file for camera cam_a: Camera cam_a has 4 video "
                 "frames but 3 timestamp "
                 "entries");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(entries(), written);
}

TEST_F(FinalizerTest, CameraThatSentNothingIsNamed) {
  const RecordingInfo info = RecordingInfo::create("take", folder_.string());
  FrameMetadatasByCamera metadatas = record_take(info, 2, 2);
  // Leaves the camera's key in place with an empty list.
  metadatas["cam_b"].clear();
  auto finalizer = RecordingFinalizer::create(info, configs_, metadatas);
  try {
    finalizer.finalize_recording();
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "No frames were recorded for camera cam_b in recording 'take'.");
  }
  // The missing camera is found before the description is written.
  EXPECT_FALSE(fs::exists(folder_ / "take/take_info.json"));
}

}  // namespace
}  // namespace quiltra::camera
