/*
 * Turns requests under "/camera" into calls on the camera group manager and the device detection
 * functions, and their results into JSON. The two detection routes are plain handlers run inside
 * answer_or_500; the group routes are coroutines wrapped by camera_group_handler, which fetches
 * the manager from the application state on each request. Both wrappers hand failures to
 * fail_with_500, so a route's own work simply lets exceptions escape. The handlers keep a
 * reference to the WebApp, which must therefore outlive the router.
 */
#include "server/api/http/camera_router.h"

#include "camera/camera_group/camera_group_manager.h"
#include "camera/device_detection/detect_available_cameras.h"
#include "camera/recorders/audio_recorder.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/api/http/camera_models.h"
#include "server/api/http/json_body.h"
#include "server/app/quiltra_application.h"
#include "server/app/web_app.h"

#include <filesystem>
#include <optional>

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& camera_router_logger = runtime::get_logger("server.api.http.camera_router");

// The camera routes' failure form: every failure becomes 500 with its message, except the refusal
// to record into a folder that holds an earlier take (409).
[[noreturn]] void fail_with_500(const RouteRequest& request, const std::exception& error) {
  // Logged before the throw because the HTTPException carries only the status and message; the
  // kind of the original error is kept nowhere but in the log.
  camera_router_logger.exception("Error in {}: {} - {}", request.url(), exception_kind_name(error),
                                 error.what());
  // The cast works on a pointer, so an error of another type gives null, and status 500, instead
  // of throwing std::bad_cast.
  throw HTTPException(dynamic_cast<const FileExistsError*>(&error) ? 409 : 500, error.what());
}

// The work runs to its end inside this call, so callers may capture by reference. After the catch
// no return is needed, as fail_with_500 never returns. Something thrown that is not a
// std::exception passes through untouched.
template <class Work>
HttpResponse answer_or_500(const RouteRequest& request, Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    fail_with_500(request, error);
  }
}

// The same for the routes that run on the event loop. `work` is a coroutine taking the manager.
template <class Work>
AsyncHandler camera_group_handler(WebApp& app, Work work) {
  // A coroutine lambda's captures live in the lambda object, not in the coroutine frame, so the
  // stored handler has to stay alive until the awaitable has finished.
  return [&app, work](RouteRequest& request) -> asio::awaitable<HttpResponse> {
    try {
      // The co_await must stay inside the try: returning the work's awaitable directly would let
      // an error raised after a suspension escape the catch.
      co_return co_await work(camera::get_or_create_camera_group_manager(app.state), request);
    } catch (const std::exception& error) {
      // A handler block may not contain co_await, which is why the failure path is an ordinary
      // function shared with the plain routes.
      fail_with_500(request, error);
    }
  };
}

// A route without input that runs one operation of the manager and answers true; a GET among them
// changes state too.
template <class Operation>
Route answer_true_route(WebApp& app, std::string method, std::string path, std::string summary, Operation operation) {
  Route route = make_route(std::move(method), std::move(path), std::move(summary));
  route.changes_state = true;
  route.async_handler = camera_group_handler(
      app, [operation](camera::CameraGroupManager& manager, RouteRequest&) -> asio::awaitable<HttpResponse> {
        // Whatever the operation yields is ignored; true means that it finished without throwing.
        co_await operation(manager);
        co_return json_response(true);
      });
  route.response_schema = {{"type", "boolean"}};
  return route;
}

Json camera_device_info_schema() {
  // Spells "this type or null" as an anyOf pair, for the device properties that may have no value.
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

Router make_camera_router(WebApp& app) {
  Router router("/camera", {"Cameras"});

  Route detect = make_route("POST", "/detect", "Detect available camera devices");
  ModelField backend_id = make_field("backend_id", FieldType::INTEGER, Json(nullptr));
  // The null default covers a missing parameter; nullable additionally admits an explicit null.
  // The handler turns both into an empty optional.
  backend_id.nullable = true;
  detect.query_params = {make_field("filter_virtual", FieldType::BOOLEAN, Json(true)), backend_id};
  detect.plain_handler = [](RouteRequest& request) {
    return answer_or_500(request, [&] {
      std::optional<int> backend_id;
      // The null test has to come first: get<int>() on null throws, which would turn a request
      // without backend_id into a 500.
      if (!request.query["backend_id"].is_null()) backend_id = request.query["backend_id"].get<int>();
      auto cameras = camera::detect_available_cameras(backend_id, request.query["filter_virtual"].get<bool>());
      // Starting from an explicit array makes the answer [] when no camera is found; a default
      // Json would be written as null.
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
      // An explicit object, so that no microphones gives {} and not null. JSON keys are strings,
      // hence the conversion: device index 2 is listed under "2".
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

  Route apply = make_route("POST", "/group/apply", "Create/update camera group");
  apply.body_model = camera_group_create_request_model();
  apply.async_handler = camera_group_handler(
      app,
      [](camera::CameraGroupManager& manager,
         RouteRequest& request) -> asio::awaitable<HttpResponse> {
        // The raw body is cut before logging, since a request with many cameras can be long.
        camera_router_logger.info("Request to {}: {}", request.url(),
                                  truncated_text(request.http.body));
        // The map is parsed anew here, because the model's check kept nothing of what it parsed.
        auto group = co_await manager.create_or_update_camera_group(
            camera::camera_configs_from_json(request.body["camera_configs"]));
        // The configs are read from the group after the await, not echoed from the request, so the
        // client sees the settings the group holds.
        co_return json_response({{"group_id", group->id()}, {"camera_configs", camera::camera_configs_to_json(group->configs)}});
      });
  apply.response_schema = create_camera_group_response_schema();
  router.add(std::move(apply));

  Route start = make_route("POST", "/group/all/record/start", "Start recording");
  start.body_model = start_recording_request_model();
  // Every field of the model has a default, so a POST without a body starts a take with the
  // default name and folder and no audio.
  start.body_required = false;
  start.async_handler = camera_group_handler(
      app, [](camera::CameraGroupManager& manager, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        auto recording_info = recording_info_from_request(request.body);
        // Creates the folder that receives the take's folder, not the take's own. This comes
        // before the start so that a path that cannot be created ends the request with an error
        // while nothing is recording yet. An existing folder is no error.
        std::filesystem::create_directories(recording_info.recording_directory());
        // The description is moved away here, so its folder has to be read before this line.
        co_await manager.start_recording_all_groups(std::move(recording_info));
        co_return json_response(true);
      });
  start.response_schema = {{"type", "boolean"}};
  router.add(std::move(start));

  Route stop = make_route("GET", "/group/all/record/stop", "Stop recording");
  // The method is GET although the route ends a recording, so the flag has to be set by hand, as
  // answer_true_route does for its routes.
  stop.changes_state = true;
  stop.async_handler = camera_group_handler(
      app, [](camera::CameraGroupManager& manager, RouteRequest&) -> asio::awaitable<HttpResponse> {
        // With no results the answer is an empty list, still matching the array schema.
        Json answers = Json::array();
        for (const auto& result : co_await manager.stop_recording_all_groups()) {
          // Stats are missing for a take that is finalised later, so the optional is tested before
          // it is dereferenced, and such a take is answered with its note.
          answers.push_back(result.stats ? stop_recording_response(result.info, *result.stats)
                                         : late_stop_recording_response(result.info, result.note));
        }
        co_return json_response(answers);
      });
  stop.response_schema = stop_recording_response_list_schema();
  router.add(std::move(stop));

  // The live pipelines on the groups end with them (QuiltraApplication::close_camera_groups).
  router.add(answer_true_route(app, "DELETE", "/group/close/all", "Close all camera groups",
                               [](camera::CameraGroupManager&) { return get_quiltra_app().close_camera_groups(); }));
  // This goes straight to the manager, unlike the close route above, which goes through the
  // application so that the pipelines end as well.
  router.add(answer_true_route(app, "GET", "/group/all/pause_unpause", "Pause/unpause cameras",
                               [](camera::CameraGroupManager& manager) { return manager.pause_unpause_all_groups(); }));

  return router;
}

}  // namespace quiltra::server
