#pragma once
// Accumulates a run of observations and writes them as one (frames, points, 3) array (".npy") or
// as JSON keyed by frame number.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/data_primitives/observation.h"

namespace quiltra::tracking {

class DataStore {
 public:
  std::vector<Observation> observations;

  void add(Observation observation) { observations.push_back(std::move(observation)); }

  // Row-major (F, N, 3) values of every observation's flattened points, with that shape.
  // ValueError "DataStore is empty" without observations, and when observations flatten to
  // different point counts.
  struct Array {
    std::vector<double> values;
    std::vector<std::int64_t> shape;
  };
  Array to_array() const;
  // One compact ASCII line: {"<frame>": {"<stage>.<point>": [x, y, z], ...}, ...}; a repeated frame
  // number keeps the place of its first observation and the points of its last.
  std::string to_json() const;
  // fmt "npy": to_array() into `path`, ".npy" appended unless already its ending; any other fmt:
  // the JSON text into `path` unchanged. Returns the path written.
  std::filesystem::path save(const std::filesystem::path& path, std::string_view fmt = "npy") const;
};

}  // namespace quiltra::tracking
