#pragma once
// The application-level routes (documentation tag "App"): "/", "/favicon.ico", "/health" and
// "/shutdown".

#include "server/api/http/router.h"

namespace quiltra::server {

class WebApp;

Router make_root_router(WebApp& app);
Router make_health_router(WebApp& app);
Router make_shutdown_router(WebApp& app);

}  // namespace quiltra::server
