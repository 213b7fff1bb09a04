/*
 * Checks the values that VideoMetadata::create derives from a path and frame figures, and the
 * exact ValueError texts for frame ranges it refuses.
 */
#include "processing/pipeline/posthoc/video_metadata.h"

#include <gtest/gtest.h>

#include "runtime/errors.h"

namespace quiltra::processing {
namespace {

TEST(VideoMetadata, DurationAndNamesFromTheFile) {
  const auto metadata = VideoMetadata::create(
      "/rec/take/synchronized_videos/take.id-cam_2.idx-1.mp4", 1920, 1080, 30.0, 300, "mp4v");
  // 300 frames at 30 fps last 10 s; with no range passed, the range covers the whole video, 0 to
  // 300.
  EXPECT_EQ(metadata.duration_seconds, 10.0);
  EXPECT_EQ(metadata.start_frame, 0);
  EXPECT_EQ(metadata.end_frame, 300);
  EXPECT_EQ(metadata.camera_id(), "cam_2");
  EXPECT_EQ(metadata.camera_index(), 1);
  EXPECT_EQ(metadata.recording_name(), "take");
  // A frame rate of 0 gives a duration of 0.0 instead of a division by zero.
  EXPECT_EQ(VideoMetadata::create("a.mp4", 640, 480, 0.0, 10, "").duration_seconds, 0.0);
  // "a.mp4" carries no ".idx-" part, which reads as index -1.
  EXPECT_EQ(VideoMetadata::create("a.mp4", 640, 480, 0.0, 10, "").camera_index(), -1);
}

TEST(VideoMetadata, FrameRangeMustLieInsideTheVideo) {
  struct Case {
    std::int64_t frames, start;
    std::optional<std::int64_t> end;
    const char* message;
  };
  // The end is exclusive: 5 to 5 is empty and refused.
  for (const auto& c : {Case{0, 0, std::nullopt, "Invalid frame range: start_frame=0, end_frame=0"},
                        Case{10, -1, 5, "Invalid frame range: start_frame=-1, end_frame=5"},
                        Case{10, 5, 5, "Invalid frame range: start_frame=5, end_frame=5"},
                        Case{10, 0, 11, "end_frame (11) exceeds total frame_count (10)"}}) {
    try {
      VideoMetadata::create("a.mp4", 640, 480, 30.0, c.frames, "mp4v", c.start, c.end);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace quiltra::processing
