/*
 * Turns the collected observations into a dense array or a JSON text and writes either to disk.
 * Both forms flatten each observation through to_keypoints(); the array needs equal point counts
 * throughout, whereas the JSON, keyed by point name, takes a mix. save() finishes the conversion
 * before it starts on the output file.
 */
#include "tracking/io/data_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "runtime/errors.h"
#include "runtime/utilities/npy.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::tracking {

DataStore::Array DataStore::to_array() const {
  if (observations.empty()) throw ValueError("DataStore is empty");
  Array array;
  std::int64_t n_points = -1;
  for (const auto& observation : observations) {
    const Keypoints points = observation.to_keypoints();
    // The first observation sets the count; -1 means none seen yet, so a first observation of zero
    // points still fixes it at 0.
    if (n_points >= 0 && points.n_points() != n_points) {
      throw ValueError(fmt::format(
          "all input arrays must have the same shape: frame {} has {} points, expected {}",
          observation.frame_number, points.n_points(), n_points));
    }
    n_points = points.n_points();
    array.values.insert(array.values.end(), points.xyz().data(),
                        points.xyz().data() + points.xyz().size());
  }
  array.shape = {static_cast<std::int64_t>(observations.size()), n_points, 3};
  return array;
}

std::string DataStore::to_json() const {
  nlohmann::ordered_json frames = nlohmann::ordered_json::object();
  for (const auto& observation : observations) {
    const Keypoints points = observation.to_keypoints();
    nlohmann::ordered_json named = nlohmann::ordered_json::object();
    for (int row = 0; row < points.n_points(); ++row) {
      named[points.names()[row]] = {points.xyz()(row, 0), points.xyz()(row, 1), points.xyz()(row, 2)};
    }
    frames[std::to_string(observation.frame_number)] = std::move(named);
  }
  return runtime::py_json_dumps(frames);
}

std::filesystem::path DataStore::save(const std::filesystem::path& path,
                                      std::string_view fmt) const {
  if (fmt == "npy") {
    std::filesystem::path target = path;
    // "run.data" becomes "run.data.npy"; the match is case-sensitive, so "run.NPY" gains a second
    // ending.
    if (target.extension() != ".npy") target += ".npy";
    const Array array = to_array();
    runtime::save_npy(target, array.values, array.shape);
    return target;
  }
  const std::string text = to_json();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // Closing flushes the buffer first, so this one test catches a failed open, write or flush.
  if (!file) throw OSError(fmt::format("Could not write {}", path.string()));
  return path;
}

}  // namespace quiltra::tracking
