/*
 * Calibrates a set of cameras from Charuco board observations and, on request, moves the result so
 * that the board defines the ground plane. run_anipose_calibration starts from default cameras,
 * gathers the frames into rows, solves, optionally pins the first camera, and only then aligns to
 * the board. The alignment repacks per-camera buffers into one flat pixel array, a path shared
 * with the public set_charuco_board_as_groundplane overload. Camera order, set once by the
 * metadata, ties cameras, buffers and pixel rows together.
 */
#include "processing/tasks/calibration/anipose_calibration.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "processing/tasks/calibration/default_solver.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& anipose_calibration_logger =
    runtime::get_logger("processing.calibration.anipose_calibration");

// The iteration order of the metadata fixes the camera order used from here on, including which
// camera is number zero. Intrinsics are a guess from the image size and extrinsics start at
// identity.
std::vector<CameraModel> initial_cameras(const VideoMetadataById& video_metadata) {
  std::vector<CameraModel> cameras;
  for (const auto& [camera_id, metadata] : video_metadata) {
    CameraModel camera;
    camera.id = camera_id;
    camera.index = metadata.camera_index();
    camera.image_size = {metadata.width, metadata.height};
    camera.intrinsics = CameraIntrinsics::from_image_size(metadata.width, metadata.height);
    camera.extrinsics = CameraExtrinsics::identity();
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

// One buffer per camera in the cameras' order, one result per frame: a frame without a result of
// a camera gets an empty board (no corner seen) so every buffer covers the same frames.
ObservationBuffers board_buffers(const std::vector<CharucoObservations>& frames,
                                 const std::vector<std::string>& ordering,
                                 const tracking::CharucoBoardDefinition& board) {
  const int n = board.n_corners();
  std::vector<std::string> names;
  for (int k = 0; k < n; ++k) names.push_back(fmt::format("CharucoCorner-{}", k));
  tracking::StageObservation stage;
  stage.name = "charuco";
  stage.keypoints = tracking::Keypoints::from_rows(
      std::move(names),
      tracking::PointArray::Constant(n, 3, std::numeric_limits<double>::quiet_NaN()),
      Eigen::VectorXd::Zero(n));
  tracking::Observation empty;
  empty.stages.append_new("charuco", std::move(stage));
  ObservationBuffers buffers;
  for (const auto& camera_id : ordering) {
    // Indexing creates the buffer even when there are no frames, so each camera in `ordering` has
    // one.
    auto& buffer = buffers[camera_id];
    int missing = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (const auto* observation = frames[f].get(camera_id)) {
        buffer.add_observation(*observation);
      } else {
        // The same empty observation serves every gap; only its frame number, the position in the
        // list, changes.
        empty.frame_number = static_cast<std::int64_t>(f);
        buffer.add_observation(empty);
        ++missing;
      }
    }
    // One summary per camera instead of a line per gap, which would flood the log on long
    // recordings.
    if (missing > 0) {
      anipose_calibration_logger.warning(
          "Camera {} has no tracking result in {} of {} frames; taken as unseen", camera_id,
          missing, frames.size());
    }
  }
  return buffers;
}

// The board ground plane from the buffers; the corners are written into `output_data_folder`
// when one is given.
GroundPlaneAlignment align_to_board(
    const ObservationBuffers& observation_buffers, const std::vector<CameraModel>& cameras,
    const tracking::CharucoBoardDefinition& board,
    const std::optional<std::filesystem::path>& output_data_folder) {
  const auto corners = charuco_corner_arrays(observation_buffers, board);
  if (corners.size() != cameras.size()) {
    throw ValueError(fmt::format("Expected one observation buffer per camera ({}), got {}",
                                 cameras.size(), corners.size()));
  }
  // The first camera sets the frame count the others must match: the flat array has one shared
  // shape, and a shorter buffer would shift the values of the cameras after it.
  const std::int64_t frames = corners.front().second.dim(0);
  const std::int64_t n_corners = board.n_corners();
  std::vector<double> pixels;
  // Laid out as camera, frame, corner, then x and y. For 2 cameras, 10 frames and 24 corners that
  // is 2 * 10 * 24 * 2 = 960 values.
  pixels.reserve(cameras.size() * frames * n_corners * 2);
  for (const auto& [camera_id, array] : corners) {
    if (array.dim(0) != frames || array.dim(1) != n_corners) {
      throw ValueError(fmt::format(
          "Observation buffer of camera {} holds {} frames of {} corners, expected {} of {}",
          camera_id, array.dim(0), array.dim(1), frames, n_corners));
    }
    const auto values = array.values();
    // Each corner takes three values, of which the first two are kept: a, b, c, d, e, f becomes a,
    // b, d, e.
    for (std::size_t i = 0; i < values.size(); i += 3) {
      pixels.push_back(values[i]);
      pixels.push_back(values[i + 1]);
    }
  }
  // The view carries no camera ids, so pixel rows and cameras are matched by position alone.
  return set_charuco_board_as_groundplane(
      cameras, ArrayView{pixels, {static_cast<std::int64_t>(cameras.size()), frames, n_corners, 2}},
      board, output_data_folder);
}

}  // namespace

GroundPlaneAlignment set_charuco_board_as_groundplane(
    const ObservationBuffers& observation_buffers, const std::vector<CameraModel>& cameras,
    const tracking::CharucoBoardDefinition& board,
    const std::optional<std::filesystem::path>& recording_folder_path) {
  std::optional<std::filesystem::path> output_data_folder;
  // Without a recording folder the optional stays empty, and no output folder is passed on.
  if (recording_folder_path) output_data_folder = *recording_folder_path / "output_data";
  return align_to_board(observation_buffers, cameras, board, output_data_folder);
}

std::pair<CalibrationResult, std::optional<GroundPlaneResult>> run_anipose_calibration(
    const std::vector<CharucoObservations>& charuco_observations_by_frame,
    const tracking::CharucoBoardDefinition& board, const VideoMetadataById& video_metadata,
    const camera::RecordingInfo& recording_info, bool pin_camera_0_to_origin,
    bool use_charuco_as_groundplane, std::uint64_t seed,
    const std::optional<std::filesystem::path>& output_data_folder) {
  const auto start = std::chrono::steady_clock::now();
  auto cameras = initial_cameras(video_metadata);
  // Ids are checked before the solve, so one that cannot be stored fails early rather than after
  // the long work.
  for (const auto& camera : cameras) require_storable_camera_id(camera.id);
  // Must come before front() is called on the list below, which is undefined for an empty one.
  if (charuco_observations_by_frame.empty()) {
    throw ValueError("No charuco observations were provided for calibration");
  }
  anipose_calibration_logger.info("Calibration random seed: {}", seed);
  // All randomness handed to the solver comes from this generator, so the logged seed is what is
  // needed to repeat a run.
  std::mt19937_64 rng(seed);
  std::vector<std::string> ordering;
  for (const auto& camera : cameras) ordering.push_back(camera.id);
  auto aggregator = CharucoObservationAggregator::from_charuco_observation_payload(
      charuco_observations_by_frame.front(), ordering);
  // Starts at 1 because the aggregator was created from frame 0; starting at 0 would add that
  // frame twice.
  for (std::size_t f = 1; f < charuco_observations_by_frame.size(); ++f) {
    aggregator.add_observations(charuco_observations_by_frame[f]);
  }
  auto rows = aggregator.to_anipose_rows(board.n_corners(), board);
  // The solved cameras are left in `cameras` itself; the returned value is read only for its
  // error.
  const auto solved = calibrate_cameras_from_rows(cameras, rows, board, rng);
  // Pinning comes before the alignment, which works on the cameras as they now stand and replaces
  // them if it succeeds.
  if (pin_camera_0_to_origin) pin_camera_zero_to_origin(cameras);

  std::optional<GroundPlaneResult> ground_plane;
  if (use_charuco_as_groundplane) {
    // The cameras are solved: nothing the ground-plane step meets may discard them.
    try {
      // An explicit output folder wins; otherwise the recording's own "output_data" is used.
      auto alignment = align_to_board(
          board_buffers(charuco_observations_by_frame, ordering, board), cameras, board,
          output_data_folder
              ? *output_data_folder
              : std::filesystem::path(recording_info.full_recording_path()) / "output_data");
      if (alignment.status.success) {
        // Replaced only on success. After a reported failure or an exception, the solved cameras
        // remain and the ground plane stays empty.
        cameras = std::move(alignment.cameras);
        ground_plane = alignment.ground_plane;
      } else {
        anipose_calibration_logger.warning("Failed to set groundplane: {}",
                                           alignment.status.error.value_or(""));
      }
    } catch (const std::exception& error) {
      anipose_calibration_logger.warning("Failed to set groundplane: {}", error.what());
    }
  }

  CalibrationResult result{.cameras = std::move(cameras), .board = board};
  result.reprojection_error_px = solved.error_px;
  // final_cost repeats the pixel error, while initial_cost and n_iterations are fixed zeros, so
  // they say nothing about how the solve went.
  result.initial_cost = 0.0;
  result.final_cost = solved.error_px;
  result.n_iterations = 0;
  // Covers the whole call, including aggregation and the ground-plane step, not just the solver.
  result.time_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts frames times cameras, seen or not: 100 frames from 3 cameras give 300 even if some of
  // them show no board.
  result.n_observations_used =
      static_cast<int>(charuco_observations_by_frame.size() * video_metadata.size());
  result.n_observations_rejected = 0;
  return {std::move(result), std::move(ground_plane)};
}

}  // namespace quiltra::processing
