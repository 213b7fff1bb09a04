/*
 * Checks the limb-length diagnostics with figures whose right answers can be worked out by hand.
 * Synthetic lengths are built for a chosen body height and turned into a report of per-segment
 * statistics, which is then judged against human proportions or against a second report. One test
 * starts a step earlier, from marker positions, and the last feeds frames one by one into a
 * monitor with a sliding window. Expected messages are compared word for word, so a change in
 * wording, rounding or message order shows up here.
 */
#include "runtime/types/numbers.h"
#include "skeleton/models/segment_length_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "skeleton/test_support.h"

namespace quiltra::skeleton {
namespace {

using Messages = std::vector<std::string>;
using testing::message_of;
using runtime::NaN;

// The returned vector owns a copy of the numbers. The Map only borrows the initializer list's
// storage, which is gone once the caller's statement ends.
Eigen::VectorXd series(std::initializer_list<double> values) {
  return Eigen::Map<const Eigen::VectorXd>(values.begin(),
                                           static_cast<Eigen::Index>(values.size()));
}

// Every limb segment at ratio × height over `frames` frames, wobbling by ±0.5 % around that
// length so that the median stays exact.
SegmentLengths limbs(double height_mm, std::int64_t frames = 40) {
  SegmentLengths lengths;
  const BoneLengthRatios& ratios = canonical_bone_length_ratios();
  for (const LimbSegment& segment : LIMB_SEGMENTS) {
    Eigen::VectorXd series(frames);
    for (std::int64_t f = 0; f < frames; ++f) {
      // f % 3 - 1 runs through -1, 0 and 1, so 40 frames hold 14 low, 13 exact and 13 high values.
      // The 20th and 21st of the sorted values are both exact, which makes the median exact too.
      series[f] = ratios.at(segment.bone_key()) * height_mm *
                  (1.0 + 0.005 * static_cast<double>(f % 3 - 1));
    }
    lengths.emplace(segment.name, std::move(series));
  }
  return lengths;
}

TEST(SegmentLengthReport, HumanShapedLimbsPassAndStatisticsAreTakenOverValidLengths) {
  const SegmentLengthReport report = report_from_segment_lengths(limbs(1750.0));
  EXPECT_EQ(report.assessable().size(), 8u);
  EXPECT_EQ(report.human_shape_violations(), Messages{});
  EXPECT_DOUBLE_EQ(report.stats.at("left_thigh").implied_height_mm(), 1750.0);

  SegmentLengths lengths;
  // NaN, zero and the negative length are left out, which leaves 400, 410 and 430. Their median is
  // 410, the distances from it are 10, 0 and 20, and the median of these is the MAD of 10.
  lengths.emplace("left_thigh", series({400.0, NaN, 0.0, 410.0, 430.0, -5.0}));
  lengths.emplace("tail", series({1.0}));  // not a limb segment: ignored
  const SegmentStats stats = report_from_segment_lengths(lengths).stats.at("left_thigh");
  EXPECT_EQ(report_from_segment_lengths(lengths).stats.size(), 1u);
  EXPECT_EQ(stats.pair, "thigh");
  EXPECT_EQ(stats.ratio, 0.245);
  EXPECT_EQ(stats.n_valid, 3);
  EXPECT_EQ(stats.n_frames, 6);
  EXPECT_DOUBLE_EQ(stats.mean_mm, 1240.0 / 3.0);
  EXPECT_EQ(stats.median_mm, 410.0);
  EXPECT_EQ(stats.mad_mm, 10.0);
  EXPECT_EQ(stats.min_mm, 400.0);
  EXPECT_EQ(stats.max_mm, 430.0);
  // Population form: the squared deviations from 1240/3 are averaged over 3 values, not 2.
  EXPECT_NEAR(stats.std_mm, std::sqrt((1600.0 / 9 + 100.0 / 9 + 2500.0 / 9) / 3.0), 1e-9);
  // The temporal CV rests on MAD and median, so a few outliers barely move it. The factor 1.4826
  // scales a MAD to the standard deviation of normally distributed data; here the result is about
  // 0.036.
  EXPECT_DOUBLE_EQ(stats.temporal_cv(), 1.4826 * 10.0 / 410.0);
  EXPECT_DOUBLE_EQ(stats.valid_fraction(), 0.5);
}

TEST(SegmentLengthReport, ViolationMessages) {
  struct Case {
    std::string label;
    SegmentLengths lengths;
    Messages expected;
  };
  SegmentLengths asymmetric = limbs(1750.0);
  // 60 mm apart over a mean of 330 mm gives the 18.2% expected below.
  asymmetric.at("left_upper_arm").setConstant(300.0);
  asymmetric.at("right_upper_arm").setConstant(360.0);
  SegmentLengths wobbly = limbs(1750.0);
  // 1.4826 × 50 / 250 gives the expected temporal CV of 0.297. The lowered median also breaks
  // symmetry with the untouched left shank, so this case yields two messages.
  for (Eigen::Index f = 0; f < wobbly.at("right_shank").size(); ++f) {
    wobbly.at("right_shank")[f] = f % 2 == 0 ? 200.0 : 300.0;  // median 250, MAD 50
  }
  SegmentLengths disagreeing = limbs(1750.0);
  // Both sides are scaled alike, so symmetry holds. Relative to 1750 mm the implied heights are
  // 1.6 twice, 0.5 twice and 1.0 four times. Their population standard deviation is 0.390 and
  // their median 1.0, which gives the expected CV; dividing by the mean of 1.025 would give 0.380.
  disagreeing.at("left_thigh") *= 1.6;
  disagreeing.at("right_thigh") *= 1.6;
  disagreeing.at("left_shank") *= 0.5;
  disagreeing.at("right_shank") *= 0.5;
  SegmentLengths three = limbs(1750.0);
  for (const char* unseen :
       {"left_thigh", "right_thigh", "left_shank", "right_shank", "right_forearm"}) {
    // The entries stay in the map but have no valid frame, so three of the eight segments remain.
    three.at(unseen).setConstant(NaN);
  }
  // Each list has to match as a whole, so an unexpected extra message fails the case as well.
  const std::vector<Case> cases = {
      {"too tall",
       limbs(2400.0),
       {"implied standing height 2400mm outside plausible [1000, 2200]mm"}},
      {"too short",
       limbs(999.4),
       {"implied standing height 999mm outside plausible [1000, 2200]mm"}},
      {"asymmetric arms", asymmetric, {"upper_arm left/right differ by 18.2% > 15%"}},
      {"length not stable",
       wobbly,
       {"right_shank temporal CV 0.297 > 0.15 (length not stable over time)",
        "shank left/right differ by 53.0% > 15%"}},
      {"segments disagree on scale",
       disagreeing,
       {"implied-height CV 0.390 > 0.15 (segments disagree on body scale → not "
        "human-proportioned)"}},
      {"too few segments", three, {"only 3 segment(s) have ≥25% valid frames (need 4)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_from_segment_lengths(c.lengths).human_shape_violations(), c.expected)
        << c.label;
  }
  // Passing false drops the temporal message and keeps the symmetry one.
  EXPECT_EQ(report_from_segment_lengths(wobbly).human_shape_violations(false),
            Messages{"shank left/right differ by 53.0% > 15%"});
}

TEST(SegmentLengthReport, EquivalenceAgainstAReference) {
  const SegmentLengthReport reference = report_from_segment_lengths(limbs(1750.0));
  SegmentLengths changed = limbs(1750.0);
  // Scaling every frame scales the median too, so the gap is 30% of the reference length. Taken
  // over the mean of both lengths, as in the left/right check, it would be 26.1%.
  changed.at("left_thigh") *= 1.3;
  const double a = report_from_segment_lengths(changed).stats.at("left_thigh").median_mm;
  const double b = reference.stats.at("left_thigh").median_mm;
  EXPECT_EQ(
      equivalence_violations(report_from_segment_lengths(changed), reference, {}, "live",
                             "offline"),
      Messages{fmt::format("left_thigh: live={:.0f}mm vs offline={:.0f}mm (30.0% > 25%)", a, b)});
  EXPECT_EQ(equivalence_violations(reference, reference), Messages{});
  SegmentLengths few = limbs(1750.0);
  for (const char* unseen :
       {"left_thigh", "right_thigh", "left_shank", "right_shank", "left_forearm"}) {
    // Erased segments are absent from the map, unlike the NaN-filled ones in the violation cases.
    // Both upper arms and the right forearm remain to be compared.
    few.erase(unseen);
  }
  EXPECT_EQ(equivalence_violations(report_from_segment_lengths(few), reference),
            Messages{"only 3 comparable segment(s) (need 4)"});
}

TEST(SegmentLengthReport, MeasuresFromPositionsAndNeedsPositiveRatios) {
  // Shoulder, elbow and wrist of the left arm only; the elbow unseen in frame 1.
  auto array = make_array(std::vector<std::int64_t>{2, 3, 3},
                          std::vector<double>{0, 0, 1500, 0, 0, 1200, 0, 300, 1200,  //
                                              0, 0, 1500, NaN, 0, 1200, 0, 300, 1200});
  const Trajectory trajectory("3d_xyz", array, {"left_shoulder", "left_elbow", "left_wrist"});
  const SegmentLengths lengths = measure_segment_lengths(trajectory.as_dict());
  // Segments whose endpoints are not in the map are left out. The order is not alphabetical, which
  // would put left_forearm first.
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths.begin()->first, "left_upper_arm");
  EXPECT_EQ(lengths.at("left_upper_arm")[0], 300.0);
  EXPECT_TRUE(std::isnan(lengths.at("left_upper_arm")[1]));
  EXPECT_EQ(lengths.at("left_forearm")[0], 300.0);

  BoneLengthRatios ratios = canonical_bone_length_ratios();
  // The implied height is a length divided by its ratio, so a zero ratio is refused with an error
  // that names the bone.
  ratios["left_shoulder->left_elbow"] = 0.0;
  EXPECT_EQ(
      message_of<ValueError>([&] { build_segment_length_report(trajectory.as_dict(), ratios); }),
      "No positive canonical bone-length ratio for 'left_shoulder->left_elbow'");
}

TEST(StreamingSegmentLengthMonitor, KeepsTheLastWindowOfEverySegment) {
  StreamingSegmentLengthMonitor empty;
  // Frames without any point still count towards n_seen and n_frames; they just add no valid
  // length.
  for (int i = 0; i < static_cast<int>(DEFAULT_DIAGNOSTIC_INTERVAL); ++i) empty.update(PointMap{});
  EXPECT_EQ(empty.n_seen(), 60);
  const SegmentLengthReport nothing = empty.report();
  for (const auto& [name, stats] : nothing.stats) {
    EXPECT_EQ(stats.n_valid, 0) << name;
    EXPECT_EQ(stats.n_frames, 60) << name;
  }
  EXPECT_EQ(nothing.human_shape_violations(),
            Messages{"only 0 segment(s) have ≥25% valid frames (need 4)"});

  // A window of 10 frames; the left knee is seen in 2 of the last 10, so the left thigh and shank
  // (which would break symmetry and scale) take no part.
  StreamingSegmentLengthMonitor monitor(10);
  const BoneLengthRatios& ratios = canonical_bone_length_ratios();
  // The window ends up holding frames 15 to 24. The left knee is set in 15 and 20 only, a valid
  // fraction of 0.2, below the 25% needed.
  for (int frame = 0; frame < 25; ++frame) {
    PointMap points;
    const double h = 1750.0;
    const auto put = [&](const char* name, double x, double z) {
      points.set(name, Eigen::Vector3d(x, 0, z));
    };
    for (const double side : {-1.0, 1.0}) {
      const bool left = side < 0;
      const auto name = [&](const char* part) {
        return std::string(left ? "left_" : "right_") + part;
      };
      const double shoulder = 1450.0;
      const double elbow = shoulder - ratios.at(name("shoulder") + "->" + name("elbow")) * h;
      const double wrist = elbow - ratios.at(name("elbow") + "->" + name("wrist")) * h;
      const double hip = 950.0;
      const double knee = hip - ratios.at(name("hip") + "->" + name("knee")) * h;
      const double ankle = knee - ratios.at(name("knee") + "->" + name("ankle")) * h;
      // The temporary string lives until the end of the full statement, so the pointer stays valid
      // throughout put.
      put(name("shoulder").c_str(), side * 180, shoulder);
      put(name("elbow").c_str(), side * 180, elbow);
      put(name("wrist").c_str(), side * 180, wrist);
      put(name("hip").c_str(), side * 100, hip);
      // Lowering the left knee by 300 mm lengthens the thigh from about 429 to 729 mm and shortens
      // the shank by 300 mm. If these two were judged, the empty violation list expected below
      // would not hold.
      if (!left || frame % 5 == 0) put(name("knee").c_str(), side * 100, left ? knee - 300 : knee);
      put(name("ankle").c_str(), side * 100, ankle);
    }
    monitor.update(points);
  }
  const SegmentLengthReport report = monitor.report();
  EXPECT_EQ(report.stats.at("left_thigh").n_valid, 2);
  EXPECT_EQ(report.stats.at("left_thigh").n_frames, 10);
  EXPECT_EQ(report.assessable().size(), 6u);
  EXPECT_EQ(report.human_shape_violations(), Messages{});
}

}  // namespace
}  // namespace quiltra::skeleton
