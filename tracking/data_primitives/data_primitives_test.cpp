/*
 * Unit tests for the basic tracking types: boxes, named keypoints, nested stage observations and
 * the processing timer. Most cases use small hand-computed numbers, and error texts are compared
 * in full, so changing a message breaks a test. Several tests fix behaviour that callers could
 * otherwise miss, such as repeated names, NaN rows and crops that share memory with their image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "tracking/data_primitives/bounding_box.h"
#include "tracking/data_primitives/keypoints.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/processing_timer.h"

namespace quiltra::tracking {
namespace {

using runtime::NaN;

// Equal edges are allowed, inverted ones are not. The message prints 5 as "5.0", the form of a
// real number, even though integers were passed. Scaling by -1 reaches the same check, since it
// turns 0..10 into 10..0.
TEST(BoundingBox, ZeroWidthIsValidAndInvertedFailsWithReals) {
  EXPECT_NO_THROW(BoundingBox(5, 5, 5, 9));
  try {
    BoundingBox(5, 5, 4, 9);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid BoundingBox: (x1=5.0, y1=5.0) must be <= (x2=4.0, y2=9.0)");
  }
  EXPECT_THROW(BoundingBox(0, 0, 10, 10).scaled(-1.0), ValueError);
}

TEST(BoundingBox, DerivedValuesAndScaling) {
  const BoundingBox box(10, 20, 30, 60, 0.7);
  EXPECT_EQ(box.width(), 20);
  EXPECT_EQ(box.height(), 40);
  EXPECT_EQ(box.area(), 800);
  EXPECT_EQ(box.center()[0], 20);
  EXPECT_EQ(box.center()[1], 40);
  // The centre (20, 40) stays and the size doubles to 40 by 80, so the edges run from 0 to 40 and
  // from 0 to 80. Confidence takes part in the comparison.
  EXPECT_EQ(box.scaled(2.0), BoundingBox(0, 0, 40, 80, 0.7));
  EXPECT_EQ(BoundingBox::from_center_size(100, 100, 60, 20), BoundingBox(70, 90, 130, 110));
  EXPECT_EQ(BoundingBox::full_image(480, 640), BoundingBox(0, 0, 640, 480, 1.0));
}

TEST(BoundingBox, ClippedClampsEachCoordinate) {
  // The arguments are height, then width, so x is limited to 200 and y to 100. A box wholly
  // outside shrinks to a point on the border instead of failing.
  EXPECT_EQ(BoundingBox(-50, -50, -10, -10, 0.4).clipped(100, 200), BoundingBox(0, 0, 0, 0, 0.4));
  EXPECT_EQ(BoundingBox(150, 20, 260, 90).clipped(100, 200), BoundingBox(150, 20, 200, 90));
}

TEST(BoundingBox, CropTruncatesEdgesAndSharesPixels) {
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat crop = BoundingBox(10.7, 20.2, 50.9, 60.0).to_crop(image);
  EXPECT_EQ(crop.rows, 40);  // rows 20..59
  EXPECT_EQ(crop.cols, 40);  // columns 10..49
  // Writing to the crop must show up in the image at row 20, column 10, which proves that no
  // pixels were copied.
  crop.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);
  EXPECT_EQ(image.at<cv::Vec3b>(20, 10), cv::Vec3b(1, 2, 3));
  // Both 10.2 and 10.8 truncate to column 10, leaving no columns. In the next check all edges are
  // limited to 100, which is empty too.
  EXPECT_TRUE(BoundingBox(10.2, 0, 10.8, 50).to_crop(image).empty());
  EXPECT_TRUE(BoundingBox(150, 150, 180, 180).to_crop(image).empty());
  EXPECT_EQ(BoundingBox(-5, -5, 500, 30).to_crop(image).size(), cv::Size(100, 30));
}

// Reads `flat` as rows of x, y, z, so it must hold three values per name. The count is taken
// before `names` is moved away. The maps only view the local vectors, and from_rows receives its
// own copies.
Keypoints make_points(std::vector<std::string> names, std::vector<double> flat,
                      std::vector<double> visibility) {
  const auto n = static_cast<Eigen::Index>(names.size());
  return Keypoints::from_rows(std::move(names), Eigen::Map<PointArray>(flat.data(), n, 3),
                              Eigen::Map<Eigen::VectorXd>(visibility.data(), n));
}

TEST(Keypoints, ShapeChecksName) {
  try {
    Keypoints({"a", "b", "c"}, Eigen::MatrixXd::Zero(4, 2), Eigen::VectorXd::Zero(3));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "xyz shape (4, 2) does not match 3 names (expected (3, 3))");
  }
  try {
    // The coordinates fit here, because their shape is checked first and would hide the visibility
    // error.
    Keypoints({"a", "b", "c"}, Eigen::MatrixXd::Zero(3, 3), Eigen::VectorXd::Zero(4));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "visibility shape (4,) does not match 3 names (expected (3,))");
  }
  EXPECT_EQ(Keypoints().n_points(), 0);
}

TEST(Keypoints, RepeatedNameMapsToLastRow) {
  // With "a" in rows 0 and 2, every lookup by name gives row 2. The dictionary has two entries,
  // and "a" keeps its first position while holding the last values.
  const Keypoints points = make_points({"a", "b", "a"}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 1});
  EXPECT_EQ(points.index_of("a"), 2);
  EXPECT_EQ(points.xy_by_name("a"), (std::array<double, 2>{7, 8}));
  const auto named = points.to_named_dict();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named.begin()->first, "a");
  EXPECT_EQ(named.begin()->second, (std::vector<double>{7, 8}));
  EXPECT_EQ(points.to_named_dict(3).at("b"), (std::vector<double>{4, 5, 6}));
  EXPECT_THROW(points.index_of("zz"), LookupError);
  EXPECT_THROW(points.xy_by_name("zz"), LookupError);
  EXPECT_FALSE(points.has_name("zz"));
}

TEST(Keypoints, EmptyTranslatedAndConcatenate) {
  const Keypoints none = Keypoints::empty({"p", "q"});
  EXPECT_TRUE(none.xyz().hasNaN());
  EXPECT_EQ(none.visibility().sum(), 0.0);
  EXPECT_EQ(none.n_valid(), 0);

  // The second point is a missing one: NaN coordinates and zero visibility. Translation must leave
  // it NaN and must not touch z, which stays 9.
  const Keypoints points = make_points({"a", "b"}, {1, 2, 9, NaN, NaN, NaN}, {0.5, 0.0});
  const Keypoints moved = points.translated(3, 4);
  EXPECT_EQ(moved.xyz()(0, 0), 4);
  EXPECT_EQ(moved.xyz()(0, 1), 6);
  EXPECT_EQ(moved.xyz()(0, 2), 9);
  EXPECT_TRUE(moved.xyz().row(1).array().isNaN().all());
  EXPECT_EQ(moved.visibility(), points.visibility());
  EXPECT_EQ(points.valid_mask(), (std::vector<bool>{true, false}));

  const Keypoints joined = Keypoints::concatenate({points, none});
  EXPECT_EQ(joined.names(), (std::vector<std::string>{"a", "b", "p", "q"}));
  EXPECT_EQ(joined.xyz()(0, 0), 1);
  // The rows of the second cloud follow the two of the first, so "q" moves from row 1 to row 3.
  EXPECT_EQ(joined.index_of("q"), 3);
  try {
    Keypoints::concatenate({});
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot concatenate an empty list of Keypoints");
  }
}

TEST(Observation, FlattensDepthFirstWithImmediateStageNames) {
  Observation observation;
  StageObservation& body = observation.stages["body"];
  body.name = "body";
  body.keypoints = Keypoints::empty({"nose"});
  body.children["right_hand"].name = "right_hand";
  body.children["right_hand"].keypoints = Keypoints::empty({"wrist", "thumb1"});
  body.children["face"].name = "face";
  body.children["face"].keypoints = Keypoints::empty({"f0"});
  // This stage has no keypoints and adds nothing to the flat result.
  observation.stages["charuco"].name = "charuco";
  const Keypoints flat = observation.to_keypoints();
  // The prefix is the name of the stage that owns the points, not the whole path:
  // "right_hand.wrist" and not "body.right_hand.wrist". Children follow their parent in insertion
  // order.
  EXPECT_EQ(flat.names(), (std::vector<std::string>{"body.nose", "right_hand.wrist",
                                                    "right_hand.thumb1", "face.f0"}));

  // A stage without points still has its children visited.
  Observation holder;
  holder.stages["parent"].name = "parent";
  StageObservation& child = holder.stages["parent"].children["left_hand"];
  child.name = "left_hand";
  child.keypoints = Keypoints::empty(std::vector<std::string>(21, "p"));
  const Keypoints only_child = holder.to_keypoints();
  EXPECT_EQ(only_child.n_points(), 21);
  EXPECT_EQ(only_child.names()[0], "left_hand.p");

  EXPECT_EQ(Observation{}.to_keypoints().n_points(), 0);
  EXPECT_EQ(Observation{}.to_keypoints().xyz().rows(), 0);
}

TEST(ProcessingTimer, ReportTable) {
  ProcessingTimer timer;
  EXPECT_EQ(timer.report(1.0, 1, 1), "(no timings recorded)");
  for (int i = 0; i < 100; ++i) timer.record("bb", 0.01);
  for (int i = 0; i < 100; ++i) timer.record("a", 0.02);
  std::string line;
  // The rule character takes several bytes in UTF-8, so it is repeated as a string and not as a
  // char.
  for (int i = 0; i < 44; ++i) line += "─";
  const std::string expected =
      "=== Processing Profile  (100 frames × 2 cameras  |  28.6 fps  |  35.0 ms/frame) ===\n"
      "section     total    avg/frame   calls   %wall\n" +
      line + "\n" +
      "a        2.00s        20.0ms     100   57.1%\n"
      "bb       1.00s        10.0ms     100   28.6%\n"
      "(other)     0.50s         5.0ms           14.3%\n" +
      line + "\n" + "wall total     3.50s        35.0ms";
  // 100 frames in 3.5 s give 28.6 fps and 35.0 ms per frame; the camera count appears in the
  // header but divides nothing. "a" takes 2.0 / 3.5 = 57.1 %, and "(other)" is the remainder, 3.5
  // - 3.0 = 0.5 s.
  EXPECT_EQ(timer.report(3.5, 100, 2), expected);
  // sections() keeps the order of recording, unlike the report, which lists "a" first.
  EXPECT_EQ(timer.sections().front().name, "bb");
}

}  // namespace
}  // namespace quiltra::tracking
