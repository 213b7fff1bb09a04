/*
 * Checks the keypoint, ChArUco and ArUco annotators by drawing on a plain grey picture and reading
 * back single pixels or counting exact colours in small areas. Helpers build the input by hand:
 * points become stages, stages become an Observation, and the annotator under test returns a drawn
 * copy. The two marker annotators also carry a trail of earlier calls, so in their tests the
 * number and order of annotate calls decide the expected colour and size. The last tests cover the
 * bridges that pick a stage out of an Observation by name, and compare drawing in place with
 * drawing on a copy.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "tracking/detectors/charuco/type_error_text.h"
#include "tracking/annotation/aruco_annotator.h"
#include "tracking/annotation/charuco_annotator.h"
#include "tracking/annotation/keypoint_annotator.h"

namespace quiltra::tracking {
namespace {

using runtime::NaN;
const BgrColor kBlack{0, 0, 0};

// The height comes first, as in cv::Mat. The value 60 in all channels matches none of the colours
// the tests look for, so a pixel still at (60, 60, 60) shows that nothing was drawn there. Each
// call allocates its own pixels.
cv::Mat grey_image(int height = 400, int width = 640) { return {height, width, CV_8UC3, cv::Scalar(60, 60, 60)}; }

// Takes x before y and swaps them for cv::Mat::at, which wants the row first. The position must
// lie inside the image, since at() does not check it in release builds.
BgrColor color_at(const cv::Mat& image, int x, int y) {
  const auto& p = image.at<cv::Vec3b>(y, x);
  return {p[0], p[1], p[2]};
}

// Pixels of exactly `color` inside the rectangle [x0, x1) × [y0, y1).
int count_color(const cv::Mat& image, const BgrColor& color, cv::Rect area) {
  // Clipping keeps color_at inside the image; an area wholly outside becomes empty and counts 0.
  area &= cv::Rect(0, 0, image.cols, image.rows);
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) count += color_at(image, x, y) == color;
  }
  return count;
}

// The three lists run in parallel, one entry per name, and z is 0 throughout. A lost point is
// given as NaN coordinates with visibility 0. The rows are filled before `names` is moved away,
// because its size drives the loop.
Keypoints points(std::vector<std::string> names, std::vector<std::array<double, 2>> xy,
                 std::vector<double> visibility) {
  PointArray xyz(names.size(), 3);
  for (std::size_t i = 0; i < names.size(); ++i) xyz.row(i) << xy[i][0], xy[i][1], 0.0;
  return Keypoints::from_rows(std::move(names), std::move(xyz),
                              Eigen::Map<Eigen::VectorXd>(visibility.data(), visibility.size()));
}

Observation observation_of(std::vector<StageObservation> stages) {
  Observation observation;
  observation.frame_number = 1;
  for (auto& stage : stages) {
    // The name is copied first: the stage is moved in the same call, so a key that refers into it
    // could be read after the move. Of two stages with one name, the later replaces the earlier.
    const std::string name = stage.name;
    observation.stages.insert_or_assign(name, std::move(stage));
  }
  return observation;
}

StageObservation stage_with(std::string name, Keypoints keypoints) {
  StageObservation stage;
  stage.name = std::move(name);
  stage.keypoints = std::move(keypoints);
  return stage;
}

// ---- KeypointAnnotator --------------------------------------------------------------------------

TEST(KeypointAnnotator, LeavesTheInputAloneAndDrawsNothingWithoutStages) {
  const cv::Mat image = grey_image();
  // A cv::Mat copy shares its pixels, so only a clone can show later that the input was changed.
  const cv::Mat before = image.clone();
  KeypointAnnotator annotator({});
  const cv::Mat drawn = annotator.annotate(image, observation_of({}));
  EXPECT_EQ(cv::norm(drawn, before, cv::NORM_INF), 0.0);
  // Equal pixels are not enough: even with nothing to draw, the result must have a buffer of its
  // own, or a caller who paints on it would alter the input.
  EXPECT_NE(drawn.data, image.data);

  // The same input check again, this time with a point that really gets drawn.
  annotator.annotate(image, observation_of({stage_with("body", points({"a"}, {{100, 100}}, {1}))}));
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
}

TEST(KeypointAnnotator, StageWithoutSchemaGetsDefaultPointsAndNoLines) {
  // The config names no schema for "hand", so the built-in look applies: green dots of radius 4.
  // The pixel 6 to the right of the centre is clear of the dot and its rim. The NaN point has to
  // be passed over without an exception.
  KeypointAnnotator annotator({});
  const auto drawn = annotator.annotate(
      grey_image(), observation_of({stage_with("hand", points({"a", "b", "lost"}, {{100, 100}, {300, 100}, {NaN, NaN}},
                                                              {1, 1, 0}))}));
  EXPECT_EQ(color_at(drawn, 100, 100), (BgrColor{0, 255, 0}));
  EXPECT_EQ(color_at(drawn, 104, 100), (BgrColor{0, 255, 0}));  // radius 4
  EXPECT_EQ(color_at(drawn, 106, 100), (BgrColor{60, 60, 60}));
  EXPECT_EQ(color_at(drawn, 200, 100), (BgrColor{60, 60, 60}));  // no line between a and b
}

TEST(KeypointAnnotator, SchemaGroupsReplaceConnectionsAndColourPointsFirstComeFirst) {
  KeypointAnnotatorConfig config;
  StageAnnotationSchema schema;
  // With groups present this plain connection must be ignored. Its middle, between (50, 200) and
  // (300, 50), is (175, 125), which has to stay background.
  schema.connections = {{"a", "b"}};
  schema.keypoint_radius = 3;
  // Each group holds its connections, line colour, thickness and point colour. Point c belongs to
  // both groups and takes red from the first; d and a occur only in the second and become white, a
  // through its connection to itself.
  schema.connection_groups = {
      {{{"b", "c"}}, {255, 0, 0}, 3, BgrColor{0, 0, 255}},
      {{{"c", "d"}, {"a", "a"}}, {0, 255, 255}, 5, BgrColor{255, 255, 255}},
  };
  config.stage_schemas["body"] = schema;
  // The walk has to go on into the children of a stage that has no keypoints, and look up the
  // schema under the child's name "body".
  StageObservation parent;
  parent.name = "root";  // no schema, no points; its child is styled by its own name
  parent.keypoints = std::nullopt;
  parent.children.insert_or_assign(
      "body", stage_with("body", points({"a", "b", "c", "d"}, {{50, 200}, {300, 50}, {300, 250}, {500, 250}}, {1, 1, 1, 1})));
  const auto drawn = KeypointAnnotator(config).annotate(grey_image(), observation_of({parent}));

  EXPECT_EQ(color_at(drawn, 175, 125), (BgrColor{60, 60, 60}));  // the schema's own a-b line is not drawn
  EXPECT_EQ(color_at(drawn, 300, 150), (BgrColor{255, 0, 0}));  // group 1 line b-c
  EXPECT_EQ(color_at(drawn, 400, 250), (BgrColor{0, 255, 255}));  // group 2 line c-d
  EXPECT_EQ(color_at(drawn, 300, 250), (BgrColor{0, 0, 255}));  // c: the first group's colour wins
  EXPECT_EQ(color_at(drawn, 500, 250), (BgrColor{255, 255, 255}));
  // (a, a) is a dot of the group's thickness under a's own point.
  EXPECT_EQ(color_at(drawn, 50, 200), (BgrColor{255, 255, 255}));
}

TEST(KeypointAnnotator, ConfidenceThresholdHidesPointsAndTheirLines) {
  KeypointAnnotatorConfig config;
  // The limit is inclusive: a at exactly 0.5 is drawn, c at 0.49 is not, and the line b-c goes
  // with it although b is fully visible.
  config.confidence_threshold = 0.5;
  StageAnnotationSchema schema;
  // The name "missing" occurs in no keypoint, so that connection must be skipped rather than raise
  // an error.
  schema.connections = {{"a", "b"}, {"b", "c"}, {"a", "missing"}};
  config.stage_schemas["body"] = schema;
  const auto drawn = KeypointAnnotator(config).annotate(
      grey_image(),
      observation_of({stage_with("body", points({"a", "b", "c"}, {{100, 100}, {300, 100}, {300, 300}}, {0.5, 1.0, 0.49}))}));
  // The middle of a-b. Lines default to a darker green (200) than points (255), so the two cannot
  // be mistaken for each other.
  EXPECT_EQ(color_at(drawn, 200, 100), (BgrColor{0, 200, 0}));  // a-b line
  EXPECT_EQ(color_at(drawn, 300, 200), (BgrColor{60, 60, 60}));  // b-c: c is below the threshold
  EXPECT_EQ(color_at(drawn, 300, 300), (BgrColor{60, 60, 60}));
  EXPECT_EQ(color_at(drawn, 100, 100), (BgrColor{0, 255, 0}));
}

TEST(KeypointAnnotator, BoxesInDetectedOrReusedColourWithConfidenceLabel) {
  KeypointAnnotatorConfig config;
  StageAnnotationSchema schema;
  schema.draw_boxes = true;
  config.stage_schemas["person"] = schema;
  StageObservation stage;
  stage.name = "person";
  // The fractions show how coordinates become pixels: 100.7 is cut to 100 where rounding would
  // give 101. The confidence 0.876 is to be written with two decimals.
  stage.bounding_boxes = {BoundingBox(100.7, 150.2, 400, 350, 0.876)};
  // A box that the detector did not find in this frame is drawn in orange; the same box with
  // detector_ran set is checked in green below.
  stage.detector_ran = false;
  const auto reused = KeypointAnnotator(config).annotate(grey_image(), observation_of({stage}));
  const BgrColor orange{0, 140, 255};
  EXPECT_EQ(color_at(reused, 250, 350), orange);  // bottom edge
  EXPECT_EQ(color_at(reused, 100, 250), orange);  // left edge at the truncated x

  // The label tab spans the text's width plus 4: "0.88", not "0.876".
  int baseline = 0;
  // Measured with the font, scale and thickness expected of the label, so the check follows the
  // installed OpenCV's glyph sizes instead of fixed numbers.
  const auto text = cv::getTextSize("0.88", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
  const int tab_top_row = 150 - text.height - 5;
  // Both end columns belong to the tab: from x = 100 to 100 + width + 4 makes width + 5 pixels. A
  // label of "0.876" would be wider and miss this count.
  EXPECT_EQ(count_color(reused, orange, {100, tab_top_row, 200, 1}), text.width + 5);
  // Black pixels just above the box are the label's text on its tab.
  EXPECT_GT(count_color(reused, kBlack, {100, 150 - text.height - 6, text.width + 5, text.height + 6}), 0);

  stage.detector_ran = true;
  const auto detected = KeypointAnnotator(config).annotate(grey_image(), observation_of({stage}));
  EXPECT_EQ(color_at(detected, 250, 350), (BgrColor{0, 200, 0}));

  EXPECT_EQ(config.stage_schemas.count("person"), 1u);
  stage.bounding_boxes = {BoundingBox(10, 10, 20, 20, 1.0)};
  // The schema stays in place and only its flag changes, so the bottom edge of the box at (15, 20)
  // must stay background.
  config.stage_schemas["person"].draw_boxes = false;
  const auto hidden = KeypointAnnotator(config).annotate(grey_image(), observation_of({stage}));
  EXPECT_EQ(color_at(hidden, 15, 20), (BgrColor{60, 60, 60}));
}

TEST(Annotators, CreateRefusesOtherConfigurations) {
  const KeypointAnnotatorConfig keypoint_config;
  const CharucoObservationAnnotatorConfig charuco_config(CharucoBoardDefinition::create_letter_size_5x3());
  const ArucoObservationAnnotatorConfig aruco_config({0, 1});
  // A wrong configuration compiles here, so the mismatch shows only at run time. The texts are
  // compared whole: the two marker annotators put an underscore before the expected name, the
  // keypoint annotator does not.
  EXPECT_EQ(type_error_text([&] { KeypointAnnotator::create(charuco_config); }),
            "Expected KeypointAnnotatorConfig, got CharucoObservationAnnotatorConfig");
  EXPECT_EQ(type_error_text([&] { CharucoObservationAnnotator::create(aruco_config); }),
            "Expected _CharucoObservationAnnotatorConfig, got ArucoObservationAnnotatorConfig");
  EXPECT_EQ(type_error_text([&] { ArucoObservationAnnotator::create(keypoint_config); }),
            "Expected _ArucoObservationAnnotatorConfig, got KeypointAnnotatorConfig");
  EXPECT_NO_THROW(KeypointAnnotator::create(keypoint_config));
  // These default names are the keys under which the bridges look for their stage in an
  // Observation.
  EXPECT_EQ(CharucoObservationAnnotator::create(charuco_config)->stage_name, "charuco");
  EXPECT_EQ(ArucoObservationAnnotator::create(aruco_config)->stage_name, "aruco");
}

// ---- CharucoAnnotator ---------------------------------------------------------------------------

const std::vector<std::string>& default_board_names() {
  // Eight corners come first, then four corners for each of seven markers, 36 names in all.
  // Because the corners lead, a corner's id is also its row, which board_points relies on.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (int id = 0; id < 8; ++id) all.push_back("CharucoCorner-" + std::to_string(id));
    for (int marker = 0; marker < 7; ++marker) {
      for (int j = 0; j < 4; ++j) all.push_back(fmt::format("ArucoMarkerCorner-{}-{}", marker, j));
    }
    return all;
  }();
  return names;
}

// The default board's points with the given corners (id -> position) seen.
Keypoints board_points(const std::vector<std::pair<int, cv::Point>>& corners) {
  // Corners that are not listed stay unseen, so an empty list stands for a frame in which the
  // board was not found.
  Keypoints keypoints = Keypoints::empty(default_board_names());
  for (const auto& [id, at] : corners) {
    // With 0.9 added, 300 becomes 300.9: truncation still draws at 300, while rounding would move
    // the mark to 301 and show up in the tests.
    keypoints.xyz().row(id) << at.x + 0.9, at.y + 0.9, 0.0;  // drawn at the truncated pixel
    keypoints.visibility()(id) = 1.0;
  }
  return keypoints;
}

// A diamond of size s around p touches (p.x, p.y - s/2); look just around that top vertex, away
// from the label, which lies below and to the right of the corner.
bool diamond_at(const cv::Mat& image, cv::Point p, const BgrColor& color, int size) {
  // The halving is integral, as with size 5, whose top vertex is taken 2 above the centre. The 3 x
  // 3 window allows one pixel of play on each side.
  return count_color(image, color, {p.x - 1, p.y - size / 2 - 1, 3, 3}) > 0;
}

const BgrColor kMagenta{255, 0, 255};

TEST(CharucoAnnotator, TrailFadesWithAgeAndOlderEntriesDrawOnTop) {
  CharucoAnnotator annotator({}, CharucoBoardDefinition::create_letter_size_5x3());
  const cv::Mat image = grey_image(1000, 1200);
  const cv::Point first{300, 300};
  const cv::Point second{600, 500};

  // With a single entry in the trail the corner has full strength: magenta at size 10, plus its
  // label to the right.
  const auto one = annotator.annotate(image, board_points({{0, first}}));
  EXPECT_TRUE(diamond_at(one, first, kMagenta, 10));
  EXPECT_GT(count_color(one, {215, 115, 40}, {first.x + 10, first.y - 5, 80, 20}), 0);  // "Corner#0"

  const auto two = annotator.annotate(image, board_points({{0, second}}));
  EXPECT_TRUE(diamond_at(two, second, kMagenta, 10));
  // Strength is 1 - age / entries held. With two entries the older one gets 1 - 1/2, so 255
  // becomes 127 and size 10 becomes 5.
  EXPECT_TRUE(diamond_at(two, first, {127, 0, 127}, 5));  // previous frame at scale 1/2
  EXPECT_FALSE(diamond_at(two, first, kMagenta, 10));
  // Labels belong to the newest entry only; older ones keep just their mark.
  EXPECT_EQ(count_color(two, {215, 115, 40}, {first.x + 10, first.y - 5, 80, 20}), 0);  // no old label

  // An older, fainter entry lies on top of a newer one at the same place.
  CharucoAnnotator overlapping({}, CharucoBoardDefinition::create_letter_size_5x3());
  // Both calls put the corner on the same pixel, so the order of drawing decides what is seen. The
  // faded mark's top vertex must survive in rows 297 to 299.
  overlapping.annotate(image, board_points({{0, first}}));
  const auto over = overlapping.annotate(image, board_points({{0, first}}));
  EXPECT_TRUE(diamond_at(over, first, {127, 0, 127}, 5));
}

TEST(CharucoAnnotator, FullTrailKeepsACornerForFifteenCalls) {
  CharucoAnnotator annotator({}, CharucoBoardDefinition::create_letter_size_5x3());
  const cv::Mat image = grey_image(1000, 1200);
  const cv::Point seen_once{400, 400};
  // Strength depends on how many entries the trail holds, so it is filled first; otherwise the
  // divisor would grow from call to call instead of staying 15.
  for (int i = 0; i < 15; ++i) annotator.annotate(image, board_points({}));  // fill the trail
  annotator.annotate(image, board_points({{3, seen_once}}));
  for (int later = 1; later <= 15; ++later) {
    const auto drawn = annotator.annotate(image, board_points({}));
    // Three calls later, for example, the scale is 0.8, which gives colour 204 and size 8. On the
    // 14th call 10 x 1/15 truncates to 0, and the size is raised to 1 so that a mark remains.
    const double scale = 1.0 - later / 15.0;
    const BgrColor faded{static_cast<int>(255 * scale), 0, static_cast<int>(255 * scale)};
    const int size = std::max(1, static_cast<int>(10 * scale));
    if (later < 15) {
      EXPECT_TRUE(diamond_at(drawn, seen_once, faded, size)) << later << " calls later";
    } else {
      // At scale 0 the faded colour would be black, so black pixels would mean the entry is still
      // drawn instead of dropped.
      EXPECT_EQ(count_color(drawn, {0, 0, 0}, {seen_once.x - 8, seen_once.y - 8, 17, 17}), 0);
      EXPECT_EQ(cv::norm(drawn(cv::Rect(seen_once.x - 8, seen_once.y - 8, 17, 17)),
                         image(cv::Rect(seen_once.x - 8, seen_once.y - 8, 17, 17)), cv::NORM_INF),
                0.0)
          << "gone on the 15th call after";
    }
  }
}

TEST(CharucoAnnotator, NoTrailKeepsTheCurrentFrameOnly) {
  // No value and 0 must act alike: the history holds one entry, and the place of the first corner
  // is background again on the second call.
  for (const std::optional<int> show_tracks : {std::optional<int>{}, std::optional<int>{0}}) {
    CharucoAnnotatorConfig config;
    config.show_tracks = show_tracks;
    CharucoAnnotator annotator(config, CharucoBoardDefinition::create_letter_size_5x3());
    const cv::Mat image = grey_image(1000, 1200);
    annotator.annotate(image, board_points({{0, {300, 300}}}));
    const auto drawn = annotator.annotate(image, board_points({{0, {600, 500}}}));
    EXPECT_EQ(annotator.history_size(), 1);
    EXPECT_TRUE(diamond_at(drawn, {600, 500}, kMagenta, 10));
    EXPECT_EQ(cv::norm(drawn(cv::Rect(290, 290, 20, 20)), image(cv::Rect(290, 290, 20, 20)), cv::NORM_INF), 0.0);
  }
}

TEST(CharucoAnnotator, ListsUndetectedCornersAtTheRightEdge) {
  const BgrColor text{215, 115, 40};
  const cv::Mat image = grey_image(400, 640);
  CharucoAnnotator annotator({}, CharucoBoardDefinition::create_letter_size_5x3());
  const auto none_seen = annotator.annotate(image, board_points({}));
  EXPECT_GT(count_color(none_seen, text, {440, 5, 200, 18}), 0);  // "Undetected Corners:"
  // One line per missing corner, 20 pixels apart. For i = 0 the window covers rows 28 to 41,
  // around a baseline at 40.
  for (int i = 0; i < 8; ++i) {
    EXPECT_GT(count_color(none_seen, text, {440, 40 + 20 * i - 12, 60, 14}), 0) << "line " << i;
  }
  // A ninth line would have its baseline at 200; the board has only eight corners, so that strip
  // must be empty.
  EXPECT_EQ(count_color(none_seen, text, {430, 40 + 20 * 8 - 12, 210, 30}), 0);

  std::vector<std::pair<int, cv::Point>> all;
  // The corners lie in a row at y = 300, below the area checked next, so their own labels cannot
  // be taken for the list.
  for (int id = 0; id < 8; ++id) all.push_back({id, {40 + 30 * id, 300}});
  const auto all_seen = CharucoAnnotator({}, CharucoBoardDefinition::create_letter_size_5x3()).annotate(image, board_points(all));
  // With nothing missing, even the heading is left out.
  EXPECT_EQ(count_color(all_seen, text, {440, 0, 200, 250}), 0);
}

TEST(CharucoAnnotator, OutlinesOnlyMarkersWithFourCornersSeen) {
  Keypoints keypoints = board_points({});
  const std::vector<cv::Point> square{{100, 100}, {200, 100}, {200, 200}, {100, 200}};
  const std::vector<cv::Point> other{{400, 100}, {500, 100}, {500, 200}, {400, 200}};
  for (int j = 0; j < 4; ++j) {
    const int full = keypoints.index_of(fmt::format("ArucoMarkerCorner-2-{}", j));
    keypoints.xyz().row(full) << square[j].x, square[j].y, 0;
    keypoints.visibility()(full) = 1;
    // Leaves marker 5 one corner short, so neither its outline nor its label may appear around the
    // second square.
    if (j == 3) continue;  // marker 5 has three corners seen
    const int partial = keypoints.index_of(fmt::format("ArucoMarkerCorner-5-{}", j));
    keypoints.xyz().row(partial) << other[j].x, other[j].y, 0;
    keypoints.visibility()(partial) = 1;
  }
  const auto drawn = CharucoAnnotator({}, CharucoBoardDefinition::create_letter_size_5x3()).annotate(grey_image(), keypoints);
  const BgrColor green{0, 255, 0};
  EXPECT_EQ(color_at(drawn, 200, 150), green);
  EXPECT_EQ(color_at(drawn, 100, 150), green);  // closed back to corner 0
  EXPECT_GT(count_color(drawn, {255, 125, 0}, {100, 90, 90, 30}), 0);  // "Aruco#2" label
  EXPECT_EQ(count_color(drawn, green, {390, 90, 120, 120}), 0);
  EXPECT_EQ(count_color(drawn, {255, 125, 0}, {390, 90, 120, 120}), 0);
}

// ---- ArucoAnnotator -----------------------------------------------------------------------------

Keypoints aruco_points(const std::vector<int>& ids, const std::vector<std::pair<int, cv::Point>>& seen_corners_of_id,
                       int missing_corner_of = -1) {
  // `ids` fixes the layout, four rows per marker whether it is seen or not. A seen marker is a
  // square of 80 pixels, its corners running from the top left to the top right, bottom right and
  // bottom left.
  std::vector<std::string> names;
  for (const int id : ids) {
    for (int j = 0; j < 4; ++j) names.push_back(fmt::format("ArucoMarker-{}-corner-{}", id, j));
  }
  Keypoints keypoints = Keypoints::empty(names);
  for (const auto& [id, top_left] : seen_corners_of_id) {
    const cv::Point offsets[4] = {{0, 0}, {80, 0}, {80, 80}, {0, 80}};
    for (int j = 0; j < 4; ++j) {
      // Drops the bottom right corner of the chosen marker; the default of -1 matches no id used
      // here and leaves all markers complete.
      if (id == missing_corner_of && j == 2) continue;
      const int row = keypoints.index_of(fmt::format("ArucoMarker-{}-corner-{}", id, j));
      keypoints.xyz().row(row) << top_left.x + offsets[j].x, top_left.y + offsets[j].y, 0;
      keypoints.visibility()(row) = 1;
    }
  }
  return keypoints;
}

TEST(ArucoAnnotator, MarkerWithACornerMissingIsSkippedForThatFrameOnly) {
  ArucoAnnotator annotator({}, {4, 7});
  const cv::Mat image = grey_image(1000, 1200);
  const cv::Point at{300, 300};
  annotator.annotate(image, aruco_points({4, 7}, {{7, at}}));                        // complete
  annotator.annotate(image, aruco_points({4, 7}, {{7, {700, 600}}}, /*missing*/ 7));  // one missing
  const auto drawn = annotator.annotate(image, aruco_points({4, 7}, {}));
  // Ages: 0 nothing, 1 the incomplete frame (skipped), 2 the complete frame at scale 1/3.
  const BgrColor faded_line{0, 85, 0};
  // The middle of the right edge. The incomplete frame draws nothing but still takes a place in
  // the trail: with three entries the complete one has 1 - 2/3, so 255 becomes 85. Had that frame
  // been left out, the colour would be 127.
  EXPECT_EQ(color_at(drawn, at.x + 80, at.y + 40), faded_line);
  // 170 is what the incomplete frame, one call old, would have been drawn with: 255 x 2/3.
  EXPECT_EQ(count_color(drawn, {0, 170, 0}, {690, 590, 100, 100}), 0);
  EXPECT_EQ(count_color(drawn, faded_line, {690, 590, 100, 100}), 0);

  const auto current = ArucoAnnotator({}, {4, 7}).annotate(image, aruco_points({4, 7}, {{4, at}}));
  EXPECT_EQ(color_at(current, at.x + 80, at.y + 40), (BgrColor{0, 255, 0}));
  EXPECT_GT(count_color(current, {215, 115, 40}, {at.x + 10, at.y - 5, 80, 20}), 0);  // "Aruco#4"
}

// ---- bridges ------------------------------------------------------------------------------------

TEST(ObservationAnnotators, MissingStageLeavesImageAndTrailUntouched) {
  CharucoObservationAnnotator charuco(CharucoObservationAnnotatorConfig(CharucoBoardDefinition::create_letter_size_5x3()));
  const cv::Mat image = grey_image();
  // The points are there but under the name "body", so the bridge must not pick them up.
  const auto unchanged = charuco.annotate(image, observation_of({stage_with("body", board_points({}))}));
  EXPECT_EQ(cv::norm(unchanged, image, cv::NORM_INF), 0.0);
  EXPECT_EQ(charuco.annotator.history_size(), 0);
  StageObservation no_points;
  no_points.name = "charuco";
  // A stage without keypoints does not age the trail either. This differs from a stage whose
  // keypoints are all unseen, which does add an entry.
  charuco.annotate(image, observation_of({no_points}));
  EXPECT_EQ(charuco.annotator.history_size(), 0);

  const auto drawn = charuco.annotate(image, observation_of({stage_with("charuco", board_points({{1, {100, 100}}}))}));
  EXPECT_EQ(charuco.annotator.history_size(), 1);
  EXPECT_TRUE(diamond_at(drawn, {100, 100}, kMagenta, 10));

  ArucoObservationAnnotator aruco(ArucoObservationAnnotatorConfig({4}));
  EXPECT_EQ(cv::norm(aruco.annotate(image, observation_of({})), image, cv::NORM_INF), 0.0);
  const auto marker = aruco.annotate(image, observation_of({stage_with("aruco", aruco_points({4}, {{4, {200, 200}}}))}));
  EXPECT_EQ(color_at(marker, 280, 240), (BgrColor{0, 255, 0}));
}

// Drawing onto the frame itself gives the pixels of a copy drawn by annotate, for every annotator,
// trails included: a second frame shows the first one's fading marks alike.
TEST(ObservationAnnotators, DrawingInPlaceMatchesTheAnnotatedCopy) {
  const CharucoBoardDefinition board = CharucoBoardDefinition::create_letter_size_5x3();
  KeypointAnnotatorConfig skeleton;
  skeleton.stage_schemas["body"].connections = {{"a", "b"}};
  // Factories rather than objects, since each stage needs two annotators with separate trails. The
  // lambdas refer to `board` and `skeleton`, which must outlive this list.
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<Annotator>()>>> makers = {
      {"charuco",
       [&] {
         return std::make_unique<CharucoObservationAnnotator>(
             CharucoObservationAnnotatorConfig(board));
       }},
      {"aruco",
       [] {
         return std::make_unique<ArucoObservationAnnotator>(ArucoObservationAnnotatorConfig({4}));
       }},
      {"body", [&] { return std::make_unique<KeypointAnnotator>(skeleton); }},
  };
  // The keys must equal the names in `makers`, or at() throws, and also the stage names that the
  // annotators look up.
  const std::map<std::string, std::vector<Keypoints>> frames = {
      {"charuco",
       {board_points({{1, {100, 100}}, {2, {200, 120}}}), board_points({{1, {110, 105}}})}},
      {"aruco", {aruco_points({4}, {{4, {200, 200}}}), aruco_points({4}, {{4, {230, 210}}})}},
      {"body",
       {points({"a", "b"}, {{50, 60}, {300, 200}}, {1, 1}),
        points({"a", "b"}, {{70, 60}, {320, 220}}, {1, 1})}},
  };
  for (const auto& [stage, make] : makers) {
    SCOPED_TRACE(stage);
    // One annotator for each way of drawing: a shared one would take every frame into its trail
    // twice and the pictures would differ.
    auto copying = make();
    auto in_place = make();
    for (const Keypoints& keypoints : frames.at(stage)) {
      const Observation observation = observation_of({stage_with(stage, keypoints)});
      // A blank picture for each frame, so marks of the previous frame can come only from the
      // annotator's trail.
      const cv::Mat image = grey_image();
      const cv::Mat copy = copying->annotate(image, observation);
      EXPECT_EQ(cv::norm(image, grey_image(), cv::NORM_INF), 0.0);  // annotate leaves its input
      cv::Mat canvas = grey_image();
      const uchar* pixels = canvas.data;
      in_place->draw(canvas, observation);
      // The same address before and after shows that draw wrote into the caller's buffer and did
      // not put a new one in its place.
      EXPECT_EQ(canvas.data, pixels);  // no copy
      // Guards the comparison below, which two blank pictures would also pass.
      EXPECT_GT(cv::norm(canvas, image, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(canvas, copy, cv::NORM_INF), 0.0);
    }
  }
}

}  // namespace
}  // namespace quiltra::tracking
