/*
 * Builds a router with one GET route, /ffmpeg/detect, whose handler runs the availability check
 * and returns its result as JSON; a std::exception thrown on the way is logged and turned into an
 * HTTP 500 that carries its text.
 */
#include "server/api/http/ffmpeg_router.h"

#include <nlohmann/json.hpp>

#include "processing/ffmpeg/ffmpeg_check.h"
#include "runtime/logs/logger.h"

namespace quiltra::server {
namespace {

auto& ffmpeg_router_logger = runtime::get_logger("server.api.http.ffmpeg_router");

}  // namespace

Router make_ffmpeg_router() {
  Router router("/ffmpeg", {"Ffmpeg"});
  Route detect = make_route("GET", "/detect", "Detect Ffmpeg");
  detect.plain_handler = [](RouteRequest&) {
    try {
      return json_response(processing::check_ffmpeg_available().to_json());
    } catch (const std::exception& error) {
      ffmpeg_router_logger.exception("Error detecting ffmpeg: {}", error.what());
      throw HTTPException(500, error.what());
    }
  };
  // Schema of a value that is either a string or null, shared by three of the response's
  // properties; only found is listed as required.
  const Json text_or_null = {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}};
  detect.response_schema = {{"title", "DetectFfmpegResponse"},
                            {"type", "object"},
                            {"properties",
                             {{"found", {{"type", "boolean"}}},
                              {"ffmpeg_path", text_or_null},
                              {"ffprobe_path", text_or_null},
                              {"message", text_or_null}}},
                            {"required", {"found"}}};
  router.add(std::move(detect));
  return router;
}

}  // namespace quiltra::server
