/*
 * Six loaders differ only in the file name they pass to one helper, which resolves it against the
 * data folder and leaves the parsing to ModelInfo.
 */
#include "skeleton/models/tracking_model_files.h"

#include <string>

#include "runtime/system/data_paths.h"

namespace quiltra::skeleton {
namespace {

// Uses append because std::string has no operator+ for a string_view before C++26.
ModelInfo load(std::string_view file_name) {
  return ModelInfo::from_config_path(
      runtime::data_file_path(std::string("skeleton/models/tracker_info/").append(file_name)));
}

}  // namespace

ModelInfo MediapipeModelInfo() { return load("mediapipe_model_info.yaml"); }
ModelInfo RTMPoseModelInfo() { return load("rtmpose_model_info.yaml"); }
ModelInfo CharucoBoard5x3ModelInfo() { return load("charuco_board_5_3.yaml"); }
ModelInfo CharucoBoard7x5ModelInfo() { return load("charuco_board_7_5.yaml"); }
ModelInfo CanonicalBodyModelInfo() { return load("canonical_body.yaml"); }
ModelInfo CanonicalHandModelInfo() { return load("canonical_hand.yaml"); }

}  // namespace quiltra::skeleton
