#pragma once
// The capture-volume calibration routes, prefix "/calibration": record a calibration take (live
// pipelines collect its ChArUco views meanwhile), calibrate from it when it stops or from any
// recorded take, and whether the Ceres solver method is available.

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_calibration_router();

}  // namespace quiltra::server
