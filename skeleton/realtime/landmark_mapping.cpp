/*
 * Turns a tracker's landmark mapping into a flat list of prefixed source names and weights, then
 * uses that list to compute canonical positions for a frame. The constructor builds the strings
 * once, so apply is left with lookups and arithmetic. The free functions pick a detector's mapping
 * files from one static table; loading such a file into a TrackerMapping is up to the caller.
 */
#include "skeleton/realtime/landmark_mapping.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/errors.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::skeleton {
namespace {

struct DetectorMappingFiles {
  std::string_view detector_type;
  std::string_view body;
  std::string_view hand;
};
constexpr DetectorMappingFiles kMappingFiles[] = {
    {"rtmpose", "rtmpose/body/rtmpose_body_to_canonical_mapping.yaml",
     "rtmpose/hand/rtmpose_hand_to_canonical_mapping.yaml"},
    {"mediapipe", "mediapipe/body/mediapipe_body_to_canonical_mapping.yaml",
     "mediapipe/hands/mediapipe_hand_to_canonical_mapping.yaml"},
};

// Exact, case-sensitive match. The reference points into a static table, so it stays valid. The
// error text lists the detector names by hand and needs extending along with kMappingFiles.
const DetectorMappingFiles& mapping_files(std::string_view detector_type) {
  for (const auto& files : kMappingFiles) {
    if (files.detector_type == detector_type) return files;
  }
  throw ValueError(
      fmt::format("Unknown detector_type '{}': expected 'rtmpose' or 'mediapipe'", detector_type));
}

}  // namespace

// Names are copied, so the mapping may be a temporary that dies right after this call.
LandmarkMapping::LandmarkMapping(const tracking::TrackerMapping& mapping) {
  using Tm = tracking::TrackerMapping;
  const std::string& prefix = mapping.prefix();
  for (const auto& [canonical, entry] : mapping.entries()) {
    Entry compiled{canonical, Kind::copy, {}};
    if (const auto* copy = std::get_if<Tm::Copy>(&entry)) {
      // The 1.0 is filler: apply reads no weight for a copy or a plain mean.
      compiled.sources.emplace_back(prefix + *copy, 1.0);
    } else if (const auto* mean = std::get_if<Tm::Mean>(&entry)) {
      compiled.kind = Kind::mean;
      for (const auto& name : *mean) compiled.sources.emplace_back(prefix + name, 1.0);
    } else {
      compiled.kind = Kind::weighted_mean;
      for (const auto& [name, weight] : std::get<Tm::WeightedMean>(entry)) {
        compiled.sources.emplace_back(prefix + name, weight);
      }
    }
    entries_.push_back(std::move(compiled));
  }
}

void LandmarkMapping::apply(const PointMap& positions, PointMap& out) const {
  // Clearing first means out must not be the same table as positions.
  out.clear();
  for (const Entry& entry : entries_) {
    if (entry.kind == Kind::copy) {
      if (const Eigen::Vector3d* p = positions.find(entry.sources.front().first))
        out.set(entry.canonical, *p);
      continue;
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double total = 0.0;
    int count = 0;
    for (const auto& [name, weight] : entry.sources) {
      const Eigen::Vector3d* p = positions.find(name);
      if (p == nullptr) continue;
      if (entry.kind == Kind::mean) {
        // Starting from the first value, not from zero plus it, keeps the sign of a -0.0
        // coordinate.
        sum = count == 0 ? *p : Eigen::Vector3d(sum + *p);
      } else {
        sum = count == 0 ? Eigen::Vector3d(weight * *p) : Eigen::Vector3d(sum + weight * *p);
        total += weight;
      }
      ++count;
    }
    if (count == 0) continue;
    if (entry.kind == Kind::mean) {
      out.set(entry.canonical, sum / count);
    } else if (total > 0.0) {
      // Dividing by the weights present makes up for absent sources: with weights 0.75 and 0.25
      // and the second source missing, 0.75 * p / 0.75 gives p back.
      out.set(entry.canonical, sum / total);
    }
  }
}

std::vector<std::string> LandmarkMapping::canonical_names() const {
  std::vector<std::string> names;
  for (const Entry& entry : entries_) names.push_back(entry.canonical);
  return names;
}

bool has_canonical_mapping(std::string_view detector_type) {
  return std::any_of(std::begin(kMappingFiles), std::end(kMappingFiles),
                     [&](const auto& files) { return files.detector_type == detector_type; });
}

std::filesystem::path body_mapping_file(std::string_view detector_type) {
  return tracking::keypoint_detector_file(mapping_files(detector_type).body);
}

std::filesystem::path hand_mapping_file(std::string_view detector_type) {
  return tracking::keypoint_detector_file(mapping_files(detector_type).hand);
}

}  // namespace quiltra::skeleton
