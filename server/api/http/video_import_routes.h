#pragma once
// The video check, synchronisation and import routes of the mocap router: "/recording/check_sync",
// "/recording/synchronize", "/recording/synchronize/{job_id}" and "/recording/import". They run on
// the worker pool (they probe and copy files) and reach the synchronisation jobs through the
// application object.

#include "server/api/http/router.h"

namespace quiltra::server {

void add_video_import_routes(Router& mocap_router);

}  // namespace quiltra::server
