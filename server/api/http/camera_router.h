#pragma once
// The camera package's routes (prefix "/camera", documentation tag "Cameras"), mounted by the
// server under "/tamselcam": device and microphone detection. Every failure of a route's work is
// logged and answered 500 with its message as the detail.

#include "server/api/http/router.h"

namespace quiltra::server {

class WebApp;

Router make_camera_router(WebApp& app);

}  // namespace quiltra::server
