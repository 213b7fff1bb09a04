/*
 * Gives a person's face and hands their share of the tracked points and reprojection errors, and
 * corrects positions by replacing "3d_xyz" trajectories with new ones. Both array overrides let
 * the base class run first and then serve the optional aspects. Grounding takes its origin and
 * axes from one still frame of the body and applies that single transform to every aspect that has
 * positions, while the hand correction works out a new offset for each frame. Grounding moves only
 * "3d_xyz", but the hand correction prefers the body's rigid trajectory, so grounding belongs
 * before a rigid trajectory is computed.
 */
#include "skeleton/models/human.h"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "skeleton/realtime/landmark_mapping.h"
#include "tracking/io/tracker_mapping.h"

namespace quiltra::skeleton {
namespace {

auto& human_logger = runtime::get_logger("skeleton.models.human");

using Vector3 = Eigen::Vector3d;

constexpr std::array<std::string_view, 4> kFootMarkers = {"left_heel", "right_heel",
                                                          "left_foot_index", "right_foot_index"};

// The body's markers for the four canonical foot landmarks, in the order above: each landmark
// itself, or else the one tracker point that the tracker's canonical mapping copies into it
// (RTMPose names the big toes where the canonical body has foot indices). Empty when one is
// missing.
std::optional<std::array<std::string, 4>> foot_marker_names(const std::vector<std::string>& names,
                                                            const std::string& tracker_name) {
  auto named = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Loaded when the first canonical name is missing and kept for the rest of the loop, so a body
  // that has all four names reads no mapping file.
  std::optional<tracking::TrackerMapping> mapping;
  std::array<std::string, 4> feet;
  for (std::size_t i = 0; i < kFootMarkers.size(); ++i) {
    if (named(kFootMarkers[i])) {
      feet[i] = kFootMarkers[i];
      continue;
    }
    if (!mapping && has_canonical_mapping(tracker_name)) {
      mapping = tracking::TrackerMapping::from_yaml(body_mapping_file(tracker_name));
    }
    const tracking::TrackerMapping::Copy* source = nullptr;
    if (mapping) {
      const auto& entries = mapping->entries();
      if (const auto entry = entries.find(kFootMarkers[i]); entry != entries.end()) {
        // get_if gives null for an entry that is not a plain copy, so a landmark that the mapping
        // builds in another way counts as missing below.
        source = std::get_if<tracking::TrackerMapping::Copy>(&entry->second);
      }
    }
    // One unresolved landmark gives up on all four, because the origin and the forward direction
    // need both heels and both toes.
    if (source == nullptr || !named(*source)) return std::nullopt;
    feet[i] = *source;
  }
  return feet;
}

// Marker rows are row vectors; the transpose gives the column vector that the cross products and
// the matrix product below work with.
Vector3 row(const MarkerView& marker, std::int64_t frame) { return marker.row(frame).transpose(); }

// The unit vector of `v`; ValueError naming `what` when it has no direction (zero length or not
// finite), so a degenerate still frame is refused instead of turning every position into NaN.
Vector3 unit(const Vector3& v, std::int64_t still_frame, std::string_view what) {
  const double length = v.norm();
  // The finiteness test is needed beside the length test: a NaN length compares false with 1e-9
  // and would pass on its own.
  if (!std::isfinite(length) || length < 1e-9) {
    throw ValueError(fmt::format("Cannot define ground axes in still frame {}: {} has no direction",
                                 still_frame, what));
  }
  return v / length;
}

// Frame t of the step t -> t + 1 whose largest foot displacement is smallest, counting only steps
// where all four foot markers are seen in both frames; -1 when none counts.
std::int64_t stillest_frame(const std::array<MarkerView, 4>& feet, std::int64_t frames) {
  std::int64_t best = -1;
  double best_motion = std::numeric_limits<double>::infinity();
  // With zero or one frame the loop body does not run and -1 comes back.
  for (std::int64_t t = 0; t + 1 < frames; ++t) {
    double largest = 0.0;
    bool seen = true;
    for (const MarkerView& foot : feet) {
      const double step = (foot.row(t + 1) - foot.row(t)).norm();
      // A NaN coordinate in either frame makes the step NaN. It has to be caught here, because
      // std::max(largest, NaN) returns largest and would hide the unseen marker.
      if (std::isnan(step)) {
        seen = false;
        break;
      }
      largest = std::max(largest, step);
    }
    // The strict comparison keeps the earliest of equal steps: largest displacements of 5, 2 and 2
    // give frame 1. The best < 0 test accepts the first complete step whatever its size.
    if (seen && (best < 0 || largest < best_motion)) {
      best = t;
      best_motion = largest;
    }
  }
  return best;
}

}  // namespace

Human::Human(std::string name, ModelInfo model_info)
    : Animal(std::move(name), std::move(model_info)) {
  const auto& order = aspect_order();
  // The fixed list sets the order in which these aspects are created, whatever order the model
  // lists them in.
  for (const std::string_view aspect :
       {HumanAspectNames::FACE, HumanAspectNames::LEFT_HAND, HumanAspectNames::RIGHT_HAND}) {
    if (std::find(order.begin(), order.end(), aspect) != order.end()) {
      aspect_from_model_info(std::string(aspect));
    }
  }
}

Human Human::from_tracked_points_array(std::string name, ModelInfo model_info,
                                       const NdArray& array) {
  return make_from_tracked_points_array<Human>(std::move(name), std::move(model_info), array);
}

Human Human::from_parquet(const std::filesystem::path& path,
                          const std::optional<ModelInfo>& model) {
  return make_from_parquet<Human>(path, model);
}

Human Human::from_data(const std::filesystem::path& folder) {
  return make_from_data<Human>(folder);
}

Aspect* Human::find_aspect(std::string_view name) {
  const auto it = aspects().find(std::string(name));
  // The lookup comes first so that operator[] is asked only for a name that exists; a missing name
  // gives null instead.
  return it == aspects().end() ? nullptr : &(*this)[name];
}

Aspect* Human::face() { return find_aspect(HumanAspectNames::FACE); }
Aspect* Human::left_hand() { return find_aspect(HumanAspectNames::LEFT_HAND); }
Aspect* Human::right_hand() { return find_aspect(HumanAspectNames::RIGHT_HAND); }

void Human::add_tracked_points_array(const NdArray& array) {
  Animal::add_tracked_points_array(array);
  for (const std::string_view aspect :
       {HumanAspectNames::FACE, HumanAspectNames::LEFT_HAND, HumanAspectNames::RIGHT_HAND}) {
    // An aspect is served only when the model gives it a range of tracked points and the aspect
    // exists; otherwise it is passed over without a message.
    if (tracked_point_slices().count(std::string(aspect)) > 0 && find_aspect(aspect) != nullptr) {
      add_tracked_points_of(std::string(aspect), array);
    }
  }
}

// Uses the same two conditions as add_tracked_points_array, so errors go to the same optional
// aspects as the points.
void Human::add_reprojection_error_array(const NdArray& errors) {
  Animal::add_reprojection_error_array(errors);
  for (const std::string_view aspect :
       {HumanAspectNames::FACE, HumanAspectNames::LEFT_HAND, HumanAspectNames::RIGHT_HAND}) {
    if (tracked_point_slices().count(std::string(aspect)) > 0 && find_aspect(aspect) != nullptr) {
      add_reprojection_error_of(std::string(aspect), errors);
    }
  }
}

void Human::fix_hands_to_wrist() {
  if (left_hand() == nullptr || right_hand() == nullptr) {
    human_logger.warning("No hands aspects found - cannot fix hands to wrist");
    return;
  }
  std::vector<std::string> missing;
  for (const std::string_view name :
       {HumanAspectNames::BODY, HumanAspectNames::LEFT_HAND, HumanAspectNames::RIGHT_HAND}) {
    const auto names = (*this)[name].anatomical_structure().landmark_names();
    // Any name containing "wrist" passes this test. The exact names are looked up by marker()
    // further down, which throws KeyError when one is missing.
    if (std::none_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find("wrist") != std::string::npos; })) {
      missing.emplace_back(name);
    }
  }
  if (!missing.empty()) {
    human_logger.warning("Wrist markers missing from {}. Cannot fix hands to wrist",
                         runtime::py_repr(Json(missing)));
    return;
  }
  const Aspect& body = (*this)[HumanAspectNames::BODY];
  for (const auto& [hand_name, body_wrist_name] :
       {std::pair{HumanAspectNames::LEFT_HAND, "left_wrist"},
        std::pair{HumanAspectNames::RIGHT_HAND, "right_wrist"}}) {
    Aspect& hand = (*this)[hand_name];
    const Trajectory* hand_xyz = hand.xyz();
    const Trajectory* body_xyz = body.rigid_xyz() != nullptr ? body.rigid_xyz() : body.xyz();
    if (hand_xyz == nullptr || body_xyz == nullptr) {
      throw KeyError(fmt::format("'{}'", TrajectoryNames::XYZ));
    }
    const MarkerView hand_wrist = hand_xyz->marker("wrist");
    const MarkerView body_wrist = body_xyz->marker(body_wrist_name);
    const std::int64_t frames = hand_xyz->num_frames();
    // Frame f of the hand is paired with frame f of the body below, so the counts must agree.
    if (body_xyz->num_frames() != frames) {
      throw ValueError(fmt::format("{} has {} frames but the body has {}", hand_name, frames,
                                   body_xyz->num_frames()));
    }
    auto moved = make_array(hand_xyz->as_array()->shape());
    const std::int64_t markers = hand_xyz->num_markers();
    const NdArray& positions = *hand_xyz->as_array();
    for (std::int64_t f = 0; f < frames; ++f) {
      // One shift for the whole hand, so its shape and orientation stay: a body wrist at (100, 0,
      // 900) and a hand wrist at (90, 5, 880) move every marker by (10, -5, 20).
      const Vector3 offset = row(body_wrist, f) - row(hand_wrist, f);
      for (std::int64_t m = 0; m < markers; ++m) {
        for (int axis = 0; axis < 3; ++axis) {
          (*moved)(f, m, axis) = positions(f, m, axis) + offset[axis];
        }
      }
    }
    // hand_xyz and the wrist view refer to the trajectory replaced here, so they must not be read
    // after this call; the next pass fetches its own.
    hand.add_trajectory(
        Trajectory(std::string(TrajectoryNames::XYZ), moved, hand_xyz->landmark_names()));
  }
}

void Human::put_skeleton_on_ground() {
  Aspect& body = (*this)[HumanAspectNames::BODY];
  const auto foot_names =
      foot_marker_names(body.anatomical_structure().landmark_names(), model_info().tracker_name());
  if (!foot_names) {
    human_logger.warning("Missing foot markers necessary to put skeleton on ground.");
    return;
  }
  human_logger.info("Placing skeleton onto ground");
  const Trajectory* body_xyz = body.xyz();
  if (body_xyz == nullptr) throw KeyError(fmt::format("'{}'", TrajectoryNames::XYZ));
  // The order of kFootMarkers carries over: heels at 0 and 1, toes at 2 and 3. The forward point
  // below relies on it.
  const std::array<MarkerView, 4> feet = {
      body_xyz->marker((*foot_names)[0]), body_xyz->marker((*foot_names)[1]),
      body_xyz->marker((*foot_names)[2]), body_xyz->marker((*foot_names)[3])};
  const std::int64_t still = stillest_frame(feet, body_xyz->num_frames());
  if (still < 0) {
    throw ValueError(
        "No two consecutive frames see all four foot markers; cannot find a still frame to put "
        "the skeleton on the ground");
  }
  // With heels at y = -100 and toes at y = 100 the centre lies at y = 0 and the forward point at y
  // = 100, so forward is +y.
  const Vector3 center =
      (row(feet[0], still) + row(feet[1], still) + row(feet[2], still) + row(feet[3], still)) / 4.0;
  const Vector3 forward_point = (row(feet[3], still) + row(feet[2], still)) / 2.0;
  const Vector3 neck_point = row(body_xyz->marker("neck_center"), still);

  const Vector3 forward = unit(forward_point - center, still, "the direction to the toes");
  const Vector3 up = unit(neck_point - center, still, "the direction to the neck");
  // Forward need not be perpendicular to up. With forward (0, 0.8, 0.6) and up (0, 0, 1) the cross
  // product is (0.8, 0, 0), so x becomes (1, 0, 0) and y becomes (0, 1, 0). The z axis comes out
  // equal to up, and forward settles only the heading.
  const Vector3 x_hat = unit(forward.cross(up), still, "forward × up (forward parallel to up)");
  const Vector3 y_hat = unit(up.cross(x_hat), still, "up × x");
  const Vector3 z_hat = unit(x_hat.cross(y_hat), still, "x × y");
  // With the axes as rows, the product takes the dot product of a point with each axis, which is
  // its coordinate in the ground frame. As columns they would give the inverse rotation.
  Eigen::Matrix3d world_to_ground;
  world_to_ground.row(0) = x_hat.transpose();
  world_to_ground.row(1) = y_hat.transpose();
  world_to_ground.row(2) = z_hat.transpose();

  // Every new array first, so nothing changes when one fails.
  std::vector<std::pair<Aspect*, Trajectory>> moved;
  for (const auto& [aspect_name, aspect] : aspects()) {
    const Trajectory* xyz = aspect.xyz();
    if (xyz == nullptr) continue;
    const NdArray& positions = *xyz->as_array();
    auto grounded = make_array(positions.shape());
    const std::int64_t points = xyz->num_frames() * xyz->num_markers();
    for (std::int64_t i = 0; i < points; ++i) {
      const Vector3 p(positions.values()[i * 3], positions.values()[i * 3 + 1],
                      positions.values()[i * 3 + 2]);
      // Each new coordinate mixes all three old ones, so a point with a single NaN coordinate
      // becomes NaN in all three.
      const Vector3 q = world_to_ground * (p - center);
      std::copy_n(q.data(), 3, grounded->values().begin() + i * 3);
    }
    moved.emplace_back(&(*this)[aspect_name],
                       Trajectory(std::string(TrajectoryNames::XYZ), grounded,
                                  aspect.anatomical_structure().landmark_names()));
  }
  for (auto& [aspect, trajectory] : moved) aspect->add_trajectory(trajectory);
}

}  // namespace quiltra::skeleton
