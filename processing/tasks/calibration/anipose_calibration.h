#pragma once
// The default solver end to end: a recording's ChArUco tracking results of every frame become a
// calibrated camera set, camera 0 at the origin, optionally moved onto the board lying still
// (the board's plane z = 0, corners written to "output_data/charuco_3d_xyz.npy").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/posthoc/video_metadata.h"
#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/calibration/charuco_observation_aggregator.h"
#include "processing/tasks/calibration/ground_plane.h"
#include "processing/tracking/observation_buffer.h"

namespace quiltra::processing {

// The board ground plane from each camera's buffered tracking results (buffers in the cameras'
// order, one result per frame, the same frames for every camera); writes the corners into
// `recording_folder_path`/"output_data" when a folder is given. ValueError "No observation buffers
// provided to process." and TypeError "Buffer for camera ID .. contains non-charuco observations."
// for unusable buffers; a board that cannot define the ground leaves the cameras unchanged.
GroundPlaneAlignment set_charuco_board_as_groundplane(
    const ObservationBuffers& observation_buffers, const std::vector<CameraModel>& cameras,
    const tracking::CharucoBoardDefinition& board,
    const std::optional<std::filesystem::path>& recording_folder_path);

// Seed of the solver's point samples and starting board poses when the caller gives none: the
// same recording always gives the same calibration.
inline constexpr std::uint64_t kDefaultCalibrationSeed = 20240611;

// Cameras start from the video metadata in its order (fx = fy = width, principal point at the
// centre, identity pose); the result's time covers the whole call and its observation count is
// frames × cameras. ValueError "No charuco observations were provided for calibration" for no
// frame; the solver's failures pass through. `seed` (logged) seeds every random draw of the solve.
// A ground plane that cannot be set (the board never still, frames a camera missed, corners never
// triangulated) is logged as a warning and leaves the solved cameras unaligned. The board corners
// go into `output_data_folder` when given, else into the recording's "output_data".
std::pair<CalibrationResult, std::optional<GroundPlaneResult>> run_anipose_calibration(
    const std::vector<CharucoObservations>& charuco_observations_by_frame,
    const tracking::CharucoBoardDefinition& board, const VideoMetadataById& video_metadata,
    const camera::RecordingInfo& recording_info, bool pin_camera_0_to_origin = true,
    bool use_charuco_as_groundplane = true, std::uint64_t seed = kDefaultCalibrationSeed,
    const std::optional<std::filesystem::path>& output_data_folder = std::nullopt);

}  // namespace quiltra::processing
