#pragma once
// Canonical anatomical landmarks derived from a tracker's points. Each entry is a copy of one point,
// the mean of a list of points, or the weighted mean of a map point -> weight. Point names are
// looked up with `prefix` in front ("right_hand_" for a right-hand mapping).

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::tracking {

class TrackerMapping {
 public:
  using Copy = std::string;
  using Mean = std::vector<std::string>;
  using WeightedMean = std::vector<std::pair<std::string, double>>;
  using Entry = std::variant<Copy, Mean, WeightedMean>;

  // `entries`: a plain mapping canonical name -> text, list of texts or map text -> number,
  // validated in order (ValueError for an empty list or map, TypeError for another kind).
  explicit TrackerMapping(const nlohmann::ordered_json& entries, std::string prefix = "");
  // Reads a canonical mapping file; TypeError when its top level is not a mapping.
  static TrackerMapping from_yaml(const std::filesystem::path& yaml_path, std::string prefix = "");

  const OrderedMap<Entry>& entries() const { return entries_; }
  const std::string& prefix() const { return prefix_; }
  std::vector<std::string> canonical_names() const;
  // Every referenced point name with the prefix, in entry order, repeats included.
  std::vector<std::string> tracker_names() const;
  // "TrackerMapping({n} entries)" or "TrackerMapping({n} entries, prefix='{prefix}')".
  std::string to_string() const;

  // Canonical name -> position, in entry order. `positions` maps tracker point names to vectors of
  // one common length (any map whose find() yields an Eigen vector). A landmark whose sources are
  // all absent (or whose present weights do not sum above 0) is left out; NaN values take part.
  template <class PositionMap>
  OrderedMap<Eigen::VectorXd> apply(const PositionMap& positions) const;

 private:
  OrderedMap<Entry> entries_;
  std::string prefix_;
};

template <class PositionMap>
OrderedMap<Eigen::VectorXd> TrackerMapping::apply(const PositionMap& positions) const {
  OrderedMap<Eigen::VectorXd> result;
  std::string key;
  auto lookup = [&](const std::string& name) -> const auto* {
    key.assign(prefix_).append(name);
    const auto found = positions.find(key);
    return found == positions.end() ? nullptr : &found->second;
  };
  for (const auto& [canonical, entry] : entries_) {
    if (const auto* copy = std::get_if<Copy>(&entry)) {
      if (const auto* position = lookup(*copy)) result[canonical] = position->template cast<double>();
    } else if (const auto* mean = std::get_if<Mean>(&entry)) {
      Eigen::VectorXd sum;
      int count = 0;
      for (const auto& name : *mean) {
        if (const auto* position = lookup(name)) {
          if (count == 0) sum = position->template cast<double>();
          else sum += position->template cast<double>();
          ++count;
        }
      }
      if (count > 0) result[canonical] = sum / count;
    } else {
      Eigen::VectorXd sum;
      double total = 0.0;
      bool any = false;
      for (const auto& [name, weight] : std::get<WeightedMean>(entry)) {
        if (const auto* position = lookup(name)) {
          if (!any) sum = weight * position->template cast<double>();
          else sum += weight * position->template cast<double>();
          total += weight;
          any = true;
        }
      }
      if (any && total > 0.0) result[canonical] = sum / total;
    }
  }
  return result;
}

}  // namespace quiltra::tracking
