/*
 * Stores a calibration as a TOML file with one table per camera plus a "metadata" table for solver
 * figures and the board, and reads it back. Writing validates the ids, builds one ordered JSON
 * document, evens out its number types and hands it to the atomic file writer. Reading parses the
 * text, turns each table except "metadata" into a camera, fills absent metadata with defaults and
 * validates the finished result. Both directions share the rule that camera ids are unique and
 * none is "metadata", which the lookup by id relies on too.
 */
#include "processing/tasks/calibration/calibration_result.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstring>

#include "processing/tasks/calibration/camera_id_resolution.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"
#include "runtime/utilities/toml_mixin.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

auto& calibration_result_logger = runtime::get_logger("processing.calibration.calibration_result");

// ---- writing ---------------------------------------------------------------------------------

ordered_json rows_of(const Eigen::Matrix3d& m) {
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < 3; ++i) rows.push_back({m(i, 0), m(i, 1), m(i, 2)});
  return rows;
}

// The world pose is computed here from the extrinsics, not taken from the camera's own
// world_position and world_orientation fields, so a change to those fields alone does not reach
// the file. The id is written under "name" as well because read_camera insists on that key.
ordered_json camera_table(const CameraModel& camera) {
  const auto& in = camera.intrinsics;
  const Eigen::Vector3d rotation = camera.extrinsics.rodrigues_vector();
  const Eigen::Vector3d position = camera.extrinsics.world_position();
  const auto& t = camera.extrinsics.translation;
  const auto dist = in.to_dist_coeffs_5();
  return {{"name", camera.id},
          {"id", camera.id},
          {"index", camera.index},
          {"size", {camera.image_size[0], camera.image_size[1]}},
          {"matrix", rows_of(in.to_camera_matrix())},
          {"distortions", {dist[0], dist[1], dist[2], dist[3], dist[4]}},
          {"rotation", {rotation[0], rotation[1], rotation[2]}},
          {"translation", {t[0], t[1], t[2]}},
          {"world_orientation", rows_of(camera.extrinsics.world_orientation())},
          {"world_position", {position[0], position[1], position[2]}}};
}

// Some TOML readers refuse arrays that mix integers and floats; such arrays are written as floats.
void promote_mixed_arrays(ordered_json& value) {
  if (value.is_array()) {
    // Looks at direct elements only, so each nested array is judged by itself: [1280, 720] stays
    // integer, [0, 0.5] becomes [0.0, 0.5], and in [[1, 2], [0.5, 1]] just the second row changes.
    const bool has_float = std::any_of(value.begin(), value.end(),
                                       [](const ordered_json& v) { return v.is_number_float(); });
    for (auto& item : value) {
      if (has_float && item.is_number()) {
        item = item.get<double>();
      } else {
        // Reached for nested containers, and for numbers in arrays without floats, where the call
        // does nothing.
        promote_mixed_arrays(item);
      }
    }
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) promote_mixed_arrays(item);
  }
}

// ---- reading ---------------------------------------------------------------------------------

double number_of(const toml::node& node, std::string_view what) {
  if (auto v = node.value<double>()) return *v;  // integers convert too
  throw ValueError(fmt::format("{} must be a number", what));
}

// Walks nested arrays depth first, so a 3x3 matrix yields its numbers row by row and a bare number
// yields one value. The nesting is lost: [[1, 2, 3]] and [1, 2, 3] look alike afterwards, so
// callers that care about shape must check it on the node.
void flatten_into(const toml::node& node, std::string_view what, std::vector<double>& out) {
  if (const auto* array = node.as_array()) {
    for (const auto& item : *array) flatten_into(item, what, out);
  } else {
    out.push_back(number_of(node, what));
  }
}

std::vector<double> flattened(const toml::node& node, std::string_view what) {
  std::vector<double> values;
  flatten_into(node, what, values);
  return values;
}

// The returned reference points into the parsed table and is valid only while that document lives.
const toml::node& require(const toml::table& table, std::string_view camera_key,
                          std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) throw KeyError(fmt::format("Camera '{}' missing '{}'", camera_key, key));
  return *node;
}

// Matrix rows: (rows, cols) when every row is an array of one length, else the flat count.
std::vector<double> read_matrix(const toml::node& node, std::string_view camera_key) {
  std::vector<std::int64_t> shape;
  if (const auto* rows = node.as_array()) {
    shape.push_back(static_cast<std::int64_t>(rows->size()));
    std::optional<std::size_t> columns;
    // An empty outer array starts as irregular, because the loop would never set `columns` and
    // reading it below would be undefined.
    bool regular = !rows->empty();
    for (const auto& row : *rows) {
      const auto* row_array = row.as_array();
      if (row_array == nullptr || (columns && *columns != row_array->size())) {
        regular = false;
        break;
      }
      columns = row_array->size();
    }
    if (regular) shape.push_back(static_cast<std::int64_t>(*columns));
  }
  // Nine numbers in one flat array give shape (9), rows of unequal length give (3), and a bare
  // number gives (); each is refused even where the count of values would fit.
  if (shape != std::vector<std::int64_t>{3, 3}) {
    throw ValueError(fmt::format("Camera '{}': matrix shape {}, expected (3, 3)", camera_key,
                                 shape.empty() ? "()" : shape_text(shape)));
  }
  return flattened(node, fmt::format("Camera '{}': matrix", camera_key));
}

// The table key serves the error messages only; the camera's id comes from the "id" or "name"
// entry. `position` is the index used when the table has none.
CameraModel read_camera(const toml::table& table, std::string_view key, int position) {
  const toml::node* name = table.get("name");
  if (name == nullptr) throw ValueError(fmt::format("TOML key '{}' missing 'name' field", key));

  const toml::node* size = table.get("size");
  if (size == nullptr) size = table.get("image_size");
  if (size == nullptr)
    throw KeyError(fmt::format("Camera '{}' missing 'size' or 'image_size'", key));
  // Floats are accepted here and cut to whole pixels below; values after the first two are
  // ignored.
  const auto size_values = flattened(*size, fmt::format("Camera '{}': size", key));
  if (size_values.size() < 2) {
    throw ValueError(fmt::format("Camera '{}': size must hold width and height", key));
  }

  const auto k = read_matrix(require(table, key, "matrix"), key);
  const auto dist =
      flattened(require(table, key, "distortions"), fmt::format("Camera '{}': distortions", key));
  const auto rotation =
      flattened(require(table, key, "rotation"), fmt::format("Camera '{}': rotation", key));
  const auto translation =
      flattened(require(table, key, "translation"), fmt::format("Camera '{}': translation", key));

  CameraModel camera;
  camera.image_size = {static_cast<int>(size_values[0]), static_cast<int>(size_values[1])};
  camera.intrinsics = CameraIntrinsics::from_camera_matrix_and_dist(k, 3, 3, dist);
  camera.extrinsics = CameraExtrinsics::from_rodrigues(rotation, translation);
  // The stored world pose is optional. A wrong number of values is logged and the model's default
  // kept, but a value that is not a number still throws, since flattening runs before the count
  // check.
  if (const auto* node = table.get("world_position")) {
    const auto values = flattened(*node, fmt::format("Camera '{}': world_position", key));
    if (values.size() == 3) {
      std::copy(values.begin(), values.end(), camera.world_position.begin());
    } else {
      calibration_result_logger.warning("Camera '{}': world_position with {} values ignored", key,
                                        values.size());
    }
  }
  if (const auto* node = table.get("world_orientation")) {
    const auto values = flattened(*node, fmt::format("Camera '{}': world_orientation", key));
    if (values.size() == 9) {
      // The file holds the matrix by rows while Eigen stores by columns by default; without
      // RowMajor the transpose would be loaded, which for a rotation is its inverse.
      camera.world_orientation =
          Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(values.data());
    } else {
      calibration_result_logger.warning("Camera '{}': world_orientation with {} values ignored",
                                        key, values.size());
    }
  }
  const toml::node* id = table.get("id");
  // Files without "id" use the name. An integer is turned into text, so id = 3 becomes "3".
  const toml::node& id_node = id != nullptr ? *id : *name;
  if (auto text = id_node.value<std::string>()) {
    camera.id = *text;
  } else if (auto integer = id_node.value<std::int64_t>()) {
    camera.id = std::to_string(*integer);
  } else {
    throw ValueError(fmt::format("Camera '{}': id must be text", key));
  }
  camera.index = position;
  if (const auto* index = table.get("index")) {
    auto value = index->value<std::int64_t>();
    if (!value) throw ValueError(fmt::format("Camera '{}': index must be an integer", key));
    camera.index = static_cast<int>(*value);
  }
  return camera;
}

// Maps the marker_bits and dict_size pair to an OpenCV dictionary, for example 5 and 100 to
// DICT_5X5_100. A pair outside the table gives DICT_4X4_250, the same as read_board's defaults of
// 4 and 250.
int dictionary_from_legacy(std::int64_t marker_bits, std::int64_t dict_size) {
  struct Entry {
    std::int64_t bits, size;
    int dictionary;
  };
  constexpr Entry kTable[] = {
      {4, 50, cv::aruco::DICT_4X4_50},   {4, 100, cv::aruco::DICT_4X4_100},
      {4, 250, cv::aruco::DICT_4X4_250}, {4, 1000, cv::aruco::DICT_4X4_1000},
      {5, 50, cv::aruco::DICT_5X5_50},   {5, 100, cv::aruco::DICT_5X5_100},
      {5, 250, cv::aruco::DICT_5X5_250}, {5, 1000, cv::aruco::DICT_5X5_1000},
  };
  for (const auto& entry : kTable) {
    if (entry.bits == marker_bits && entry.size == dict_size) return entry.dictionary;
  }
  return cv::aruco::DICT_4X4_250;
}

// Missing entries take defaults: 7 by 5 squares, 1 mm square length. A "board" that is absent or
// not a table is replaced by an empty one, so all defaults apply, whereas an entry of the wrong
// type throws.
tracking::CharucoBoardDefinition read_board(const toml::table& metadata) {
  const toml::table empty;
  const toml::table* board = metadata["board"].as_table();
  if (board == nullptr) board = &empty;
  auto integer = [&](std::string_view key, std::int64_t fallback) -> std::int64_t {
    const toml::node* node = board->get(key);
    if (node == nullptr) return fallback;
    if (auto v = node->value<std::int64_t>()) return *v;
    throw ValueError(fmt::format("metadata.board.{} must be an integer", key));
  };
  const toml::node* square = board->get("square_length_mm");
  const double square_length =
      square != nullptr ? number_of(*square, "metadata.board.square_length_mm") : 1.0;
  // An explicit enum wins and the older pair of keys is then not even read. The fallback of 0 is
  // never used, as the key is known to exist.
  const int dictionary =
      board->contains("aruco_dictionary_enum")
          ? static_cast<int>(integer("aruco_dictionary_enum", 0))
          : dictionary_from_legacy(integer("marker_bits", 4), integer("dict_size", 250));
  return tracking::CharucoBoardDefinition(static_cast<int>(integer("squares_x", 7)),
                                          static_cast<int>(integer("squares_y", 5)), square_length,
                                          0.8, dictionary);
}

}  // namespace

// The match is exact, so "Metadata" passes. A camera with the reserved id would share its key with
// the metadata table, which dump_anipose_toml assigns last, and so be overwritten.
void require_storable_camera_id(std::string_view camera_id) {
  if (camera_id == "metadata") {
    throw ValueError(
        "Camera id 'metadata' is reserved: the calibration file keeps its metadata table under "
        "that name. Rename the camera.");
  }
}

// Compares each id with those before it. A repeated id would make dump_anipose_toml overwrite the
// earlier camera's table and leave get_camera able to reach only the first.
void CalibrationResult::validate() const {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    require_storable_camera_id(cameras[i].id);
    for (std::size_t j = 0; j < i; ++j) {
      if (cameras[i].id == cameras[j].id) {
        throw ValueError(fmt::format(
            "Calibration holds camera id '{}' more than once; every camera needs its own id",
            cameras[i].id));
      }
    }
  }
}

std::vector<std::string> CalibrationResult::camera_ids() const {
  std::vector<std::string> ids;
  for (const auto& camera : cameras) ids.push_back(camera.id);
  return ids;
}

// The reference points into `cameras`, so it ends with this result or with a change that
// reallocates the vector. An unknown id throws KeyError with the ids that exist.
const CameraModel& CalibrationResult::get_camera(std::string_view camera_id) const {
  for (const auto& camera : cameras) {
    if (camera.id == camera_id) return camera;
  }
  throw KeyError(fmt::format("Camera '{}' not found. Available: {}", camera_id,
                             format_name_list(camera_ids())));
}

Triangulator CalibrationResult::get_triangulator() const {
  return Triangulator::from_calibration_result(*this);
}

Triangulator CalibrationResult::get_triangulator_for_cameras(
    std::span<const std::string> camera_ids) const {
  return Triangulator::from_calibration_for_cameras(*this, camera_ids);
}

// Null metadata counts as empty. The caller's keys are kept unless they clash with the writer's
// own. initial_cost, final_cost, n_iterations and groundplane_applied are not written from this
// object; they reach the file only through `metadata`, and load_anipose_toml reads 0 or false
// without them.
void CalibrationResult::dump_anipose_toml(const fs::path& path,
                                          const ordered_json& metadata) const {
  // Runs before anything is built or written, so a bad id leaves an existing file untouched.
  validate();
  if (!metadata.is_null() && !metadata.is_object()) {
    throw ValueError("Calibration metadata must be a mapping");
  }
  ordered_json document = ordered_json::object();
  for (const auto& camera : cameras) document[camera.id] = camera_table(camera);

  ordered_json meta = metadata.is_null() ? ordered_json::object() : metadata;
  const ordered_json writer_keys = {
      {"reprojection_error_px", reprojection_error_px},
      {"n_observations_used", n_observations_used},
      {"n_observations_rejected", n_observations_rejected},
      {"solver_time_seconds", time_seconds},
      {"board",
       {{"squares_x", board.squares_x},
        {"squares_y", board.squares_y},
        {"square_length_mm", board.square_length_mm},
        {"marker_length_mm", board.aruco_marker_length_mm()},
        {"aruco_dictionary_enum", board.aruco_dictionary_enum}}},
  };
  for (const auto& [key, value] : writer_keys.items()) {
    // Plain assignment would leave a clashing key at the caller's place; erasing first puts the
    // writer's keys at the end in fixed order. "board" is replaced whole, not merged with the
    // caller's.
    meta.erase(key);
    meta[key] = value;
  }
  document["metadata"] = std::move(meta);

  // Has to wait until the document is complete, because the caller's metadata may hold mixed
  // arrays too.
  promote_mixed_arrays(document);
  runtime::write_file_atomically(path, runtime::model_dump_toml(document));
}

CalibrationResult CalibrationResult::load_anipose_toml(const fs::path& path) {
  std::error_code error;
  // The error_code overload does not throw on a failed file query; such a failure, like a
  // directory at this path, ends in FileNotFoundError.
  if (!fs::is_regular_file(path, error)) {
    throw FileNotFoundError(fmt::format("Calibration file not found: {}", path.string()));
  }
  toml::table document;
  try {
    document = toml::parse(runtime::read_toml_file_text(path), path.string());
  } catch (const toml::parse_error& parse_error) {
    throw ValueError(fmt::format("Invalid TOML in {}: {} (line {}, column {})", path.string(),
                                 parse_error.description(), parse_error.source().begin.line,
                                 parse_error.source().begin.column));
  }
  const toml::table empty;
  const toml::table* metadata = &empty;
  if (const toml::node* node = document.get("metadata")) {
    // Points into `document`, which must therefore outlive it. Absent metadata means defaults, but
    // an entry of another type is an error.
    metadata = node->as_table();
    if (metadata == nullptr)
      throw ValueError(fmt::format("'metadata' in {} is not a table", path.string()));
  }

  std::vector<CameraModel> cameras;
  // toml::table keeps its keys in ascending byte order, which is code-point order for UTF-8.
  for (const auto& [key, node] : document) {
    if (key.str() == "metadata") continue;
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      throw ValueError(fmt::format("TOML key '{}' is not a camera table", key.str()));
    }
    // The count so far is the fallback index, and it follows key order: cam_1, cam_2 and cam_10
    // are read as cam_1, cam_10, cam_2, so without an "index" entry cam_10 gets 1 and cam_2 gets
    // 2.
    cameras.push_back(read_camera(*table, key.str(), static_cast<int>(cameras.size())));
  }
  if (cameras.empty()) throw ValueError(fmt::format("No cameras found in {}", path.string()));

  // Both helpers use a default only for an absent key; a present value that cannot be read as the
  // wanted type throws with the key's name.
  auto number = [&](std::string_view key, double fallback) {
    const toml::node* node = metadata->get(key);
    return node != nullptr ? number_of(*node, fmt::format("metadata.{}", key)) : fallback;
  };
  auto integer = [&](std::string_view key) -> int {
    const toml::node* node = metadata->get(key);
    if (node == nullptr) return 0;
    if (auto v = node->value<std::int64_t>()) return static_cast<int>(*v);
    throw ValueError(fmt::format("metadata.{} must be an integer", key));
  };
  bool groundplane = false;
  if (const toml::node* node = metadata->get("groundplane_applied")) {
    auto flag = node->value<bool>();
    if (!flag) throw ValueError("metadata.groundplane_applied must be true or false");
    groundplane = *flag;
  }
  CalibrationResult result{.cameras = std::move(cameras),
                           .board = read_board(*metadata),
                           .reprojection_error_px = number("reprojection_error_px", 0.0),
                           .initial_cost = number("initial_cost", 0.0),
                           .final_cost = number("final_cost", 0.0),
                           .n_iterations = integer("n_iterations"),
                           .time_seconds = number("solver_time_seconds", 0.0),
                           .n_observations_used = integer("n_observations_used"),
                           .n_observations_rejected = integer("n_observations_rejected"),
                           .groundplane_aligned = groundplane};
  // TOML keys are unique, but ids come from inside the tables, so two tables can still carry the
  // same id or one can say "metadata".
  result.validate();
  return result;
}

}  // namespace quiltra::processing
