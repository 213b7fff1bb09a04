/*
 * Checks the video scene against the same file decoded directly by OpenCV, then the way a
 * SyntheticCamera picks that scene from the environment. The first test drives VideoScene with
 * chosen scene frames and needs no clock; the second goes through open, grab and retrieve, so the
 * picture it gets depends on the moment it runs.
 */
#include "camera/camera/synthetic_video_scene.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera/camera/synthetic_camera.h"
#include "testing/mediapipe_paths.h"
#include "testing/scoped_env.h"

namespace quiltra::camera::synthetic_scene {
namespace {

std::filesystem::path people_video() {
  return test_helpers::opencv_example_data_dir() / "vtest.avi";
}

// vtest.avi: 795 frames of 768x576 at 10 fps. A 30 fps camera of 1280x720 shows each video frame
// for three of its frames, the whole frame between black bars, and the video again after its end.
TEST(SyntheticVideoScene, ShowsTheVideoAtItsRateFittedIntoTheCameraAndLooping) {
  cv::VideoCapture reference(people_video().string(), cv::CAP_FFMPEG);
  cv::Mat first, second;
  ASSERT_TRUE(reference.read(first) && reference.read(second));
  VideoScene scene(people_video());
  const cv::Size size(1280, 720);
  const cv::Rect inner(160, 0, 960, 720);  // 768x576 scaled by 1.25
  cv::Mat image, expected;
  // Renders one scene frame and compares it with a reference picture scaled by the same
  // interpolation. The mean difference, taken on the first channel, may reach just under 2, while
  // the bars must be exactly black.
  const auto shows = [&](std::int64_t scene_frame, const cv::Mat& video_frame) {
    scene.render(scene_frame, 30.0, size, image);
    if (image.size() != size) return false;
    cv::resize(video_frame, expected, inner.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat difference;
    cv::absdiff(image(inner), expected, difference);
    const double bars = cv::norm(image(cv::Rect(0, 0, 160, 720)), cv::NORM_INF) +
                        cv::norm(image(cv::Rect(1120, 0, 160, 720)), cv::NORM_INF);
    return cv::mean(difference)[0] < 2.0 && bars == 0.0;
  };
  EXPECT_TRUE(shows(0, first));
  EXPECT_TRUE(shows(2, first));
  // 3 * 10 / 30 = 1 is where the second picture begins; scene frame 2 still rounds down to 0.
  EXPECT_TRUE(shows(3, second));
  // Scene frame 2385 gives video index 795, which wraps to 0. That is behind the decoded frame 1,
  // so the file is opened again.
  EXPECT_TRUE(shows(795 * 3, first));  // looped
  EXPECT_TRUE(shows(795 * 3 + 3, second));
  EXPECT_TRUE(shows(0, first));  // back in time: decoded again from the start
}

TEST(SyntheticVideoScene, TheSceneIsChosenByItsSettingAndAnUnreadableVideoKeepsTheCameraClosed) {
  {
    const test_helpers::ScopedEnv scene("QUILTRA_SYNTHETIC_SCENE",
                                        "video:" + people_video().string());
    EXPECT_EQ(video_scene_requested(), people_video());
    SyntheticCamera camera;
    // The setting is read inside open, so it has to be in place before this call.
    ASSERT_TRUE(camera.open(0, 0));
    cv::Mat image;
    // The first retrieve decodes from the video's start up to the frame the clock shows, which may
    // be hundreds of frames on.
    ASSERT_TRUE(camera.grab() && camera.retrieve(image));
    EXPECT_EQ(image.size(), cv::Size(1280, 720));
    EXPECT_GT(cv::norm(image(cv::Rect(160, 0, 960, 720)), cv::NORM_L1), 0.0);
  }
  // The second names no file, and the third differs from the prefix before its colon.
  for (const char* setting : {"charuco", "video:", "videos:/x.avi"}) {
    const test_helpers::ScopedEnv scene("QUILTRA_SYNTHETIC_SCENE", setting);
    EXPECT_FALSE(video_scene_requested()) << setting;
  }
  const test_helpers::ScopedEnv missing("QUILTRA_SYNTHETIC_SCENE", "video:/nonexistent/people.avi");
  SyntheticCamera camera;
  EXPECT_FALSE(camera.open(0, 0));
}

}  // namespace
}  // namespace quiltra::camera::synthetic_scene
