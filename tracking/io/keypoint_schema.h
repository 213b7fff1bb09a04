#pragma once
// Keypoint schema files: a detector's point names in output order (`tracked_points`) and the lines
// of its drawn skeleton (`connections`). They ship in the data folder, one folder per detector
// family and kind below keypoint_detectors_folder() (e.g.
// "rtmpose/wholebody/rtmpose_wholebody.yaml").

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quiltra::tracking {

using Connection = std::pair<std::string, std::string>;

// The shipped folder of schema and canonical mapping files, found wherever the program starts.
std::filesystem::path keypoint_detectors_folder();
// A file below that folder, e.g. keypoint_detector_file("mediapipe/body/mediapipe_body.yaml").
std::filesystem::path keypoint_detector_file(std::string_view relative);

// The texts under `tracked_points`. FileNotFoundError for a missing file; KeyError when the file is
// empty or lacks `tracked_points`; ValueError when it is not a list of texts.
std::vector<std::string> load_point_names(const std::filesystem::path& path);
// The whole-body schema's names: ValueError unless there are exactly 133 (23 body and foot points,
// 21 right-hand, 21 left-hand and 68 face points) whose hand and face names begin "right_hand_",
// "left_hand_" and "face_".
std::vector<std::string> load_wholebody_point_names(const std::filesystem::path& path);
inline constexpr int kWholebodyPointCount = 133;

// The pairs under `connections`, empty when absent; ValueError for an item that is not a pair of
// names.
std::vector<Connection> load_connections(const std::filesystem::path& path);

}  // namespace quiltra::tracking
