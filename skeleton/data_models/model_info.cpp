/*
 * Turns tracking-model documents into ModelInfo objects and back, and works out where each aspect
 * lies on the marker axis. The YAML route runs through from_config and get_aspects_from_config,
 * which resolve listed or generated names; the dictionary route runs through from_model_dict and
 * from_json, which read names already resolved. Both end in the same constructor, and to_json
 * writes the form that from_model_dict reads. Whether each ordered aspect exists is checked in
 * tracked_point_slices, not while loading.
 */
#include "skeleton/data_models/model_info.h"

#include <fmt/format.h>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "tracking/io/yaml_plain.h"

namespace quiltra::skeleton {
namespace {

// Formats the convention once per index: face_{:04d} with count 2 gives face_0000 and face_0001.
// With count 0 the loop does not run, so the list is empty and the convention is not formatted at
// all.
std::vector<std::string> generated_names(const Json& naming, const std::string& aspect) {
  const std::string where = fmt::format("tracked_points of aspect '{}'", aspect);
  as_object(naming, where + ".names");
  const std::string convention = as_text(required_field(naming, "convention", where), "convention");
  const std::int64_t count = as_integer(required_field(naming, "count", where), "count");
  // Must come before reserve, where a negative count cast to std::size_t would become a huge size.
  if (count < 0) {
    throw ValueError(fmt::format(
        "count: Input should be a non-negative integer, got {} for aspect '{}'", count, aspect));
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  try {
    for (std::int64_t i = 0; i < count; ++i) {
      // fmt::runtime is needed because the pattern is known only once the document is read. A bad
      // pattern therefore shows up as fmt::format_error, which the catch turns into a ValueError
      // naming the pattern and the aspect.
      names.push_back(fmt::format(fmt::runtime(convention), i));
    }
  } catch (const fmt::format_error& error) {
    throw ValueError(fmt::format("Invalid name convention '{}' for aspect '{}': {}", convention,
                                 aspect, error.what()));
  }
  return names;
}

}  // namespace

void to_json(Json& j, const AspectInfo& aspect) {
  j = Json{{"tracked_points_names", aspect.tracked_points_names},
           {"num_tracked_points", aspect.num_tracked_points}};
  // Has to follow the assignment above, which replaces the whole of j and would drop anatomy keys
  // written earlier.
  anatomy_entries_to_json(aspect.anatomy, j);
}

void from_json(const Json& j, AspectInfo& aspect) {
  as_object(j, "AspectInfo");
  aspect.tracked_points_names =
      as_text_list(required_field(j, "tracked_points_names", "AspectInfo"), "tracked_points_names");
  // An absent count defaults to the number of names; a present one is taken as read, and it sets
  // the width of the aspect's slice.
  aspect.num_tracked_points = integer_field(
      j, "num_tracked_points", static_cast<std::int64_t>(aspect.tracked_points_names.size()));
  aspect.anatomy = anatomy_entries_from_json(j, "AspectInfo");
}

ModelInfo::ModelInfo(std::string name, std::string tracker_name, OrderedMap<AspectInfo> aspects,
                     std::vector<std::string> order)
    : name_(std::move(name)),
      tracker_name_(std::move(tracker_name)),
      aspects_(std::move(aspects)),
      order_(std::move(order)) {}

OrderedMap<AspectInfo> ModelInfo::get_aspects_from_config(const Json& document) {
  const Json& aspects = as_object(required_field(document, "aspects", "the model file"), "aspects");
  OrderedMap<AspectInfo> result;
  for (const auto& [name, entry] : aspects.items()) {
    const std::string where = fmt::format("aspect '{}'", name);
    as_object(entry, where);
    const Json& tracked_points = required_field(entry, "tracked_points", where);
    as_object(tracked_points, where + ".tracked_points");
    const std::string points_where = fmt::format("tracked_points of aspect '{}'", name);
    const std::string type = as_text(required_field(tracked_points, "type", points_where), "type");
    // Fetched before the type is examined, so absent names are a KeyError even when the type is
    // unknown too.
    const Json& names = required_field(tracked_points, "names", points_where);
    AspectInfo aspect;
    if (type == "list") {
      aspect.tracked_points_names = as_text_list(names, points_where + ".names");
    } else if (type == "generated") {
      aspect.tracked_points_names = generated_names(names, name);
    } else {
      throw ValueError(fmt::format(
          "Unknown tracked_points type '{}' for aspect '{}' (expected 'list' or 'generated')", type,
          name));
    }
    // Derived from the resolved names; a num_tracked_points key in the document is not read on
    // this route.
    aspect.num_tracked_points = static_cast<std::int64_t>(aspect.tracked_points_names.size());
    aspect.anatomy = anatomy_entries_from_json(entry, where);
    result[name] = std::move(aspect);
  }
  return result;
}

ModelInfo ModelInfo::from_config_path(const std::filesystem::path& path) {
  return from_config(tracking::load_yaml_plain(path));
}

// Fields are read one statement at a time, so when several are bad the earliest of name,
// tracker_name, aspects and order decides the error.
ModelInfo ModelInfo::from_config(const Json& document) {
  as_object(document, "the model file");
  std::string name = as_text(required_field(document, "name", "the model file"), "name");
  std::string tracker_name =
      as_text(required_field(document, "tracker_name", "the model file"), "tracker_name");
  OrderedMap<AspectInfo> aspects = get_aspects_from_config(document);
  std::vector<std::string> order =
      as_text_list(required_field(document, "order", "the model file"), "order");
  return ModelInfo(std::move(name), std::move(tracker_name), std::move(aspects), std::move(order));
}

ModelInfo ModelInfo::from_model_dict(const Json& dictionary) {
  as_object(dictionary, "the model dictionary");
  // Testing the four keys up front makes a missing one a ValueError, where from_config raises
  // KeyError, and means the at() calls below find their keys.
  for (const char* key : {"name", "tracker_name", "aspects", "order"}) {
    if (!dictionary.contains(key)) {
      throw ValueError(
          "Dictionary must contain 'name', 'tracker_name', 'aspects', and 'order' keys.");
    }
  }
  OrderedMap<AspectInfo> aspects;
  for (const auto& [name, entry] : as_object(dictionary.at("aspects"), "aspects").items()) {
    aspects[name] = entry.get<AspectInfo>();
  }
  return ModelInfo(as_text(dictionary.at("name"), "name"),
                   as_text(dictionary.at("tracker_name"), "tracker_name"), std::move(aspects),
                   as_text_list(dictionary.at("order"), "order"));
}

OrderedMap<IndexRange> ModelInfo::tracked_point_slices() const {
  OrderedMap<IndexRange> slices;
  // Holds the end of the previous slice. For face, body and board with 2, 3 and 0 points the
  // ranges are 0 to 2, 2 to 5 and 5 to 5, so an aspect without points still gets an entry.
  std::int64_t start = 0;
  for (const std::string& aspect : order_) {
    const auto it = aspects_.find(aspect);
    if (it == aspects_.end()) {
      std::vector<std::string> available;
      for (const auto& [name, info] : aspects_) available.push_back(name);
      throw KeyError(fmt::format(
          "Aspect '{}' is included in the aspect order of the YAML, but no configuration was "
          "found for it. Available aspects: {}",
          aspect, runtime::py_repr(Json(available))));
    }
    slices[aspect] = IndexRange{start, start + it->second.num_tracked_points};
    start += it->second.num_tracked_points;
  }
  return slices;
}

void to_json(Json& j, const ModelInfo& model) {
  // Starts as an object because a default Json is null: without aspects the result must still be
  // {} for as_object in from_model_dict to accept it.
  Json aspects = Json::object();
  for (const auto& [name, aspect] : model.aspects()) aspects[name] = aspect;
  j = Json{{"name", model.name()},
           {"tracker_name", model.tracker_name()},
           {"aspects", aspects},
           {"order", model.order()}};
}

}  // namespace quiltra::skeleton
