/*
 * Builds the board's 3-D trajectory from the 2-D corners the cameras saw and writes it out as
 * result files. Each camera's corner array is cut down to x and y, then the set is triangulated,
 * gap-filled and filtered, and wrapped in a Board whose model follows from the number of squares.
 * The cameras come either from a given Triangulator or from a calibration file.
 */
#include "processing/tasks/calibration/charuco_board_model.h"

#include <fmt/format.h>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/triangulation/trajectory_triangulation.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/post_processing/filters.h"
#include "skeleton/post_processing/interpolation.h"

namespace quiltra::processing {
namespace {

auto& charuco_board_model_logger =
    runtime::get_logger("processing.calibration.charuco_board_model");

}  // namespace

skeleton::Board charuco_model_from_observations(
    const ObservationBuffers& observation_buffers,
    const tracking::CharucoBoardDefinition& board_def,
    const std::filesystem::path& output_data_folder,
    const std::optional<std::filesystem::path>& calibration_toml_path,
    const std::optional<Triangulator>& triangulator,
    const TriangulationConfig& triangulation_config,
    const skeleton::InterpolationConfig& interp_config,
    const skeleton::FilterConfig& filter_config) {
  // Both argument checks come before the folder is created, so a refused call leaves nothing on
  // disk.
  if (calibration_toml_path && triangulator) {
    throw ValueError("Provide either triangulator or calibration_toml_path, not both.");
  }
  if (!calibration_toml_path && !triangulator) {
    throw ValueError("Must provide either triangulator or calibration_toml_path.");
  }
  const Triangulator cameras =
      triangulator ? *triangulator
                   : Triangulator::from_calibration_result(
                         CalibrationResult::load_anipose_toml(*calibration_toml_path));
  // Comes before the observations are looked at, so empty buffers are refused with the folder
  // already made.
  std::filesystem::create_directories(output_data_folder);

  const auto corners = charuco_corner_arrays(observation_buffers, board_def);
  std::vector<std::vector<double>> pixels;
  pixels.reserve(corners.size());
  CameraArrays data;
  for (const auto& [camera_id, array] : corners) {
    charuco_board_model_logger.info("Processing camera ID: {} with 2D data shape: {}", camera_id,
                                    shape_text(array.shape()));
    pixels.push_back(pixel_xy(array));
  }
  // Starts once pixels is complete, and pixels stays in scope while data is used. The last axis
  // shrinks to 2: a (20, 15, 3) array is passed on as (20, 15, 2).
  for (std::size_t c = 0; c < corners.size(); ++c) {
    data.emplace_back(
        corners[c].first,
        ArrayView{pixels[c], {corners[c].second.dim(0), corners[c].second.dim(1), 2}});
  }

  const auto trajectory = triangulate_dict(data, cameras, triangulation_config);
  // Gaps are filled first, because a NaN turns each sum it enters into NaN and could spread when
  // the filter runs.
  const auto filled = skeleton::interpolate_trajectory(trajectory, interp_config);
  const auto filtered = skeleton::filter_trajectory(filled, filter_config);

  std::optional<skeleton::ModelInfo> model;
  std::string actor_name;
  // These are squares, not corners: 5 by 3 squares have 4 by 2 inner corners, and 7 by 5 have 6 by
  // 4. A board given as 3 by 5 is refused.
  if (board_def.squares_x == 5 && board_def.squares_y == 3) {
    model = skeleton::CharucoBoard5x3ModelInfo();
    actor_name = "charuco_board_5x3";
  } else if (board_def.squares_x == 7 && board_def.squares_y == 5) {
    model = skeleton::CharucoBoard7x5ModelInfo();
    actor_name = "charuco_board_7x5";
  } else {
    throw ValueError(fmt::format("Unsupported board definition: x: {}, y: {}", board_def.squares_x,
                                 board_def.squares_y));
  }
  auto board = skeleton::Board::from_tracked_points_array(actor_name, std::move(*model),
                                                          *filtered.triangulated_data);
  board.save_out_array_data(output_data_folder);
  board.save_out_csv_data(output_data_folder);
  board.save_out_all_data_parquet(output_data_folder);
  return board;
}

}  // namespace quiltra::processing
