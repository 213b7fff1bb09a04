#pragma once
// Actors: the thing tracked in 3-D (a person, an animal, a calibration board), one Aspect per
// anatomical region, all built from one tracking model. An actor slices the raw triangulated array
// of the whole tracker output into its aspects, runs the anatomical calculations and writes the
// result files of a processed recording (positions in millimetres).
//
// Result files, in the folder given to each writer (the current folder when none is given; the
// folder must exist, FileNotFoundError otherwise); every name starts with the model's name:
//   "{model}_{aspect}_{trajectory}.npy" / ".csv"   one per trajectory of every aspect
//   "[{prefix}_]quiltra_data_by_frame.csv" / ".parquet"   every trajectory in one table
//   "{model}_skeleton_3d.npy"   the "3d_xyz" arrays of the model's aspects joined along markers
// Each writer replaces a file of the same name; a failing writer leaves earlier files in place.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/model_info.h"
#include "skeleton/data_models/nd_array.h"
#include "skeleton/models/anatomical_calculations.h"
#include "skeleton/models/aspect.h"
#include "skeleton/models/data_by_frame_table.h"

namespace quiltra::skeleton {

class Actor {
 public:
  virtual ~Actor() = default;
  Actor(const Actor&) = default;
  Actor(Actor&&) = default;
  Actor& operator=(Actor&&) = default;

  const std::string& name() const { return name_; }
  const OrderedMap<Aspect>& aspects() const { return aspects_; }
  const std::string& tracker() const { return model_info_.name(); }
  const std::vector<std::string>& aspect_order() const { return model_info_.order(); }
  const OrderedMap<IndexRange>& tracked_point_slices() const { return tracked_point_slices_; }
  const ModelInfo& model_info() const { return model_info_; }

  // The aspect of that name; KeyError when the actor has none.
  Aspect& operator[](std::string_view aspect_name);
  const Aspect& operator[](std::string_view aspect_name) const;

  // Hands the raw frames × all tracked points × 3 array (the model's `order`, no virtual markers)
  // to the aspects.
  virtual void add_tracked_points_array(const NdArray& array) = 0;
  // Stores the aspect under its name, replacing one of the same name in place.
  void add_aspect(Aspect aspect);
  // Creates the named aspect from the model with the metadata {"tracker_type": model name}.
  void aspect_from_model_info(const std::string& aspect_name);
  // Runs the pipeline on every aspect in insertion order and logs its messages.
  void calculate(const CalculationPipeline& pipeline = STANDARD_PIPELINE);

  DataByFrameTable create_summary_dataframe() const;
  // The same table carrying the attributes "metadata" (creation time, "created_with") and
  // "model_info" (the model in its dictionary form).
  DataByFrameTable create_summary_dataframe_with_metadata() const;

  void save_out_array_data(const std::filesystem::path& folder = {}) const;
  void save_out_csv_data(const std::filesystem::path& folder = {}) const;
  void save_out_all_data_csv(const std::filesystem::path& folder = {},
                             const std::string& prefix = {}) const;
  void save_out_all_data_parquet(const std::filesystem::path& folder = {},
                                 const std::string& prefix = {}) const;
  // KeyError when the model's `order` names an aspect the actor lacks.
  void save_out_all_xyz_array_data(const std::filesystem::path& folder = {}) const;

  // "Actor with name:'{name}' and tracker:'{model}'" and one line per aspect.
  std::string to_string() const;

 protected:
  // KeyError (from the model's slices) for an `order` naming an aspect without an entry.
  Actor(std::string name, ModelInfo model_info);

  // Gives the aspect the columns of its range of the raw array.
  void add_tracked_points_of(const std::string& aspect_name, const NdArray& array);
  // Gives the aspect the columns of its range of a frames × all tracked points error array.
  void add_reprojection_error_of(const std::string& aspect_name, const NdArray& errors);
  // The model and table of a stored per-frame Parquet file: the stored "model_info" attribute
  // rebuilt, or `model` when given (ValueError "No model_info found in parquet file, please
  // provide a ModelInfo instance" when neither is there). `actor_name` is the stored model's name.
  struct StoredTable {
    std::string actor_name;
    ModelInfo model;
    DataByFrameTable table;
  };
  static StoredTable read_stored_table(const std::filesystem::path& path,
                                       const std::optional<ModelInfo>& model);
  // Fills the aspects' trajectories from a stored table (reprojection errors are not restored).
  void load_stored_table(const DataByFrameTable& table);
  // Runs `load` on the folder's "quiltra_data_by_frame.parquet"; logs a warning and throws
  // RuntimeError "Could not load data from {folder}" when the file is missing or fails to load.
  static void load_from_folder(const std::filesystem::path& folder,
                               const std::function<void(const std::filesystem::path&)>& load);

  // The factories every concrete actor offers, written once.
  template <class ActorType>
  static ActorType make_from_tracked_points_array(std::string name, ModelInfo model_info,
                                                  const NdArray& array) {
    ActorType actor(std::move(name), std::move(model_info));
    actor.add_tracked_points_array(array);
    return actor;
  }
  template <class ActorType>
  static ActorType make_from_parquet(const std::filesystem::path& path,
                                     const std::optional<ModelInfo>& model) {
    StoredTable stored = read_stored_table(path, model);
    ActorType actor(std::move(stored.actor_name), std::move(stored.model));
    actor.load_stored_table(stored.table);
    return actor;
  }
  template <class ActorType>
  static ActorType make_from_data(const std::filesystem::path& folder) {
    std::optional<ActorType> actor;
    load_from_folder(folder, [&](const std::filesystem::path& path) {
      actor.emplace(make_from_parquet<ActorType>(path, std::nullopt));
    });
    return std::move(*actor);
  }

 private:
  std::string name_;
  ModelInfo model_info_;
  OrderedMap<IndexRange> tracked_point_slices_;
  OrderedMap<Aspect> aspects_;
};

namespace AnimalAspectName {
inline constexpr std::string_view BODY = "body";
}
namespace BoardAspectEnum {
inline constexpr std::string_view BODY = "body";
}

// An actor with a "body" aspect created at construction (KeyError when the model has none).
class Animal : public Actor {
 public:
  Animal(std::string name, ModelInfo model_info);
  static Animal from_tracked_points_array(std::string name, ModelInfo model_info,
                                          const NdArray& array);
  // Reads a per-frame Parquet table back (see Actor::read_stored_table): one frames × markers × 3
  // array per stored trajectory, markers in order of first appearance.
  static Animal from_parquet(const std::filesystem::path& path,
                             const std::optional<ModelInfo>& model = std::nullopt);
  static Animal from_data(const std::filesystem::path& folder);

  // The body takes the columns of the "body" range (KeyError when `order` lacks "body").
  void add_tracked_points_array(const NdArray& array) override;
  // frames × all tracked points errors; the body takes its range's columns.
  virtual void add_reprojection_error_array(const NdArray& errors);
};

// A calibration board: one "body" aspect, no reprojection errors.
class Board : public Actor {
 public:
  Board(std::string name, ModelInfo model_info);
  static Board from_tracked_points_array(std::string name, ModelInfo model_info,
                                         const NdArray& array);
  static Board from_parquet(const std::filesystem::path& path,
                            const std::optional<ModelInfo>& model = std::nullopt);
  static Board from_data(const std::filesystem::path& folder);

  void add_tracked_points_array(const NdArray& array) override;
};

}  // namespace quiltra::skeleton
