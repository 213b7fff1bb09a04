/*
 * Builds the server's routers by calling the factories of the API modules and groups them by mount
 * point. No prefix is applied here: the caller mounts each group under its own, so a router added
 * to the wrong function ends up at a different address.
 */
#include "server/app/routers.h"

#include "server/api/http/app_routes.h"
#include "server/api/http/blender_router.h"
#include "server/api/http/calibration_router.h"
#include "server/api/http/camera_router.h"
#include "server/api/http/docs_routes.h"
#include "server/api/http/ffmpeg_router.h"
#include "server/api/http/mocap_router.h"
#include "server/api/http/onnx_router.h"
#include "server/api/http/pipeline_routers.h"
#include "server/api/http/telemetry_router.h"
#include "server/api/playback/playback_router.h"

namespace quiltra::server {

Router root_router(WebApp& app) { return make_root_router(app); }

Router docs_router(WebApp& app) { return make_docs_router(app); }

std::vector<Router> app_routers(WebApp& app) { return {make_health_router(app), make_shutdown_router(app)}; }

// Only the playback router is handed the application; the other factories are called without
// arguments and cannot reach it through this call.
std::vector<Router> quiltra_routers(WebApp& app) {
  // realtime, calibration, mocap, posthoc, blender, ffmpeg, onnx, playback, telemetry
  return {make_realtime_router(),
          make_calibration_router(),
          make_mocap_router(),
          make_posthoc_router(),
          make_blender_router(),
          make_ffmpeg_router(),
          make_onnx_router(),
          make_playback_router(app),
          make_telemetry_router()};
}

std::vector<Router> tamselcam_routers(WebApp& app) { return {make_camera_router(app)}; }

}  // namespace quiltra::server
