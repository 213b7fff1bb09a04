// The ONNX landmarkers against MediaPipe's own runtime: every image of the reference fixture
// (landmarks from MediaPipe's WASM solutions, testing/mediapipe_reference/make_reference.py)
// through the project's pose (lite, full, heavy), hand and face landmarkers in image mode.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "source_dir.h"
#include "testing/mediapipe_paths.h"
#include "testing/scoped_env.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/tasks/onnx_landmarkers.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The image an entry describes: its source photo, or the clip's frame `frame` decoded in order
// (the fixture took it with ffmpeg's select=eq(n,N)), then the crop [x, y, w, h] if any.
cv::Mat fixture_image(const Json& entry) {
  const fs::path source =
      test_helpers::opencv_example_data_dir() / entry["source"].get<std::string>();
  cv::Mat bgr;
  if (entry.contains("frame")) {
    cv::VideoCapture clip(source.string());
    for (int n = 0; n <= entry["frame"].get<int>(); ++n) {
      if (!clip.read(bgr)) return {};
    }
  } else {
    bgr = cv::imread(source.string());
  }
  if (entry.contains("crop")) {
    const auto c = entry["crop"];
    bgr = bgr(cv::Rect(c[0].get<int>(), c[1].get<int>(), c[2].get<int>(), c[3].get<int>())).clone();
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

struct Model {
  const char* name;  // as in the fixture
  LandmarkerTask task;
  std::string bundle;
  int results;
  double max_px;     // largest distance of a landmark from the reference's, in image pixels
  double median_px;  // largest median of those distances over the fixture
};

cv::Point2d centroid(const std::vector<cv::Point2d>& points) {
  cv::Point2d sum;
  for (const auto& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

TEST(OnnxLandmarkerAccuracy, MatchesMediaPipesOwnRuntimeOnEveryFixtureImage) {
  const test_helpers::ScopedEnv cpu("MEDIAPIPE_DISABLE_GPU", "1");
  const auto bundle = [](const std::string& url) {
    return (test_helpers::mediapipe_models_dir() / url.substr(url.find("mediapipe-models")))
        .string();
  };
  // The bundles hold the same networks as the reference's solutions, so the differences come
  // from the images fed to them: the reference samples its regions with WebGL on SwiftShader,
  // the project with OpenCV. Measured (largest, median distance over the landmarks compared):
  //   pose lite 19.0 / 2.8 px, full 16.4 / 1.7 px, heavy 33.8 / 1.6 px (visible landmarks),
  //   hand 3.3 / 0.7 px, face 1.2 / 0.7 px.
  // The pose's largest distances are feet at or beyond the lower edge (basketball1.png,
  // messi5.jpg), which the networks extrapolate; the limits leave some room above them.
  const std::vector<Model> models{
      {"pose_lite", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("lite")), 1, 25, 4},
      {"pose_full", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("full")), 1, 25, 3},
      {"pose_heavy", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("heavy")), 1, 40, 3},
      {"hand", LandmarkerTask::HAND, bundle(HAND_MODEL_URL), 2, 5, 1},
      {"face", LandmarkerTask::FACE, bundle(FACE_MODEL_URL), 1, 2, 1},
  };
  // Where the two runtimes disagree on a marginal case, and why; not compared.
  const std::map<std::pair<std::string, std::string>, std::string> disagreements{
      // The walker, seen from behind, head at about (95, 50): the project's poses put the nose
      // there, the reference's put it on the coat some 55 px lower, the arms above the head.
      {{"pose_lite", "vtest_0620_crop.png"}, "the reference's pose is misplaced"},
      {{"pose_full", "vtest_0620_crop.png"}, "the reference's pose is misplaced"},
      {{"pose_heavy", "vtest_0620_crop.png"}, "the reference's pose is misplaced"},
      // The face detector scores the back of the walker's head 0.56 here, just above the 0.5
      // threshold (and the mesh network's face flag passes it); the reference finds no face,
      // its sampling presumably leaving the score below.
      {{"face", "vtest_0620_crop.png"}, "a detection at the threshold"},
  };
  Json fixture;
  std::ifstream(QUILTRA_SOURCE_DIR
                "/tracking/detectors/mediapipe/testdata/mediapipe_reference_landmarks.json") >>
      fixture;
  ASSERT_FALSE(fixture["images"].empty());
  const auto factory = onnx_landmarker_factory();
  for (const Model& model : models) {
    LandmarkerOptions options;
    options.task = model.task;
    options.model_asset_path = model.bundle;
    options.running_mode = LandmarkerRunningMode::IMAGE;
    options.num_results = model.results;
    const auto landmarker = factory(options);
    std::vector<double> distances;
    for (const Json& entry : fixture["images"]) {
      const std::string label =
          fmt::format("{} on {}", model.name, entry["file"].get<std::string>());
      SCOPED_TRACE(label);
      if (disagreements.contains({model.name, entry["file"].get<std::string>()})) continue;
      const cv::Mat rgb = fixture_image(entry);
      ASSERT_EQ(rgb.cols, entry["width"].get<int>());
      ASSERT_EQ(rgb.rows, entry["height"].get<int>());
      const Json& reference = entry["models"][model.name];
      const auto result = landmarker->detect(rgb);
      const auto pixels = [&](double x, double y) {
        return cv::Point2d(x * rgb.cols, y * rgb.rows);
      };
      std::vector<std::vector<cv::Point2d>> ours;
      for (const auto& set : result.landmarks) {
        ours.emplace_back();
        for (const auto& l : set) ours.back().push_back(pixels(l.x, l.y));
      }
      ASSERT_EQ(ours.size(), reference["landmarks"].size());
      for (std::size_t r = 0; r < ours.size(); ++r) {
        std::vector<cv::Point2d> theirs;
        std::vector<bool> seen;  // pose landmarks the reference deems visible
        for (const Json& l : reference["landmarks"][r]) {
          theirs.push_back(pixels(l["x"].get<double>(), l["y"].get<double>()));
          seen.push_back(!l.contains("visibility") || l["visibility"].get<double>() >= 0.5);
        }
        // Hands matched by position (their order and labels may differ).
        const auto match =
            std::min_element(ours.begin(), ours.end(), [&](const auto& a, const auto& b) {
              return cv::norm(centroid(a) - centroid(theirs)) <
                     cv::norm(centroid(b) - centroid(theirs));
            });
        ASSERT_EQ(match->size(), theirs.size());
        double worst = 0;
        for (std::size_t i = 0; i < theirs.size(); ++i) {
          if (!seen[i]) continue;
          const double d = cv::norm((*match)[i] - theirs[i]);
          worst = std::max(worst, d);
          distances.push_back(d);
        }
        EXPECT_LE(worst, model.max_px);
        if (model.task == LandmarkerTask::HAND) {
          // The solution labels hands as if the image were mirrored; the task does not.
          const std::string theirs_label = reference["handedness"][r]["label"].get<std::string>();
          EXPECT_NE(result.handedness[match - ours.begin()][0].category_name, theirs_label);
        }
      }
    }
    ASSERT_FALSE(distances.empty()) << model.name;
    std::sort(distances.begin(), distances.end());
    fmt::print("{}: {} landmarks, max {:.2f} px, median {:.2f} px\n", model.name, distances.size(),
               distances.back(), distances[distances.size() / 2]);
    EXPECT_LE(distances[distances.size() / 2], model.median_px) << model.name;
  }
}

}  // namespace
}  // namespace quiltra::tracking
