/*
 * Turns a plain mapping into typed entries and lists the names they use. All checks happen in the
 * constructor, so the other methods can count on lists and maps that are not empty; from_yaml only
 * loads a file and hands it over. Entries keep the bare point names, and the prefix is joined on
 * when names are listed or looked up, which is why both must add it in the same way.
 */
#include "tracking/io/tracker_mapping.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "tracking/io/yaml_plain.h"

namespace quiltra::tracking {

// Stops at the first bad entry by throwing, so a half-filled mapping never reaches a caller.
TrackerMapping::TrackerMapping(const nlohmann::ordered_json& entries, std::string prefix)
    : prefix_(std::move(prefix)) {
  if (!entries.is_object()) {
    throw TypeError(fmt::format("Mapping YAML must be a dict at top level, got {}",
                                plain_kind_name(entries)));
  }
  for (const auto& [canonical, value] : entries.items()) {
    if (value.is_string()) {
      entries_[canonical] = Copy(value.get<std::string>());
    } else if (value.is_array()) {
      // apply() would leave out a landmark without sources on every call, with no message, so the
      // empty list is refused here.
      if (value.empty()) throw ValueError(fmt::format("List mapping for '{}' is empty", canonical));
      Mean names;
      for (const auto& name : value) {
        if (!name.is_string()) {
          throw TypeError(fmt::format("List mapping for '{}' must hold point names, got {}",
                                      canonical, plain_kind_name(name)));
        }
        names.push_back(name.get<std::string>());
      }
      entries_[canonical] = std::move(names);
    } else if (value.is_object()) {
      if (value.empty()) throw ValueError(fmt::format("Dict mapping for '{}' is empty", canonical));
      WeightedMean weights;
      for (const auto& [name, weight] : value.items()) {
        // Whole numbers are accepted and widened to double. Zero and negative weights pass as
        // well; apply() then leaves the landmark out when the weights present do not sum above 0.
        if (!weight.is_number() || weight.is_boolean()) {
          throw TypeError(fmt::format("Weight of '{}' in the mapping for '{}' must be a number, got {}",
                                      name, canonical, plain_kind_name(weight)));
        }
        weights.emplace_back(name, weight.get<double>());
      }
      entries_[canonical] = std::move(weights);
    } else {
      throw TypeError(fmt::format("Mapping entry for '{}' must be str, list, or dict, got {}",
                                  canonical, plain_kind_name(value)));
    }
  }
}

TrackerMapping TrackerMapping::from_yaml(const std::filesystem::path& yaml_path,
                                         std::string prefix) {
  // An empty file loads as null, so the constructor throws a TypeError that names NoneType.
  return TrackerMapping(load_yaml_plain(yaml_path), std::move(prefix));
}

std::vector<std::string> TrackerMapping::canonical_names() const {
  std::vector<std::string> names;
  for (const auto& [canonical, entry] : entries_) names.push_back(canonical);
  return names;
}

std::vector<std::string> TrackerMapping::tracker_names() const {
  std::vector<std::string> names;
  // With the prefix "right_hand_", a copy of "a" followed by a mean of "b" and "c" gives
  // right_hand_a, right_hand_b, right_hand_c. Weights are dropped, so a point with weight 0 is
  // listed too.
  for (const auto& [canonical, entry] : entries_) {
    if (const auto* copy = std::get_if<Copy>(&entry)) {
      names.push_back(prefix_ + *copy);
    } else if (const auto* mean = std::get_if<Mean>(&entry)) {
      for (const auto& name : *mean) names.push_back(prefix_ + name);
    } else {
      for (const auto& [name, weight] : std::get<WeightedMean>(entry)) names.push_back(prefix_ + name);
    }
  }
  return names;
}

std::string TrackerMapping::to_string() const {
  if (prefix_.empty()) return fmt::format("TrackerMapping({} entries)", entries_.size());
  return fmt::format("TrackerMapping({} entries, prefix='{}')", entries_.size(), prefix_);
}

}  // namespace quiltra::tracking
