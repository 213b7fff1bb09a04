/*
 * Routes that start and stop a calibration recording, calibrate from an existing one, and report
 * on the Ceres solver. Starting and stopping act on the cameras first and then tell the live
 * pipelines, which drop skeleton inference for the length of the take. Stopping then launches the
 * calibration pipeline, at once when the recording's statistics are ready and otherwise from a
 * callback once the recording is finalised. The request readers at the top turn the body into
 * typed values and throw when it does not fit.
 */
#include "server/api/http/calibration_router.h"

#include <boost/asio/this_coro.hpp>

#include "processing/pubsub/pubsub_topics.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "server/api/http/recording_models.h"
#include "server/api/http/recording_route_handler.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& calibration_router_logger = runtime::get_logger("server.api.http.calibration_router");

// The calibration take named by a CalibrateRecordingRequest.
camera::RecordingInfo calibration_recording_info(const RouteRequest& request) {
  const Json& folder = request.body["calibration_recording_directory"];
  // The field may be null in the body, and without a folder there is no take to record or
  // calibrate, so null is refused here before the string is read.
  if (folder.is_null())
    throw ValueError("CalibrationConfig.calibration_recording_directory not set");
  return to_recording_info(folder.get<std::string>());
}

processing::PosthocCalibrationPipelineConfig calibration_config(const RouteRequest& request) {
  return processing::PosthocCalibrationPipelineConfig::from_json(
      request.body["calibration_config"]);
}

// Tells every live pipeline that is alive that a calibration take starts or stops, and pauses or
// resumes its skeleton inference; a pipeline that fails this is logged and skipped. Runs off the
// event loop: pausing and resuming stop and start workers.
asio::awaitable<void> signal_live_pipelines(QuiltraApplication& app,
                                            const camera::RecordingInfo& recording_info,
                                            bool is_active) {
  // The lambda captures by reference, which holds because this coroutine stays suspended, with its
  // frame and arguments alive, until the change has finished.
  co_await app.change_alive_realtime_pipelines([&](processing::RealtimePipeline& pipeline) {
    // The try block sits inside the visit of a single pipeline, so one that fails does not keep
    // the others from being told.
    try {
      processing::CalibrationRecordingStateMessage message;
      message.recording_info = recording_info;
      message.is_active = is_active;
      // Published before the mode changes; if publishing throws, this pipeline's mode is left as
      // it was.
      pipeline.pubsub().publish(processing::CalibrationRecordingStateTopic, message);
      if (is_active) {
        pipeline.enter_calibration_charuco_only_mode();
      } else {
        pipeline.exit_calibration_charuco_only_mode();
      }
    } catch (const std::exception& error) {
      if (is_active) {
        calibration_router_logger.exception(
            "Failed to enter Charuco-only mode for pipeline [{}] — continuing with skeleton "
            "inference on: {}",
            pipeline.id(), error.what());
      } else {
        calibration_router_logger.exception(
            "Failed to restore skeleton inference for pipeline [{}]: {}", pipeline.id(),
            error.what());
      }
    }
  });
}

}  // namespace

Router make_calibration_router() {
  Router router("/calibration", {"Capture Volume Calibration"});

  add_recording_route(
      router, "/recording/start", "Start a calibration recording",
      calibrate_recording_request_model(),
      success_message_schema("StartCalibrationRecordingResponse"),
      "Error starting calibration recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        auto recording_info = calibration_recording_info(request);
        // Checked before the cameras start, so a folder that already has contents is refused
        // without a recording having begun.
        reject_if_recording_directory_not_empty(recording_info, "calibration");
        co_await app.start_recording_all(recording_info);
        calibration_router_logger.api("Starting calibration recording: {}",
                                      recording_info.to_string());
        // Follows a successful start. If starting throws, no pipeline has been switched to
        // Charuco-only mode and nothing has to be undone.
        co_await signal_live_pipelines(app, recording_info, true);
        co_return json_response({{"success", true}, {"message", "Recording started"}});
      });

  // GCC 12 matches the coroutine frame's operator delete against the operator new inlined from
  // Asio's frame allocator and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  add_recording_route(
      router, "/recording/stop", "Stop the calibration recording and calibrate from it",
      stop_calibration_recording_request_model(), stop_recording_answer_schema(),
      "Error stopping calibration recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        // Parsed before anything is stopped: a bad configuration fails the request while the
        // recording goes on, and the client can send the stop again.
        const auto config = calibration_config(request);
        const auto stopped = co_await app.stop_recording_all();
        // Stopping with nothing recording still counts as success, but the answer has no pipeline
        // id, and neither the signal nor a calibration follows.
        if (!stopped) {
          calibration_router_logger.warning("No active recording to stop");
          co_return json_response({{"success", true}});
        }
        // Points into `stopped`, which lives in the coroutine's frame, so it stays valid across
        // the suspensions below.
        const auto* recording_info = &stopped->info;
        // Comes before the branch on statistics, so live pipelines get their skeleton inference
        // back even when the recording is finalised late.
        co_await signal_live_pipelines(app, *recording_info, false);
        // No statistics yet means the recording is not finalised; calibration is deferred and the
        // client is answered without waiting for it.
        if (!stopped->stats) {
          // Handed over outside any suspending expression: GCC 12 destroys the captures of a
          // lambda that is a temporary of one twice.
          const auto executor = co_await asio::this_coro::executor;
          // The callback may run after this request has been answered, so it captures the
          // configuration by value and takes the application and the recording from its own
          // parameters.
          process_once_finalised(
              executor, *stopped, "Calibration",
              [config](QuiltraApplication& app,
                       const camera::RecordingInfo& info) -> asio::awaitable<void> {
                co_await app.create_posthoc_calibration_pipeline(info, config);
              });
          co_return json_response(late_stop_recording_answer(stopped->info, stopped->note));
        }
        calibration_router_logger.api("Recording stopped - saved to: {}",
                                      recording_info->full_recording_path());
        // Waits for the pipeline to be created, not for the calibration to finish; the answer
        // carries its id.
        const auto pipeline =
            co_await app.create_posthoc_calibration_pipeline(*recording_info, config);
        calibration_router_logger.api(
            "Calibration recording stopped, posthoc calibration pipeline launched");
        co_return json_response(stop_recording_answer(pipeline->id(), *recording_info));
      });
#pragma GCC diagnostic pop

  Route ceres = make_route("GET", "/solver-methods/ceres-availability",
                           "Whether the Ceres solver method is available");
  ceres.plain_handler = [](RouteRequest&) {
    // The Ceres Solver is linked into every build of this server.
    return json_response({{"available", true}, {"message", nullptr}});
  };
  ceres.response_schema = ceres_availability_schema();
  router.add(std::move(ceres));

  add_recording_route(
      router, "/recording/calibrate", "Calibrate from a recorded calibration take",
      calibrate_recording_request_model(), pipeline_launched_schema("CalibrateRecordingResponse"),
      "Error calibrating recording: ",
      [](QuiltraApplication& app, RouteRequest& request) -> asio::awaitable<HttpResponse> {
        // Works on a take that already exists, so there is no check for an empty folder, no camera
        // is touched and the live pipelines are not signalled.
        const auto recording_info = calibration_recording_info(request);
        const auto config = calibration_config(request);
        const auto pipeline =
            co_await app.create_posthoc_calibration_pipeline(recording_info, config);
        // Logs the configuration after parsing, so the log shows the values the pipeline was given
        // and not the raw request body.
        calibration_router_logger.api("Calibrating recording at: {} with calibration config:\n{}",
                                      recording_info.full_recording_path(),
                                      config.to_json().dump(2));
        co_return json_response(
            pipeline_launched_answer("Calibration pipeline launched", pipeline->id()));
      });

  return router;
}

}  // namespace quiltra::server
