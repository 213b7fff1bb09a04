#pragma once
// Diagnostics of the eight limb segments (upper arms, forearms, thighs, shanks) of a 3-D keypoint
// series: does every segment imply about the same standing height through the canonical body
// model's bone-length ratio, does each length stay stable over time, and are left and right the
// same? Lengths in millimetres. Measuring only: nothing here changes any data.

#include <Eigen/Core>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/models/trajectory.h"
#include "skeleton/realtime/named_table.h"

namespace quiltra::skeleton {

struct LimbSegment {
  std::string name;
  std::string proximal;
  std::string distal;
  std::string pair;  // shared by the left and right instance
  BoneKey bone_key() const { return proximal + "->" + distal; }
};

// Left/right upper arm, forearm, thigh and shank, in that order.
extern const std::vector<LimbSegment> LIMB_SEGMENTS;
inline constexpr std::int64_t DEFAULT_DIAGNOSTIC_INTERVAL = 60;  // frames between live reports
inline constexpr std::int64_t DEFAULT_DIAGNOSTIC_WINDOW = 120;   // frames a live monitor keeps

struct HumanShapeThresholds {
  double max_temporal_cv = 0.15;
  double max_proportion_cv = 0.15;
  double max_symmetry_diff = 0.15;
  double min_height_mm = 1000.0;
  double max_height_mm = 2200.0;
  double max_equivalence_diff = 0.25;
  double min_valid_fraction = 0.25;
  std::int64_t min_assessable_segments = 4;
};

struct SegmentStats {
  std::string name;
  std::string pair;
  double ratio = 0.0;  // bone length / standing height
  // Over the valid lengths (finite, above 0); all 0 without any.
  double mean_mm = 0.0;
  double median_mm = 0.0;
  double std_mm = 0.0;  // population
  double mad_mm = 0.0;  // median absolute deviation from the median
  double min_mm = 0.0;
  double max_mm = 0.0;
  std::int64_t n_valid = 0;
  std::int64_t n_frames = 0;

  double temporal_cv() const;        // 1.4826 × mad / median; infinite for a median not above 0
  double implied_height_mm() const;  // median / ratio; NaN for a ratio not above 0
  double valid_fraction() const;     // n_valid / n_frames; 0 without frames
};

struct SegmentLengthReport {
  OrderedMap<SegmentStats> stats;
  HumanShapeThresholds thresholds;

  // Names of the segments with at least `min_valid_fraction` valid frames and a median above 0.
  std::vector<std::string> assessable() const;
  // Messages, empty when the data is human-shaped.
  std::vector<std::string> human_shape_violations(bool check_rigidity = true) const;
};

using SegmentLengths = OrderedMap<Eigen::VectorXd>;  // segment name -> length per frame

// The canonical body model's bone-length ratios, read once per process. ValueError "Canonical body
// model exposes no bone_length_ratios" when it has none.
const BoneLengthRatios& canonical_bone_length_ratios();

// Segment name -> per-frame lengths from landmark name -> frames × 3 positions; a segment missing
// an endpoint is left out; NaN coordinates give NaN lengths.
SegmentLengths measure_segment_lengths(const OrderedMap<MarkerView>& positions,
                                       const std::vector<LimbSegment>& segments = LIMB_SEGMENTS);

// Statistics of each series of a known segment (other names are ignored). `ratios` default to the
// canonical ones; ValueError "No positive canonical bone-length ratio for '{bone_key}'" for a
// segment without a ratio above 0.
SegmentLengthReport report_from_segment_lengths(
    const SegmentLengths& lengths, const std::optional<BoneLengthRatios>& ratios = std::nullopt,
    const std::vector<LimbSegment>& segments = LIMB_SEGMENTS,
    const HumanShapeThresholds& thresholds = {});

SegmentLengthReport build_segment_length_report(
    const OrderedMap<MarkerView>& positions,
    const std::optional<BoneLengthRatios>& ratios = std::nullopt,
    const std::vector<LimbSegment>& segments = LIMB_SEGMENTS,
    const HumanShapeThresholds& thresholds = {});

// Messages where `report_a` differs from the reference `report_b` by more than
// `max_equivalence_diff` in a segment's median length.
std::vector<std::string> equivalence_violations(const SegmentLengthReport& report_a,
                                                const SegmentLengthReport& report_b,
                                                const HumanShapeThresholds& thresholds = {},
                                                std::string_view label_a = "A",
                                                std::string_view label_b = "B");

// The last `window` lengths of every segment of a live keypoint stream.
class StreamingSegmentLengthMonitor {
 public:
  // `ratios` default to the canonical ones (read here, so a model without them fails now).
  explicit StreamingSegmentLengthMonitor(std::int64_t window = DEFAULT_DIAGNOSTIC_WINDOW,
                                         std::vector<LimbSegment> segments = LIMB_SEGMENTS,
                                         HumanShapeThresholds thresholds = {},
                                         std::optional<BoneLengthRatios> ratios = std::nullopt);

  // Appends one length per segment: the distance between its endpoints, or NaN when one is
  // missing or the distance is not finite and above 0.
  void update(const PointMap& positions);
  std::int64_t n_seen() const { return n_seen_; }
  SegmentLengthReport report() const;

 private:
  std::int64_t window_;
  std::vector<LimbSegment> segments_;
  HumanShapeThresholds thresholds_;
  BoneLengthRatios ratios_;
  std::vector<std::deque<double>> buffers_;  // one per segment
  std::int64_t n_seen_ = 0;
};

}  // namespace quiltra::skeleton
