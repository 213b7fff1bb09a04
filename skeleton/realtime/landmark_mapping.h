#pragma once
// A tracker-to-canonical landmark mapping made ready for per-frame use: the mapping's entries
// resolved once into their prefixed source names, applied onto reused tables without allocating.
// Results equal tracking::TrackerMapping::apply.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skeleton/realtime/named_table.h"
#include "tracking/io/tracker_mapping.h"

namespace quiltra::skeleton {

class LandmarkMapping {
 public:
  explicit LandmarkMapping(const tracking::TrackerMapping& mapping);

  // Canonical name -> position in entry order, into `out` (cleared first). A landmark whose sources
  // are all absent, or whose present weights do not sum above 0, is left out.
  void apply(const PointMap& positions, PointMap& out) const;

  // The canonical names, in entry order.
  std::vector<std::string> canonical_names() const;

 private:
  enum class Kind { copy, mean, weighted_mean };
  struct Entry {
    std::string canonical;
    Kind kind;
    std::vector<std::pair<std::string, double>> sources;  // prefixed names and weights
  };
  std::vector<Entry> entries_;
};

// Whether `detector_type` names a detector with canonical mapping files.
bool has_canonical_mapping(std::string_view detector_type);
// The canonical mapping files of a body or hand detector ("rtmpose" or "mediapipe"); ValueError for
// any other detector type.
std::filesystem::path body_mapping_file(std::string_view detector_type);
std::filesystem::path hand_mapping_file(std::string_view detector_type);

}  // namespace quiltra::skeleton
