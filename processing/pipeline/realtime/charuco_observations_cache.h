#pragma once
// The live ChArUco cache of one calibration recording: the board the live pipeline detected and
// every ChArUco observation it made while the recording ran, keyed by camera id and by the
// camera's connection frame number (its ring frame number since the camera group started; the
// recording's per-camera timestamps table maps recorded frames to it).
//
// Stored as JSON in "output_data/charuco_observations_realtime.json" of the recording folder.
// Missing values (NaN) are written as null and read back as NaN. Frame numbers are object keys,
// so they are written as decimal texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "runtime/types/ids.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/charuco/charuco_board_definition.h"

namespace quiltra::processing {

inline constexpr std::string_view CHARUCO_CACHE_FOLDER_NAME = "output_data";
inline constexpr std::string_view CHARUCO_CACHE_FILE_NAME = "charuco_observations_realtime.json";
// The cache holds every frame's detections, far more than other JSON files; a larger one is
// refused and the frames are detected again.
inline constexpr std::size_t CHARUCO_CACHE_MAX_BYTES = 512 * 1024 * 1024;

// One camera's observations by connection frame number.
using ObservationsByFrame = std::map<runtime::FrameNumberInt, tracking::Observation>;

struct CharucoObservationsCache {
  tracking::CharucoBoardDefinition board_definition =
      tracking::CharucoBoardDefinition::create_letter_size_5x3();
  // Camera id -> its observations; cameras in the recorder's order, also those without any.
  tracking::OrderedMap<ObservationsByFrame> observations;
  // The smallest and largest frame number over all cameras; (0, 0) without observations.
  std::pair<runtime::FrameNumberInt, runtime::FrameNumberInt> frame_range{0, 0};
  std::string recording_uuid;

  nlohmann::ordered_json to_json() const;
  // ValueError naming the first malformed field.
  static CharucoObservationsCache from_json(const nlohmann::ordered_json& json);
};

// A board as to_json writes it (the derived marker length included, and ignored).
tracking::CharucoBoardDefinition board_from_json(nlohmann::ordered_json json);

// The frame range of a buffer: (smallest, largest) frame over all cameras, or (0, 0).
std::pair<runtime::FrameNumberInt, runtime::FrameNumberInt> observed_frame_range(
    const tracking::OrderedMap<ObservationsByFrame>& observations);

// "<recording folder>/output_data/charuco_observations_realtime.json".
std::filesystem::path charuco_cache_path(const std::filesystem::path& recording_folder);

// Replaces the file atomically (creating its folder): a reader never sees a partly written cache.
void write_charuco_cache(const std::filesystem::path& path, const CharucoObservationsCache& cache);
// FileNotFoundError when the file is missing; ValueError when it is not a cache.
CharucoObservationsCache read_charuco_cache(const std::filesystem::path& path);

// An observation's JSON form: frame_number, image_size [height, width], timestamp (or null), and
// stages by name, each with name, bounding_boxes, keypoints (names, xyz rows, visibility; or null),
// children and detector_ran. ValueError for a malformed form.
nlohmann::ordered_json observation_to_json(const tracking::Observation& observation);
tracking::Observation observation_from_json(const nlohmann::ordered_json& json);

}  // namespace quiltra::processing
