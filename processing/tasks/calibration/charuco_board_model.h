#pragma once
// The recording's 3-D calibration board: every frame's ChArUco corners triangulated with the
// cameras just calibrated, gap-filled, low-pass filtered and saved as a Board actor's result files.

#include <filesystem>
#include <optional>

#include "processing/tasks/triangulation/triangulation_config.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "processing/tracking/observation_buffer.h"
#include "skeleton/data_models/trajectory3d.h"
#include "skeleton/models/actor.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

// `observation_buffers`: camera id → that camera's ChArUco results, one per frame, the same frames
// for every camera. Exactly one of `calibration_toml_path` and `triangulator` (ValueError
// otherwise). Writes the board's trajectory arrays, tables and "quiltra_data_by_frame.parquet"
// into `output_data_folder` (created with its parents). Only 5 × 3 and 7 × 5 boards have a model:
// another size fails with ValueError "Unsupported board definition: x: .., y: .." after the
// triangulation. Failures of reading, triangulating, filtering and writing pass through.
skeleton::Board charuco_model_from_observations(
    const ObservationBuffers& observation_buffers, const tracking::CharucoBoardDefinition& board_def,
    const std::filesystem::path& output_data_folder,
    const std::optional<std::filesystem::path>& calibration_toml_path = std::nullopt,
    const std::optional<Triangulator>& triangulator = std::nullopt,
    const TriangulationConfig& triangulation_config = {},
    const skeleton::InterpolationConfig& interp_config = {},
    const skeleton::FilterConfig& filter_config = {});

}  // namespace quiltra::processing
