#pragma once
// The shipped tracking-model files (data folder "skeleton/models/tracker_info"). Each loader reads
// and validates its file anew on every call; per-frame users load once and keep the result.

#include "skeleton/data_models/model_info.h"

namespace quiltra::skeleton {

ModelInfo MediapipeModelInfo();        // "mediapipe_model_info.yaml"
ModelInfo RTMPoseModelInfo();          // "rtmpose_model_info.yaml"
ModelInfo CharucoBoard5x3ModelInfo();  // "charuco_board_5_3.yaml"
ModelInfo CharucoBoard7x5ModelInfo();  // "charuco_board_7_5.yaml"
ModelInfo CanonicalBodyModelInfo();    // "canonical_body.yaml"
ModelInfo CanonicalHandModelInfo();    // "canonical_hand.yaml"

}  // namespace quiltra::skeleton
