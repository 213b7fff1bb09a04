/*
 * Turns one frame's keypoints into segment centres, a mass-weighted whole-body centre with a
 * confidence tier, and, from successive centres, an extrapolated centre on the ground. Keypoints
 * are first mapped to canonical landmark names; segment centres are then computed, and their
 * masses are summed limb by limb. The versions that return a result wrap those that write into the
 * caller's storage. Only ExtrapolatedCenterOfMass keeps state between frames, so its updates must
 * arrive in time order.
 */
#include "skeleton/realtime/center_of_mass.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "skeleton/models/tracking_model_files.h"

namespace quiltra::skeleton {
namespace {

constexpr double kGravityMmPerS2 = 9810.0;

// A segment without a mass entry counts as 0, so it can have a centre without influencing the
// body's centre.
double own_mass(const BodyBiomechanics& biomechanics, const std::string& segment) {
  const auto it = biomechanics.mass_percentages.find(segment);
  return it == biomechanics.mass_percentages.end() ? 0.0 : it->second;
}

Json point_json(const Eigen::Vector3d& p) { return Json::array({p.x(), p.y(), p.z()}); }

}  // namespace

// The bounds are tested from the highest down, so 0.9 is high and 0.89 is medium. NaN fails each
// comparison and ends as invalid.
CoMConfidence confidence_for_observed_mass(double observed_mass) {
  if (observed_mass >= 0.9) return CoMConfidence::high;
  if (observed_mass >= 0.7) return CoMConfidence::medium;
  if (observed_mass >= 0.5) return CoMConfidence::low;
  return CoMConfidence::invalid;
}

std::string_view to_string(CoMConfidence confidence) {
  switch (confidence) {
    case CoMConfidence::invalid:
      return "invalid";
    case CoMConfidence::low:
      return "low";
    case CoMConfidence::medium:
      return "medium";
    case CoMConfidence::high:
      return "high";
  }
  // Reached only by a value outside the enumerators, such as one cast from an arbitrary integer.
  return "invalid";
}

BodyBiomechanics load_body_biomechanics(std::string_view detector_type) {
  const AnatomicalStructure body =
      AnatomicalStructure::from_model_info(CanonicalBodyModelInfo(), "body");
  BodyBiomechanics biomechanics;
  biomechanics.tracked_point_names = body.tracked_point_names();
  biomechanics.tracker_mapping.emplace(
      tracking::TrackerMapping::from_yaml(body_mapping_file(detector_type)));
  if (body.segment_connections())
    biomechanics.segment_connections.emplace(*body.segment_connections());
  if (body.center_of_mass_definitions()) {
    biomechanics.center_of_mass_definitions.emplace(*body.center_of_mass_definitions());
  } else {
    // Missing definitions become an empty map, which the loop below can iterate and the later
    // presence check accepts. Missing connections stay unset and lead to a ValueError when a
    // centre is calculated.
    biomechanics.center_of_mass_definitions.emplace();
  }
  for (const auto& [segment, definition] : *biomechanics.center_of_mass_definitions) {
    biomechanics.mass_percentages.emplace(segment, double{definition.segment_com_percentage});
  }
  return biomechanics;
}

// A segment with only one end present is left out altogether, so callers never receive a
// half-filled pair.
OrderedMap<SegmentEnds> build_segment_positions(const PointMap& keypoints,
                                                const OrderedMap<SegmentConnection>& connections) {
  OrderedMap<SegmentEnds> segments;
  for (const auto& [segment, connection] : connections) {
    const Eigen::Vector3d* proximal = keypoints.find(connection.proximal);
    const Eigen::Vector3d* distal = keypoints.find(connection.distal);
    if (proximal != nullptr && distal != nullptr)
      segments.emplace(segment, SegmentEnds{*proximal, *distal});
  }
  return segments;
}

void to_json(Json& j, const CenterOfMassResult& result) {
  // Starting from an object makes a frame without segments serialize as {} and not as null.
  Json segments = Json::object();
  for (const auto& [name, centre] : result.segment_coms)
    segments[std::string(name)] = point_json(centre);
  j = Json{{"total_body_com", point_json(result.total_body_com)},
           {"segment_coms", segments},
           {"directly_observed_mass", result.directly_observed_mass},
           {"confidence", static_cast<int>(result.confidence)}};
}

// Works in two passes: first the centre of each segment with both ends present, then the weighted
// sum over limbs, spine and head. Mass from unseen segments still counts towards the weights but
// not towards the observed mass, so confidence falls although the centre remains defined.
void calculate_center_of_mass_from_canonical(const PointMap& canonical_positions,
                                             const BodyBiomechanics& biomechanics,
                                             CenterOfMassResult& result) {
  if (!biomechanics.center_of_mass_definitions) {
    throw ValueError("No center_of_mass_definitions in biomechanics.");
  }
  if (!biomechanics.segment_connections)
    throw ValueError("No segment_connections in biomechanics.");
  const auto& connections = *biomechanics.segment_connections;

  // The result is reused between frames; without clearing, a segment that is no longer seen would
  // keep its old centre and still be weighted.
  result.segment_coms.clear();
  for (const auto& [segment, definition] : *biomechanics.center_of_mass_definitions) {
    const auto connection = connections.find(segment);
    if (connection == connections.end()) continue;
    const Eigen::Vector3d* proximal = canonical_positions.find(connection->second.proximal);
    const Eigen::Vector3d* distal = canonical_positions.find(connection->second.distal);
    if (proximal == nullptr || distal == nullptr) continue;
    // The length is a fraction from the proximal end: with ends at z = 900 and 500 and a fraction
    // of 0.4, the centre lies at 740.
    result.segment_coms.set(segment,
                            *proximal + (*distal - *proximal) * definition.segment_com_length);
  }

  Eigen::Vector3d total = Eigen::Vector3d::Zero();
  double used = 0.0;
  double observed = 0.0;
  double orphan = 0.0;
  // mass is the weight given to a centre, including mass taken over from unseen segments; own is
  // the segment's own share and the only part that counts as observed.
  auto add = [&](const Eigen::Vector3d& centre, double mass, double own) {
    total += centre * mass;
    used += mass;
    observed += own;
  };
  // Each chain must run from the outer segment inward, because mass is carried only forward. With
  // fractions 0.01, 0.05 and 0.10 and the first segment unseen, the second is weighted with 0.06;
  // the chain then adds 0.16 to used but 0.15 to observed.
  for (const auto& chain : biomechanics.segment_chains) {
    double carried = 0.0;
    for (const auto& segment : chain) {
      const double own = own_mass(biomechanics, segment);
      if (const Eigen::Vector3d* centre = result.segment_coms.find(segment)) {
        add(*centre, own + carried, own);
        carried = 0.0;
      } else {
        carried += own;
      }
    }
    // Mass is left over when the innermost segments of a limb are unseen; it is collected across
    // limbs for the spine.
    if (carried > 0.0) orphan += carried;
  }
  // Spine and head are added outside the chains, so listing either in a chain as well would count
  // it twice. If the spine is unseen, the leftover limb mass is dropped and is missing from the
  // divisor too.
  if (const Eigen::Vector3d* spine = result.segment_coms.find("spine")) {
    add(*spine, own_mass(biomechanics, "spine") + orphan, own_mass(biomechanics, "spine"));
  }
  // An unseen head passes its mass to no other segment; the division below spreads its share over
  // what was used.
  if (const Eigen::Vector3d* head = result.segment_coms.find("head")) {
    add(*head, own_mass(biomechanics, "head"), own_mass(biomechanics, "head"));
  }
  // Divided by the mass actually used, so unseen mass never pulls the centre toward the origin.
  result.total_body_com = used > 0.0
                              ? Eigen::Vector3d(total / used)
                              : Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  result.directly_observed_mass = observed;
  result.confidence = confidence_for_observed_mass(observed);
}

CenterOfMassResult calculate_center_of_mass_from_canonical(const PointMap& canonical_positions,
                                                           const BodyBiomechanics& biomechanics) {
  CenterOfMassResult result;
  calculate_center_of_mass_from_canonical(canonical_positions, biomechanics, result);
  return result;
}

// Passing the same scratch map for each frame lets a live caller keep one map instead of creating
// one per call.
void calculate_center_of_mass_per_frame(const PointMap& keypoints,
                                        const BodyBiomechanics& biomechanics,
                                        CenterOfMassResult& result, PointMap& canonical_scratch) {
  if (!biomechanics.tracker_mapping) throw ValueError("No tracker_mapping in biomechanics.");
  biomechanics.tracker_mapping->apply(keypoints, canonical_scratch);
  calculate_center_of_mass_from_canonical(canonical_scratch, biomechanics, result);
}

CenterOfMassResult calculate_center_of_mass_per_frame(const PointMap& keypoints,
                                                      const BodyBiomechanics& biomechanics) {
  CenterOfMassResult result;
  PointMap canonical;
  calculate_center_of_mass_per_frame(keypoints, biomechanics, result, canonical);
  return result;
}

Eigen::Vector3d calculate_xcom(const Eigen::Vector3d& com, const Eigen::Vector3d& prev_com,
                               double dt) {
  const double height = com.z();
  // Written as a negation so that a NaN height is refused too, before it reaches the square root.
  if (!(height > 0.0)) {
    throw ValueError(
        fmt::format("CoM height must be positive, got {}", runtime::py_float_repr(height)));
  }
  // A height of 1090 mm gives √(9810 / 1090) = 3 per second, so a velocity of 300 mm/s moves the
  // point 100 mm ahead of the centre. dt must not be zero; update passes only positive intervals.
  const double omega0 = std::sqrt(kGravityMmPerS2 / height);
  const Eigen::Vector3d velocity = (com - prev_com) / dt;
  return {com.x() + velocity.x() / omega0, com.y() + velocity.y() / omega0, 0.0};
}

ExtrapolatedCenterOfMass::Frame ExtrapolatedCenterOfMass::update(const CenterOfMassResult& result,
                                                                 double t_seconds) {
  Frame frame;
  if (!result.total_body_com.allFinite()) {
    // Dropping the old centre means that the next valid frame reports a centre but no extrapolated
    // one.
    previous_.reset();
    return frame;
  }
  const Eigen::Vector3d& com = result.total_body_com;
  frame.center_of_mass = com;
  // A repeated or earlier timestamp gives no extrapolated centre, which avoids dividing by zero or
  // reversing the velocity.
  if (com.z() > 0.0 && previous_ && t_seconds - previous_time_ > 0.0) {
    frame.xcom = calculate_xcom(com, *previous_, t_seconds - previous_time_);
  }
  // Stored only after the calculation above has read the old values; otherwise the velocity would
  // be computed from a centre and itself.
  previous_ = com;
  previous_time_ = t_seconds;
  return frame;
}

}  // namespace quiltra::skeleton
