#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <regex>
#include <thread>

#include "runtime/errors.h"
#include "testing/mediapipe_model_host.h"
#include "testing/scratch_folder.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/mediapipe_session.h"
#include "tracking/detectors/mediapipe/tasks/network_cache.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_builder.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

fs::path bundle_of(const std::string& url) {
  return test_helpers::mediapipe_models_dir() / url.substr(url.find("mediapipe-models"));
}

cv::Mat rgb_photo(const std::string& name) {
  cv::Mat bgr = cv::imread((test_helpers::opencv_example_data_dir() / name).string());
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

LandmarkerOptions options_for(LandmarkerTask task, const fs::path& bundle,
                              LandmarkerRunningMode mode = LandmarkerRunningMode::IMAGE,
                              int results = 1) {
  LandmarkerOptions options;
  options.task = task;
  options.model_asset_path = bundle.string();
  options.running_mode = mode;
  options.num_results = results;
  return options;
}

class OnnxLandmarkers : public ::testing::Test {
 protected:
  LandmarkerFactory landmarkers_ = onnx_landmarker_factory();
};

// Without a GPU path (no CUDA device here) a landmarker asked for on the GPU fails with a GPU
// context error; asked for on the CPU it runs.
TEST_F(OnnxLandmarkers, GpuRequestFailsWithAGpuContextErrorWhereThereIsNone) {
  auto options = options_for(LandmarkerTask::POSE, bundle_of(POSE_MODEL_URLS.at("lite")));
  options.use_gpu = true;
  try {
    landmarkers_(options);
    ADD_FAILURE() << "created";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("kGpuService"), std::string::npos) << error.what();
  }
  options.use_gpu = false;
  EXPECT_NE(landmarkers_(options), nullptr);
}

// Sessions, whose GPU probe makes a trial landmarker, and the detectors' landmarkers are built on
// many threads at once: each landmarker runs where its options say, whatever the sessions being
// built meanwhile decide, so none fails for want of a GPU context.
TEST_F(OnnxLandmarkers, LandmarkersAndSessionsBuiltOnManyThreadsAtOnce) {
  const test_helpers::MediapipeModelHost host;  // the probe fetches the lite bundle
  constexpr int SESSIONS = 20;
  constexpr int BUILDERS = 6;
  constexpr int LANDMARKERS_EACH = 8;
  std::atomic<bool> sessions_built{false};
  std::string session_failure;
  std::vector<std::string> failures(BUILDERS);
  {
    std::vector<std::jthread> threads;
    for (int b = 0; b < BUILDERS; ++b) {
      threads.emplace_back([&, b] {
        const auto task = b % 2 == 0 ? LandmarkerTask::POSE : LandmarkerTask::HAND;
        const auto bundle =
            bundle_of(task == LandmarkerTask::POSE ? POSE_MODEL_URLS.at("lite") : HAND_MODEL_URL);
        // Until every session is built, so that each probe meets landmarkers being built.
        for (int i = 0; (i < LANDMARKERS_EACH || !sessions_built) && failures[b].empty(); ++i) {
          try {
            landmarkers_(options_for(task, bundle))->close();
          } catch (const std::exception& error) {
            failures[b] = error.what();
          }
        }
      });
    }
    threads.emplace_back([&] {
      try {
        for (int n = 0; n < SESSIONS; ++n) {
          EXPECT_FALSE(MediaPipeSession::create()->use_gpu());  // no GPU path here
        }
      } catch (const std::exception& error) {
        session_failure = error.what();
      }
      sessions_built = true;
    });
  }
  EXPECT_EQ(session_failure, "");
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(OnnxLandmarkers, PoseHandAndFaceOnAPhoto) {
  const cv::Mat messi = rgb_photo("messi5.jpg");
  const auto pose =
      landmarkers_(options_for(LandmarkerTask::POSE, bundle_of(POSE_MODEL_URLS.at("lite"))))
          ->detect(messi);
  ASSERT_EQ(pose.landmarks.size(), 1u);
  ASSERT_EQ(pose.landmarks[0].size(), 33u);
  const auto& body = pose.landmarks[0];
  EXPECT_LT(body[0].y, body[23].y);  // nose above the hips
  EXPECT_TRUE(body[0].visibility.has_value());
  EXPECT_TRUE(body[0].presence.has_value());

  const auto hands = landmarkers_(options_for(LandmarkerTask::HAND, bundle_of(HAND_MODEL_URL),
                                              LandmarkerRunningMode::IMAGE, 2))
                         ->detect(rgb_photo("basketball1.png"));
  for (std::size_t i = 0; i < hands.landmarks.size(); ++i) {
    EXPECT_EQ(hands.landmarks[i].size(), 21u);
    ASSERT_EQ(hands.handedness[i].size(), 1u);
    EXPECT_TRUE(hands.handedness[i][0].category_name == "Left" ||
                hands.handedness[i][0].category_name == "Right");
  }
}

// The face landmarker finds the face of the basketball player in a crop of the photo, but, like
// MediaPipe's own runtime, not Messi's: at the short-range detector's 128 × 128 input his face is
// some ten pixels wide, too small for it.
TEST_F(OnnxLandmarkers, FaceMeshOnAFaceCropButNotOnASmallFace) {
  const auto landmarker =
      landmarkers_(options_for(LandmarkerTask::FACE, bundle_of(FACE_MODEL_URL)));
  const auto face = landmarker->detect(rgb_photo("basketball1.png")(cv::Rect(0, 20, 192, 192)));
  ASSERT_EQ(face.landmarks.size(), 1u);
  EXPECT_EQ(face.landmarks[0].size(), 478u);
  EXPECT_TRUE(landmarker->detect(rgb_photo("messi5.jpg")).landmarks.empty());
}

// Video mode on frames of a street clip: the walker is tracked from frame to frame (small steps),
// lost on blank frames and found again after them; a new landmarker starts afresh, its first
// frame exactly the image-mode answer.
TEST_F(OnnxLandmarkers, VideoModeTracksLosesAndFindsAgain) {
  cv::VideoCapture clip((test_helpers::opencv_example_data_dir() / "vtest.avi").string());
  ASSERT_TRUE(clip.isOpened());
  const fs::path bundle = bundle_of(POSE_MODEL_URLS.at("full"));
  const auto image = landmarkers_(options_for(LandmarkerTask::POSE, bundle));
  // From the first frame (of the clip's second half) in which the image mode finds the walker.
  for (cv::Mat skipped; clip.get(cv::CAP_PROP_POS_FRAMES) < 400 && clip.grab();) {
  }
  std::vector<cv::Mat> frames;
  for (cv::Mat bgr; frames.size() < 6 && clip.read(bgr);) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    if (frames.empty() && image->detect(rgb).landmarks.empty()) continue;
    frames.push_back(rgb);
  }
  ASSERT_EQ(frames.size(), 6u);
  const cv::Mat blank(frames[0].size(), CV_8UC3, cv::Scalar::all(0));
  auto video =
      landmarkers_(options_for(LandmarkerTask::POSE, bundle, LandmarkerRunningMode::VIDEO));

  std::int64_t time = 0;
  const auto step = [&](const cv::Mat& frame) {
    return video->detect_for_video(frame, time += 40);
  };
  const auto first = step(frames[0]);
  ASSERT_EQ(first.landmarks.size(), 1u);
  const auto alone = image->detect(frames[0]);
  ASSERT_EQ(alone.landmarks.size(), 1u);
  EXPECT_FLOAT_EQ(first.landmarks[0][0].x, alone.landmarks[0][0].x);
  auto previous = first.landmarks[0];
  for (int i = 1; i < 3; ++i) {
    const auto tracked = step(frames[i]);
    ASSERT_EQ(tracked.landmarks.size(), 1u) << "frame " << i;
    EXPECT_NEAR(tracked.landmarks[0][0].x * frames[i].cols, previous[0].x * frames[i].cols, 8.0);
    EXPECT_NEAR(tracked.landmarks[0][0].y * frames[i].rows, previous[0].y * frames[i].rows, 8.0);
    previous = tracked.landmarks[0];
  }
  EXPECT_TRUE(step(blank).landmarks.empty());
  EXPECT_TRUE(step(blank).landmarks.empty());
  const auto found = step(frames[0]);  // the detector runs again
  ASSERT_EQ(found.landmarks.size(), 1u);
  EXPECT_NEAR(found.landmarks[0][0].x, first.landmarks[0][0].x, 0.01);

  // A reset landmarker and a new one both start afresh; neither converts a network again.
  const auto conversions = mediapipe_tasks::NetworkCache::process_cache().conversions();
  video->reset();
  const auto reset = video->detect_for_video(frames[0], time += 40);
  video = landmarkers_(options_for(LandmarkerTask::POSE, bundle, LandmarkerRunningMode::VIDEO));
  const auto afresh = video->detect_for_video(frames[0], 0);
  EXPECT_EQ(mediapipe_tasks::NetworkCache::process_cache().conversions(), conversions);
  for (const auto* result : {&reset, &afresh}) {
    ASSERT_EQ(result->landmarks.size(), 1u);
    for (int i = 0; i < 33; ++i) {
      EXPECT_FLOAT_EQ(result->landmarks[0][i].x, alone.landmarks[0][i].x);
      EXPECT_FLOAT_EQ(result->landmarks[0][i].y, alone.landmarks[0][i].y);
    }
  }
}

// A pose landmark network whose presence score is `presence` wherever the person is: the real
// person detector finds Messi, and the landmarker reports him only for a finite score above the
// threshold. A NaN or infinite score, as a damaged network gives, is "not found".
TEST_F(OnnxLandmarkers, NanOrInfinitePresenceIsNotFound) {
  using namespace tflite::test_support;
  const test_helpers::ScratchFolder scratch("mediapipe_presence");
  fs::create_directories(scratch.path());
  const fs::path lite = bundle_of(POSE_MODEL_URLS.at("lite"));
  const cv::Mat messi = rgb_photo("messi5.jpg");
  const auto constant = [](std::string name, std::vector<std::int32_t> shape, float value) {
    std::size_t n = 1;
    for (const auto d : shape) n *= static_cast<std::size_t>(d);
    return TestTensor(std::move(name), std::move(shape), 0, bytes_of(std::vector<float>(n, value)));
  };
  const struct {
    float presence;
    std::size_t found;
  } cases[] = {{0.9f, 1},
               {-1.0f, 0},  // with the mean, at most 0
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presence);
    // Every output: the image's mean (one value in [0, 1]) plus a constant of the output's shape;
    // the landmarks sit in the crop's middle.
    TestGraph graph;
    graph.tensors = {{"input_1", {1, 256, 256, 3}},
                     {"axes", {3}, 2, bytes_of(std::vector<std::int32_t>{1, 2, 3})},
                     {"mean", {1}},
                     constant("landmarks_base", {1, 195}, 128.0f),
                     constant("presence_base", {1, 1}, c.presence),
                     constant("mask_base", {1, 4, 4, 1}, 0.0f),
                     constant("heatmap_base", {1, 64, 64, 39}, 0.0f),
                     constant("world_base", {1, 117}, 0.0f),
                     {"Identity", {1, 195}},
                     {"Identity_1", {1, 1}},
                     {"Identity_2", {1, 4, 4, 1}},
                     {"Identity_3", {1, 64, 64, 39}},
                     {"Identity_4", {1, 117}}};
    graph.inputs = {0};
    graph.outputs = {8, 9, 10, 11, 12};
    graph.operators = {{40, "", {0, 1}, {2}}};  // MEAN
    for (std::int32_t i = 0; i < 5; ++i) graph.operators.push_back({0, "", {2, 3 + i}, {8 + i}});
    const fs::path network = scratch.path() / "landmarks.tflite";
    const auto bytes = tflite_file(graph);
    std::ofstream(network, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const fs::path bundle = scratch.path() / fmt::format("presence_{}.task", c.found);
    test_support::run_python(fmt::format(
        "import zipfile\ngood = zipfile.ZipFile('{}')\nwith zipfile.ZipFile('{}', 'w') as z:\n"
        "    z.writestr('pose_detector.tflite', good.read('pose_detector.tflite'))\n"
        "    z.write('{}', 'pose_landmarks_detector.tflite')\n",
        lite.string(), bundle.string(), network.string()));
    const auto pose = landmarkers_(options_for(LandmarkerTask::POSE, bundle))->detect(messi);
    EXPECT_EQ(pose.landmarks.size(), c.found);
  }
}

// Bundles that cannot give a landmarker are refused at creation with a message naming the bundle
// and the cause; nothing crashes.
TEST_F(OnnxLandmarkers, BadBundlesAreRefusedAtCreationNamingTheCause) {
  const test_helpers::ScratchFolder scratch("mediapipe_bad_bundles");
  fs::create_directories(scratch.path());
  const fs::path lite = bundle_of(POSE_MODEL_URLS.at("lite"));
  // Each case: a Python statement that writes bundle `out` from the good bundle `good`.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"missing member", "z.writestr('pose_detector.tflite', good.read('pose_detector.tflite'))",
       "has no member 'pose_landmarks_detector.tflite'"},
      {"truncated model",
       "z.writestr('pose_detector.tflite', good.read('pose_detector.tflite'))\n"
       "z.writestr('pose_landmarks_detector.tflite', good.read('pose_landmarks_detector.tflite')"
       "[:100000])",
       "pose_landmarks_detector.tflite"},
      {"damaged model",
       "z.writestr('pose_detector.tflite', good.read('pose_detector.tflite')[:4] + b'\\xff' * 60 + "
       "good.read('pose_detector.tflite')[64:])\n"
       "z.writestr('pose_landmarks_detector.tflite', good.read('pose_landmarks_detector.tflite'))",
       "pose_detector.tflite"},
      {"not a model",
       "z.writestr('pose_detector.tflite', b'hello')\n"
       "z.writestr('pose_landmarks_detector.tflite', good.read('pose_landmarks_detector.tflite'))",
       "pose_detector.tflite"},
  };
  for (const auto& [label, write, expected] : cases) {
    SCOPED_TRACE(label);
    const fs::path out = scratch.path() / (label + ".task");
    test_support::run_python(fmt::format(
        "import zipfile\ngood = zipfile.ZipFile('{}')\nwith zipfile.ZipFile('{}', 'w') as z:\n{}\n",
        lite.string(), out.string(),
        "    " + std::regex_replace(write, std::regex("\n"), "\n    ")));
    try {
      landmarkers_(options_for(LandmarkerTask::POSE, out));
      ADD_FAILURE() << "created";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(out.string()), std::string::npos) << error.what();
    }
  }
  // Not a zip archive; a zip whose member fails its checksum.
  const fs::path text = scratch.path() / "text.task";
  std::ofstream(text) << "not a bundle";
  EXPECT_THROW(landmarkers_(options_for(LandmarkerTask::POSE, text)), ValueError);
  const fs::path corrupt = scratch.path() / "corrupt.task";
  test_support::run_python(fmt::format(
      "import zipfile\ngood = zipfile.ZipFile('{0}')\n"
      "with zipfile.ZipFile('{1}', 'w') as z:\n"
      "    for n in good.namelist(): z.writestr(n, good.read(n))\n"
      "data = bytearray(open('{1}', 'rb').read())\n"
      "i = data.find(b'TFL3') + 1000\ndata[i] ^= 0xff\nopen('{1}', 'wb').write(bytes(data))\n",
      lite.string(), corrupt.string()));
  try {
    landmarkers_(options_for(LandmarkerTask::POSE, corrupt));
    ADD_FAILURE() << "created";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("damaged"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace quiltra::tracking
