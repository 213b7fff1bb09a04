/*
 * Serves an interactive page for the HTTP API. The browser first loads "/docs", whose HTML then
 * requests the swagger-ui script and stylesheet and, through that script, "/openapi.json". The two
 * assets are looked up on disk at each request, so installing them takes effect without a restart.
 * These routes leave themselves out of the schema they present.
 */
#include "server/api/http/docs_routes.h"

#include "server/app/server_constants.h"
#include "server/app/web_app.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>
#include "source_dir.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;

std::string docs_page() {
  // The raw literal is closed and reopened around DOCS_TITLE. The std::string at the front is what
  // lets + join the pieces.
  return std::string(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<link type="text/css" rel="stylesheet" href="/docs/swagger-ui.css">
<link rel="shortcut icon" href="/favicon.ico">
<title>)") + DOCS_TITLE + R"(</title>
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script>
const ui = SwaggerUIBundle({
  url: '/openapi.json',
  dom_id: '#swagger-ui',
  layout: 'BaseLayout',
  deepLinking: true,
  showExtensions: true,
  showCommonExtensions: true,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],
})
</script>
</body>
</html>
)";
}

// Only these two fixed names are served; nothing of the request reaches the file system.
HttpResponse asset(const char* name, const char* content_type) {
  auto folder = swagger_ui_assets_folder();
  if (!folder) throw HTTPException(404, "Documentation assets are not installed (run scripts/install-deps)");
  std::ifstream file(*folder / name, std::ios::binary);
  // Needed besides the folder test: the search looks only for the script, so a folder can be found
  // while the stylesheet is missing.
  if (!file) throw HTTPException(404, "Documentation assets are not installed (run scripts/install-deps)");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  HttpResponse response;
  response.content_type = content_type;
  response.body = bytes.str();
  return response;
}

}  // namespace

std::optional<std::filesystem::path> swagger_ui_assets_folder() {
  std::error_code ec;
  std::vector<std::filesystem::path> candidates;
  // The folder beside the executable is tried before the source tree. Where the link cannot be
  // read, ec is set and only the source tree is searched.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / "swagger-ui");
  candidates.push_back(std::filesystem::path(QUILTRA_SOURCE_DIR) / "third_party/node/node_modules/swagger-ui-dist");
  for (const auto& folder : candidates) {
    // The overload taking ec reports a missing or unreadable path as false instead of throwing, so
    // the loop goes on to the next candidate.
    if (std::filesystem::is_regular_file(folder / "swagger-ui-bundle.js", ec)) return folder;
  }
  return std::nullopt;
}

Router make_docs_router(WebApp& app) {
  // The prefix is empty, so the paths below are complete as written.
  Router router("", {});
  auto add = [&router](std::string path, PlainHandler handler) {
    Route route = make_route("GET", std::move(path));
    route.plain_handler = std::move(handler);
    route.include_in_schema = false;
    router.add(std::move(route));
  };
  add("/docs", [](RouteRequest&) {
    HttpResponse response;
    response.content_type = "text/html; charset=utf-8";
    response.body = docs_page();
    return response;
  });
  add("/docs/swagger-ui-bundle.js", [](RouteRequest&) { return asset("swagger-ui-bundle.js", "text/javascript; charset=utf-8"); });
  add("/docs/swagger-ui.css", [](RouteRequest&) { return asset("swagger-ui.css", "text/css; charset=utf-8"); });
  // The document is built on the event loop, where routes are mounted.
  Route openapi = make_route("GET", "/openapi.json");
  // The document is requested from app.routes when a client asks, not while this router is being
  // made, when other routers may still be waiting to be mounted.
  openapi.async_handler = [&app](RouteRequest&) -> asio::awaitable<HttpResponse> { co_return json_response(app.routes.openapi()); };
  openapi.include_in_schema = false;
  router.add(std::move(openapi));
  return router;
}

}  // namespace quiltra::server
