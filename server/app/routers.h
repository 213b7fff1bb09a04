#pragma once
// The routers of the web application, in mounting order.

#include "server/api/http/router.h"

#include <vector>

namespace quiltra::server {

class WebApp;

// "/" (to the documentation) and "/favicon.ico"; hidden from the documentation.
Router root_router(WebApp& app);
// "/docs", its assets and "/openapi.json"; hidden from the documentation.
Router docs_router(WebApp& app);
// Mounted at the root: the health router, the shutdown router.
std::vector<Router> app_routers(WebApp& app);
// Mounted under "/quiltra", each in front of its own prefix.
std::vector<Router> quiltra_routers(WebApp& app);
// Mounted under "/tamselcam": the camera router.
std::vector<Router> tamselcam_routers(WebApp& app);

}  // namespace quiltra::server
