/*
 * Checks opening, retries, exposure search, applying by difference and read-back against synthetic
 * cameras, so no hardware is needed. The tests pass a camera or a factory into the functions, then
 * judge the outcome by what ProbeCamera recorded, the returned settings, the exception or the text
 * caught from stderr. The last two tests exercise the synthetic camera itself: its frames, and the
 * scene clock that cameras share.
 */
#include "camera/camera/device_control.h"

#include <gtest/gtest.h>

#include <map>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "camera/camera/synthetic_camera.h"

namespace quiltra::camera {
namespace {

using namespace std::chrono_literals;

// A synthetic camera seen through a probe that records the properties set and the grabs, and can
// override what the device reports. Several probes may share one camera across open tries.
class ProbeCamera final : public CaptureDevice {
 public:
  explicit ProbeCamera(SyntheticCameraOptions options = {})
      : camera_(std::make_shared<SyntheticCamera>(options)) {}
  explicit ProbeCamera(std::shared_ptr<SyntheticCamera> camera) : camera_(std::move(camera)) {}

  bool open(int index, int backend) override { return camera_->open(index, backend); }
  bool is_opened() const override { return camera_->is_opened(); }
  void release() override { camera_->release(); }
  bool set(int property, double value) override {
    sets.emplace_back(property, value);
    return camera_->set(property, value);
  }
  // An entry in reported wins over the camera, even after a set of the same property; without one
  // the camera answers.
  double get(int property) const override {
    if (const auto it = reported.find(property); it != reported.end()) return it->second;
    return camera_->get(property);
  }
  bool grab() override {
    ++grabs;
    return camera_->grab();
  }
  bool retrieve(cv::Mat& image) override { return camera_->retrieve(image); }
  // Passed through so that apply_exposure on Linux sees the synthetic camera's id and keeps to the
  // requested exposure instead of forcing automatic.
  int backend_id() const override { return camera_->backend_id(); }

  int count_sets(int property) const {
    int n = 0;
    for (const auto& [p, v] : sets) n += p == property;
    return n;
  }

  std::shared_ptr<SyntheticCamera> camera_;
  std::vector<std::pair<int, double>> sets;
  std::map<int, double> reported;
  int grabs = 0;
};

// Resolution is height first, so frames are 64 wide and 48 high. At 500 frames a second one frame
// takes 2 ms.
CameraConfig fast_config() {
  CameraConfig config;
  config.camera_id = "cam0";
  config.resolution = {48, 64};
  config.framerate = 500;  // keeps the paced synthetic frames quick
  config.validate();
  return config;
}

// Also ends the capture begun by CaptureStderr, so it must be called before the next one starts,
// even where the text is not used.
std::string captured_logs() { return testing::internal::GetCapturedStderr(); }

int count_occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Two opens fail and the third succeeds, which gives three factory calls and two warnings. With
// the default wait the test takes about two seconds.
TEST(DeviceControl, OpenRetriesWithWarningsThenSucceeds) {
  // One device object across tries, so its open counter spans the retries.
  auto device = std::make_shared<SyntheticCamera>(SyntheticCameraOptions{.fail_first_opens = 2});
  int factory_calls = 0;
  auto factory = [&](int) {
    ++factory_calls;
    return std::make_unique<ProbeCamera>(device);
  };
  testing::internal::CaptureStderr();
  const auto opened = create_opencv_video_capture(fast_config(), 5, factory);  // real 1 s waits
  const std::string logs = captured_logs();
  EXPECT_EQ(factory_calls, 3);
  EXPECT_NE(logs.find("Failed to open camera 0. Retrying... (1/5)"), std::string::npos);
  EXPECT_NE(logs.find("Failed to open camera 0. Retrying... (2/5)"), std::string::npos);
  EXPECT_EQ(count_occurrences(logs, "Failed to open camera 0. Retrying"), 2);
  EXPECT_EQ(opened.config.resolution, (ImageResolution{48, 64}));
  EXPECT_TRUE(opened.capture->is_opened());
}

// Each try gets a new camera that fails, so five retries mean six opens and five warnings before
// the throw. The second half opens at once but gets no frame, which has to end in the other
// exception type after two warnings.
TEST(DeviceControl, DeviceThatNeverOpensOrNeverDeliversFails) {
  auto never_opens = [](int) {
    return std::make_unique<SyntheticCamera>(SyntheticCameraOptions{.fail_first_opens = 100});
  };
  testing::internal::CaptureStderr();
  EXPECT_THROW(create_opencv_video_capture(fast_config(), 5, never_opens, 5ms),
               FailedToOpenCameraException);
  std::string logs = captured_logs();
  EXPECT_EQ(count_occurrences(logs, "Failed to open camera 0. Retrying"), 5);
  EXPECT_NE(logs.find("(5/5)"), std::string::npos);

  auto no_frames = [](int) {
    return std::make_unique<SyntheticCamera>(SyntheticCameraOptions{.fail_first_grabs = 100});
  };
  testing::internal::CaptureStderr();
  EXPECT_THROW(create_opencv_video_capture(fast_config(), 2, no_frames, 5ms),
               FailedToReadFrameFromCameraException);
  logs = captured_logs();
  EXPECT_EQ(count_occurrences(logs, "Failed to read frame from camera 0. Retrying"), 2);
}

// The three-character code makes fourcc_code throw inside the first try, after the device has
// opened. That error is not retried, hence one factory call in spite of five allowed retries.
TEST(DeviceControl, BadCaptureFourccFailsAtOnceAndEmptySetsNone) {
  CameraConfig config = fast_config();
  config.capture_fourcc = "MJP";
  int tries = 0;
  auto factory = [&](int) {
    ++tries;
    return std::make_unique<SyntheticCamera>();
  };
  EXPECT_THROW(create_opencv_video_capture(config, 5, factory, 5ms), ValueError);
  EXPECT_EQ(tries, 1);

  config.capture_fourcc = "";
  // Borrowed pointer: the camera belongs to opened.capture, so it stays valid while opened is in
  // scope.
  ProbeCamera* device = nullptr;
  auto recording = [&](int) {
    auto camera = std::make_unique<ProbeCamera>();
    device = camera.get();
    return camera;
  };
  const auto opened = create_opencv_video_capture(config, 0, recording, 5ms);
  EXPECT_EQ(device->count_sets(cv::CAP_PROP_FOURCC), 0);
  EXPECT_EQ(opened.config.capture_fourcc, "");
}

TEST(DeviceControl, SettingsAppliedByDifference) {
  ProbeCamera camera;
  ASSERT_TRUE(camera.open(0, 0));
  const CameraConfig first = apply_camera_configuration(camera, nullptr, fast_config());
  EXPECT_EQ(camera.count_sets(cv::CAP_PROP_EXPOSURE), 1);
  EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FRAME_WIDTH), 1);
  EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FOURCC), 1);
  EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FPS), 0);  // the rate is only asked for at opening

  struct Step {
    const char* change;
    void (*edit)(CameraConfig&);
    int exposure_sets, width_sets, fourcc_sets;
  };
  // Expected sets of exposure, width and FourCC for each edit. The framerate row expects none at
  // all, and the mode row none for exposure, as AUTO ignores the exposure value.
  const Step steps[] = {
      {"exposure", [](CameraConfig& c) { c.exposure = -5; }, 1, 0, 0},
      {"framerate", [](CameraConfig& c) { c.framerate = 15; }, 0, 0, 0},
      {"resolution",
       [](CameraConfig& c) {
         c.resolution = {24, 32};
       },
       0, 1, 0},
      {"fourcc", [](CameraConfig& c) { c.capture_fourcc = "YUYV"; }, 0, 0, 1},
      {"mode", [](CameraConfig& c) { c.exposure_mode = "AUTO"; }, 0, 0, 0},
  };
  CameraConfig prior = first;
  for (const auto& step : steps) {
    // Cleared before each step rather than after, so the sets of the last step are still there for
    // the check below the loop.
    camera.sets.clear();
    CameraConfig next = prior;
    step.edit(next);
    const CameraConfig read_back = apply_camera_configuration(camera, &prior, next);
    EXPECT_EQ(camera.count_sets(cv::CAP_PROP_EXPOSURE), step.exposure_sets) << step.change;
    EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FRAME_WIDTH), step.width_sets) << step.change;
    EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FOURCC), step.fourcc_sets) << step.change;
    EXPECT_EQ(camera.count_sets(cv::CAP_PROP_FPS), 0) << step.change;
    // The read-back becomes the next prior settings, so device values such as the frame rate carry
    // forward.
    prior = read_back;
  }
  EXPECT_EQ(camera.count_sets(cv::CAP_PROP_AUTO_EXPOSURE), 1);  // AUTO sets the mode only
  EXPECT_EQ(camera.get(cv::CAP_PROP_AUTO_EXPOSURE), AUTO_EXPOSURE_SETTING);
  EXPECT_EQ(prior.resolution, (ImageResolution{24, 32}));
}

// Brightness is nearest the target at -9, and the default offset of -1 makes the recommendation
// -10.
TEST(DeviceControl, RecommendedExposureSearchEndsInManual) {
  ProbeCamera camera(SyntheticCameraOptions{.mid_brightness_exposure = -9});
  ASSERT_TRUE(camera.open(0, 0));
  // Set directly because apply_camera_configuration does not send a rate: 99 frames then take
  // about a tenth of a second, against 3.3 seconds at 30 a second.
  camera.set(cv::CAP_PROP_FPS, 1000);
  CameraConfig config = fast_config();
  config.exposure_mode = "RECOMMEND";
  testing::internal::CaptureStderr();
  const CameraConfig read_back = apply_camera_configuration(camera, nullptr, config);
  captured_logs();
  EXPECT_EQ(camera.grabs, 99);  // 9 values x (10 settle + 1 measured)
  EXPECT_EQ(read_back.exposure_mode, "MANUAL");
  EXPECT_EQ(read_back.exposure, -10);  // mid-brightness value minus one
  EXPECT_EQ(camera.get(cv::CAP_PROP_AUTO_EXPOSURE), MANUAL_EXPOSURE_SETTING);
}

// Each exposure value uses 11 grabs, so the 21st grab is the last settling frame of the second
// value. The failure therefore carries the settling message, not the one for the measured frame.
TEST(DeviceControl, ExposureSearchFailureIsWrapped) {
  SyntheticCamera camera(SyntheticCameraOptions{.fail_grabs_after = 20});
  ASSERT_TRUE(camera.open(0, 0));
  camera.set(cv::CAP_PROP_FPS, 1000);
  CameraConfig config = fast_config();
  config.exposure_mode = "RECOMMEND";
  testing::internal::CaptureStderr();
  try {
    apply_camera_configuration(camera, nullptr, config);
    FAIL();
  } catch (const FailedToApplyCameraConfigurationError& error) {
    EXPECT_STREQ(
        error.what(),
        "Failed to apply configuration to Camera 0 - RuntimeError - Failed to capture frame while "
        "adjusting exposure");
  }
  captured_logs();
}

// The request differs from the opened device on purpose, index 3 against 0 and rate 15 against 30,
// so the checks show which side a field came from.
TEST(DeviceControl, ReadBackKeepsRequestFieldsAndTakesDeviceValues) {
  SyntheticCamera camera;
  ASSERT_TRUE(camera.open(0, 0));
  CameraConfig config = fast_config();
  config.camera_name = "Default Camera";
  config.camera_id = "left";
  config.camera_index = 3;
  config.use_this_camera = false;
  config.color_channels = 3;
  config.pixel_format = "BGR";
  config.capture_fourcc = "YUYV";
  config.writer_fourcc = "MJPG";
  config.rotation = RotationTypes::CLOCKWISE_90;
  config.exposure = -6;
  config.framerate = 15;  // not applied: the device keeps its rate
  const CameraConfig read_back = apply_camera_configuration(camera, nullptr, config);
  // The name follows camera_id: extraction copies the request, and validate() then replaces the
  // name.
  EXPECT_EQ(read_back.camera_name, "Camera-left");
  EXPECT_EQ(read_back.camera_index, 3);
  EXPECT_FALSE(read_back.use_this_camera);
  EXPECT_EQ(read_back.pixel_format, "BGR");
  EXPECT_EQ(read_back.capture_fourcc, "YUYV");
  EXPECT_EQ(read_back.writer_fourcc, "MJPG");
  EXPECT_EQ(read_back.rotation, RotationTypes::CLOCKWISE_90);
  EXPECT_EQ(read_back.exposure, -6);
  EXPECT_EQ(read_back.framerate, 30.0);
  EXPECT_EQ(read_back.resolution, (ImageResolution{48, 64}));
}

// The zero passes because EXPOSURE_ZERO_IS_INVALID is false on Linux and macOS; the probe reports
// it whatever was set.
TEST(DeviceControl, ZeroExposureReportOnLinuxStillOpens) {
  ProbeCamera camera;
  camera.reported[cv::CAP_PROP_EXPOSURE] = 0;
  ASSERT_TRUE(camera.open(0, 0));
  EXPECT_EQ(apply_camera_configuration(camera, nullptr, fast_config()).exposure, 0);
}

// The first message repeats its opening words because the not-open error is thrown inside the try
// block and wrapped by the catch of the same function. The second case has an open camera that
// reports width 0, which the read-back refuses.
TEST(DeviceControl, ClosedCameraAndZeroSizeFail) {
  SyntheticCamera closed;
  testing::internal::CaptureStderr();
  try {
    apply_camera_configuration(closed, nullptr, fast_config());
    FAIL();
  } catch (const FailedToApplyCameraConfigurationError& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to apply configuration to Camera 0 - RuntimeError - Failed to apply "
                 "configuration to "
                 "Camera 0 - Camera is not open");
  }
  captured_logs();

  ProbeCamera zero;
  zero.reported[cv::CAP_PROP_FRAME_WIDTH] = 0;
  zero.open(0, 0);
  testing::internal::CaptureStderr();
  try {
    apply_camera_configuration(zero, nullptr, fast_config());
    FAIL();
  } catch (const FailedToApplyCameraConfigurationError& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to apply configuration to Camera 0 - ValueError - Invalid camera "
                 "configuration detected. "
                 "Please check the camera settings.");
  }
  captured_logs();
}

TEST(SyntheticCamera, FramesFollowSizeRateAndExposure) {
  SyntheticCamera camera;
  ASSERT_TRUE(camera.open(2, 0));
  EXPECT_EQ(camera.get(cv::CAP_PROP_FPS), 30.0);  // no rate asked for
  camera.set(cv::CAP_PROP_FRAME_WIDTH, 160);
  camera.set(cv::CAP_PROP_FRAME_HEIGHT, 120);
  camera.set(cv::CAP_PROP_FPS, 200);
  cv::Mat first, second;
  ASSERT_TRUE(camera.read(first));
  ASSERT_TRUE(camera.read(second));
  EXPECT_EQ(first.size(), cv::Size(160, 120));
  EXPECT_EQ(first.type(), CV_8UC3);
  EXPECT_GT(cv::norm(first, second, cv::NORM_L1), 0);  // the pattern moves

  // Reads one frame straight after setting the exposure, with no settling frames, so the synthetic
  // camera has to show a new exposure in its next frame. One channel, the green one, is enough to
  // compare brightness.
  auto brightness = [&](double exposure) {
    camera.set(cv::CAP_PROP_AUTO_EXPOSURE, MANUAL_EXPOSURE_SETTING);
    camera.set(cv::CAP_PROP_EXPOSURE, exposure);
    cv::Mat image;
    camera.read(image);
    return cv::mean(image)[1];
  };
  EXPECT_LT(brightness(-9), brightness(-8));
  EXPECT_LT(brightness(-8), brightness(-7));
  camera.release();
  EXPECT_FALSE(camera.grab());
}

// The board scene is one world on one clock: cameras opened apart that grabbed different numbers
// of frames show the same instant of it when they grab together, and keep no lead over each other.
TEST(SyntheticCamera, CamerasGrabbingTogetherShowOneSceneInstant) {
  SyntheticCamera early, late;
  ASSERT_TRUE(early.open(0, 0));
  // Gives this camera ten grabs against one for the other, so a scene tied to each camera's own
  // frame count would stay nine frames apart.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(early.grab());
  ASSERT_TRUE(late.open(1, 0));
  ASSERT_TRUE(late.grab());  // one ahead if the next grab still followed its own schedule
  // Two grabs started together fall either side of a frame time now and then on a busy machine;
  // most do not.
  int together = 0;
  for (int i = 0; i < 10; ++i) {
    std::thread other([&] { ASSERT_TRUE(late.grab()); });
    ASSERT_TRUE(early.grab());
    // Joined before scene_frame() is read, so the other thread is no longer changing that camera.
    other.join();
    together += early.scene_frame() == late.scene_frame();
  }
  EXPECT_GE(together, 5);
}

}  // namespace
}  // namespace quiltra::camera
