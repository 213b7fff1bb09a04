#pragma once
// The one object through which the HTTP routes and the websocket reach the running system: it owns
// the live-pipeline, recorded-video-pipeline and synchronisation-job managers, holds the process's
// camera group manager, and offers the few composite operations the routes need.
//
// Each manager guards its own table. The object's own thread runs the managers' blocking work
// (creating, updating and shutting down pipelines, joining workers) off the event loop, and its
// own lock keeps live-pipeline changes (create, update, ChArUco-only mode, close) from
// overlapping. What touches camera groups (recording, frames, the state, creating the camera
// group) runs on the event loop thread, like every user of the camera group manager.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "camera/camera_group/async_lock.h"
#include "camera/camera_group/camera_group_manager.h"
#include "processing/pipeline/posthoc/posthoc_pipeline_manager.h"
#include "processing/pipeline/realtime/realtime_pipeline.h"
#include "processing/pipeline/sync_job_manager.h"
#include "runtime/ipc/web_app_state.h"

namespace quiltra::server {

class WebApp;

// What one pass of the websocket relay sends: frame packets and progress messages (recorded-video
// progress, final messages of pipelines removed now, synchronisation-job progress, in that order),
// each progress message already in its JSON form.
struct FrontendPayloads {
  std::vector<processing::FrontendImagePacket> packets;
  std::vector<nlohmann::ordered_json> progress_messages;
};

// A frame read out of the ring's range; the progress messages taken before it travel with it.
class FramesOutOfRange : public std::out_of_range {
 public:
  FramesOutOfRange(const std::string& what, std::vector<nlohmann::ordered_json> progress_messages)
      : std::out_of_range(what), progress_messages(std::move(progress_messages)) {}
  std::vector<nlohmann::ordered_json> progress_messages;
};

class QuiltraApplication {
 public:
  static std::unique_ptr<QuiltraApplication> create(WebApp& web_app);

  QuiltraApplication(const QuiltraApplication&) = delete;
  QuiltraApplication& operator=(const QuiltraApplication&) = delete;

  runtime::SharedFlag global_kill_flag;
  std::shared_ptr<runtime::WorkerRegistry> worker_registry;
  std::unique_ptr<processing::RealtimePipelineManager> realtime_pipeline_manager;
  std::unique_ptr<processing::PosthocPipelineManager> posthoc_pipeline_manager;
  std::unique_ptr<processing::SyncJobManager> sync_job_manager;
  camera::CameraGroupManager& camera_group_manager;

  boost::asio::awaitable<void> start_recording_all(camera::RecordingInfo recording_info);
  // Null (and a warning) when no group recorded; NotImplementedError after stopping several. A
  // take waiting for room to be finalised comes without statistics (its note says so).
  boost::asio::awaitable<std::optional<camera::RecordingResult>> stop_recording_all();

  // Updates the first live pipeline when all its workers run (camera settings unused; camera ids
  // naming another set than its cameras are refused, PipelineChangeRefusedError); one whose workers
  // have not all survived is shut down and removed first. Else creates or
  // updates the camera group and the pipeline for it. The pipeline stays valid until the next
  // suspension of the caller (a close may end it afterwards).
  boost::asio::awaitable<processing::RealtimePipeline*> create_or_update_realtime_pipeline(
      camera::CameraConfigs camera_configs, processing::RealtimePipelineConfig realtime_config,
      std::optional<std::vector<runtime::CameraIdString>> realtime_camera_ids = std::nullopt);

  // Runs `change` on every live pipeline that is alive, off the event loop, as one change of the
  // live pipelines. Failures of `change` pass to the caller.
  boost::asio::awaitable<void> change_alive_realtime_pipelines(
      std::function<void(processing::RealtimePipeline&)> change);

  boost::asio::awaitable<std::shared_ptr<processing::PosthocPipeline>> create_posthoc_calibration_pipeline(
      camera::RecordingInfo recording_info, processing::PosthocCalibrationPipelineConfig config);
  boost::asio::awaitable<std::shared_ptr<processing::PosthocPipeline>> create_posthoc_mocap_pipeline(
      camera::RecordingInfo recording_info, processing::PosthocMocapPipelineConfig config);
  bool stop_posthoc_pipeline(const std::string& pipeline_id);
  void stop_all_posthoc_pipelines();

  std::shared_ptr<processing::SyncJob> create_sync_job(const sync::SyncRequest& request);

  // Returns once a live pipeline has a result, after `timeout_s`, or after 10 ms with none alive;
  // the event loop runs on meanwhile.
  boost::asio::awaitable<void> wait_for_realtime_result(double timeout_s = 0.5);

  // Progress first, then each camera group's newest frame that the reader has not taken (`taken`:
  // the reader's last frame of each group). A frame read from an overwritten ring slot (or beyond
  // the write head) raises FramesOutOfRange, which carries the progress messages already taken,
  // so none is lost.
  FrontendPayloads get_latest_frontend_payloads(
      const camera::LastFrameNumbers& taken,
      const camera::DisplayImageSizes& display_image_sizes = {});

  // {"camera_groups": {...}, "realtime_pipelines": [{"id", "camera_group_id", "camera_ids", "alive"}]}.
  nlohmann::ordered_json to_state_dict() const;

  // Stops every live pipeline, every recorded-video pipeline and every synchronisation job, off
  // the event loop; camera groups keep running.
  boost::asio::awaitable<void> close_pipelines();
  // Closes every camera group. The live pipelines, which read the groups' rings, are shut down
  // whole first, as a live close does; when one cannot be, the groups stay open and the failure
  // is raised.
  boost::asio::awaitable<void> close_camera_groups();

 private:
  QuiltraApplication(runtime::SharedFlag global_kill_flag, std::shared_ptr<runtime::WorkerRegistry> worker_registry,
                     camera::CameraGroupManager& camera_group_manager);

  boost::asio::thread_pool blocking_work_{1};
  camera::AsyncLock realtime_operations_;  // held by every change of the live pipelines
};

// RuntimeError "QuiltraApplication already exists!" when one was created before.
QuiltraApplication& create_quiltra_app(WebApp& web_app);
// RuntimeError "QuiltraApplication does not exist!" before creation.
QuiltraApplication& get_quiltra_app();

}  // namespace quiltra::server
