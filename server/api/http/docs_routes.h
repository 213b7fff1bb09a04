#pragma once
// The interactive documentation: "/docs" (a Swagger UI page from assets installed on this machine,
// never fetched from elsewhere), its two asset files and "/openapi.json".

#include "server/api/http/router.h"

#include <filesystem>
#include <optional>

namespace quiltra::server {

class WebApp;

// The folder holding swagger-ui-bundle.js and swagger-ui.css: "swagger-ui" beside the program,
// else the npm package in the source tree's third_party/node.
std::optional<std::filesystem::path> swagger_ui_assets_folder();

Router make_docs_router(WebApp& app);

}  // namespace quiltra::server
