#include "server/api/http/camera_router.h"

#include "camera/core/device_detection/detect_available_cameras.h"
#include "camera/core/recorders/audio_recorder.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

#include <optional>

namespace quiltra::server {
namespace {

auto& logger = runtime::get_logger("server.api.http.camera_router");

// The camera routes' failure form: every failure becomes 500 with its message.
template <class Work>
HttpResponse answer_or_500(const RouteRequest& request, Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    logger.exception("Error in {}: {} - {}", request.url(), exception_kind_name(error), error.what());
    throw HTTPException(500, error.what());
  }
}

Json camera_device_info_schema() {
  auto nullable = [](const char* type) { return Json{{"anyOf", Json::array({{{"type", type}}, {{"type", "null"}}})}}; };
  return {{"type", "object"},
          {"properties",
           {{"index", {{"type", "integer"}}},
            {"name", {{"type", "string"}}},
            {"vendor_id", nullable("integer")},
            {"product_id", nullable("integer")},
            {"path", nullable("string")},
            {"backend_id", nullable("integer")},
            {"backend_name", nullable("string")},
            {"camera_id", {{"type", "string"}}}}}};
}

}  // namespace

Router make_camera_router(WebApp&) {
  Router router("/camera", {"Cameras"});

  Route detect = make_route("POST", "/detect", "Detect available camera devices");
  ModelField backend_id = make_field("backend_id", FieldType::INTEGER, Json(nullptr));
  backend_id.nullable = true;
  detect.query_params = {make_field("filter_virtual", FieldType::BOOLEAN, Json(true)), backend_id};
  detect.plain_handler = [](RouteRequest& request) {
    return answer_or_500(request, [&] {
      std::optional<int> backend_id;
      if (!request.query["backend_id"].is_null()) backend_id = request.query["backend_id"].get<int>();
      auto cameras = camera::detect_available_cameras(backend_id, request.query["filter_virtual"].get<bool>());
      Json list = Json::array();
      for (const auto& device : cameras) list.push_back(device);
      return json_response({{"cameras", list}});
    });
  };
  detect.response_schema = {{"title", "DetectedCamerasResponse"},
                            {"type", "object"},
                            {"properties", {{"cameras", {{"type", "array"}, {"items", camera_device_info_schema()}}}}}};
  router.add(std::move(detect));

  Route microphones = make_route("GET", "/microphone/detect", "Detect available microphone devices");
  microphones.plain_handler = [](RouteRequest& request) {
    return answer_or_500(request, [&] {
      Json found = Json::object();
      for (const auto& [index, name] : camera::get_available_microphones()) found[std::to_string(index)] = name;
      return json_response({{"microphones", found}});
    });
  };
  microphones.response_schema = {
      {"title", "DetectedMicrophonesResponse"},
      {"type", "object"},
      {"properties", {{"microphones", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}}}};
  router.add(std::move(microphones));

  // The camera group routes (group apply, record start and stop, close all, pause/unpause) join
  // here once the camera group manager exists.
  return router;
}

}  // namespace quiltra::server
