#pragma once
// The ONNX Runtime route (prefix "/onnx", tag "Onnx"): the execution providers usable for
// keypoint inference on this machine, by short name in preference order.

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_onnx_router();

}  // namespace quiltra::server
