#pragma once
// A loaded tracking model: which named points a tracker delivers, in which order, grouped into
// aspects, with each aspect's anatomy. Read from a tracking-model YAML file or from the dictionary
// form stored in result metadata.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/data_models/json_fields.h"

namespace quiltra::skeleton {

struct AspectInfo {
  std::vector<std::string> tracked_points_names;  // raw order
  std::int64_t num_tracked_points = 0;
  AnatomyEntries anatomy;
};
// Dictionary form: the field names above, the anatomy entries under their file keys.
void to_json(Json& j, const AspectInfo& aspect);
void from_json(const Json& j, AspectInfo& aspect);

// A half-open index range over the marker axis of the raw tracker array.
struct IndexRange {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  bool operator==(const IndexRange&) const = default;
};

class ModelInfo {
 public:
  ModelInfo(std::string name, std::string tracker_name, OrderedMap<AspectInfo> aspects,
            std::vector<std::string> order);

  // Reads a tracking-model file. FileNotFoundError when missing, ValueError for malformed YAML or
  // wrong value types, KeyError for a missing key (naming it).
  static ModelInfo from_config_path(const std::filesystem::path& path);
  // The same from a parsed document (top-level keys name, tracker_name, aspects, order).
  static ModelInfo from_config(const Json& document);
  // The document's `aspects` mapping as aspect name -> AspectInfo, in document order; names of a
  // "generated" list are its convention filled with 0 … count − 1.
  static OrderedMap<AspectInfo> get_aspects_from_config(const Json& document);
  // From the dictionary form; ValueError "Dictionary must contain 'name', 'tracker_name',
  // 'aspects', and 'order' keys." when one of them is missing.
  static ModelInfo from_model_dict(const Json& dictionary);

  const std::string& name() const { return name_; }
  const std::string& tracker_name() const { return tracker_name_; }
  const OrderedMap<AspectInfo>& aspects() const { return aspects_; }
  const std::vector<std::string>& order() const { return order_; }

  // Aspect name -> its range over the raw marker axis, walking `order`; aspects outside `order`
  // get none. KeyError for an ordered aspect without an entry.
  OrderedMap<IndexRange> tracked_point_slices() const;

 private:
  std::string name_;
  std::string tracker_name_;
  OrderedMap<AspectInfo> aspects_;
  std::vector<std::string> order_;
};
void to_json(Json& j, const ModelInfo& model);

}  // namespace quiltra::skeleton
