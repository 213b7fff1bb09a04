/*
 * Checks marker and board detection against drawn scenes whose true corner positions are known.
 * Board tests choose a rotation, derive the translation that centres the board, render it, run the
 * detector and compare its points with those the renderer returns. Other tests pass hand-made raw
 * detections to postprocess(), expect errors for wrong inputs, or send configurations through JSON
 * and the registry. The last one runs the detector as a tracker stage. Tests build their own
 * detectors; the registry is shared, which is harmless because registering again changes nothing.
 */
#include "tracking/detectors/charuco/charuco_detector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "runtime/errors.h"
#include "tracking/detectors/charuco/type_error_text.h"
#include "tracking/detectors/charuco/aruco_detector.h"
#include "tracking/detectors/charuco/charuco_test_tracker.h"
#include "tracking/detectors/charuco/marker_detectors.h"
#include "tracking/detectors/charuco/rendered_board.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/detectors/keypoint_bbox_detector.h"
#include "tracking/tracker/tracker.h"

namespace quiltra::tracking {
namespace {

namespace rb = rendered_board;

// Goes to both the camera matrix and the renderer, which must agree on the image size for the true
// corner positions to hold.
const cv::Size kFullHd{1920, 1080};

// Goes through create() and returns the base type, so the tests use the detector as a registry
// client would. Tests that need marker_ids() or the raw postprocess() cast it back.
std::unique_ptr<KeypointDetector> make_charuco(const CharucoBoardDefinition& board) {
  return CharucoDetector::create(std::make_shared<CharucoDetectorConfig>(board), CpuSession::create());
}

// Holds a detector to its rule for missing points: the row still exists, with NaN in all three
// coordinates and visibility 0. The row's name is printed on failure.
void expect_all_undetected(const Keypoints& points) {
  for (int row = 0; row < points.n_points(); ++row) {
    // NaN compares unequal even to itself, so isnan is the test that works here.
    EXPECT_TRUE(std::isnan(points.xyz()(row, 0)) && std::isnan(points.xyz()(row, 1)) &&
                std::isnan(points.xyz()(row, 2)))
        << points.names()[row];
    EXPECT_EQ(points.visibility()(row), 0.0);
  }
}

// Equal values, NaN equal to NaN.
void expect_same_points(const Keypoints& a, const Keypoints& b) {
  // Fatal on purpose: with different names the row counts may differ, and the loop would read past
  // the end of b. It leaves just this helper, not the calling test.
  ASSERT_EQ(a.names(), b.names());
  for (int row = 0; row < a.n_points(); ++row) {
    for (int col = 0; col < 3; ++col) {
      const double x = a.xyz()(row, col);
      const double y = b.xyz()(row, col);
      // Exact equality without a tolerance, because callers compare results computed from
      // identical grey pixels.
      EXPECT_TRUE((std::isnan(x) && std::isnan(y)) || x == y) << a.names()[row];
    }
  }
  EXPECT_EQ(a.visibility(), b.visibility());
}

// Fixes the names and their order, since consumers address points by row as well as by name.
TEST(CharucoDetector, NamesCornersThenBoardMarkersInBoardOrder) {
  const auto detector = make_charuco(CharucoBoardDefinition::create_letter_size_5x3());
  const auto& names = detector->point_names();
  // A board of 5 by 3 squares has 4 * 2 = 8 inner corners and 7 markers with four corners each, so
  // 36 names.
  ASSERT_EQ(names.size(), 8u + 4u * 7u);
  EXPECT_EQ(names[0], "CharucoCorner-0");
  EXPECT_EQ(names[7], "CharucoCorner-7");
  EXPECT_EQ(names[8], "ArucoMarkerCorner-0-0");
  EXPECT_EQ(names[11], "ArucoMarkerCorner-0-3");
  EXPECT_EQ(names.back(), "ArucoMarkerCorner-6-3");

  const auto large = make_charuco(CharucoBoardDefinition::create_test_data_7x5());
  // 7 by 5 squares give 6 * 4 = 24 inner corners and 17 markers, so 92 names.
  EXPECT_EQ(large->point_names().size(), 24u + 4u * 17u);
  EXPECT_TRUE(large->connections().empty());
}

// One camera view of one board. It is filled by position in the list of cases below, so the order
// of the fields matters.
struct ViewCase {
  std::string name;
  bool large_board;
  double about_x_deg, about_y_deg, about_z_deg;
  double distance_mm;
  double blur_sigma_px;
  double noise_sigma;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }


class RenderedBoardDetection : public ::testing::TestWithParam<ViewCase> {};

// Renders the case's view and compares each detected point with the renderer's true position,
// first the inner corners, then the markers.
TEST_P(RenderedBoardDetection, FindsEveryCornerWithinHalfAPixel) {
  const auto& c = GetParam();
  const auto board = c.large_board ? CharucoBoardDefinition::create_test_data_7x5()
                                   : CharucoBoardDefinition::create_letter_size_5x3();
  const auto camera = rb::camera_matrix(1400.0, kFullHd);
  rb::BoardView view;
  view.rvec = rb::rotation(c.about_x_deg, c.about_y_deg, c.about_z_deg);
  // The translation depends on the rotation, so rvec must be set first.
  view.tvec = rb::centred(board, view.rvec, c.distance_mm);
  view.blur_sigma_px = c.blur_sigma_px;
  view.noise_sigma = c.noise_sigma;
  const auto rendered = rb::render(board, kFullHd, camera, view);

  const auto detector = make_charuco(board);
  const Keypoints points = detector->detect(rendered.image, nullptr);
  ASSERT_EQ(points.n_points(), static_cast<int>(detector->point_names().size()));
  for (int k = 0; k < board.n_corners(); ++k) {
    // Fatal, because a missing corner has NaN coordinates and the distance below would mean
    // nothing.
    ASSERT_EQ(points.visibility()(k), 1.0) << "corner " << k << " not found";
    const double error = std::hypot(points.xyz()(k, 0) - rendered.corners[k].x,
                                    points.xyz()(k, 1) - rendered.corners[k].y);
    EXPECT_LT(error, 0.5) << "corner " << k;
    EXPECT_EQ(points.xyz()(k, 2), 0.0);
  }
  // Marker corners are not refined to sub-pixel precision: close, not exact.
  int markers_found = 0;
  // Slots follow the board's marker order, and m indexes the rendered marker corners too, so both
  // must use that same order.
  const auto& ids = static_cast<const CharucoDetector&>(*detector).marker_ids();
  for (std::size_t m = 0; m < ids.size(); ++m) {
    // Marker corners start after the inner corners, four rows per marker: on the 5 by 3 board, m =
    // 2 starts at row 8 + 4 * 2 = 16.
    const int slot = board.n_corners() + 4 * static_cast<int>(m);
    // A missing marker is skipped here and shows up once, in the count after the loop, rather than
    // as four NaN distances.
    if (points.visibility()(slot) == 0.0) continue;
    ++markers_found;
    for (int j = 0; j < 4; ++j) {
      EXPECT_LT(std::hypot(points.xyz()(slot + j, 0) - rendered.marker_corners[m][j].x,
                           points.xyz()(slot + j, 1) - rendered.marker_corners[m][j].y),
                3.0)
          << "marker " << ids[m] << " corner " << j;
    }
  }
  // Also guards the merging of overlapping markers: a genuine marker dropped there would lower
  // this count.
  EXPECT_EQ(markers_found, static_cast<int>(ids.size()));
}

// Values run as large board or not, degrees about x, y and z, distance in mm, blur sigma, noise
// sigma. The second case is thus the small board turned by 35, -20 and 10 degrees at 1000 mm. The
// frontal cases cover head-on views, where the white square around an inner marker can hide it
// from OpenCV's candidate filter. Names become part of the test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    BothPresets, RenderedBoardDetection,
    ::testing::Values(ViewCase{"Letter5x3Frontal", false, 0, 0, 0, 900, 0.0, 0.0},
                      ViewCase{"Letter5x3TiltedBlurredNoisy", false, 35, -20, 10, 1000, 1.2, 4.0},
                      ViewCase{"Letter5x3TurnedOnItsSide", false, -15, 25, 90, 800, 0.8, 2.0},
                      ViewCase{"Letter5x3UpsideDownFar", false, 20, 10, 180, 1600, 0.6, 3.0},
                      ViewCase{"Test7x5Frontal", true, 0, 0, 0, 1300, 0.0, 0.0},
                      ViewCase{"Test7x5SlantedBlurredNoisy", true, -30, 30, -25, 1400, 1.5, 4.0},
                      ViewCase{"Test7x5Rotated", true, 10, 0, 135, 1500, 1.0, 2.0}),
    [](const auto& info) { return info.param.name; });

TEST(CharucoDetector, ImageWithoutBoardGivesEveryPointUndetected) {
  const auto detector = make_charuco(CharucoBoardDefinition::create_letter_size_5x3());
  // Flat colour, flat grey and a Mat without pixels. The last has type CV_8UC1 by default, so
  // to_grey() accepts it and detect_markers() returns early with empty results.
  for (const cv::Mat& image : {cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90)),
                               cv::Mat(480, 640, CV_8UC1, cv::Scalar(255)), cv::Mat()}) {
    const Keypoints points = detector->detect(image, nullptr);
    EXPECT_EQ(points.n_points(), 36);
    expect_all_undetected(points);
  }
}

// The grey copy is made with the same conversion as to_grey(), so both calls work on identical
// pixels and must agree exactly.
TEST(CharucoDetector, GreyAndColourImagesGiveTheSameResult) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  rb::BoardView view;
  view.rvec = rb::rotation(20, 0, 0);
  view.tvec = rb::centred(board, view.rvec, 700);
  const auto rendered = rb::render(board, {1280, 720}, rb::camera_matrix(1000, {1280, 720}), view);
  const auto detector = make_charuco(board);
  cv::Mat grey;
  cv::cvtColor(rendered.image, grey, cv::COLOR_BGR2GRAY);
  const Keypoints from_colour = detector->detect(rendered.image, nullptr);
  const Keypoints from_grey = detector->detect(grey, nullptr);
  // Without this, two results with nothing found would also count as equal.
  EXPECT_EQ(from_colour.n_valid(), from_colour.n_points());
  expect_same_points(from_colour, from_grey);

  // detect() equals postprocess() of OpenCV's detection of preprocess()'s image.
  const auto pre = detector->preprocess(rendered.image);
  // A separate OpenCV detector repeats the middle step by hand, which shows that the split path
  // through tensors loses nothing.
  OpenCvCharucoDetector opencv(board);
  CharucoBoardDetection raw;
  opencv.detect_board(std::get<cv::Mat>(pre.input), raw);
  expect_same_points(detector->postprocess(to_tensors(raw), pre.metadata), from_colour);

  // Four channels, then a float depth: to_grey() takes 8-bit images with one or three channels.
  EXPECT_THROW(detector->detect(cv::Mat(10, 10, CV_8UC4), nullptr), ValueError);
  EXPECT_THROW(detector->detect(cv::Mat(10, 10, CV_32FC3), nullptr), ValueError);
}

// Feeds postprocess() a hand-made detection, so slot assignment is tested without image
// processing.
TEST(CharucoDetector, PostprocessFillsOnlyReportedSlotsOfTheBoard) {
  const auto detector = make_charuco(CharucoBoardDefinition::create_letter_size_5x3());
  const auto& charuco = static_cast<const CharucoDetector&>(*detector);
  CharucoBoardDetection raw;
  raw.charuco_corners = {{10.5f, 20.25f}, {30, 40}, {31, 41}};
  raw.charuco_ids = {3, 5, 5};  // the later report of id 5 wins
  const std::vector<cv::Point2f> quad{{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  raw.marker_corners = {quad, quad};
  // Index 2 in the board's list, so the quad must land in the third group of marker rows.
  raw.marker_ids = {charuco.marker_ids()[2], 249};  // 249 is not on the board
  const Keypoints points = charuco.postprocess(raw);

  // Ids 3 and 5 fill two corner rows, the known marker fills four, and the quad of id 249 is
  // dropped.
  EXPECT_EQ(points.n_valid(), 2 + 4);
  EXPECT_EQ(points.xy_by_name("CharucoCorner-3"), (std::array<double, 2>{10.5, 20.25}));
  EXPECT_EQ(points.xy_by_name("CharucoCorner-5"), (std::array<double, 2>{31, 41}));
  const std::string marker = fmt::format("ArucoMarkerCorner-{}-", charuco.marker_ids()[2]);
  EXPECT_EQ(points.xy_by_name(marker + "0"), (std::array<double, 2>{1, 2}));
  EXPECT_EQ(points.xy_by_name(marker + "3"), (std::array<double, 2>{7, 8}));
  EXPECT_EQ(points.index_of(marker + "0"), 8 + 4 * 2);
  EXPECT_EQ(points.visibility()(points.index_of(marker + "1")), 1.0);
  EXPECT_EQ(points.visibility()(points.index_of("CharucoCorner-4")), 0.0);

  // The same through the contract's tensors, squeezed shapes included.
  std::vector<Tensor> tensors = to_tensors(raw);
  // Only the shapes change, from (3, 1, 2) and (3, 1); the flat values stay the same, and they are
  // what the reader uses.
  tensors[0].shape = {3, 2};
  tensors[1].shape = {3};
  const Keypoints via_tensors = charuco.postprocess(tensors, EmptyMetadata{});
  EXPECT_EQ(via_tensors.n_valid(), 6);
  EXPECT_EQ(via_tensors.xy_by_name("CharucoCorner-5"), (std::array<double, 2>{31, 41}));
  // Now three corners face two ids, which require_pairing() refuses.
  tensors[1].values.pop_back();
  EXPECT_THROW(charuco.postprocess(tensors, EmptyMetadata{}), ValueError);
  // No tensors at all is valid input and means that nothing was found.
  expect_all_undetected(charuco.postprocess(std::vector<Tensor>{}, EmptyMetadata{}));
}

// A session of another kind. Its class name matters, as it appears in the expected error text.
class NotCpuSession : public Session {
 public:
  void close() override {}
};

// The error text must name the actual type of the object passed, and NoneType for a null session.
TEST(MarkerDetectors, CreateChecksConfigurationAndSessionKinds) {
  const auto cpu = CpuSession::create();
  const auto charuco_config = std::make_shared<CharucoDetectorConfig>();
  const auto aruco_config = std::make_shared<ArucoDetectorConfig>();
  EXPECT_EQ(type_error_text([&] { CharucoDetector::create(aruco_config, cpu); }),
            "Expected CharucoDetectorConfig, got ArucoDetectorConfig");
  EXPECT_EQ(type_error_text([&] { CharucoDetector::create(charuco_config, std::make_shared<NotCpuSession>()); }),
            "Expected CpuSession, got NotCpuSession");
  EXPECT_EQ(type_error_text([&] { CharucoDetector::create(charuco_config, nullptr); }),
            "Expected CpuSession, got NoneType");
  EXPECT_EQ(type_error_text([&] { ArucoDetector::create(charuco_config, cpu); }),
            "Expected ArucoDetectorConfig, got CharucoDetectorConfig");
  EXPECT_EQ(type_error_text([&] { ArucoDetector::create(aruco_config, std::make_shared<NotCpuSession>()); }),
            "Expected CpuSession, got NotCpuSession");

  auto bad_dictionary = std::make_shared<ArucoDetectorConfig>();
  // Lies beyond DICT_APRILTAG_36h11, the last value predefined_dictionary() accepts.
  bad_dictionary->aruco_dictionary_enum = 99;
  EXPECT_THROW(ArucoDetector::create(bad_dictionary, cpu), ValueError);
}

TEST(MarkerDetectors, ConfigurationsReadBackThroughTheRegistry) {
  auto& registry = KEYPOINT_DETECTOR_REGISTRY();
  // The registry is global and may already hold these entries from another test.
  register_marker_detectors(registry);
  EXPECT_TRUE(registry.contains("charuco") && registry.contains("aruco"));

  const CharucoDetectorConfig charuco(CharucoBoardDefinition::create_test_data_7x5());
  const auto json = charuco.to_json();
  // Compares the text, so the order of the keys is fixed as well as their values; ordered_json
  // keeps insertion order.
  EXPECT_EQ(json.dump(),
            R"({"detector_type":"charuco","session_backend":"cpu","board":{"squares_x":7,"squares_y":5,)"
            R"("square_length_mm":58.0,"marker_length_ratio":0.8,"aruco_dictionary_enum":2}})");
  // Reads through the registry's generic function, which has to pick the class from detector_type;
  // the cast proves that it did.
  const auto charuco_back = std::dynamic_pointer_cast<const CharucoDetectorConfig>(
      keypoint_detector_config_from_json(json));
  ASSERT_TRUE(charuco_back);
  EXPECT_EQ(charuco_back->board, charuco.board);
  // A missing board falls back to the default one, while a session backend other than cpu is an
  // error.
  const auto defaulted = CharucoDetectorConfig::from_json({{"detector_type", "charuco"}});
  EXPECT_EQ(defaulted->board, CharucoBoardDefinition::create_letter_size_5x3());
  EXPECT_THROW(CharucoDetectorConfig::from_json({{"detector_type", "charuco"}, {"session_backend", "onnx"}}),
               ValueError);

  ArucoDetectorConfig aruco;
  // Deliberately unsorted: the comparison after reading back also checks that the order of ids
  // survives.
  aruco.aruco_ids = {7, 3};
  aruco.aruco_dictionary_enum = cv::aruco::DICT_5X5_100;
  const auto aruco_back = std::dynamic_pointer_cast<const ArucoDetectorConfig>(
      keypoint_detector_config_from_json(aruco.to_json()));
  ASSERT_TRUE(aruco_back);
  EXPECT_EQ(aruco_back->aruco_ids, aruco.aruco_ids);
  EXPECT_EQ(aruco_back->aruco_dictionary_enum, aruco.aruco_dictionary_enum);
  EXPECT_EQ(ArucoDetectorConfig::from_json({{"detector_type", "aruco"}})->aruco_ids,
            (std::vector<int>{0, 1, 2, 3}));
  EXPECT_THROW(ArucoDetectorConfig::from_json({{"aruco_ids", {1, "two"}}}), ValueError);
}

// Loose markers drawn at known places on a grey page.
TEST(ArucoDetector, ReportsConfiguredMarkersOnly) {
  // The configuration below keeps its default dictionary, so markers drawn from this one must be
  // readable with that default.
  const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_4X4_50);
  // White, so that each marker's black border stands out on all sides.
  cv::Mat page(600, 900, CV_8UC1, cv::Scalar(255));
  const std::vector<std::pair<int, cv::Point>> placed{{2, {100, 100}}, {9, {400, 100}}, {0, {600, 350}}};
  // A 4x4 marker with a border one cell wide is 6 cells across, so each cell is drawn 20 pixels
  // wide.
  constexpr int kSide = 120;
  for (const auto& [id, at] : placed) {
    cv::Mat marker;
    cv::aruco::drawMarker(dictionary, id, kSide, marker, 1);
    marker.copyTo(page(cv::Rect(at.x, at.y, kSide, kSide)));
  }
  ArucoDetectorConfig config;
  config.aruco_ids = {0, 1, 2, 3};
  const auto detector = ArucoDetector::create(std::make_shared<ArucoDetectorConfig>(config), CpuSession::create());
  const Keypoints points = detector->detect(page, nullptr);

  // Four configured ids with four corners each, whether or not they are in the image.
  ASSERT_EQ(points.n_points(), 16);
  EXPECT_EQ(points.names()[0], "ArucoMarker-0-corner-0");
  EXPECT_EQ(points.names()[15], "ArucoMarker-3-corner-3");
  EXPECT_EQ(points.n_valid(), 8);  // ids 0 and 2; 9 is not asked for, 1 and 3 are absent
  // Corner 0 is the marker's top-left corner, then clockwise; the outer edge of the black border.
  const auto top_left = points.xy_by_name("ArucoMarker-2-corner-0");
  EXPECT_NEAR(top_left[0], 100, 1.0);
  EXPECT_NEAR(top_left[1], 100, 1.0);
  // Corner 2 is diagonally opposite corner 0, so the marker placed at (600, 350) ends near (720,
  // 470).
  const auto bottom_right = points.xy_by_name("ArucoMarker-0-corner-2");
  EXPECT_NEAR(bottom_right[0], 600 + kSide, 1.0);
  EXPECT_NEAR(bottom_right[1], 350 + kSide, 1.0);
  EXPECT_EQ(points.visibility()(points.index_of("ArucoMarker-1-corner-0")), 0.0);

  expect_all_undetected(detector->detect(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(255)), nullptr));
  expect_all_undetected(detector->detect(cv::Mat(), nullptr));
}

// Runs the same detection through a tracker with two images in one batch, one showing the board
// and one plain grey.
TEST(CharucoDetector, RunsAsAStageOfATracker) {
  const auto board = CharucoBoardDefinition::create_letter_size_5x3();
  auto tracker = make_charuco_tracker(board);

  rb::BoardView view;
  view.rvec = rb::rotation(-20, 10, 5);
  view.tvec = rb::centred(board, view.rvec, 1000);
  view.blur_sigma_px = 0.8;
  const auto rendered = rb::render(board, kFullHd, rb::camera_matrix(1400, kFullHd), view);
  OrderedMap<cv::Mat> images;
  images.insert_or_assign("cam0", rendered.image);
  images.insert_or_assign("cam1", cv::Mat(kFullHd, CV_8UC3, cv::Scalar::all(128)));
  const auto [observations, states] = tracker->process_batch(images, 12, {});

  const Keypoints seen = observations.at("cam0").to_keypoints();
  // The tracker puts the stage's name in front of each point name; the order of rows stays the
  // detector's.
  EXPECT_EQ(seen.names()[0], "charuco.CharucoCorner-0");
  EXPECT_EQ(seen.names()[8], "charuco.ArucoMarkerCorner-0-0");
  for (int k = 0; k < board.n_corners(); ++k) {
    EXPECT_LT(std::hypot(seen.xyz()(k, 0) - rendered.corners[k].x, seen.xyz()(k, 1) - rendered.corners[k].y), 0.5);
  }
  // An image without the board still yields the full list of names, so results of different
  // cameras line up row by row.
  const Keypoints blank = observations.at("cam1").to_keypoints();
  EXPECT_EQ(blank.names(), seen.names());
  expect_all_undetected(blank);

  const auto [single, state] = tracker->process_image(rendered.image, 13, states.at("cam0"));
  // The same image must give the same corners with the state from the batch passed in. Just the
  // eight corner rows are compared, because a NaN in a marker row would make isApprox false.
  EXPECT_TRUE(single.to_keypoints().xyz().topRows(8).isApprox(seen.xyz().topRows(8)));
  tracker->close();
}

}  // namespace
}  // namespace quiltra::tracking
