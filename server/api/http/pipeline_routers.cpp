/*
 * Connects the HTTP routes for live and recorded-video pipelines to the application object. The
 * request model checks and fills in the apply body first; the handler then picks the camera
 * settings, awaits the application and returns the ids of the resulting pipeline. Handlers that
 * may block are plain functions, while those that await the application are coroutines. Expected
 * refusals become 409 or 404, and the live routes turn other exceptions into a logged 500 through
 * one shared helper. The pipelines themselves belong to the application, and handlers only borrow
 * them during a request.
 */
#include "server/api/http/pipeline_routers.h"

#include <fmt/format.h>

#include "processing/pubsub/pubsub_topics.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/api/http/camera_models.h"
#include "server/api/http/json_body.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& pipeline_routers_logger = runtime::get_logger("server.api.http.pipeline_routers");

// Logs the failure with its stack trace and answers 500 with "<prefix>: <kind> - <message>".
[[noreturn]] void fail_with_500(std::string_view prefix, const std::exception& error) {
  // With the prefix "Error resetting skeleton fitter", a kind of "ValueError" and the message "x",
  // the detail reads "Error resetting skeleton fitter: ValueError - x". Callers may end a handler
  // with this call, with no return after it, because it always leaves by throwing.
  const std::string detail =
      fmt::format("{}: {} - {}", prefix, exception_kind_name(error), error.what());
  pipeline_routers_logger.exception("{}", detail);
  throw HTTPException(500, detail);
}

// The camera settings of the request, else those of the one open camera group.
camera::CameraConfigs chosen_camera_configs(const QuiltraApplication& app, const Json& requested) {
  camera::CameraConfigs configs;
  // Only null selects the open group. An empty object counts as given settings, and when it yields
  // no configs it is refused by the last check instead of falling back to the group.
  if (!requested.is_null()) {
    configs = camera::camera_configs_from_json(requested);
  } else {
    const auto& groups = app.camera_group_manager.camera_groups;
    if (groups.empty()) {
      throw ValueError(
          "No camera groups currently connected - must provide camera configs to create a new "
          "camera group and attach a pipeline");
    }
    // With several groups open there is no rule for picking one, so the request is refused rather
    // than attached to whichever comes first in the map.
    if (groups.size() > 1) throw NotImplementedError("Multiple camera groups not yet supported");
    configs = groups.begin()->second->configs;
  }
  // Covers both sources: settings in the request that yield nothing and an open group that has no
  // configs.
  if (configs.empty())
    throw ValueError("No valid camera configs found in request or current server state");
  return configs;
}

// Null and an empty list differ: null gives no value, which stands for every camera of the group,
// while [] gives a present but empty list. The request model has already checked that the items
// are strings, which the conversion needs.
std::optional<std::vector<runtime::CameraIdString>> camera_ids_of(const Json& requested) {
  if (requested.is_null()) return std::nullopt;
  return requested.get<std::vector<runtime::CameraIdString>>();
}

Route apply_route() {
  Route route = make_route("POST", "/apply",
                           "Create/update a processing pipeline and attach it to a camera group");
  route.body_model = realtime_pipeline_connect_request_model();
  route.async_handler = [](RouteRequest& request) -> asio::awaitable<HttpResponse> {
    // Read outside the try below, so a failure here does not pass through fail_with_500. The
    // field's check has already run the same reader on this value.
    const auto realtime_config =
        processing::RealtimePipelineConfig::from_json(request.body["realtime_config"]);
    // The configuration is logged as it was understood after parsing, not as it was sent. The text
    // is dumped in full and then cut for the log only.
    const Json logged = {{"camera_configs", request.body["camera_configs"]},
                         {"realtime_camera_ids", request.body["realtime_camera_ids"]},
                         {"realtime_config", realtime_config.to_json()}};
    pipeline_routers_logger.api("Received `realtime/apply` POST request - \n {}",
                                truncated_text(logged.dump(2)));
    try {
      auto& app = get_quiltra_app();
      // Inside the try, so the errors of chosen_camera_configs are answered as 500 too, for
      // example when the settings are null and no camera group is open.
      auto camera_configs = chosen_camera_configs(app, request.body["camera_configs"]);
      auto* pipeline = co_await app.create_or_update_realtime_pipeline(
          std::move(camera_configs), realtime_config,
          camera_ids_of(request.body["realtime_camera_ids"]));
      // Read before the next suspension: a close may end the pipeline after it.
      const Json answer = {{"camera_group_id", pipeline->camera_group_id()},
                           {"pipeline_id", pipeline->id()}};
      pipeline_routers_logger.api("`pipeline/connect` POST request handled successfully - \n {}",
                                  answer.dump(2));
      co_return json_response(answer);
    } catch (const processing::PipelineChangeRefusedError& error) {
      // This handler stands ahead of the general one so that a refusal is answered with 409 and
      // not 500. The exception thrown from here is not caught by the handler that follows, since
      // both belong to the same try.
      pipeline_routers_logger.warning("`pipeline/connect` POST request refused: {}", error.what());
      throw HTTPException(409, error.what());  // the running pipeline is left as it was
    } catch (const std::exception& error) {
      fail_with_500("Error when processing `pipeline/connect` request", error);
    }
  };
  route.response_schema = {
      {"title", "RealtimePipelineCreateResponse"},
      {"type", "object"},
      {"properties",
       {{"camera_group_id", {{"type", "string"}}}, {"pipeline_id", {{"type", "string"}}}}},
      {"required", {"camera_group_id", "pipeline_id"}}};
  return route;
}

Route close_route() {
  Route route = make_route("DELETE", "/all/close", "Disconnect/shutdown all processing pipelines");
  route.async_handler = [](RouteRequest&) -> asio::awaitable<HttpResponse> {
    pipeline_routers_logger.api("Received `pipeline/close` DELETE request");
    try {
      co_await get_quiltra_app().close_pipelines();
    } catch (const std::exception& error) {
      fail_with_500("Error when processing `pipeline/close` request", error);
    }
    pipeline_routers_logger.api("`pipeline/close` DELETE request handled successfully");
    // nullptr becomes the JSON value null, so the body is the text "null", matching the response
    // schema below.
    co_return json_response(nullptr);
  };
  route.response_schema = {{"type", "null"}};
  return route;
}

// A plain handler: a publish waits while a pipeline's queue is full, and a change of the
// pipelines in progress finishes first, so it stays off the event loop.
Route reset_skeleton_fitter_route() {
  Route route =
      make_route("POST", "/reset-skeleton-fitter",
                 "Arm the skeleton refit ritual — countdown, quality-gated capture, freeze");
  // The documented status; the handler sets the same 204 on its response, and the two must agree.
  route.success_status = 204;
  route.plain_handler = [](RouteRequest&) {
    pipeline_routers_logger.api("Received `realtime/reset-skeleton-fitter` POST request");
    // Counted for the log line only. With no live pipeline the count stays 0 and the answer is
    // still 204.
    int count = 0;
    try {
      get_quiltra_app().realtime_pipeline_manager->for_each_alive_pipeline(
          [&](processing::RealtimePipeline& pipeline) {
            pipeline.pubsub().publish(processing::SkeletonFitterResetTopic,
                                      processing::SkeletonFitterResetMessage{});
            ++count;
          });
    } catch (const std::exception& error) {
      fail_with_500("Error resetting skeleton fitter", error);
    }
    pipeline_routers_logger.api("Skeleton fitter reset signal sent to {} pipeline(s)", count);
    HttpResponse response;
    response.status = 204;
    // A 204 response carries no body, so it must not announce a content type either.
    response.content_type.clear();
    return response;
  };
  return route;
}

// Plain handlers: stopping a recorded-video pipeline waits for its workers to end. Failures are
// left to the framework.
Route stop_posthoc_pipeline_route() {
  Route route = make_route("DELETE", "/pipeline/{pipeline_id}");
  route.plain_handler = [](RouteRequest& request) {
    const std::string& pipeline_id = request.path_params.at("pipeline_id");
    // Declared outside the try because it is read after it. The outcomes are true for 200, false
    // for 404 when no pipeline has this id, and a conflict for 409.
    bool stopped = false;
    try {
      stopped = get_quiltra_app().stop_posthoc_pipeline(pipeline_id);
    } catch (const processing::PipelineConflictError& error) {
      throw HTTPException(409, error.what());  // its results stand
    }
    if (!stopped) throw HTTPException(404, "Pipeline '" + pipeline_id + "' not found");
    return json_response({{"success", true}, {"pipeline_id", pipeline_id}});
  };
  return route;
}

// Shares the path "/posthoc/pipeline" with the route above, which adds an id: DELETE on
// "/posthoc/pipeline/abc" stops one, and without the id it stops all. No count is returned.
Route stop_all_posthoc_pipelines_route() {
  Route route = make_route("DELETE", "/pipeline");
  route.plain_handler = [](RouteRequest&) {
    get_quiltra_app().stop_all_posthoc_pipelines();
    return json_response({{"success", true}});
  };
  return route;
}

}  // namespace

RequestModel realtime_pipeline_connect_request_model() {
  // Starts from the shared camera settings field and relaxes it for this route. The null default
  // makes a left-out field and an explicit null the same to chosen_camera_configs.
  ModelField camera_configs = camera_configs_field();
  camera_configs.alias = "cameraConfigs";
  camera_configs.nullable = true;
  camera_configs.default_value = nullptr;
  camera_configs.description =
      "Camera settings of the group the pipeline attaches to; null: the camera group already open";

  ModelField camera_ids =
      make_field("realtime_camera_ids", FieldType::ARRAY, Json(nullptr), "realtimeCameraIds");
  camera_ids.nullable = true;
  camera_ids.description =
      "The cameras whose nodes the pipeline runs; null: every camera of the group";
  camera_ids.schema_extra = {{"items", {{"type", "string"}}}};
  // Iterating a JSON null visits no items, so null passes this check as an empty list does. The
  // message uses the alias because that is the name clients send.
  camera_ids.check = [](const Json& value) {
    for (const auto& item : value) {
      if (!item.is_string()) throw ValueError("realtimeCameraIds must hold camera id texts only");
    }
  };

  // The default is an empty object, which the configuration's reader takes like any other partial
  // input. The schema below shows the full default settings instead.
  ModelField realtime_config =
      make_field("realtime_config", FieldType::OBJECT, Json::object(), "realtimeConfig");
  realtime_config.description = "The live pipeline's configuration; left out: the defaults";
  realtime_config.schema_extra =
      config_model_schema("RealtimePipelineConfig", processing::RealtimePipelineConfig{}.to_json());
  // Two checks in one: the reader must accept the value, and the resulting configuration must be
  // able to run on this machine. Both happen before the handler, so an unusable configuration
  // never reaches a running pipeline.
  realtime_config.check = [](const Json& value) {
    processing::check_pipeline_config_runs_here(
        processing::RealtimePipelineConfig::from_json(value));
  };

  RequestModel model;
  model.name = "RealtimePipelineConnectRequest";
  model.fields = {camera_configs, camera_ids, realtime_config};
  // Clients must use the camelCase names, while apply_route reads the body by the field names
  // given above. Renaming a field therefore means changing the handler as well.
  model.aliases_only = true;
  return model;
}

Router make_realtime_router() {
  Router router("/realtime", {"Realtime Processing Pipeline"});
  router.add(apply_route());
  router.add(close_route());
  router.add(reset_skeleton_fitter_route());
  return router;
}

Router make_posthoc_router() {
  Router router("/posthoc", {"Posthoc"});
  router.add(stop_posthoc_pipeline_route());
  router.add(stop_all_posthoc_pipelines_route());
  return router;
}

}  // namespace quiltra::server
