#pragma once
// The actor of a tracked person: a body plus, when the model has them, a face and two hands. Two
// corrections run before the anatomical calculations: each hand moved so that its wrist sits on
// the body's wrist, and the skeleton put on the ground (a foot-based frame, z up, millimetres).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "skeleton/models/actor.h"

namespace quiltra::skeleton {

namespace HumanAspectNames {
inline constexpr std::string_view BODY = "body";
inline constexpr std::string_view FACE = "face";
inline constexpr std::string_view LEFT_HAND = "left_hand";
inline constexpr std::string_view RIGHT_HAND = "right_hand";
}  // namespace HumanAspectNames

class Human : public Animal {
 public:
  // Aspects in the order body, face, left_hand, right_hand (the latter three only when the model's
  // `order` names them).
  Human(std::string name, ModelInfo model_info);
  static Human from_tracked_points_array(std::string name, ModelInfo model_info,
                                         const NdArray& array);
  static Human from_parquet(const std::filesystem::path& path,
                            const std::optional<ModelInfo>& model = std::nullopt);
  static Human from_data(const std::filesystem::path& folder);

  Aspect* face();
  Aspect* left_hand();
  Aspect* right_hand();

  void add_tracked_points_array(const NdArray& array) override;
  void add_reprojection_error_array(const NdArray& errors) override;

  // Moves every marker of each hand's "3d_xyz" by (body wrist − hand wrist) per frame; the body's
  // wrist comes from "rigid_3d_xyz" when present. Warns and changes nothing when a hand or a wrist
  // marker is missing; KeyError for a hand without a marker named "wrist" or a body without
  // "left_wrist"/"right_wrist" (the left hand may have moved by then). A NaN wrist makes the hand
  // NaN in that frame.
  void fix_hands_to_wrist();

  // Re-expresses every aspect's "3d_xyz" in a frame with its origin at the centre of the feet in
  // the stillest frame, +z toward "neck_center", +y toward the toes, +x to the subject's right.
  // A foot marker the body lacks is the tracker point its canonical mapping copies into it (the
  // big toes of RTMPose for "left_foot_index"/"right_foot_index"). Warns and changes nothing
  // without the four foot markers. ValueError when no pair of
  // consecutive frames sees all four foot markers, or when the still frame's axes are undefined
  // (forward parallel to up, or a point on the centre); KeyError without "neck_center". Nothing
  // changes on failure.
  void put_skeleton_on_ground();

 private:
  Aspect* find_aspect(std::string_view name);
};

}  // namespace quiltra::skeleton
