#pragma once
// The usage-ping route (prefix "/telemetry", tag "Telemetry"): the front end forwards an event,
// which is queued when pings are on. It always answers {"ok": true}.

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_telemetry_router();

}  // namespace quiltra::server
