#pragma once
// The live whole-body centre of mass of one frame and the extrapolated centre of mass. Mass of
// unseen limb segments moves inward to the next seen segment of the same limb, or to the trunk;
// every result says how much of the body's mass was directly observed. Positions in mm, z up.

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/data_models/json_fields.h"
#include "skeleton/realtime/landmark_mapping.h"
#include "skeleton/realtime/named_table.h"

namespace quiltra::skeleton {

// Ordered tiers of directly observed mass: high >= 0.9, medium >= 0.7, low >= 0.5, else invalid.
enum class CoMConfidence : int { invalid = 0, low = 1, medium = 2, high = 3 };
CoMConfidence confidence_for_observed_mass(double observed_mass);
std::string_view to_string(CoMConfidence confidence);

struct BodyBiomechanics {
  std::vector<std::string> tracked_point_names;
  std::optional<LandmarkMapping> tracker_mapping;
  std::optional<OrderedMap<SegmentConnection>> segment_connections;
  std::optional<OrderedMap<SegmentCenterOfMassDefinition>> center_of_mass_definitions;
  // Limb chains, each from the distal segment inward.
  std::vector<std::vector<std::string>> segment_chains = {
      {"right_foot", "right_shank", "right_thigh"},
      {"left_foot", "left_shank", "left_thigh"},
      {"right_forearm", "right_upper_arm"},
      {"left_forearm", "left_upper_arm"}};
  OrderedMap<double> mass_percentages;  // segment -> its fraction of body mass
};

// The canonical body's anatomy with the detector's body mapping ("rtmpose" or "mediapipe").
BodyBiomechanics load_body_biomechanics(std::string_view detector_type = "rtmpose");

struct SegmentEnds {
  Eigen::Vector3d proximal;
  Eigen::Vector3d distal;
};
// The segments, in connection order, whose two ends are both in `keypoints`.
OrderedMap<SegmentEnds> build_segment_positions(const PointMap& keypoints,
                                                const OrderedMap<SegmentConnection>& connections);

struct CenterOfMassResult {
  // Σ centre × mass used / Σ mass used; NaN when no segment with mass is seen.
  Eigen::Vector3d total_body_com =
      Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  PointMap segment_coms;  // every segment centre computed this frame, in table order
  double directly_observed_mass = 0.0;
  CoMConfidence confidence = CoMConfidence::invalid;
};
// total_body_com as [x, y, z] (NaN as null), segment_coms as name -> [x, y, z], the observed mass
// and the confidence tier's number.
void to_json(Json& j, const CenterOfMassResult& result);

// From positions under canonical landmark names, into `result` (its storage reused). ValueError
// "No center_of_mass_definitions in biomechanics." or "No segment_connections in biomechanics.".
void calculate_center_of_mass_from_canonical(const PointMap& canonical_positions,
                                             const BodyBiomechanics& biomechanics,
                                             CenterOfMassResult& result);
CenterOfMassResult calculate_center_of_mass_from_canonical(const PointMap& canonical_positions,
                                                           const BodyBiomechanics& biomechanics);

// From tracker-named keypoints, mapped through the biomechanics' tracker mapping into
// `canonical_scratch` first.
void calculate_center_of_mass_per_frame(const PointMap& keypoints,
                                        const BodyBiomechanics& biomechanics,
                                        CenterOfMassResult& result, PointMap& canonical_scratch);
CenterOfMassResult calculate_center_of_mass_per_frame(const PointMap& keypoints,
                                                      const BodyBiomechanics& biomechanics);

// The extrapolated centre of mass on the ground: (x + vx/ω0, y + vy/ω0, 0) with ω0 = √(g / z),
// g = 9810 mm/s², v = (com − prev_com) / dt. ValueError "CoM height must be positive, got {z}".
Eigen::Vector3d calculate_xcom(const Eigen::Vector3d& com, const Eigen::Vector3d& prev_com,
                               double dt);

// The extrapolated centre of mass from frame to frame of a live pipeline: the previous centre and
// the time it was computed. A frame without a centre (nothing with mass seen: NaN) has neither a
// centre nor an extrapolated centre, and the next frame has no previous centre, so no NaN reaches
// calculate_xcom and no velocity spans the gap.
class ExtrapolatedCenterOfMass {
 public:
  struct Frame {
    std::optional<Eigen::Vector3d> center_of_mass;
    std::optional<Eigen::Vector3d> xcom;
  };
  // `t_seconds` on the monotonic clock. The extrapolated centre needs a centre above the ground,
  // a previous centre and time passed since it; the centre becomes the previous one either way.
  Frame update(const CenterOfMassResult& result, double t_seconds);
  // Forgets the previous centre (after a calibration reload).
  void reset() { previous_.reset(); }

 private:
  std::optional<Eigen::Vector3d> previous_;
  double previous_time_ = 0.0;
};

}  // namespace quiltra::skeleton
