#pragma once
// The motion-capture routes, prefix "/mocap": record a take and process it when it stops, or
// process any recorded take. The video check, synchronisation and import routes belong to this
// router too; they are added to it beside these.

#include "server/api/http/router.h"

namespace quiltra::server {

Router make_mocap_router();

}  // namespace quiltra::server
