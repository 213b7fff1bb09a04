/*
 * Holds a tracked subject as a set of named aspects, each with its own trajectories, and moves
 * their data between whole-skeleton arrays, tables and files. Incoming arrays are cut into marker
 * columns by the slices that the model info gives for each aspect. Exports go the other way,
 * either one file per trajectory or everything joined in one table or array. Table rows are
 * labelled "{tracker}.{aspect}", and loading uses the same label to find the aspect again, so the
 * aspects must exist before a stored table is loaded. Animal and Board build on this with a body
 * aspect created in the constructor.
 */
#include "skeleton/models/actor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/npy.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::skeleton {
namespace {

auto& actor_logger = runtime::get_logger("skeleton.models.actor");

constexpr const char* kDataByFrameName = "quiltra_data_by_frame";

// The prefix "take" gives "take_quiltra_data_by_frame.csv"; an empty one leaves out the underscore
// too. load_from_folder looks only for the name without a prefix.
std::string data_by_frame_file_name(const std::string& prefix, const char* extension) {
  return prefix.empty() ? fmt::format("{}.{}", kDataByFrameName, extension)
                        : fmt::format("{}_{}.{}", prefix, kDataByFrameName, extension);
}

// Local time as ISO-8601 without offset; microseconds only when they are not zero.
std::string local_time_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The remainder keeps just the part below one second, as the whole seconds come from the
  // calendar fields.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1'000'000;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

// The columns [range.start, range.stop) of a frames × markers × k array (stop clipped to the
// array, as slicing does).
NdArrayPtr marker_columns(const NdArray& array, IndexRange range, int ndim) {
  // The dimension count is checked first because dim() would report a missing axis as 0 instead of
  // failing.
  if (array.ndim() != ndim) {
    throw ValueError(
        fmt::format("Expected a {}-dimensional array, got {} dimensions", ndim, array.ndim()));
  }
  const std::int64_t frames = array.dim(0);
  const std::int64_t markers = array.dim(1);
  const std::int64_t inner = ndim == 3 ? array.dim(2) : 1;
  const std::int64_t start = std::min(range.start, markers);
  // With the range [33, 54), 40 markers give the 7 columns 33 to 39. With 20 markers both ends
  // become 20, and the result has no columns; the max keeps the width from going negative.
  const std::int64_t stop = std::max(start, std::min(range.stop, markers));
  std::vector<std::int64_t> shape{frames, stop - start};
  if (ndim == 3) shape.push_back(inner);
  auto result = make_array(shape);
  const auto source = array.values();
  auto target = result->values();
  const std::int64_t width = (stop - start) * inner;
  for (std::int64_t f = 0; f < frames; ++f) {
    // In C order the wanted columns of one frame lie next to each other, so one copy per frame is
    // enough. With 4 markers, 3 coordinates and start 1, frame 2 begins at (2 * 4 + 1) * 3 = 27.
    std::copy_n(source.begin() + (f * markers + start) * inner, width, target.begin() + f * width);
  }
  return result;
}

}  // namespace

// The slices come from the model_info_ member because the parameter's content has been moved out.
Actor::Actor(std::string name, ModelInfo model_info)
    : name_(std::move(name)),
      model_info_(std::move(model_info)),
      tracked_point_slices_(model_info_.tracked_point_slices()) {}

// Throws for an unknown name and does not insert an empty aspect, as a standard map's operator[]
// would.
Aspect& Actor::operator[](std::string_view aspect_name) {
  const auto it = aspects_.find(std::string(aspect_name));
  if (it == aspects_.end()) throw KeyError(fmt::format("'{}'", aspect_name));
  return it->second;
}

// The non-const overload only looks up, so the cast changes nothing and both share one error path.
const Aspect& Actor::operator[](std::string_view aspect_name) const {
  return const_cast<Actor&>(*this)[aspect_name];
}

// An aspect with the same name is replaced as a whole, including the trajectories it held.
void Actor::add_aspect(Aspect aspect) {
  const auto it = aspects_.find(aspect.name());
  if (it != aspects_.end()) {
    it->second = std::move(aspect);
  } else {
    // The key is copied out first, so it does not depend on an object that is being moved from.
    std::string name = aspect.name();
    aspects_.emplace(std::move(name), std::move(aspect));
  }
}

void Actor::aspect_from_model_info(const std::string& aspect_name) {
  add_aspect(Aspect::from_model_info(aspect_name, model_info_,
                                     Json{{"tracker_type", model_info_.name()}}));
}

// Two lookups can fail with KeyError: the model may have no slice for the name, or the actor may
// have no aspect of that name.
void Actor::add_tracked_points_of(const std::string& aspect_name, const NdArray& array) {
  const auto range = tracked_point_slices_.find(aspect_name);
  if (range == tracked_point_slices_.end()) throw KeyError(fmt::format("'{}'", aspect_name));
  (*this)[aspect_name].add_tracked_points(marker_columns(array, range->second, 3));
}

// Errors are frames × markers, without a coordinate axis, and use the same slice as the points, so
// column m belongs to the same marker in both.
void Actor::add_reprojection_error_of(const std::string& aspect_name, const NdArray& errors) {
  const auto range = tracked_point_slices_.find(aspect_name);
  if (range == tracked_point_slices_.end()) throw KeyError(fmt::format("'{}'", aspect_name));
  (*this)[aspect_name].add_reprojection_error(marker_columns(errors, range->second, 2));
}

// Runs the pipeline on one aspect at a time. The returned messages go to the log only, so the
// caller gets no result from here.
void Actor::calculate(const CalculationPipeline& pipeline) {
  for (auto& [name, aspect] : aspects_) {
    const std::vector<std::string> messages = pipeline.run(aspect);
    actor_logger.info("\nResults for aspect {}:", name);
    for (const auto& message : messages) actor_logger.info("  {}", message);
  }
}

DataByFrameTable Actor::create_summary_dataframe() const {
  DataByFrameTable table;
  for (const auto& [aspect_name, aspect] : aspects_) {
    // load_stored_table matches this label literally, so both places must build it the same way.
    const std::string model = fmt::format("{}.{}", tracker(), aspect_name);
    // Null stands for an aspect without reprojection errors. Otherwise the trajectories of the
    // aspect all share the same error object.
    const Error* errors = aspect.reprojection_error() ? &*aspect.reprojection_error() : nullptr;
    for (const auto& [trajectory_name, trajectory] : aspect.trajectories()) {
      table.append(trajectory, model, errors);
    }
  }
  table.sort_rows();
  return table;
}

// The model_info attribute is what lets read_stored_table rebuild the model when the caller gives
// none. Only the parquet export uses this variant; the CSV export writes the plain table.
DataByFrameTable Actor::create_summary_dataframe_with_metadata() const {
  DataByFrameTable table = create_summary_dataframe();
  table.attributes =
      Json{{"metadata", Json{{"created_at", local_time_iso()}, {"created_with", "tamsel_models"}}},
           {"model_info", model_info_}};
  return table;
}

void Actor::save_out_array_data(const std::filesystem::path& folder) const {
  for (const auto& [aspect_name, aspect] : aspects_) {
    for (const auto& [trajectory_name, trajectory] : aspect.trajectories()) {
      // Tracker, aspect and trajectory are all part of the name, which keeps equally named
      // trajectories of different aspects in separate files.
      const auto save_path =
          folder / fmt::format("{}_{}_{}.npy", tracker(), aspect_name, trajectory_name);
      require_parent_folder(save_path);
      const NdArray& array = *trajectory.as_array();
      runtime::save_npy(save_path, array.values(), array.shape());
      actor_logger.info("Saved out {}", save_path.string());
    }
  }
}

void Actor::save_out_csv_data(const std::filesystem::path& folder) const {
  for (const auto& [aspect_name, aspect] : aspects_) {
    for (const auto& [trajectory_name, trajectory] : aspect.trajectories()) {
      const auto save_path =
          folder / fmt::format("{}_{}_{}.csv", tracker(), aspect_name, trajectory_name);
      write_tidy_table_csv(save_path, trajectory.as_dataframe());
      actor_logger.info("Saved out {}", save_path.string());
    }
  }
}

void Actor::save_out_all_data_csv(const std::filesystem::path& folder,
                                  const std::string& prefix) const {
  const auto save_path = folder / data_by_frame_file_name(prefix, "csv");
  require_parent_folder(save_path);
  create_summary_dataframe().to_csv(save_path);
  actor_logger.info("CSV successfully saved to {}", save_path.string());
}

void Actor::save_out_all_data_parquet(const std::filesystem::path& folder,
                                      const std::string& prefix) const {
  const auto save_path = folder / data_by_frame_file_name(prefix, "parquet");
  require_parent_folder(save_path);
  create_summary_dataframe_with_metadata().to_parquet(save_path);
  actor_logger.info("Parquet successfully saved to {}", save_path.string());
}

// Joins the xyz arrays of the aspects along the marker axis into one frames × markers × 3 file.
// The columns follow aspect_order(), and the checks run over all aspects before anything is
// written.
void Actor::save_out_all_xyz_array_data(const std::filesystem::path& folder) const {
  std::vector<const NdArray*> parts;
  std::int64_t markers = 0;
  for (const auto& aspect_name : aspect_order()) {
    const Trajectory* xyz = (*this)[aspect_name].xyz();
    if (xyz == nullptr) {
      throw KeyError(fmt::format("'{}'", TrajectoryNames::XYZ));
    }
    // The first aspect sets the frame count. The join below uses one frame loop for all parts, so
    // a shorter array would be read past its end.
    if (!parts.empty() && xyz->num_frames() != parts.front()->dim(0)) {
      throw ValueError(fmt::format(
          "The 3d_xyz arrays of the aspects differ in frames: {} has {} frames, {} expected",
          aspect_name, xyz->num_frames(), parts.front()->dim(0)));
    }
    // These pointers do not own the arrays; the trajectories must keep them alive until the join
    // is done.
    parts.push_back(xyz->as_array().get());
    markers += xyz->num_markers();
  }
  // An actor without aspects still writes a file, with the shape {0, 0, 3}.
  const std::int64_t frames = parts.empty() ? 0 : parts.front()->dim(0);
  NdArray joined({frames, markers, 3});
  auto target = joined.values();
  for (std::int64_t f = 0; f < frames; ++f) {
    auto out = target.begin() + f * markers * 3;
    for (const NdArray* part : parts) {
      const std::int64_t width = part->dim(1) * 3;
      // copy_n returns the position after the last value written, so the next aspect continues
      // there. With aspects of 2 and 3 markers, frame 1 starts at 15; the first part fills 15 to
      // 20 and the second 21 to 29.
      out = std::copy_n(part->values().begin() + f * width, width, out);
    }
  }
  const auto save_path = folder / fmt::format("{}_skeleton_3d.npy", tracker());
  require_parent_folder(save_path);
  runtime::save_npy(save_path, std::span<const double>(joined.values()), joined.shape());
  actor_logger.info("{}", save_path.string());
}

std::string Actor::to_string() const {
  std::string text = fmt::format("Actor with name:'{}' and tracker:'{}'", name_, tracker());
  if (aspects_.empty()) return text + "\n  (no aspects)";
  for (const auto& [aspect_name, aspect] : aspects_) {
    std::vector<std::string> names;
    for (const auto& [trajectory_name, trajectory] : aspect.trajectories()) {
      names.push_back(trajectory_name);
    }
    text +=
        fmt::format("\n  • {:<10}  trajectories: {}", aspect_name,
                    names.empty() ? std::string("∅") : fmt::format("{}", fmt::join(names, ", ")));
  }
  return text;
}

// A model passed by the caller takes precedence over the stored one, but the actor's name still
// comes from the stored model when that has a name. The stored aspect order is checked against
// whichever model was chosen.
Actor::StoredTable Actor::read_stored_table(const std::filesystem::path& path,
                                            const std::optional<ModelInfo>& model) {
  DataByFrameTable table = DataByFrameTable::from_parquet(path);
  const Json* stored_model = nullptr;
  if (table.attributes.is_object() && table.attributes.contains("model_info")) {
    // Points into table.attributes, so it must not be used once the table is moved into the
    // result.
    stored_model = &table.attributes.at("model_info");
  }
  if (!model && stored_model == nullptr) {
    throw ValueError("No model_info found in parquet file, please provide a ModelInfo instance");
  }
  ModelInfo chosen = model ? *model : ModelInfo::from_model_dict(*stored_model);
  std::string actor_name = chosen.name();
  if (stored_model != nullptr) {
    if (stored_model->contains("name")) actor_name = as_text(stored_model->at("name"), "name");
    if (stored_model->contains("order")) {
      const auto stored_order = as_text_list(stored_model->at("order"), "order");
      // Compared as sets, so the same aspects in a different order are accepted.
      const std::set<std::string> stored_set(stored_order.begin(), stored_order.end());
      const std::set<std::string> model_set(chosen.order().begin(), chosen.order().end());
      if (stored_set != model_set) {
        throw ValueError(fmt::format(
            "Aspects in parquet file {} do not match aspects specified in model info {}",
            runtime::py_repr(Json(stored_order)), runtime::py_repr(Json(chosen.order()))));
      }
    }
  }
  return {std::move(actor_name), std::move(chosen), std::move(table)};
}

// Rebuilds trajectories from the long table in two passes: rows are first grouped by aspect and
// trajectory, then each group becomes one dense array. A row whose model label matches no aspect
// stops the load before any trajectory is added.
void Actor::load_stored_table(const DataByFrameTable& table) {
  std::unordered_map<std::string, std::string> aspect_of_model;  // "{model}.{aspect}" -> aspect
  std::vector<std::string> expected_models;
  for (const auto& [aspect_name, aspect] : aspects_) {
    expected_models.push_back(fmt::format("{}.{}", tracker(), aspect_name));
    aspect_of_model.emplace(expected_models.back(), aspect_name);
  }
  // Rows of each (aspect, trajectory) in order of first appearance.
  struct Group {
    std::string aspect;
    std::string trajectory;
    std::vector<std::size_t> rows;
  };
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> group_index;
  for (std::size_t i = 0; i < table.frame.size(); ++i) {
    const auto aspect = aspect_of_model.find(table.model[i]);
    if (aspect == aspect_of_model.end()) {
      throw ValueError(fmt::format("Aspect {} not found in aspects initialized in Actor: {}",
                                   table.model[i], runtime::py_repr(Json(expected_models))));
    }
    // groups.size() is the index the group will get if it is new. For a known pair emplace changes
    // nothing and returns the index stored earlier.
    const auto [it, added] =
        group_index.emplace(std::pair{aspect->second, table.trajectory[i]}, groups.size());
    if (added) groups.push_back({aspect->second, table.trajectory[i], {}});
    groups[it->second].rows.push_back(i);
  }
  for (const Group& group : groups) {
    std::vector<std::string> markers;
    std::unordered_map<std::string, std::int64_t> marker_index;
    std::set<std::int64_t> frames;
    for (const std::size_t i : group.rows) {
      // The marker count before the push is the new marker's column, so columns follow the first
      // appearance in the rows.
      if (marker_index.emplace(table.keypoint[i], markers.size()).second) {
        markers.push_back(table.keypoint[i]);
      }
      frames.insert(table.frame[i]);
    }
    std::unordered_map<std::int64_t, std::int64_t> frame_index;
    // The set yields distinct frames in ascending order, so 10, 12, 15 become rows 0, 1, 2. Gaps
    // are closed, and the frame numbers themselves are not kept in the array.
    for (const std::int64_t frame : frames) frame_index.emplace(frame, frame_index.size());
    // A frame and keypoint pair that has no row in the table stays NaN.
    auto array = make_array(std::vector<std::int64_t>{static_cast<std::int64_t>(frames.size()),
                                                      static_cast<std::int64_t>(markers.size()), 3},
                            std::numeric_limits<double>::quiet_NaN());
    // If a frame and keypoint pair occurs twice, the later row overwrites the earlier one.
    for (const std::size_t i : group.rows) {
      const std::int64_t f = frame_index.at(table.frame[i]);
      const std::int64_t m = marker_index.at(table.keypoint[i]);
      (*array)(f, m, 0) = table.x[i];
      (*array)(f, m, 1) = table.y[i];
      (*array)(f, m, 2) = table.z[i];
    }
    (*this)[group.aspect].add_trajectory(Trajectory(group.trajectory, array, markers));
  }
}

// A missing file and a failed load are both logged as warnings and end in the same RuntimeError,
// so the log is where the cause can be found. The load callback receives the path and does the
// actual reading.
void Actor::load_from_folder(const std::filesystem::path& folder,
                             const std::function<void(const std::filesystem::path&)>& load) {
  const auto path = folder / fmt::format("{}.parquet", kDataByFrameName);
  if (!std::filesystem::exists(path)) {
    actor_logger.warning("Could not find parquet file at {}", path.string());
  } else {
    try {
      load(path);
      return;
    } catch (const std::exception& error) {
      actor_logger.warning("Failed to load from Parquet: {}", error.what());
    }
  }
  throw RuntimeError(fmt::format("Could not load data from {}", folder.string()));
}

// ---- Animal and Board

Animal::Animal(std::string name, ModelInfo model_info)
    : Actor(std::move(name), std::move(model_info)) {
  // Created at once so that points can be added and a stored table loaded without further setup.
  aspect_from_model_info(std::string(AnimalAspectName::BODY));
}

Animal Animal::from_tracked_points_array(std::string name, ModelInfo model_info,
                                         const NdArray& array) {
  return make_from_tracked_points_array<Animal>(std::move(name), std::move(model_info), array);
}

Animal Animal::from_parquet(const std::filesystem::path& path,
                            const std::optional<ModelInfo>& model) {
  return make_from_parquet<Animal>(path, model);
}

Animal Animal::from_data(const std::filesystem::path& folder) {
  return make_from_data<Animal>(folder);
}

// Takes the array of the whole model; only the columns in the body's slice are kept.
void Animal::add_tracked_points_array(const NdArray& array) {
  add_tracked_points_of(std::string(AnimalAspectName::BODY), array);
}

void Animal::add_reprojection_error_array(const NdArray& errors) {
  add_reprojection_error_of(std::string(AnimalAspectName::BODY), errors);
}

Board::Board(std::string name, ModelInfo model_info)
    : Actor(std::move(name), std::move(model_info)) {
  // Needs a model info that describes the body aspect, just as for Animal, because the aspect is
  // built from it here.
  aspect_from_model_info(std::string(BoardAspectEnum::BODY));
}

Board Board::from_tracked_points_array(std::string name, ModelInfo model_info,
                                       const NdArray& array) {
  return make_from_tracked_points_array<Board>(std::move(name), std::move(model_info), array);
}

Board Board::from_parquet(const std::filesystem::path& path,
                          const std::optional<ModelInfo>& model) {
  return make_from_parquet<Board>(path, model);
}

Board Board::from_data(const std::filesystem::path& folder) {
  return make_from_data<Board>(folder);
}

// Columns outside the body's slice are ignored, and a model without such a slice gives a KeyError.
void Board::add_tracked_points_array(const NdArray& array) {
  add_tracked_points_of(std::string(BoardAspectEnum::BODY), array);
}

}  // namespace quiltra::skeleton
