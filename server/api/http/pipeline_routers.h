#pragma once
// The live-pipeline routes (prefix "/realtime", tag "Realtime Processing Pipeline": create or
// update the pipeline, close every pipeline, re-arm the skeleton fitter) and the recorded-video
// pipeline routes (prefix "/posthoc", tag "Posthoc": stop one or all). Each reaches the system
// through the application object.

#include "server/api/http/router.h"

namespace quiltra::server {

// {"cameraConfigs", "realtimeCameraIds", "realtimeConfig"}, camelCase names only, all optional;
// the camera settings and the live configuration are checked by their own readers.
RequestModel realtime_pipeline_connect_request_model();

Router make_realtime_router();
Router make_posthoc_router();

}  // namespace quiltra::server
