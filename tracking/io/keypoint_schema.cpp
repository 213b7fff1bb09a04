/*
 * Turns keypoint schema files into lists of point names and pairs of connected names. Each loader
 * parses its file afresh through load_yaml_plain and checks the shape of the data before copying
 * out the texts, so nothing is cached between calls. The whole-body loader builds on the plain
 * name loader and adds checks on the count and on the name in each hand and face slot.
 */
#include "tracking/io/keypoint_schema.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/system/data_paths.h"
#include "tracking/io/yaml_plain.h"

namespace quiltra::tracking {

std::filesystem::path keypoint_detectors_folder() {
  return runtime::data_file_path("tracking/keypoint_detectors");
}

std::filesystem::path keypoint_detector_file(std::string_view relative) {
  return runtime::data_file_path(fmt::format("tracking/keypoint_detectors/{}", relative));
}

std::vector<std::string> load_point_names(const std::filesystem::path& path) {
  const auto schema = load_yaml_plain(path);
  // An empty file parses to null and ends here too. The check must come before the lookup below,
  // because operator[] on a const JSON object requires the key to exist.
  if (!schema.is_object() || !schema.contains("tracked_points")) {
    throw KeyError(fmt::format("'tracked_points' (keypoint schema file {})", path.string()));
  }
  const auto& points = schema["tracked_points"];
  std::vector<std::string> names;
  if (!points.is_array()) {
    throw ValueError(fmt::format("tracked_points must be a list of names in {}", path.string()));
  }
  for (const auto& point : points) {
    // An unquoted 3 or yes is parsed as a number or a boolean and is refused here; in quotes it is
    // a name.
    if (!point.is_string()) {
      throw ValueError(fmt::format("tracked_points must be a list of names in {}, got {}",
                                   path.string(), point.dump()));
    }
    names.push_back(point.get<std::string>());
  }
  return names;
}

std::vector<std::string> load_wholebody_point_names(const std::filesystem::path& path) {
  auto names = load_point_names(path);
  // The count comes first because the loop below indexes slots up to 132.
  if (names.size() != kWholebodyPointCount) {
    throw ValueError(fmt::format("Whole-body schema {} must list {} tracked points, found {}",
                                 path.string(), kWholebodyPointCount, names.size()));
  }
  // The regions by which connections are grouped: slots 23-43, 44-64 and 65-132.
  struct Region {
    std::size_t first, last;
    std::string_view prefix;
  };
  for (const Region& region :
       {Region{23, 43, "right_hand_"}, Region{44, 64, "left_hand_"}, Region{65, 132, "face_"}}) {
    // `last` is inclusive, so the regions hold 21, 21 and 68 names. Slots 0 to 22 are not checked
    // for a prefix.
    for (std::size_t i = region.first; i <= region.last; ++i) {
      if (!names[i].starts_with(region.prefix)) {
        throw ValueError(fmt::format("Whole-body schema {}: point {} ('{}') must begin with '{}'",
                                     path.string(), i, names[i], region.prefix));
      }
    }
  }
  return names;
}

std::vector<Connection> load_connections(const std::filesystem::path& path) {
  const auto schema = load_yaml_plain(path);
  std::vector<Connection> connections;
  // A "connections:" key with nothing after it parses to null and is treated like an absent key.
  if (!schema.is_object() || !schema.contains("connections") || schema["connections"].is_null()) {
    return connections;
  }
  const auto& items = schema["connections"];
  if (!items.is_array()) {
    throw ValueError(fmt::format("connections must be a list of pairs in {}", path.string()));
  }
  for (const auto& item : items) {
    // The size is tested before the items are read. Whether the names occur in tracked_points is
    // not checked here.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) {
      throw ValueError(fmt::format("Connection must be a pair of point names, got {} in {}",
                                   item.dump(), path.string()));
    }
    connections.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return connections;
}

}  // namespace quiltra::tracking
