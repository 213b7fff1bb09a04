/*
 * Turns 3-D keypoints into limb lengths and judges whether those lengths could belong to one human
 * body. Whole recordings are measured in one go, while a live stream fills one bounded buffer per
 * segment; both routes meet in the function that turns length series into a report. The report
 * carries its thresholds with it and produces its findings as text messages, where an empty list
 * means no objection. A second check compares the median lengths of two reports. Missing or
 * unusable lengths count as frames but stay out of the statistics, so poor coverage shows up as a
 * low valid fraction.
 */
#include "runtime/types/numbers.h"
#include "skeleton/models/segment_length_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/post_processing/nan_statistics.h"

namespace quiltra::skeleton {
namespace {

// Stands in for a relative measure that cannot be computed. Infinity exceeds every finite limit
// and so gets reported, whereas NaN would compare false and pass unnoticed.
constexpr double kInf = std::numeric_limits<double>::infinity();
using runtime::NaN;
constexpr double kMadToSigma = 1.4826;  // MAD of a normal distribution times this is its sigma

// Takes a fraction, not a percentage: 0.25 with no decimals gives "25%".
std::string percent(double fraction, int decimals) {
  return runtime::py_format_fixed(fraction * 100.0, decimals) + "%";
}

// The result points into `segments`, so it is valid only while that vector lives unchanged; null
// means the name is unknown.
const LimbSegment* find_segment(const std::vector<LimbSegment>& segments, const std::string& name) {
  const auto it = std::find_if(segments.begin(), segments.end(),
                               [&](const LimbSegment& s) { return s.name == name; });
  return it == segments.end() ? nullptr : &*it;
}

// `n_frames` counts the whole series and `n_valid` the usable part, which is what gives the valid
// fraction its meaning.
SegmentStats statistics(const LimbSegment& segment, double ratio,
                        const Eigen::Ref<const Eigen::VectorXd>& lengths) {
  SegmentStats stats{.name = segment.name, .pair = segment.pair, .ratio = ratio};
  stats.n_frames = lengths.size();
  std::vector<double> valid;
  for (const double length : lengths) {
    // A length of 0 means both endpoints coincide, which no real limb does, so it is dropped
    // together with NaN and infinity.
    if (std::isfinite(length) && length > 0.0) valid.push_back(length);
  }
  stats.n_valid = static_cast<std::int64_t>(valid.size());
  // Minimum and maximum need at least one value. Returning here keeps the zeros, and a median of 0
  // later marks the segment as not assessable.
  if (valid.empty()) return stats;
  // Looks at the storage of `valid` without copying it, so nothing may be added to that vector
  // from here on.
  const Eigen::Map<const Eigen::VectorXd> values(valid.data(), stats.n_valid);
  stats.mean_mm = values.mean();
  stats.median_mm = nanmedian(values);
  stats.std_mm = nanstd(values);
  // For lengths 98, 100 and 104 the median is 100, the deviations are 2, 0 and 4, and their median
  // is 2.
  stats.mad_mm = nanmedian((values.array() - stats.median_mm).abs().matrix());
  stats.min_mm = values.minCoeff();
  stats.max_mm = values.maxCoeff();
  return stats;
}

// The side comes from the name prefix alone; the symmetry check treats every other name as the
// right side.
bool is_left(const std::string& name) { return name.starts_with("left_"); }

}  // namespace

// The names and pairs are not free text: the "left_" prefix decides the side, the last field joins
// the two sides, and the endpoints form the ratio key, such as "left_shoulder->left_elbow". The
// list is filled at run time during start-up, so static initialisers in other source files must
// not rely on it.
const std::vector<LimbSegment> LIMB_SEGMENTS = {
    {"left_upper_arm", "left_shoulder", "left_elbow", "upper_arm"},
    {"right_upper_arm", "right_shoulder", "right_elbow", "upper_arm"},
    {"left_forearm", "left_elbow", "left_wrist", "forearm"},
    {"right_forearm", "right_elbow", "right_wrist", "forearm"},
    {"left_thigh", "left_hip", "left_knee", "thigh"},
    {"right_thigh", "right_hip", "right_knee", "thigh"},
    {"left_shank", "left_knee", "left_ankle", "shank"},
    {"right_shank", "right_knee", "right_ankle", "shank"},
};

// Built on medians so that a few wild frames hardly move it, unlike a standard deviation. A MAD of
// 2 mm around a median of 100 mm gives 1.4826 × 2 / 100, about 0.03; the default limit of 0.15 is
// reached when the MAD is about 10 % of the median.
double SegmentStats::temporal_cv() const {
  return median_mm > 0.0 ? kMadToSigma * mad_mm / median_mm : kInf;
}

// A 300 mm bone with a ratio of 0.2 implies a height of 1500 mm.
double SegmentStats::implied_height_mm() const { return ratio > 0.0 ? median_mm / ratio : NaN; }

double SegmentStats::valid_fraction() const {
  // The casts prevent integer division, which would turn 30 of 120 frames into 0 instead of 0.25.
  return n_frames > 0 ? static_cast<double>(n_valid) / static_cast<double>(n_frames) : 0.0;
}

std::vector<std::string> SegmentLengthReport::assessable() const {
  std::vector<std::string> names;
  for (const auto& [name, stats] : this->stats) {
    // The fraction limit is inclusive. The median test still matters when that limit is set to 0,
    // because a segment without a single valid length would otherwise pass.
    if (stats.valid_fraction() >= thresholds.min_valid_fraction && stats.median_mm > 0.0) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> SegmentLengthReport::human_shape_violations(bool check_rigidity) const {
  const HumanShapeThresholds& t = thresholds;
  const std::vector<std::string> names = assessable();
  const auto count = static_cast<std::int64_t>(names.size());
  // With too few segments the other checks would say little, so this single message replaces them
  // all.
  if (count < t.min_assessable_segments) {
    return {fmt::format("only {} segment(s) have ≥{} valid frames (need {})", count,
                        percent(t.min_valid_fraction, 0), t.min_assessable_segments)};
  }
  std::vector<std::string> violations;

  std::vector<double> heights;
  for (const auto& name : names) {
    const double height = stats.at(name).implied_height_mm();
    // A ratio not above 0 gives NaN here. Such a segment has no say in the height but still takes
    // part in the rigidity and symmetry checks.
    if (std::isfinite(height)) heights.push_back(height);
  }
  const Eigen::Map<const Eigen::VectorXd> height_values(heights.data(),
                                                        static_cast<Eigen::Index>(heights.size()));
  const double median_height = heights.empty() ? NaN : nanmedian(height_values);
  // The spread is divided by the median, not the mean: heights 1500, 1600, 1700 and 1800 have a
  // standard deviation of about 111.8 and a median of 1650, so about 0.068. One height alone
  // cannot show agreement and counts as infinite spread; the negated comparison also catches a NaN
  // median.
  const double height_cv =
      heights.size() < 2 || !(median_height > 0.0) ? kInf : nanstd(height_values) / median_height;
  if (height_cv > t.max_proportion_cv) {
    violations.push_back(fmt::format(
        "implied-height CV {} > {} (segments disagree on body scale → not human-proportioned)",
        runtime::py_format_fixed(height_cv, 3), runtime::py_float_repr(t.max_proportion_cv)));
  }
  // Written as a negated range so that a NaN height is reported as well; both bounds themselves
  // are accepted.
  if (!(median_height >= t.min_height_mm && median_height <= t.max_height_mm)) {
    violations.push_back(fmt::format("implied standing height {}mm outside plausible [{}, {}]mm",
                                     runtime::py_format_fixed(median_height, 0),
                                     runtime::py_format_fixed(t.min_height_mm, 0),
                                     runtime::py_format_fixed(t.max_height_mm, 0)));
  }
  if (check_rigidity) {
    for (const auto& name : names) {
      const double cv = stats.at(name).temporal_cv();
      if (cv > t.max_temporal_cv) {
        violations.push_back(fmt::format("{} temporal CV {} > {} (length not stable over time)",
                                         name, runtime::py_format_fixed(cv, 3),
                                         runtime::py_float_repr(t.max_temporal_cv)));
      }
    }
  }
  // Pairs in order of first appearance, each with its left and right assessable segment.
  std::vector<std::string> pairs;
  // The map sorts its keys, so `pairs` separately keeps the order in which messages appear. The
  // pointers refer to entries of `stats`, which does not change during this call.
  std::map<std::string, std::pair<const SegmentStats*, const SegmentStats*>> sides;
  for (const auto& name : names) {
    const SegmentStats& segment = stats.at(name);
    // Has to come before the lookup below, because operator[] inserts the pair, with both sides
    // null, and it would then never look new.
    if (!sides.contains(segment.pair)) pairs.push_back(segment.pair);
    auto& [left, right] = sides[segment.pair];
    (is_left(name) ? left : right) = &segment;
  }
  for (const auto& pair : pairs) {
    const auto [left, right] = sides.at(pair);
    // With only one side assessable there is nothing to compare, and that is not a violation.
    if (left == nullptr || right == nullptr) continue;
    const double mean = (left->median_mm + right->median_mm) / 2.0;
    // Dividing by the mean of both sides makes the result the same whichever side is longer: 300
    // and 250 mm differ by 50 / 275, about 18.2 %, which is over the default 15 %.
    const double difference =
        mean > 0.0 ? std::abs(left->median_mm - right->median_mm) / mean : kInf;
    if (difference > t.max_symmetry_diff) {
      violations.push_back(fmt::format("{} left/right differ by {} > {}", pair,
                                       percent(difference, 1), percent(t.max_symmetry_diff, 0)));
    }
  }
  return violations;
}

const BoneLengthRatios& canonical_bone_length_ratios() {
  // Initialisation of a local static runs once even when several threads arrive together. If it
  // throws, nothing is kept and the next call tries again.
  static const BoneLengthRatios ratios = [] {
    const ModelInfo model = CanonicalBodyModelInfo();
    const AnatomicalStructure body = AnatomicalStructure::from_model_info(model, "body");
    if (!body.bone_length_ratios() || body.bone_length_ratios()->empty()) {
      throw ValueError("Canonical body model exposes no bone_length_ratios");
    }
    // Returns a copy, since `body` ends with this lambda.
    return *body.bone_length_ratios();
  }();
  return ratios;
}

SegmentLengths measure_segment_lengths(const OrderedMap<MarkerView>& positions,
                                       const std::vector<LimbSegment>& segments) {
  SegmentLengths lengths;
  for (const LimbSegment& segment : segments) {
    const auto proximal = positions.find(segment.proximal);
    const auto distal = positions.find(segment.distal);
    if (proximal == positions.end() || distal == positions.end()) continue;
    // One Euclidean norm per row: a difference of (3, 4, 0) becomes 5. Both views need the same
    // number of frames. NaN and zero lengths stay in place here and are filtered out by the
    // statistics.
    lengths.emplace(segment.name, (distal->second - proximal->second).rowwise().norm());
  }
  return lengths;
}

SegmentLengthReport report_from_segment_lengths(const SegmentLengths& lengths,
                                                const std::optional<BoneLengthRatios>& ratios,
                                                const std::vector<LimbSegment>& segments,
                                                const HumanShapeThresholds& thresholds) {
  // Binds a reference without copying, and the canonical model is read only when the caller gives
  // no ratios.
  const BoneLengthRatios& chosen = ratios ? *ratios : canonical_bone_length_ratios();
  SegmentLengthReport report;
  report.thresholds = thresholds;
  for (const auto& [name, series] : lengths) {
    const LimbSegment* segment = find_segment(segments, name);
    if (segment == nullptr) continue;
    const auto ratio = chosen.find(segment->bone_key());
    // The negated comparison rejects a NaN ratio along with 0 and negative ones, so implied
    // heights never divide by such a value. Only segments that have a series need a ratio.
    if (ratio == chosen.end() || !(ratio->second > 0.0)) {
      throw ValueError(
          fmt::format("No positive canonical bone-length ratio for '{}'", segment->bone_key()));
    }
    report.stats.emplace(name, statistics(*segment, ratio->second, series));
  }
  return report;
}

SegmentLengthReport build_segment_length_report(const OrderedMap<MarkerView>& positions,
                                                const std::optional<BoneLengthRatios>& ratios,
                                                const std::vector<LimbSegment>& segments,
                                                const HumanShapeThresholds& thresholds) {
  return report_from_segment_lengths(measure_segment_lengths(positions, segments), ratios, segments,
                                     thresholds);
}

std::vector<std::string> equivalence_violations(const SegmentLengthReport& report_a,
                                                const SegmentLengthReport& report_b,
                                                const HumanShapeThresholds& thresholds,
                                                std::string_view label_a,
                                                std::string_view label_b) {
  // Each report decides with its own thresholds which segments are assessable; the `thresholds`
  // passed in here only set the required count and the allowed difference.
  const std::vector<std::string> in_a = report_a.assessable();
  std::vector<std::string> in_b = report_b.assessable();
  std::vector<std::string> common;
  for (const auto& name : in_a) {
    if (std::find(in_b.begin(), in_b.end(), name) != in_b.end()) common.push_back(name);
  }
  // Sorting by name makes the message order independent of how either report was filled.
  std::sort(common.begin(), common.end());
  const auto count = static_cast<std::int64_t>(common.size());
  if (count < thresholds.min_assessable_segments) {
    return {fmt::format("only {} comparable segment(s) (need {})", count,
                        thresholds.min_assessable_segments)};
  }
  std::vector<std::string> violations;
  for (const auto& name : common) {
    const double a = report_a.stats.at(name).median_mm;
    const double b = report_b.stats.at(name).median_mm;
    // The difference is relative to `report_b`, so swapping the reports can change the verdict:
    // 310 against 240 mm is 70 / 240, about 29.2 % and over the default 25 %, while 240 against
    // 310 mm is about 22.6 %.
    const double difference = b > 0.0 ? std::abs(a - b) / b : kInf;
    if (difference > thresholds.max_equivalence_diff) {
      violations.push_back(fmt::format("{}: {}={}mm vs {}={}mm ({} > {})", name, label_a,
                                       runtime::py_format_fixed(a, 0), label_b,
                                       runtime::py_format_fixed(b, 0), percent(difference, 1),
                                       percent(thresholds.max_equivalence_diff, 0)));
    }
  }
  return violations;
}

// The buffers are sized from the member `segments_`, because the parameter has been moved from by
// then. This relies on `segments_` being declared before `buffers_` in the class.
StreamingSegmentLengthMonitor::StreamingSegmentLengthMonitor(std::int64_t window,
                                                             std::vector<LimbSegment> segments,
                                                             HumanShapeThresholds thresholds,
                                                             std::optional<BoneLengthRatios> ratios)
    : window_(window),
      segments_(std::move(segments)),
      thresholds_(thresholds),
      ratios_(ratios ? std::move(*ratios) : canonical_bone_length_ratios()),
      buffers_(segments_.size()) {
  if (window_ < 1) throw ValueError(fmt::format("window must be at least 1, got {}", window_));
}

void StreamingSegmentLengthMonitor::update(const PointMap& positions) {
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Eigen::Vector3d* proximal = positions.find(segments_[i].proximal);
    const Eigen::Vector3d* distal = positions.find(segments_[i].distal);
    // A frame without a usable length still takes a slot. All buffers thus stay equally long and
    // aligned by frame, and lost keypoints lower the valid fraction instead of leaving old lengths
    // in the window.
    double length = NaN;
    if (proximal != nullptr && distal != nullptr) {
      const double distance = (*distal - *proximal).norm();
      if (std::isfinite(distance) && distance > 0.0) length = distance;
    }
    std::deque<double>& buffer = buffers_[i];
    buffer.push_back(length);
    // Each call adds one value and removes at most one, so a buffer never stays longer than the
    // window.
    if (static_cast<std::int64_t>(buffer.size()) > window_) buffer.pop_front();
  }
  // Counts every update and is not capped by the window, unlike the frame count in a report.
  ++n_seen_;
}

// Copies the buffers and leaves them unchanged, so it can be called between any two updates. A
// segment without a positive ratio makes it throw here, not in the constructor.
SegmentLengthReport StreamingSegmentLengthMonitor::report() const {
  SegmentLengths lengths;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const std::deque<double>& buffer = buffers_[i];
    // The size is the number of frames held so far: after 10 updates with a window of 120, the
    // valid fraction is out of 10. Before the first update the series are empty and no segment is
    // assessable.
    Eigen::VectorXd series(static_cast<Eigen::Index>(buffer.size()));
    std::copy(buffer.begin(), buffer.end(), series.begin());
    lengths.emplace(segments_[i].name, std::move(series));
  }
  return report_from_segment_lengths(lengths, ratios_, segments_, thresholds_);
}

}  // namespace quiltra::skeleton
