/*
 * Turns the 2-D observations of one recording into its 3-D result files and puts them in the
 * recording folder in one commit. run_posthoc_mocap_aggregator_task fills one buffer per camera,
 * picks the calibration and fits the filter to the measured frame rate.
 * skeleton_from_mediapipe_observation_recorders then triangulates or projects, fills gaps,
 * filters, builds the person model and saves it. New files go to a staged view first, and the
 * order claim, commit, finish decides what a stop or failure leaves behind. The task is also
 * registered under the name "mocap", with its configuration passed as JSON.
 */
#include "processing/tasks/mocap/mocap_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "processing/blender/blender_launcher.h"
#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/take_key.h"
#include "processing/pipeline/stage_gate.h"
#include "processing/tasks/calibration/calibration_copies.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/mocap/staged_recording_view.h"
#include "processing/tasks/triangulation/trajectory_triangulation.h"
#include "processing/tasks/triangulation/triangulation.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/open_file.h"
#include "runtime/system/staged_files.h"
#include "runtime/utilities/json_parse.h"
#include "runtime/utilities/npy.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/statistics.h"
#include "runtime/utilities/text_file.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/post_processing/filters.h"
#include "skeleton/post_processing/interpolation.h"

namespace quiltra::processing {
namespace fs = std::filesystem;
namespace {

auto& mocap_task_logger = runtime::get_logger("processing.tasks.mocap.mocap_task");

constexpr double kMinPlausibleFps = 1.0;
constexpr double kMaxPlausibleFps = 1000.0;
// Counted after empty, non-numeric, zero and negative cells are dropped, so a long table with nine
// good values is still refused.
constexpr std::size_t kMinFramerateValues = 10;
constexpr std::string_view kFramerateColumn = "from_previous.framerate.hz";

// Both ends are accepted, so 1.0 and 1000.0 pass. NaN fails both comparisons and therefore counts
// as implausible, which framerate_from_stats relies on.
bool plausible(double fps) { return fps >= kMinPlausibleFps && fps <= kMaxPlausibleFps; }

// The final error check matters: when fs::file_size fails it returns the largest value of its
// type, which would pass the comparison with 0. A file that disappears between the two calls is
// thus rejected.
bool non_empty_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// The first non-empty regular file named "*{top_suffix}" directly in `folder`, else named
// "*{any_suffix}" anywhere below it; each list in sorted path order.
std::optional<fs::path> find_timestamp_file(const fs::path& folder, std::string_view top_suffix,
                                            std::string_view any_suffix) {
  std::error_code error;
  // A recording without a timestamps folder is an ordinary case that yields nullopt rather than an
  // exception.
  if (!fs::is_directory(folder, error)) return std::nullopt;
  std::vector<fs::path> top, any;
  // An error while listing ends the scan quietly, and the paths gathered up to then are still
  // considered.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().ends_with(top_suffix)) top.push_back(it->path());
  }
  // This scan also visits the top level, so a file such as "rec_stats.json" lands in both lists.
  // That does no harm, because the first list is tried before the second.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().ends_with(any_suffix)) any.push_back(it->path());
  }
  // Directory iteration has no defined order. Sorting makes the choice among several matching
  // files the same on each run.
  std::ranges::sort(top);
  std::ranges::sort(any);
  // A match at the top level wins over a deeper one even when the deeper path sorts first. Empty
  // files are passed over, so an empty table does not hide a filled one behind it.
  for (const auto* list : {&top, &any}) {
    for (const fs::path& path : *list) {
      if (non_empty_file(path)) return path;
    }
  }
  return std::nullopt;
}

// Each failure here ends in nullopt rather than an exception, so that get_recording_framerate can
// go on to the CSV tables.
std::optional<double> framerate_from_stats(const fs::path& path) {
  nlohmann::json stats;
  try {
    stats = runtime::read_json_file(path);
  } catch (const std::exception&) {
    mocap_task_logger.warning("Could not parse {}; falling back to CSV", path.string());
    return std::nullopt;
  }
  // On a JSON value that is not an object, such as a list, find() returns end(). The lookup can
  // therefore stand before the is_object test.
  const auto framerate_stats = stats.find("framerate_stats");
  if (!stats.is_object() || framerate_stats == stats.end() || !framerate_stats->is_object() ||
      !framerate_stats->contains("median")) {
    return std::nullopt;
  }
  const auto& median = framerate_stats->at("median");
  // A null median is how a NaN reaches a JSON file.
  const double fps =
      median.is_number() ? median.get<double>() : std::numeric_limits<double>::quiet_NaN();
  // A median that is not a number has become NaN by now and fails this test, so null or text gets
  // the same warning as 0 or 5000.
  if (plausible(fps)) {
    mocap_task_logger.info("Derived recording framerate: {:.3f} fps (from {})", fps,
                           path.filename().string());
    return fps;
  }
  mocap_task_logger.warning("Derived implausible framerate {:.2f} fps from {}; falling back to CSV",
                            fps, path.string());
  return std::nullopt;
}

// Cells are cut at each comma and quotes have no special meaning. An empty line gives no cells.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream stream(line);
  for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
  // std::getline yields nothing after a trailing comma: "7,30.0," gives two cells from the loop,
  // and this adds the empty third one so that the count matches the header.
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

// The column's positive values; KeyError when the header lacks the column, TextFileError naming
// the file when it cannot be read or has a line too long for a table.
std::vector<double> positive_framerates(const fs::path& path) {
  // Doubles as the mark that the header has been seen: while it is empty, the next line is taken
  // as the header.
  std::optional<std::size_t> index;
  std::vector<double> values;
  std::string line;
  runtime::for_each_line(path, runtime::MAX_TEXT_LINE_BYTES, [&](std::string_view text) {
    line.assign(text);
    // With Windows line ends the last header cell would otherwise read
    // "from_previous.framerate.hz\r" and not match the column name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto cells = split_csv_line(line);
    if (!index) {
      const auto column = std::ranges::find(cells, kFramerateColumn);
      if (column == cells.end()) throw KeyError(fmt::format("'{}'", kFramerateColumn));
      index = static_cast<std::size_t>(column - cells.begin());
      return true;
    }
    // A row too short to reach the column is treated like one with an empty cell: it is skipped,
    // not an error.
    if (*index >= cells.size() || cells[*index].empty()) return true;
    try {
      // std::stod throws for text without a number and for a number out of range. Both are caught
      // below, so a bad cell costs its own row and not the whole table.
      const double value = std::stod(cells[*index]);
      if (value > 0.0) values.push_back(value);  // NaN is not > 0
    } catch (const std::exception&) {
      // not a number: an empty value
    }
    return true;
  });
  if (!index) throw KeyError(fmt::format("'{}'", kFramerateColumn));  // an empty file
  return values;
}

// The camera count is tested first, so with one camera a configured path is ignored and not even
// checked for existence. Otherwise a configured path that is missing is an error and does not fall
// back to the last successful calibration.
std::optional<fs::path> choose_calibration(const PosthocMocapPipelineConfig& config,
                                           std::size_t cameras) {
  if (cameras == 1) {
    mocap_task_logger.info(
        "Single camera recording; skipping calibration requirement (using planar projection "
        "fallback).");
    return std::nullopt;
  }
  // An empty text counts as no path, the same as an absent setting.
  if (config.calibration_toml_path && !config.calibration_toml_path->empty()) {
    const fs::path path = *config.calibration_toml_path;
    if (!fs::exists(path)) {
      throw RuntimeError(fmt::format("Specified calibration TOML not found: {}", path.string()));
    }
    mocap_task_logger.info("Using user-specified calibration TOML: {}", path.string());
    return path;
  }
  // The take's own calibration files are not looked at: its copy of the last one used would be
  // found again by every later run, whatever was calibrated since.
  const fs::path last = get_last_successful_calibration_toml_path();
  if (!fs::exists(last)) {
    throw RuntimeError(
        "No calibration file found — cannot run mocap without calibration. Run a calibration "
        "pipeline first.");
  }
  mocap_task_logger.info("No calibration path specified; using most-recent calibration: {}",
                         last.string());
  return last;
}

// The calibration is copied into the recording folder, whose new files are written in
// `staged_take`.
void copy_calibration_into_recording(const fs::path& calibration, const fs::path& recording_folder,
                                     const fs::path& staged_take) {
  const fs::path target = recording_folder / calibration.filename();
  // The paths are compared as text after being made absolute and normalised, so
  // "rec/../rec/a.toml" equals "rec/a.toml", while links are not resolved. On a match nothing is
  // staged, and the commit has no calibration file to place.
  if (fs::absolute(calibration).lexically_normal() == fs::absolute(target).lexically_normal()) {
    mocap_task_logger.info("Calibration file already in recording folder, skipping copy: {}",
                           target.string());
    return;
  }
  const fs::path copy = staged_take / calibration.filename();
  fs::copy_file(calibration, copy, fs::copy_options::overwrite_existing);
  // Copying gives the new file the current time, so the original's time is set afterwards. The
  // permissions are carried over as well.
  fs::last_write_time(copy, fs::last_write_time(calibration));
  fs::permissions(copy, fs::status(calibration).permissions());
  mocap_task_logger.info("Copied calibration file to recording folder: {}", target.string());
}

// Changes the sampling rate alone; the requested cut-off stays as configured. Without a measured
// rate the configuration is returned as it is. A KeyError from a CSV lacking the rate column is
// not caught and ends the run.
skeleton::FilterConfig filter_for_recording(const skeleton::FilterConfig& configured,
                                            const fs::path& recording_folder) {
  const auto fps = get_recording_framerate(recording_folder);
  if (!fps) {
    mocap_task_logger.warning(
        "Could not determine recording framerate; leaving filter sampling_rate at {} Hz. The {} "
        "Hz cutoff will be wrong by whatever margin the real rate differs.",
        runtime::py_float_repr(configured.sampling_rate),
        runtime::py_float_repr(configured.cutoff));
    return configured;
  }
  // Rates within 0.01 Hz count as equal: 30.005 against 30 keeps the configuration, while 29.97
  // differs by 0.03 and replaces it.
  if (std::abs(*fps - configured.sampling_rate) <= 0.01) return configured;
  skeleton::FilterConfig measured = configured;
  measured.sampling_rate = *fps;
  // A digital filter's cut-off scales with the real rate. With 6 Hz set for 30 Hz data, a 15 fps
  // take would have been cut at 6 * 15 / 30 = 3 Hz, which is the effective figure logged here.
  mocap_task_logger.info(
      "Setting filter sampling_rate {} -> {:.3f} Hz (effective cutoff was {:.2f} Hz instead of "
      "the requested {} Hz)",
      runtime::py_float_repr(configured.sampling_rate), *fps,
      configured.cutoff * *fps / configured.sampling_rate,
      runtime::py_float_repr(configured.cutoff));
  return measured;
}

// Any detector other than "mediapipe" gets the RTMPose schema. The task calls this after
// skeleton_from_mediapipe_observation_recorders, which has by then refused unknown names.
void write_tracker_schema(const std::string& detector, const fs::path& recording_folder,
                          const fs::path& staged_take) {
  const TrackerDefinition& schema =
      detector == "mediapipe" ? MEDIAPIPE_WHOLEBODY_DEFINITION() : RTMPOSE_WHOLEBODY_DEFINITION();
  runtime::write_file_atomically(staged_take / TRACKER_SCHEMA_FILE_NAME,
                                 runtime::py_json_dumps(schema.to_json(), 2));
  mocap_task_logger.info("Saved tracker schema ({}) to {}", schema.name,
                         (recording_folder / TRACKER_SCHEMA_FILE_NAME).string());
}

}  // namespace

std::optional<double> get_recording_framerate(const fs::path& recording_path) {
  const fs::path timestamps = recording_path / "synchronized_videos" / "timestamps";
  // One statistics file is tried, the first that is not empty. If it gives no plausible median,
  // the search moves to the CSV tables and not to a second statistics file.
  if (const auto stats = find_timestamp_file(timestamps, "_stats.json", "stats.json")) {
    if (const auto fps = framerate_from_stats(*stats)) return fps;
  }
  const auto csv = find_timestamp_file(timestamps, "_timestamps.csv", "timestamps.csv");
  if (!csv) {
    mocap_task_logger.warning("No timestamps CSV found under {}; cannot determine framerate",
                              recording_path.string());
    return std::nullopt;
  }
  const auto values = positive_framerates(*csv);
  if (values.size() < kMinFramerateValues) {
    mocap_task_logger.warning("Could not read usable framerates from {}", csv->string());
    return std::nullopt;
  }
  // The median keeps a few odd intervals, such as the gap around a dropped frame, from shifting
  // the rate: eleven values of 30 and one of 31 give 30.
  const double fps = runtime::median_of(values);
  if (!plausible(fps)) {
    mocap_task_logger.warning("Derived implausible framerate {:.2f} fps from {}; ignoring", fps,
                              csv->string());
    return std::nullopt;
  }
  mocap_task_logger.info("Derived recording framerate: {:.3f} fps (from {})", fps,
                         csv->filename().string());
  return fps;
}

skeleton::Human skeleton_from_mediapipe_observation_recorders(
    std::string_view detector, const ObservationBuffers& observation_recorders,
    const std::optional<fs::path>& path_to_calibration_toml,
    const fs::path& path_to_output_data_folder, const TriangulationConfig& triangulation_config,
    const skeleton::InterpolationConfig& interp_config,
    const skeleton::FilterConfig& filter_config) {
  // The folder is made before any check, so it exists even when the call goes on to throw. The
  // task passes a folder inside its staged view.
  fs::create_directories(path_to_output_data_folder);
  if (observation_recorders.empty()) {
    throw ValueError("No observation recorders provided to process.");
  }

  // Holds the pixel data for the whole function, because the ArrayViews handed to the projection
  // or the triangulation below are built on these vectors.
  std::vector<std::vector<double>> pixels;
  std::vector<std::int64_t> shape;
  for (const auto& [camera_id, buffer] : observation_recorders) {
    const skeleton::NdArray keypoints = buffer.to_keypoints_array();
    mocap_task_logger.info("Processing camera ID: {} with 2D data shape: {}", camera_id,
                           shape_text(keypoints.shape()));
    pixels.push_back(pixel_xy(keypoints));
    const std::vector<std::int64_t> camera_shape = {keypoints.dim(0), keypoints.dim(1), 2};
    // Cameras must agree in frames and points, since one shape is used for all of them below. A
    // camera with 199 frames beside one with 200 is refused here.
    if (!shape.empty() && camera_shape != shape) {
      throw ValueError(fmt::format("2D data of camera {} has shape {}, others have {}", camera_id,
                                   shape_text(camera_shape), shape_text(shape)));
    }
    shape = camera_shape;
  }
  const std::int64_t n_frames = shape[0];
  const std::int64_t n_points = shape[1];

  TriangulationResult result;
  bool groundplane_aligned = true;  // nothing to align with one camera
  if (observation_recorders.size() == 1) {
    result = project_2d_batch_to_3d(ArrayView{pixels.front(), shape});
    // The weights file gets the same layout as with several cameras: 20 frames of 211 points give
    // 4220 ones, saved as (20, 211, 1).
    result.n_cameras = 1;
    result.per_camera_weights.assign(static_cast<std::size_t>(n_frames * n_points), 1.0);
  } else {
    if (!path_to_calibration_toml) {
      throw ValueError("A calibration file is needed to triangulate two or more cameras");
    }
    const CalibrationResult calibration =
        CalibrationResult::load_anipose_toml(*path_to_calibration_toml);
    groundplane_aligned = calibration.groundplane_aligned;
    std::vector<std::string> camera_ids;
    CameraArrays data;
    std::size_t c = 0;
    // `c` walks through `pixels` in step with this loop, which is right because both loops go over
    // the same map in the same order. Reordering one of them would pair a camera with another's
    // pixels.
    for (const auto& [camera_id, buffer] : observation_recorders) {
      camera_ids.push_back(camera_id);
      data.emplace_back(camera_id, ArrayView{pixels[c++], shape});
    }
    const Triangulator triangulator =
        Triangulator::from_calibration_for_cameras(calibration, camera_ids);
    result = triangulator.triangulate(data, triangulation_config);
  }
  const std::vector<std::int64_t> weights_shape = {n_frames, n_points, result.n_cameras};
  // Must stay ahead of the next step, which moves `result` away together with its weights.
  runtime::save_npy(path_to_output_data_folder / PER_CAMERA_WEIGHTS_FILE_NAME,
                    std::span<const double>(result.per_camera_weights), weights_shape);

  const auto trajectory = trajectory_from_triangulation(std::move(result));
  const auto filled = skeleton::interpolate_trajectory(trajectory, interp_config);
  // A take recorded slower than twice the cut-off is filtered at the highest cut-off it carries.
  const auto applicable = skeleton::cutoff_below_nyquist(filter_config);
  mocap_task_logger.info(
      "Filtering trajectory with config: {}",
      runtime::py_json_dumps(nlohmann::ordered_json(applicable.value_or(filter_config)), 2));
  // cutoff_below_nyquist can return no value. The gap-filled trajectory then goes on unfiltered
  // instead of failing the run.
  const auto filtered = applicable ? skeleton::filter_trajectory(filled, *applicable) : filled;

  std::optional<skeleton::ModelInfo> model;
  if (detector == "mediapipe") {
    model = skeleton::MediapipeModelInfo();
  } else if (detector == "rtmpose") {
    model = skeleton::RTMPoseModelInfo();
  } else {
    throw ValueError(fmt::format("Unknown detector: {}", detector));
  }
  // The ranges' stop is one past their last point, so the highest stop is the number of points the
  // model covers: 211 for MediaPipe's layout and 133 for RTMPose's.
  std::int64_t model_points = 0;
  for (const auto& [aspect, range] : model->tracked_point_slices()) {
    model_points = std::max(model_points, range.stop);
  }
  // Points are matched to the model by position. Without this check, observations of another
  // tracker would be saved under the wrong names.
  if (model_points != n_points) {
    throw ValueError(fmt::format("The {} tracking model has {} points, the observations have {}",
                                 model->name(), model_points, n_points));
  }
  auto human = skeleton::Human::from_tracked_points_array("human", std::move(*model),
                                                          *filtered.triangulated_data);
  human.add_reprojection_error_array(*filtered.reprojection_error);

  if (!groundplane_aligned) {
    mocap_task_logger.debug("Groundplane undefined in calibration - aligning to skeleton feet");
    // Both adjustments are optional: a failure is logged and the person is kept. They come before
    // calculate(), and the saves come after it, so that what is worked out and what is written
    // rest on the same positions.
    try {
      human.put_skeleton_on_ground();
    } catch (const std::exception& error) {
      mocap_task_logger.warning("Could not put skeleton on ground: {}", error.what());
    }
  }
  try {
    human.fix_hands_to_wrist();
  } catch (const std::exception& error) {
    mocap_task_logger.warning("Could not fix hands to wrist: {}", error.what());
  }
  human.calculate();

  human.save_out_array_data(path_to_output_data_folder);
  human.save_out_csv_data(path_to_output_data_folder);
  human.save_out_all_data_csv(path_to_output_data_folder);
  human.save_out_all_data_parquet(path_to_output_data_folder);
  human.save_out_all_xyz_array_data(path_to_output_data_folder);
  return human;
}

namespace {

// The Blender scene of the staged results, built in the staged view of the recording with
// everything else Blender writes there. False (logged) when the export failed; the results stand
// all the same.
bool export_scene(const PosthocTaskArguments& arguments, const PosthocMocapPipelineConfig& config,
                  const fs::path& staged_take, const fs::path& recording_folder) {
  arguments.reporter.report(MocapStage::EXPORTING_BLENDER, "Exporting to Blender");
  try {
    std::optional<fs::path> blender;
    if (config.blender_exe_path) blender = fs::path(*config.blender_exe_path);
    const TaskStopToken stop(arguments.stop);
    // Output paths point into the staged view, while the real folder is passed as well, so that
    // the saved metadata can name the recording and not its temporary view.
    export_to_blender(staged_take, config.detector_type, default_blend_file_path(staged_take),
                      blender, /*open_file_on_completion=*/false,
                      config.blender_export_config.to_plain(), stop.token(), recording_folder);
    return true;
  } catch (const std::exception& error) {
    // A stop during the export also arrives here as an exception. This rethrows it as a stop, so
    // it is not reported as a failed export that the run may survive.
    arguments.stop.throw_if_stopped();
    const std::string message =
        fmt::format("Blender export failed (mocap data still saved): {}", error.what());
    // The text is passed as an argument and not as the format, because an error message may itself
    // contain braces.
    mocap_task_logger.exception("{}", message);
    arguments.reporter.report(MocapStage::EXPORTING_BLENDER, message);
    arguments.reporter.set_final_detail(message);
    return false;
  }
}

}  // namespace

void run_posthoc_mocap_aggregator_task(const PosthocTaskArguments& arguments,
                                       const PosthocMocapPipelineConfig& task_config) {
  const TaskProgressReporter& reporter = arguments.reporter;
  const TaskStopCheck& stop = arguments.stop;
  reporter.report(MocapStage::BUILDING_RECORDERS, "Building observation buffers");
  ObservationBuffers buffers;
  // One buffer per camera in the metadata, in its order. That order carries through to the camera
  // axis of the weights file.
  for (const auto& [camera_id, metadata] : arguments.video_metadata) {
    buffers.append_new(camera_id, ObservationBuffer{});
  }
  // The observations are moved out although `arguments` is const, so a set of frames serves one
  // run. A frame must hold an entry for each camera in the metadata.
  for (auto& frame : arguments.frame_observations) {
    for (auto& [camera_id, buffer] : buffers) {
      buffer.add_observation(std::move(frame.at(camera_id)));
    }
  }

  // Every file of the run, the export's included, is written in a staged view of the recording
  // and put in place at once after the commit claim: a stop or a crash at any point before it
  // leaves the previous files.
  // Named without the recording record, which would make the folder again were it gone.
  fs::path recording_folder = fs::absolute(fs::path(arguments.recording_info.recording_directory()) /
                                           arguments.recording_info.recording_name())
                                  .lexically_normal();
  // A path ending in a slash has no file name, and its parent_path() is the same folder:
  // "/data/rec/" gives "/data/rec". Without this step the parent used for the commit below would
  // be the take itself.
  if (!recording_folder.has_filename()) recording_folder = recording_folder.parent_path();
  // The links on its way are the user's layout: the take is written in its real folder.
  recording_folder = real_take_folder(recording_folder);
  const TakeKey take = arguments.take.path.empty() ? TakeKey::of(recording_folder) : arguments.take;
  check_take_unchanged(take);  // gone or replaced already: said so, rather than a file missing
  // Chosen before the staged view exists, so a missing calibration fails the run without having
  // written anything.
  const auto calibration = choose_calibration(task_config, buffers.size());
  stop.throw_if_stopped();
  // Held in an optional so that it can be ended before the commit, not at the end of the function.
  std::optional<StagedRecordingView> view(std::in_place, recording_folder);
  if (calibration) copy_calibration_into_recording(*calibration, recording_folder, view->path());
  const auto filter_config = filter_for_recording(task_config.filter_config, recording_folder);

  reporter.report(MocapStage::TRIANGULATING, "Triangulating skeleton");
  mocap_task_logger.info("Starting skeleton triangulation...");
  const fs::path output_data = recording_folder / runtime::OUTPUT_DATA_FOLDER_NAME;
  stop.throw_if_stopped();
  skeleton_from_mediapipe_observation_recorders(task_config.detector_type, buffers, calibration,
                                                view->path() / runtime::OUTPUT_DATA_FOLDER_NAME,
                                                task_config.triangulation_config, {},
                                                filter_config);
  stop.throw_if_stopped();
  write_tracker_schema(task_config.detector_type, recording_folder, view->path());

  bool scene_written = false;
  if (task_config.export_to_blender) {
    stop.throw_if_stopped();
    view->link_recording_inputs();  // Blender reads the recording through the view
    scene_written = export_scene(arguments, task_config, view->path(), recording_folder);
  }
  // Committed in the take's parent folder, into the take only while it is the folder the run
  // began on: a take moved, removed or exchanged with another meanwhile, under the commit's lock
  // or between its placements, receives nothing more, and the run fails saying so. A take that is
  // a mount point (which cannot be moved while mounted) is committed in itself, on its own disk.
  runtime::StagedFiles results(
      runtime::commit_root_for(recording_folder.parent_path(), recording_folder));
  const StageGate gate = StageGate::from_environment();
  results.set_commit_check([&] {
    check_take_unchanged(take);
    // Where a test acts once the files are flushed, under the commit's lock.
    gate.hold(arguments.recording_info.recording_name(), "commit",
              [&] { return stop.stop_requested(); });
  });
  if (take.identified) {
    results.expect_folder(recording_folder, {.device = take.device, .inode = take.inode});
  }
  results.record_root();
  view->stage_written_files(results);
  view.reset();
  // Joins the annotated videos to the same commit, so they appear together with the results they
  // belong to.
  stage_annotated_videos(arguments.annotated_videos_staging, recording_folder, results);
  // Comes after all staging. throw_if_stopped is not called past this point, so a claimed run goes
  // through to its commit.
  stop.claim_commit();
  try {
    results.commit();
  } catch (const std::exception&) {
    // When that is why, said so; only when every file placed was taken back is nothing saved.
    if (results.taken_back()) check_take_unchanged(take);
    throw;
  }
  results.finish();  // nothing hidden is left once the run says it is complete
  // Opened after the commit, because the scene has reached its final path only then. A failure to
  // open it is logged, as the results are already saved.
  if (scene_written && task_config.auto_open_blend_file) {
    const fs::path blend = default_blend_file_path(recording_folder);
    try {
      runtime::open_file(blend);
    } catch (const std::exception& error) {
      mocap_task_logger.warning("Could not open {}: {}", blend.string(), error.what());
    }
  }
  mocap_task_logger.info("Posthoc mocap complete! Output saved to {}", output_data.string());
}

PosthocAggregationNodeTaskFn make_posthoc_mocap_task(PosthocMocapPipelineConfig task_config) {
  // The closure owns its configuration, so the caller's object may go away before the task runs.
  return [config = std::move(task_config)](const PosthocTaskArguments& arguments) {
    run_posthoc_mocap_aggregator_task(arguments, config);
  };
}

namespace {
// Registered at load time: the aggregation worker finds the task by this entry's name.
const runtime::WorkerEntry& MOCAP_AGGREGATION =
    register_posthoc_aggregation_task("mocap", [](const runtime::Message& task_config) {
      // The worker rebuilds the configuration from the JSON that posthoc_mocap_task wrote, so a
      // setting missing from to_json or from_json would be lost on the way.
      return make_posthoc_mocap_task(PosthocMocapPipelineConfig::from_json(task_config));
    });
}  // namespace

PosthocAggregationTask posthoc_mocap_task(const PosthocMocapPipelineConfig& config) {
  // Points at the entry registered above during static initialisation, so this must not be called
  // from another source file's static initialiser, which may run earlier.
  return {&MOCAP_AGGREGATION, config.to_json()};
}

}  // namespace quiltra::processing
