// The ONNX landmarkers against MediaPipe's own runtime: every image of the reference fixture
// (landmarks from MediaPipe's WASM solutions, testing/mediapipe_reference/make_reference.py)
// through the project's pose (lite, full, heavy), hand and face landmarkers in image mode.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>

#include "source_dir.h"
#include "testing/mediapipe_paths.h"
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
  // Distances over the size of the body, hand or face (its landmarks' bounding-box diagonal in
  // the reference), so that the limits hold for a person near or far, in a small or large image.
  double max_of_size;     // largest distance of a landmark from the reference's
  double median_of_size;  // median of those distances over the fixture
  int disagreements;      // images on which the runtimes find a different number, at most
};

using Points = std::vector<cv::Point2d>;

cv::Point2d centroid(const Points& points) {
  cv::Point2d sum;
  for (const auto& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

double diagonal(const Points& points) {
  cv::Point2d low = points.front();
  cv::Point2d high = points.front();
  for (const auto& p : points) {
    low = {std::min(low.x, p.x), std::min(low.y, p.y)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y)};
  }
  return cv::norm(high - low);
}

TEST(OnnxLandmarkerAccuracy, MatchesMediaPipesOwnRuntimeOnEveryFixtureImage) {
  const auto bundle = [](const std::string& url) {
    return (test_helpers::mediapipe_models_dir() / url.substr(url.find("mediapipe-models")))
        .string();
  };
  // The bundles hold the same networks as the reference's solutions, so the differences come
  // from the images fed to them: the reference samples its regions with WebGL on SwiftShader,
  // the project with OpenCV. Measured on the fixture (largest, median distance over the size;
  // the runtimes agreed on what is found on every image):
  //   pose lite 0.053 / 0.0053, full 0.084 / 0.0042, heavy 0.094 / 0.0031 (visible landmarks),
  //   hand 0.100 / 0.018, face 0.032 / 0.013.
  // The pose's largest distances are feet at the lower edge (basketball1.png) and a small walker
  // seen from behind (vtest_0620_crop.png); the hand's is a 33 px hand (basketball1_crop.png),
  // 3.3 px off. The limits leave room above the measurements; a marginal detection may go either
  // way on one image.
  const std::vector<Model> models{
      {"pose_lite", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("lite")), 1, 0.12, 0.01, 1},
      {"pose_full", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("full")), 1, 0.12, 0.01, 1},
      {"pose_heavy", LandmarkerTask::POSE, bundle(POSE_MODEL_URLS.at("heavy")), 1, 0.12, 0.01, 1},
      {"hand", LandmarkerTask::HAND, bundle(HAND_MODEL_URL), 2, 0.15, 0.03, 1},
      {"face", LandmarkerTask::FACE, bundle(FACE_MODEL_URL), 1, 0.05, 0.02, 1},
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
    std::vector<double> distances;  // over the size
    std::vector<std::string> disagreements;
    for (const Json& entry : fixture["images"]) {
      const std::string file = entry["file"].get<std::string>();
      SCOPED_TRACE(fmt::format("{} on {}", model.name, file));
      const cv::Mat rgb = fixture_image(entry);
      ASSERT_EQ(rgb.cols, entry["width"].get<int>());
      ASSERT_EQ(rgb.rows, entry["height"].get<int>());
      const Json& reference = entry["models"][model.name];
      const auto result = landmarker->detect(rgb);
      const auto pixels = [&](double x, double y) {
        return cv::Point2d(x * rgb.cols, y * rgb.rows);
      };
      std::vector<Points> ours;
      for (const auto& set : result.landmarks) {
        ours.emplace_back();
        for (const auto& l : set) ours.back().push_back(pixels(l.x, l.y));
      }
      if (ours.size() != reference["landmarks"].size()) {
        disagreements.push_back(fmt::format("{} ({} found, the reference {})", file, ours.size(),
                                            reference["landmarks"].size()));
      }
      // Each of the reference's sets against the nearest of ours not yet taken (hands may come
      // in another order, with other labels).
      std::vector<bool> taken(ours.size(), false);
      for (std::size_t r = 0; r < reference["landmarks"].size(); ++r) {
        Points theirs;
        std::vector<bool> seen;  // pose landmarks the reference deems visible
        for (const Json& l : reference["landmarks"][r]) {
          theirs.push_back(pixels(l["x"].get<double>(), l["y"].get<double>()));
          seen.push_back(!l.contains("visibility") || l["visibility"].get<double>() >= 0.5);
        }
        std::optional<std::size_t> match;
        for (std::size_t o = 0; o < ours.size(); ++o) {
          if (taken[o]) continue;
          if (!match || cv::norm(centroid(ours[o]) - centroid(theirs)) <
                            cv::norm(centroid(ours[*match]) - centroid(theirs))) {
            match = o;
          }
        }
        if (!match) continue;  // counted above
        taken[*match] = true;
        ASSERT_EQ(ours[*match].size(), theirs.size());
        const double size = diagonal(theirs);
        double worst = 0;
        for (std::size_t i = 0; i < theirs.size(); ++i) {
          if (!seen[i]) continue;
          const double d = cv::norm(ours[*match][i] - theirs[i]) / size;
          worst = std::max(worst, d);
          distances.push_back(d);
        }
        EXPECT_LE(worst, model.max_of_size) << "size " << size << " px";
        if (model.task == LandmarkerTask::HAND) {
          // The solution labels hands as if the image were mirrored; the task does not.
          const std::string theirs_label = reference["handedness"][r]["label"].get<std::string>();
          EXPECT_NE(result.handedness[*match][0].category_name, theirs_label);
        }
      }
    }
    ASSERT_FALSE(distances.empty()) << model.name;
    std::sort(distances.begin(), distances.end());
    fmt::print(
        "{}: {} images, {} disagreeing on what is found [{}]; {} landmarks, max {:.4f}, "
        "median {:.4f} of the size\n",
        model.name, fixture["images"].size(), disagreements.size(), fmt::join(disagreements, ", "),
        distances.size(), distances.back(), distances[distances.size() / 2]);
    EXPECT_LE(distances[distances.size() / 2], model.median_of_size) << model.name;
    EXPECT_LE(static_cast<int>(disagreements.size()), model.disagreements) << model.name;
  }
}

}  // namespace
}  // namespace quiltra::tracking
