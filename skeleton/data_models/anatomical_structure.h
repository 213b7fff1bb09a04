#pragma once
// The anatomy of one aspect of a tracking model (a body, a face, a hand, a board): its tracked
// points, virtual markers computed from weighted points, segments, centre-of-mass table, joint
// hierarchy and bone-length ratios. Validated once when built, then only read.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "skeleton/data_models/json_fields.h"

namespace quiltra::skeleton {

template <class Value>
using OrderedMap = nlohmann::ordered_map<std::string, Value>;

using MarkerName = std::string;
using SegmentName = std::string;
using BoneKey = std::string;  // "{parent}->{child}"

// A marker that is the weighted sum of other markers, frame by frame.
struct VirtualMarkerDefinition {
  std::vector<MarkerName> marker_names;
  std::vector<double> marker_weights;
};

struct SegmentConnection {
  MarkerName proximal;
  MarkerName distal;
};

struct SegmentCenterOfMassDefinition {
  double segment_com_length = 0.0;      // fraction of the way from proximal to distal
  double segment_com_percentage = 0.0;  // fraction of whole-body mass, a plain multiplier
};

using BoneLengthRatios = OrderedMap<double>;  // bone key -> fraction of standing height
using JointHierarchy = OrderedMap<std::vector<MarkerName>>;  // parent -> children

// JSON forms: records by their field names (extra keys ignored, missing ones a ValueError).
void to_json(Json& j, const VirtualMarkerDefinition& value);
void from_json(const Json& j, VirtualMarkerDefinition& value);
void to_json(Json& j, const SegmentConnection& value);
void from_json(const Json& j, SegmentConnection& value);
void to_json(Json& j, const SegmentCenterOfMassDefinition& value);
void from_json(const Json& j, SegmentCenterOfMassDefinition& value);

// The optional anatomy entries of an aspect, each absent when its source leaves it out.
struct AnatomyEntries {
  std::optional<OrderedMap<VirtualMarkerDefinition>> virtual_marker_definitions;
  std::optional<OrderedMap<SegmentConnection>> segment_connections;
  std::optional<OrderedMap<SegmentCenterOfMassDefinition>> center_of_mass_definitions;
  std::optional<BoneLengthRatios> bone_length_ratios;
  std::optional<JointHierarchy> joint_hierarchy;
};
// Reads the five entries from a JSON object (file keys; null or missing = absent); `where` names
// the source in type errors.
AnatomyEntries anatomy_entries_from_json(const Json& object, const std::string& where);
// Writes the five entries under their file keys (absent ones as null).
void anatomy_entries_to_json(const AnatomyEntries& entries, Json& object);

class ModelInfo;

class AnatomicalStructure {
 public:
  // Runs the cross-field checks in order; the first failure is a ValueError with its message.
  AnatomicalStructure(std::vector<MarkerName> tracked_point_names, AnatomyEntries entries);

  // The structure of one aspect of a model; KeyError when the model has no such aspect.
  static AnatomicalStructure from_model_info(const ModelInfo& model,
                                             const std::string& aspect_name);

  const std::vector<MarkerName>& tracked_point_names() const { return tracked_point_names_; }
  const std::optional<OrderedMap<VirtualMarkerDefinition>>& virtual_markers_definitions() const {
    return entries_.virtual_marker_definitions;
  }
  const std::optional<OrderedMap<SegmentConnection>>& segment_connections() const {
    return entries_.segment_connections;
  }
  const std::optional<OrderedMap<SegmentCenterOfMassDefinition>>& center_of_mass_definitions()
      const {
    return entries_.center_of_mass_definitions;
  }
  const std::optional<BoneLengthRatios>& bone_length_ratios() const {
    return entries_.bone_length_ratios;
  }
  const std::optional<JointHierarchy>& joint_hierarchy() const { return entries_.joint_hierarchy; }

  // Tracked point names followed by the virtual marker names, in definition order (a new list).
  std::vector<MarkerName> landmark_names() const;
  std::vector<MarkerName> virtual_marker_names() const;
  // Five lines, each indented by two blanks.
  std::string summary() const;

 private:
  void validate() const;

  std::vector<MarkerName> tracked_point_names_;
  AnatomyEntries entries_;
};

}  // namespace quiltra::skeleton
