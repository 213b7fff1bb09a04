#pragma once
// The recording library's routes under "/playback": list recordings, readiness, video sources,
// streamed videos, the results table, calibration, keypoint schema, timestamps, one bundle of all
// of them, and the hidden viewer page and Parquet-by-path routes. They only read files from a
// folder the client names, so a foreign Origin or a non-loopback Host is refused with 403.

#include "server/api/http/router.h"

namespace quiltra::server {

class WebApp;

Router make_playback_router(WebApp& app);

}  // namespace quiltra::server
