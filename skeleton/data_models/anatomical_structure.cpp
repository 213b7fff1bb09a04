/*
 * Reads anatomy entries from JSON, writes them back, and checks that they fit a list of tracked
 * points. Reading looks only at the shape and type of each value; references between the maps are
 * checked later by validate, which the constructor runs, so entries that do not fit throw before
 * an object exists. from_model_info feeds that constructor from one aspect of a model. Virtual
 * markers are checked first because they extend the names that segments and joints may refer to.
 * The name lists and the summary are derived from the stored members on each call.
 */
#include "skeleton/data_models/anatomical_structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "skeleton/data_models/model_info.h"

namespace quiltra::skeleton {
namespace {

std::string names_repr(const std::vector<std::string>& names) {
  return runtime::py_repr(Json(names));
}

// A missing key and a JSON null both give nullopt, while {} gives a map that is present but empty.
// The context grows with the depth for error messages: where "body", key "bone_length_ratios" and
// entry "thigh" give "body.bone_length_ratios.thigh".
template <class Value>
std::optional<OrderedMap<Value>> optional_map(const Json& object, const char* key,
                                              const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  const std::string context = fmt::format("{}.{}", where, key);
  // Has to come before the loop, since items() would also walk an array and use its indexes as
  // keys.
  as_object(*it, context);
  OrderedMap<Value> result;
  for (const auto& [name, item] : it->items()) {
    if constexpr (std::is_same_v<Value, double>) {
      result[name] = as_number(item, fmt::format("{}.{}", context, name));
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      result[name] = as_text_list(item, fmt::format("{}.{}", context, name));
    } else {
      as_object(item, fmt::format("{}.{}", context, name));
      // Calls the from_json overload of the value's type, which names its fields without the path
      // built here.
      result[name] = item.template get<Value>();
    }
  }
  return result;
}

template <class Value>
Json optional_map_json(const std::optional<OrderedMap<Value>>& map) {
  // An absent map is written as null rather than left out, which optional_map reads back as
  // absent; an empty map is written as {} and stays empty.
  if (!map) return nullptr;
  Json object = Json::object();
  for (const auto& [name, value] : *map) object[name] = value;
  return object;
}

// Treats absent and present-but-empty alike, for the places where only the existence of entries
// matters.
template <class Map>
bool is_empty(const std::optional<Map>& map) {
  return !map || map->empty();
}

}  // namespace

void to_json(Json& j, const VirtualMarkerDefinition& value) {
  j = Json{{"marker_names", value.marker_names}, {"marker_weights", value.marker_weights}};
}
// The two lists are read separately; validate is what requires them to be of equal length.
void from_json(const Json& j, VirtualMarkerDefinition& value) {
  value.marker_names = as_text_list(
      required_field(j, "marker_names", "a virtual marker definition"), "marker_names");
  value.marker_weights = as_number_list(
      required_field(j, "marker_weights", "a virtual marker definition"), "marker_weights");
}

void to_json(Json& j, const SegmentConnection& value) {
  j = Json{{"proximal", value.proximal}, {"distal", value.distal}};
}
void from_json(const Json& j, SegmentConnection& value) {
  value.proximal = as_text(required_field(j, "proximal", "a segment connection"), "proximal");
  value.distal = as_text(required_field(j, "distal", "a segment connection"), "distal");
}

void to_json(Json& j, const SegmentCenterOfMassDefinition& value) {
  j = Json{{"segment_com_length", value.segment_com_length},
           {"segment_com_percentage", value.segment_com_percentage}};
}
void from_json(const Json& j, SegmentCenterOfMassDefinition& value) {
  constexpr const char* where = "a center of mass definition";
  value.segment_com_length =
      as_number(required_field(j, "segment_com_length", where), "segment_com_length");
  value.segment_com_percentage =
      as_number(required_field(j, "segment_com_percentage", where), "segment_com_percentage");
}

AnatomyEntries anatomy_entries_from_json(const Json& object, const std::string& where) {
  AnatomyEntries entries;
  entries.virtual_marker_definitions =
      optional_map<VirtualMarkerDefinition>(object, "virtual_marker_definitions", where);
  entries.segment_connections =
      optional_map<SegmentConnection>(object, "segment_connections", where);
  entries.center_of_mass_definitions =
      optional_map<SegmentCenterOfMassDefinition>(object, "center_of_mass_definitions", where);
  entries.bone_length_ratios = optional_map<double>(object, "bone_length_ratios", where);
  entries.joint_hierarchy =
      optional_map<std::vector<std::string>>(object, "joint_hierarchy", where);
  return entries;
}

// Sets these five keys in the caller's object, replacing earlier values under them and keeping its
// other keys.
void anatomy_entries_to_json(const AnatomyEntries& entries, Json& object) {
  object["virtual_marker_definitions"] = optional_map_json(entries.virtual_marker_definitions);
  object["segment_connections"] = optional_map_json(entries.segment_connections);
  object["center_of_mass_definitions"] = optional_map_json(entries.center_of_mass_definitions);
  object["bone_length_ratios"] = optional_map_json(entries.bone_length_ratios);
  object["joint_hierarchy"] = optional_map_json(entries.joint_hierarchy);
}

AnatomicalStructure::AnatomicalStructure(std::vector<MarkerName> tracked_point_names,
                                         AnatomyEntries entries)
    : tracked_point_names_(std::move(tracked_point_names)), entries_(std::move(entries)) {
  // Must follow the member initialisers: validate reads the members, and the parameters have been
  // moved from by then.
  validate();
}

AnatomicalStructure AnatomicalStructure::from_model_info(const ModelInfo& model,
                                                         const std::string& aspect_name) {
  const auto it = model.aspects().find(aspect_name);
  if (it == model.aspects().end()) {
    // Gathered only for the error message, so that a mistyped aspect name can be compared with the
    // existing ones.
    std::vector<std::string> available;
    for (const auto& [name, aspect] : model.aspects()) available.push_back(name);
    throw KeyError(fmt::format("Aspect '{}' not found in model '{}'. Available aspects: {}",
                               aspect_name, model.name(), names_repr(available)));
  }
  return AnatomicalStructure(it->second.tracked_points_names, it->second.anatomy);
}

// Throws ValueError at the first rule broken; later rules rely on the earlier ones having passed.
void AnatomicalStructure::validate() const {
  const std::set<std::string> tracked(tracked_point_names_.begin(), tracked_point_names_.end());
  // Starts as the tracked points and gains each virtual marker that passes. `tracked` itself stays
  // unchanged, so a virtual marker can be built only from tracked points, never from another
  // virtual marker, whatever the order of the definitions.
  std::set<std::string> valid = tracked;

  if (entries_.virtual_marker_definitions) {
    for (const auto& [name, definition] : *entries_.virtual_marker_definitions) {
      if (definition.marker_names.size() != definition.marker_weights.size()) {
        throw ValueError(fmt::format(
            "The number of marker names must match the number of marker weights for virtual "
            "marker{}. Currently there are {} names and {} weights.",
            name, definition.marker_names.size(), definition.marker_weights.size()));
      }
      // Collects every unknown component first, so one error names them all.
      std::vector<std::string> invalid;
      for (const auto& component : definition.marker_names) {
        if (!tracked.contains(component)) invalid.push_back(component);
      }
      if (!invalid.empty()) {
        throw ValueError(fmt::format(
            "The marker(s) {} used to calculate virtual marker {} are not in tracked_points list",
            names_repr(invalid), name));
      }
      double weight_sum = 0.0;
      for (double weight : definition.marker_weights) weight_sum += weight;
      // The sum may be off by 0.01 to allow for rounded weights: three times 0.333 gives 0.999 and
      // passes, 0.5 and 0.4 give 0.9 and fail. An empty definition passes the length check but
      // sums to 0 and is refused here. Written as a negation so that a NaN sum, which fails both
      // comparisons, is refused too.
      if (!(weight_sum >= 0.99 && weight_sum <= 1.01)) {
        throw ValueError(fmt::format(
            "Marker weights must sum to approximately 1 for virtual marker {}. Current sum is {}.",
            name, runtime::py_float_repr(weight_sum)));
      }
      valid.insert(name);
    }
  }

  if (entries_.segment_connections) {
    // Either end may be a tracked point or a virtual marker, as `valid` holds both by now.
    for (const auto& [segment, connection] : *entries_.segment_connections) {
      if (!valid.contains(connection.proximal)) {
        throw ValueError(fmt::format("The proximal marker {} for {} is not in the list of markers.",
                                     connection.proximal, segment));
      }
      if (!valid.contains(connection.distal)) {
        throw ValueError(fmt::format("The distal marker {} for {} is not in the list of markers.",
                                     connection.distal, segment));
      }
    }
  }

  if (!is_empty(entries_.center_of_mass_definitions)) {
    // Also ensures that the optional dereferenced in the loop below holds a map. An empty set of
    // definitions does not get here and needs no segments.
    if (is_empty(entries_.segment_connections)) {
      throw ValueError("Center of mass definitions require defined segment_connections");
    }
    for (const auto& [segment, definition] : *entries_.center_of_mass_definitions) {
      if (entries_.segment_connections->count(segment) == 0) {
        throw ValueError(fmt::format(
            "Center of mass contains segment: {}, which is not in segment connections.", segment));
      }
    }
  }

  if (entries_.joint_hierarchy) {
    // Parents and children may be tracked or virtual. A parent with an empty child list passes;
    // unknown children are collected per parent and reported together.
    for (const auto& [parent, children] : *entries_.joint_hierarchy) {
      if (!valid.contains(parent)) {
        throw ValueError(fmt::format(
            "Joint hierarchy contains parent joint: {}, which not in list of markers.", parent));
      }
      std::vector<std::string> unknown;
      for (const auto& child : children) {
        if (!valid.contains(child)) unknown.push_back(child);
      }
      if (!unknown.empty()) {
        throw ValueError(fmt::format(
            "{} in joint hierarchy contains children not in the list of markers. Unknown "
            "markers: {}",
            parent, names_repr(unknown)));
      }
    }
  }
}

std::vector<MarkerName> AnatomicalStructure::virtual_marker_names() const {
  std::vector<MarkerName> names;
  if (entries_.virtual_marker_definitions) {
    for (const auto& [name, definition] : *entries_.virtual_marker_definitions) {
      names.push_back(name);
    }
  }
  return names;
}

// Tracked points come first in their given order, so their indexes are the same as in the tracked
// list; with 33 of them, the first virtual marker has index 33.
std::vector<MarkerName> AnatomicalStructure::landmark_names() const {
  std::vector<MarkerName> names = tracked_point_names_;
  for (auto& name : virtual_marker_names()) names.push_back(std::move(name));
  return names;
}

std::string AnatomicalStructure::summary() const {
  // The emptiness test comes first because size() is read through the optional. For the joint
  // hierarchy the count is that of parents: 3 parents with 5 children in all show as "3 joint
  // hierarchies".
  auto count_or = [](const auto& map, std::string_view noun, std::string_view none) {
    return is_empty(map) ? std::string(none) : fmt::format("{} {}", map->size(), noun);
  };
  return fmt::format(
      "  {} tracked points\n  {}\n  {}\n  {}\n  {}", tracked_point_names_.size(),
      count_or(entries_.virtual_marker_definitions, "virtual markers", "No virtual markers"),
      count_or(entries_.segment_connections, "segments", "No segment connections"),
      count_or(entries_.center_of_mass_definitions, "center of mass definitions",
               "No center of mass definitions"),
      count_or(entries_.joint_hierarchy, "joint hierarchies", "No joint hierarchy"));
}

}  // namespace quiltra::skeleton
