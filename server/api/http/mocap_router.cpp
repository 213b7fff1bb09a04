/*
 * Turns HTTP requests into calls on the application object that start, stop and process
 * motion-capture takes. A handler reads the body its request model has checked, derives the take
 * or the pipeline settings from it, awaits the application and answers in JSON. Stopping also
 * launches processing: at once when the take is complete, otherwise through a callback handed over
 * for when it is finalised. The handlers capture nothing, so the active recording is known to the
 * application alone.
 */
#include "server/api/http/mocap_router.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/api/http/recording_models.h"
#include "server/api/http/recording_route_handler.h"
#include "server/api/http/video_import_routes.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& mocap_router_logger = runtime::get_logger("server.api.http.mocap_router");

// The body is read by field name here, although clients send this field as "mocapTaskConfig", the
// alias set in the request model.
processing::PosthocMocapPipelineConfig mocap_config(const RouteRequest& request) {
  return processing::PosthocMocapPipelineConfig::from_json(request.body["mocap_config"]);
}

// "detector_type=..., tracker stages=[...], keypoint detectors={stage: [...]}".
std::string detector_summary(const processing::PosthocMocapPipelineConfig& config) {
  // Both lists are filled in stage order. A stage "body" with detectors "a" and "b" gives tracker
  // stages=['body'] and keypoint detectors={'body': ['a', 'b']}.
  std::vector<std::string> stages;
  std::vector<std::string> detectors;
  for (const auto& stage : config.tracker_config.stages) {
    stages.push_back("'" + stage.name + "'");
    std::vector<std::string> kinds;
    for (const auto& detector : stage.keypoint_detectors)
      kinds.push_back(fmt::format("'{}'", detector->detector_type()));
    detectors.push_back(fmt::format("'{}': [{}]", stage.name, fmt::join(kinds, ", ")));
  }
  // In the format text the doubled braces print as literal ones, and the innermost pair is the
  // placeholder.
  return fmt::format("detector_type={}, tracker stages=[{}], keypoint detectors={{{}}}",
                     config.detector_type, fmt::join(stages, ", "), fmt::join(detectors, ", "));
}

}  // namespace

Router make_mocap_router() {
  Router router("/mocap", {"Mocap"});

  add_recording_route(
      router, "/recording/start", "Start a motion-capture recording",
      start_mocap_recording_request_model(), success_message_schema("StartMocapRecordingResponse"),
      "Error starting mocap recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        auto recording_info =
            to_recording_info(request.body["mocap_recording_directory"].get<std::string>());
        // An earlier take's videos would be processed with this take's.
        reject_if_recording_directory_not_empty(recording_info, "mocap");
        co_await app.start_recording_all(recording_info);
        mocap_router_logger.api("Starting mocap recording: {}", recording_info.to_string());
        co_return json_response({{"success", true}, {"message", "Mocap recording started"}});
      });

  add_recording_route(
      router, "/recording/stop", "Stop the motion-capture recording and process it",
      stop_mocap_recording_request_model(), stop_recording_answer_schema(),
      "Error stopping mocap recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        // Parsed before the stop, so that settings which fail to parse throw while the recording
        // is still running, not after it has ended without a pipeline.
        const auto config = mocap_config(request);
        // Empty when nothing was recording. A result without stats belongs to a take that is
        // finalised later.
        const auto stopped = co_await app.stop_recording_all();
        if (!stopped) throw RuntimeError("No active recording to stop");
        if (!stopped->stats) {
          // Handed over outside any suspending expression: GCC 12 destroys the captures of a
          // lambda that is a temporary of one twice.
          const auto executor = co_await asio::this_coro::executor;
          // This call is not awaited, so the answer below does not wait for the processing. The
          // callback owns a copy of config because this coroutine's frame may be gone when it
          // runs, and it is given the application and the take as arguments for the same reason.
          process_once_finalised(
              executor, *stopped, "Mocap processing",
              [config](QuiltraApplication& app,
                       const camera::RecordingInfo& info) -> asio::awaitable<void> {
                co_await app.create_posthoc_mocap_pipeline(info, config);
              });
          co_return json_response(late_stop_recording_answer(stopped->info, stopped->note));
        }
        // Points into stopped, which lives in the coroutine frame and so stays valid across the
        // co_await below.
        const auto* recording_info = &stopped->info;
        const auto pipeline = co_await app.create_posthoc_mocap_pipeline(*recording_info, config);
        mocap_router_logger.api("Mocap recording stopped, posthoc mocap pipeline launched");
        co_return json_response(stop_recording_answer(pipeline->id(), *recording_info));
      });

  add_recording_route(
      router, "/recording/process", "Process a recorded take",
      process_mocap_recording_request_model(), pipeline_launched_schema("MocapRecordingResponse"),
      "Error processing mocap recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        const auto recording_info =
            to_recording_info(request.body["mocap_recording_directory"].get<std::string>());
        // Parsed ahead of the launch so that the log line can name the detectors the pipeline is
        // asked to run.
        const auto config = mocap_config(request);
        mocap_router_logger.api("Processing mocap recording with {}", detector_summary(config));
        const auto pipeline = co_await app.create_posthoc_mocap_pipeline(recording_info, config);
        mocap_router_logger.api("Processing mocap recording at: {}",
                                recording_info.full_recording_path());
        co_return json_response(
            pipeline_launched_answer("Mocap processing pipeline launched", pipeline->id()));
      });

  add_video_import_routes(router);
  return router;
}

}  // namespace quiltra::server
