#pragma once
// The shipped tracking-model files. Each loader reads and validates its file anew on every call;
// per-frame users load once and keep the result.

#include <filesystem>
#include <string_view>

#include "skeleton/data_models/model_info.h"

namespace quiltra::skeleton {

// The shipped folder of tracking-model files, found wherever the program starts.
std::filesystem::path tracker_info_folder();

ModelInfo MediapipeModelInfo();         // "mediapipe_model_info.yaml"
ModelInfo RTMPoseModelInfo();           // "rtmpose_model_info.yaml"
ModelInfo CharucoBoard5x3ModelInfo();   // "charuco_board_5_3.yaml"
ModelInfo CharucoBoard7x5ModelInfo();   // "charuco_board_7_5.yaml"
ModelInfo CanonicalBodyModelInfo();     // "canonical_body.yaml"
ModelInfo CanonicalHandModelInfo();     // "canonical_hand.yaml"

}  // namespace quiltra::skeleton
