#include "processing/tasks/calibration/posthoc_calibration_task.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/take_key.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "processing/tasks/calibration/anipose_calibration.h"
#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/calibration_health.h"
#include "processing/tasks/calibration/ceres_calibration.h"
#include "processing/tasks/calibration/charuco_board_model.h"
#include "processing/tracking/observation_buffer.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/staged_files.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

auto& posthoc_calibration_task_logger =
    runtime::get_logger("processing.tasks.calibration.posthoc_calibration_task");

constexpr std::string_view CONFIG_NAME = "PosthocCalibrationPipelineConfig";

// The value under the camelCase key, else under the field name.
const Json* value_of(const Json& json, std::string_view alias, std::string_view field) {
  for (const auto key : {alias, field}) {
    const auto found = json.find(std::string(key));
    if (found != json.end()) return &*found;
  }
  return nullptr;
}

template <class Read>
auto read_field(std::string_view field, Read read) {
  try {
    return read();
  } catch (const ValueError& error) {
    throw ValueError(fmt::format("{}.{}: {}", CONFIG_NAME, field, error.what()));
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(fmt::format("{}.{}: {}", CONFIG_NAME, field, error.what()));
  }
}

CalibrationSolverMethod solver_from_text(const Json& value) {
  if (value == "anipose") return CalibrationSolverMethod::ANIPOSE;
  if (value == "ceres") return CalibrationSolverMethod::CERES;
  throw ValueError(fmt::format("Input should be 'anipose' or 'ceres', got {}", value.dump()));
}

// The corners a tracking result holds for the board, by increasing id.
std::vector<CornerObservation> corners_of(const tracking::Observation& observation, int n_corners) {
  std::vector<CornerObservation> corners;
  const auto stage = observation.stages.find("charuco");
  if (stage == observation.stages.end() || !stage->second.keypoints) return corners;
  const tracking::Keypoints& keypoints = *stage->second.keypoints;
  for (int id = 0; id < n_corners; ++id) {
    const std::string name = fmt::format("CharucoCorner-{}", id);
    if (!keypoints.has_name(name)) continue;
    const int row = keypoints.index_of(name);
    const double x = keypoints.xyz()(row, 0);
    if (!(keypoints.visibility()(row) > 0.0) || std::isnan(x)) continue;
    corners.push_back({id, {x, keypoints.xyz()(row, 1)}});
  }
  return corners;
}

std::vector<CharucoCornersObservation> convert_all_observations(
    const std::vector<tracking::OrderedMap<tracking::Observation>>& frames, int n_corners) {
  std::vector<CharucoCornersObservation> records;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (const auto& [camera_id, observation] : frames[f]) {
      auto corners = corners_of(observation, n_corners);
      if (corners.empty()) continue;
      records.push_back({camera_id, static_cast<int>(f), std::move(corners)});
    }
  }
  return records;
}

void check_charuco_stages(const std::vector<tracking::OrderedMap<tracking::Observation>>& frames) {
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (const auto& [camera_id, observation] : frames[f]) {
      if (observation.stages.contains("charuco")) continue;
      std::vector<std::string> names;
      for (const auto& [name, stage] : observation.stages) names.push_back("'" + name + "'");
      throw TypeError(fmt::format(
          "Expected charuco Observation for video {} frame {}, but observation has stages: [{}]",
          camera_id, f, fmt::join(names, ", ")));
    }
  }
}

// A calibration's staged files. The real folders of the take and of the calibrations folder are
// found once, at the start: the links above and at them (a recordings folder on another disk, a
// take or a calibrations folder that is a link) are the user's layout and are followed, and every
// file is committed in those folders. Each is committed in the folder root_for() names, on its own
// disk; where that is one folder for both, as one commit there, else as two commits made one
// (StagedFiles::commit_with): all or nothing either way. A take moved or removed meanwhile fails
// the commit, which then places nothing.
class CalibrationStaging {
 public:
  explicit CalibrationStaging(const fs::path& take)
      : given_take_(fs::absolute(take).lexically_normal()),
        take_key_(TakeKey::of(real_take_folder(take))),
        calibrations_(real_calibrations_folder()),
        take_(root_for(take_key_.path)) {
    take_.set_commit_check([this] { check_take_unchanged(take_key_); });
    take_.record_root();
    if (const fs::path root = root_for(calibrations_); root != take_.root()) {
      copies_.emplace(root);
      copies_->record_root();
    }
  }

  fs::path stage(const fs::path& target) {
    const fs::path real = real_path(target);
    return files_for(real).stage(real);
  }
  fs::path stage_folder(const fs::path& folder) {
    const fs::path real = real_path(folder);
    return files_for(real).stage_folder(real);
  }
  // The take's real folder.
  const fs::path& take() const { return take_key_.path; }
  runtime::StagedFiles& take_files() { return take_; }

  // Places everything, then drops the previous versions at once: a process ended right after
  // leaves nothing hidden behind.
  void commit() {
    if (!copies_) {
      take_.commit();
      return take_.finish();
    }
    // The one in the base folder decides, else the take's: the start-up recovery reaches the
    // deciding journal after the one it decides (see recover_data_folders).
    const bool take_decides = copies_->root() != base_folder();
    runtime::StagedFiles& decider = take_decides ? take_ : *copies_;
    runtime::StagedFiles& decided = take_decides ? *copies_ : take_;
    decided.commit_with(decider);
    decided.finish();
    decider.finish();
  }

 private:
  static fs::path base_folder() {
    return real_take_folder(runtime::get_default_quiltra_base_folder_path());
  }
  // Missing, it is made by the commit in the base folder's real folder; a link that points
  // nowhere is refused.
  static fs::path real_calibrations_folder() {
    const fs::path folder = get_calibrations_folder_path();
    std::error_code error;
    if (fs::exists(folder, error)) return real_take_folder(folder);
    if (fs::is_symlink(folder, error)) {
      throw OSError(
          fmt::format("The calibrations folder {} is a link that points nowhere: {} does not exist",
                      folder.string(), fs::read_symlink(folder, error).string()));
    }
    return base_folder() / folder.filename();
  }
  // The folder that commits the files of `folder`: a folder in the base folder's real folder (the
  // server's own) commits there, or in the folder on the way that is a mount point; any other is
  // its own, on its own disk (it exists: only the calibrations folder can be missing, and is then
  // made in the base folder).
  static fs::path root_for(const fs::path& folder) {
    const fs::path relative = folder.lexically_relative(base_folder());
    const bool in_base = !relative.empty() && *relative.begin() != ".." && relative != ".";
    return in_base ? runtime::commit_root_for(base_folder(), folder) : folder;
  }
  // `path` in the take, the calibrations folder or the base folder as the task names it, in their
  // real folders.
  fs::path real_path(const fs::path& path) const {
    const fs::path absolute = fs::absolute(path).lexically_normal();
    const fs::path base = fs::absolute(runtime::get_default_quiltra_base_folder_path());
    for (const auto& [given, real] :
         {std::pair(given_take_, take_key_.path),
          std::pair(fs::absolute(get_calibrations_folder_path()).lexically_normal(), calibrations_),
          std::pair(base.lexically_normal(), base_folder())}) {
      const fs::path relative = absolute.lexically_relative(given);
      if (!relative.empty() && *relative.begin() != "..") {
        return relative == "." ? real : real / relative;
      }
    }
    return absolute;
  }
  // The commit of the deeper root holding `target` (one root may lie in the other).
  runtime::StagedFiles& files_for(const fs::path& target) {
    const auto below = [&](const fs::path& root) {
      const fs::path relative = target.lexically_relative(root);
      return !relative.empty() && *relative.begin() != "..";
    };
    if (!copies_ || !below(copies_->root())) return take_;
    const bool copies_deeper =
        !below(take_.root()) || std::distance(copies_->root().begin(), copies_->root().end()) >
                                    std::distance(take_.root().begin(), take_.root().end());
    return copies_deeper ? *copies_ : take_;
  }

  fs::path given_take_;
  TakeKey take_key_;
  fs::path calibrations_;  // the calibrations folder's real folder
  runtime::StagedFiles take_;
  std::optional<runtime::StagedFiles> copies_;  // where the calibrations folder commits elsewhere
};

struct SolverOutcome {
  CalibrationResult result;
  std::optional<GroundPlaneResult> ground_plane;
};

SolverOutcome run_ceres_path(const PosthocTaskArguments& arguments,
                             const PosthocCalibrationPipelineConfig& config,
                             const std::vector<CharucoCornersObservation>& records) {
  if (records.empty()) throw ValueError("No valid charuco observations found");
  ImageSizes image_sizes;
  CameraIndices camera_indices;
  std::vector<std::string> camera_ids;
  for (const auto& [camera_id, metadata] : arguments.video_metadata) {
    image_sizes[camera_id] = {metadata.width, metadata.height};
    camera_indices[camera_id] = static_cast<int>(camera_ids.size());
    camera_ids.push_back(camera_id);
  }
  auto ceres =
      run_ceres_calibration(config.charuco_board, records, image_sizes, camera_indices, camera_ids,
                            config.ceres_solver_config, config.use_groundplane);
  posthoc_calibration_task_logger.info(
      "Ceres calibration complete — reprojection error: {:.4f}px, time: {:.2f}s",
      ceres.result.reprojection_error_px, ceres.result.time_seconds);
  return {std::move(ceres.result), std::move(ceres.ground_plane)};
}

// Stages the three copies; returns the staged copy of the recording's own.
fs::path save_result(const SolverOutcome& outcome, const PosthocTaskArguments& arguments,
                     const PosthocCalibrationPipelineConfig& config, const fs::path& recording_path,
                     CalibrationStaging& staged) {
  const std::string recording_name = recording_path.filename().string();
  Json metadata = Json::object();
  metadata["solver_method"] = to_string(config.solver_method);
  Json recording_info;
  to_json(recording_info, arguments.recording_info);
  metadata["recording_info"] = std::move(recording_info);
  if (outcome.ground_plane) {
    metadata["groundplane_applied"] = true;
    metadata["groundplane_method"] = outcome.ground_plane->method;
    metadata["groundplane_recording_id"] = recording_name;
    metadata["groundplane_result"] = outcome.ground_plane->to_dict();
  }
  save_calibration_copies(
      [&](const fs::path& path) { outcome.result.dump_anipose_toml(staged.stage(path), metadata); },
      recording_name, recording_path);
  return staged.stage(recording_path / create_camera_calibration_file_name(recording_name));
}

void calibrate(const PosthocTaskArguments& arguments,
               const PosthocCalibrationPipelineConfig& config, CalibrationStaging& staged);

}  // namespace

std::string_view to_string(CalibrationSolverMethod method) {
  return method == CalibrationSolverMethod::CERES ? "ceres" : "anipose";
}

tracking::TrackerConfig PosthocCalibrationPipelineConfig::detector_config() const {
  return charuco_tracker_config_for(charuco_board);
}

PosthocCalibrationPipelineConfig PosthocCalibrationPipelineConfig::from_json(const Json& json) {
  if (!json.is_object()) {
    throw ValueError(
        fmt::format("{}: Input should be an object, got {}", CONFIG_NAME, json.dump()));
  }
  PosthocCalibrationPipelineConfig config;
  if (const Json* value =
          value_of(json, "calibrationRecordingFolder", "calibration_recording_folder");
      value && !value->is_null()) {
    config.calibration_recording_folder =
        read_field("calibration_recording_folder", [&] { return value->get<std::string>(); });
  }
  if (const Json* value = value_of(json, "charucoBoard", "charuco_board")) {
    config.charuco_board = read_field("charuco_board", [&] {
      Json board = *value;
      if (board.is_object()) board.erase("aruco_marker_length_mm");  // derived, as dumped
      return tracking::CharucoBoardDefinition::from_json(board);
    });
  }
  if (const Json* value = value_of(json, "solverMethod", "solver_method")) {
    config.solver_method = read_field("solver_method", [&] { return solver_from_text(*value); });
  }
  if (const Json* value = value_of(json, "ceresSolverConfig", "ceres_solver_config")) {
    config.ceres_solver_config = read_field(
        "ceres_solver_config", [&] { return CeresCalibrationSolverConfig::from_json(*value); });
  }
  if (const Json* value = value_of(json, "useGroundplane", "use_groundplane")) {
    config.use_groundplane = read_field("use_groundplane", [&] {
      if (!value->is_boolean()) {
        throw ValueError(fmt::format("Input should be a valid boolean, got {}", value->dump()));
      }
      return value->get<bool>();
    });
  }
  if (const Json* value = value_of(json, "triangulationConfig", "triangulation_config")) {
    config.triangulation_config =
        read_field("triangulation_config", [&] { return TriangulationConfig::from_json(*value); });
  }
  return config;
}

Json PosthocCalibrationPipelineConfig::to_json() const {
  return {{"calibration_recording_folder",
           calibration_recording_folder ? Json(*calibration_recording_folder) : Json()},
          {"charuco_board", charuco_board.to_json()},
          {"solver_method", to_string(solver_method)},
          {"ceres_solver_config", ceres_solver_config.to_json()},
          {"use_groundplane", use_groundplane},
          {"triangulation_config", triangulation_config.to_json(false)}};
}

void run_posthoc_calibration_task(const PosthocTaskArguments& arguments,
                                  const PosthocCalibrationPipelineConfig& config) {
  // Every file is staged and put in place at the end, unless the pipeline was stopped: a stop
  // leaves the previous files, a failure what was written before it.
  // Named without the recording record, which would make the folder again were it gone.
  const fs::path take = fs::path(arguments.recording_info.recording_directory()) /
                        arguments.recording_info.recording_name();
  CalibrationStaging staged(take);
  const auto with_annotated_videos = [&] {
    stage_annotated_videos(arguments.annotated_videos_staging, staged.take(), staged.take_files());
  };
  try {
    calibrate(arguments, config, staged);
  } catch (const TaskStopped&) {
    throw;
  } catch (...) {
    try {
      with_annotated_videos();
      arguments.stop.claim_commit();
      staged.commit();
    } catch (const std::exception& error) {
      posthoc_calibration_task_logger.warning("Files written before the failure not kept: {}",
                                              error.what());
    }
    throw;
  }
  with_annotated_videos();
  arguments.stop.claim_commit();
  staged.commit();
  posthoc_calibration_task_logger.info("Posthoc calibration complete! Output saved to {}",
                                       take.string());
}

namespace {

void calibrate(const PosthocTaskArguments& arguments,
               const PosthocCalibrationPipelineConfig& config, CalibrationStaging& staged) {
  const auto& reporter = arguments.reporter;
  const auto& stop = arguments.stop;
  const auto& frames = arguments.frame_observations;
  const fs::path recording_path = fs::path(arguments.recording_info.recording_directory()) /
                                  arguments.recording_info.recording_name();
  reporter.report(CalibrationStage::VALIDATING_OBSERVATIONS, "Validating charuco observations");
  check_charuco_stages(frames);
  for (const auto& [camera_id, metadata] : arguments.video_metadata) {
    posthoc_calibration_task_logger.debug("Camera {}: {} frames", camera_id, frames.size());
  }

  // The board as configured: detection used it, and the file's metadata records it.
  const tracking::CharucoBoardDefinition& board = config.charuco_board;
  const auto records = convert_all_observations(frames, board.n_corners());
  stop.throw_if_stopped();
  const fs::path output_data = staged.stage_folder(recording_path / "output_data");
  const fs::path observations_path = recording_path / "output_data" / "charuco_observations.json";
  Json records_json = Json::array();
  for (const auto& record : records) records_json.push_back(record);
  runtime::write_file_atomically(staged.stage(observations_path),
                                 runtime::py_json_dumps(records_json, 4));
  posthoc_calibration_task_logger.info("Saved {} charuco observations to {}", records.size(),
                                       observations_path.string());

  const std::string_view solver = to_string(config.solver_method);
  reporter.report(CalibrationStage::RUNNING_SOLVER, fmt::format("Running {} solver", solver));
  stop.throw_if_stopped();
  posthoc_calibration_task_logger.info("Using calibration solver: {}", solver);
  const SolverOutcome outcome = [&]() -> SolverOutcome {
    if (config.solver_method == CalibrationSolverMethod::CERES) {
      return run_ceres_path(arguments, config, records);
    }
    posthoc_calibration_task_logger.info("Starting anipose calibration...");
    auto [result, ground_plane] =
        run_anipose_calibration(frames, board, arguments.video_metadata, arguments.recording_info,
                                /*pin_camera_0_to_origin=*/true, config.use_groundplane,
                                kDefaultCalibrationSeed, output_data);
    posthoc_calibration_task_logger.info(
        "Anipose calibration complete — reprojection error: {:.4f}px",
        result.reprojection_error_px);
    return {std::move(result), std::move(ground_plane)};
  }();

  stop.throw_if_stopped();
  reporter.report(CalibrationStage::SAVING_CALIBRATION, "Saving calibration result");
  stop.throw_if_stopped();
  const fs::path own_copy = save_result(outcome, arguments, config, recording_path, staged);

  const auto health = compute_calibration_health(outcome.result, std::string(solver), &records);
  posthoc_calibration_task_logger.info("\n{}", health.summary());

  // The calibration is saved and in force: a board the model cannot describe only warns.
  stop.throw_if_stopped();
  try {
    ObservationBuffers buffers;
    for (const auto& [camera_id, metadata] : arguments.video_metadata) {
      auto& buffer = buffers[camera_id];
      for (const auto& frame : frames) {
        if (const auto found = frame.find(camera_id); found != frame.end()) {
          buffer.add_observation(found->second);
        }
      }
    }
    charuco_model_from_observations(buffers, board, output_data, own_copy);
  } catch (const std::exception& error) {
    posthoc_calibration_task_logger.warning("Board model not built (the calibration is saved): {}",
                                            error.what());
  }
  stop.throw_if_stopped();
}

}  // namespace

namespace {
// Registered at load time: the aggregation worker finds the task by this entry's name.
const runtime::WorkerEntry& CALIBRATION_AGGREGATION =
    register_posthoc_aggregation_task("calibration", [](const runtime::Message& task_config) {
      return PosthocAggregationNodeTaskFn(
          [config = PosthocCalibrationPipelineConfig::from_json(task_config)](
              const PosthocTaskArguments& arguments) {
            run_posthoc_calibration_task(arguments, config);
          });
    });
}  // namespace

PosthocAggregationTask posthoc_calibration_task(const PosthocCalibrationPipelineConfig& config) {
  return {&CALIBRATION_AGGREGATION, config.to_json()};
}

}  // namespace quiltra::processing
