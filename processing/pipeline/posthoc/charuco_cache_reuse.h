#pragma once
// Reuse of the ChArUco observations the live pipeline recorded while a calibration take was made:
// the live cache keys each camera's observations by connection frame (the camera's frame number
// since its group started); the camera's timestamps table maps each frame of the recorded video
// (its recording frame number) to its connection frame. Every problem turns reuse off with a log
// line, so the node then detects every frame.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tracking/data_primitives/observation.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

// Recording frame → its observation (frame number already the recording frame's).
using CharucoReuseMap = std::map<std::int64_t, tracking::Observation>;

// Equal squares and dictionary, square lengths within 0.01 mm (the marker size is not compared).
bool cached_board_matches(const tracking::CharucoBoardDefinition& cached,
                          const tracking::CharucoBoardDefinition& requested);

// recording_frame_number → connection_frame_number of the camera's timestamps table (a later row
// for the same recording frame wins); nothing, with the log lines, when the table is missing or
// cannot be read.
std::optional<std::map<std::int64_t, std::int64_t>> read_recording_frame_alignment(
    const std::string& camera_id, const std::filesystem::path& csv_path);

// The observations of the recording frames whose connection frame has one, renumbered.
CharucoReuseMap align_cached_observations(
    const std::map<std::int64_t, std::int64_t>& alignment,
    const std::map<std::int64_t, tracking::Observation>& cached_by_connection_frame);

// The whole reuse for one camera of a recording: the live cache in the recording's "output_data",
// its board against `requested_board`, the camera's entry and the timestamps table. Empty when
// anything is missing or does not fit.
CharucoReuseMap build_charuco_reuse_map(const std::string& camera_id,
                                        const tracking::CharucoBoardDefinition& requested_board,
                                        const std::filesystem::path& recording_path);

}  // namespace quiltra::processing
