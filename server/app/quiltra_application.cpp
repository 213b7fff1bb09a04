/*
 * Carries out the application object's operations by handing work to the pipeline, job and camera
 * group managers. Changes of the live pipelines take realtime_operations_ first, then run their
 * blocking part on blocking_work_, a pool of one thread, so the event loop keeps running
 * meanwhile. Creating a recorded-video pipeline uses that thread without the lock. Progress,
 * frames and the state snapshot are read directly on the caller's thread. create_quiltra_app must
 * fill the process's one instance before get_quiltra_app is called.
 */
#include "server/app/quiltra_application.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/off_loop.h"
#include "server/app/web_app.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
using runtime::off_loop;
auto& quiltra_application_logger = runtime::get_logger("server.app.quiltra_application");

// QUILTRA_APP: the one instance, filled once by create_quiltra_app and never replaced.
std::mutex quiltra_app_mutex;
std::unique_ptr<QuiltraApplication> quiltra_app;

// Takes the manager's lock because the pool's thread may change the table meanwhile. The answer
// can be out of date once the lock is released; an empty table gives false.
bool any_pipeline_alive(processing::RealtimePipelineManager& manager) {
  std::lock_guard guard(manager.lock);
  return std::any_of(manager.pipelines.begin(), manager.pipelines.end(),
                     [](const auto& entry) { return entry.second->alive(); });
}

template <class Records>
void append_json(std::vector<nlohmann::ordered_json>& out, const Records& records) {
  for (const auto& record : records) {
    // Records with a to_json member use it, the others go through the free function; the branch
    // not chosen is never instantiated, so a record type needs only one of the two.
    if constexpr (requires { record.to_json(); }) {
      out.push_back(record.to_json());
    } else {
      out.push_back(processing::to_json(record));
    }
  }
}

}  // namespace

// The managers are built from `this->` members because the parameters of the same names have
// already been moved from. This relies on the header declaring the flag and the registry before
// the managers. The pool is declared after them, so it is destroyed, and its thread joined, while
// they still exist.
QuiltraApplication::QuiltraApplication(runtime::SharedFlag global_kill_flag,
                                       std::shared_ptr<runtime::WorkerRegistry> worker_registry,
                                       camera::CameraGroupManager& camera_group_manager)
    : global_kill_flag(std::move(global_kill_flag)),
      worker_registry(std::move(worker_registry)),
      realtime_pipeline_manager(
          std::make_unique<processing::RealtimePipelineManager>(*this->worker_registry)),
      posthoc_pipeline_manager(std::make_unique<processing::PosthocPipelineManager>(
          this->global_kill_flag, *this->worker_registry)),
      sync_job_manager(std::make_unique<processing::SyncJobManager>(this->global_kill_flag,
                                                                    *this->worker_registry)),
      camera_group_manager(camera_group_manager) {}

std::unique_ptr<QuiltraApplication> QuiltraApplication::create(WebApp& web_app) {
  const auto& state = web_app.state;
  auto& camera_group_manager = camera::get_or_create_camera_group_manager(state);
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<QuiltraApplication>(
      new QuiltraApplication(state.global_kill_flag, state.worker_registry, camera_group_manager));
}

asio::awaitable<void> QuiltraApplication::start_recording_all(
    camera::RecordingInfo recording_info) {
  co_await camera_group_manager.start_recording_all_groups(std::move(recording_info));
}

asio::awaitable<std::optional<camera::RecordingResult>> QuiltraApplication::stop_recording_all() {
  auto results = co_await camera_group_manager.stop_recording_all_groups();
  if (results.empty()) {
    quiltra_application_logger.warning("No recordings were stopped.");
    co_return std::nullopt;
  }
  if (results.size() > 1)
    throw NotImplementedError("Stopping multiple recordings at once is not supported yet.");
  co_return std::move(results.front());
}

asio::awaitable<processing::RealtimePipeline*>
QuiltraApplication::create_or_update_realtime_pipeline(
    camera::CameraConfigs camera_configs, processing::RealtimePipelineConfig realtime_config,
    std::optional<std::vector<runtime::CameraIdString>> realtime_camera_ids) {
  // Held to the end of the coroutine, across both the update and the creation. Otherwise two
  // requests could each find no pipeline to update and each create one.
  auto held = co_await realtime_operations_.acquire();
  auto* first = co_await off_loop(blocking_work_, [&] {
    return realtime_pipeline_manager->update_first_pipeline(realtime_config, realtime_camera_ids);
  });
  if (first) co_return first;

  // Back on the event loop between the two pool calls, since the camera group manager is used only
  // there.
  auto camera_group =
      co_await camera_group_manager.create_or_update_camera_group(std::move(camera_configs));
  co_return co_await off_loop(blocking_work_, [&] {
    return &realtime_pipeline_manager->create_pipeline(camera_group, realtime_config,
                                                       realtime_camera_ids);
  });
}

asio::awaitable<void> QuiltraApplication::change_alive_realtime_pipelines(
    std::function<void(processing::RealtimePipeline&)> change) {
  // Held until `change` has run on the pipelines, so a close cannot shut one down halfway through.
  auto held = co_await realtime_operations_.acquire();
  co_await off_loop(blocking_work_,
                    [&] { realtime_pipeline_manager->for_each_alive_pipeline(change); });
}

asio::awaitable<std::shared_ptr<processing::PosthocPipeline>>
QuiltraApplication::create_posthoc_calibration_pipeline(
    camera::RecordingInfo recording_info, processing::PosthocCalibrationPipelineConfig config) {
  // Needs no realtime_operations_, as it touches only the recorded-video manager, but with a
  // single pool thread it queues behind a live-pipeline change running there.
  co_return co_await off_loop(blocking_work_, [&] {
    return posthoc_pipeline_manager->create_calibration_pipeline(recording_info, config);
  });
}

asio::awaitable<std::shared_ptr<processing::PosthocPipeline>>
QuiltraApplication::create_posthoc_mocap_pipeline(camera::RecordingInfo recording_info,
                                                  processing::PosthocMocapPipelineConfig config) {
  co_return co_await off_loop(blocking_work_, [&] {
    return posthoc_pipeline_manager->create_mocap_pipeline(recording_info, config);
  });
}

// Called directly rather than through the pool, so a stop does not queue behind a pipeline being
// created there.
bool QuiltraApplication::stop_posthoc_pipeline(const std::string& pipeline_id) {
  return posthoc_pipeline_manager->stop_pipeline(pipeline_id);
}

void QuiltraApplication::stop_all_posthoc_pipelines() {
  posthoc_pipeline_manager->stop_all_pipelines();
}

std::shared_ptr<processing::SyncJob> QuiltraApplication::create_sync_job(
    const sync::SyncRequest& request) {
  return sync_job_manager->create_job(request);
}

asio::awaitable<void> QuiltraApplication::wait_for_realtime_result(double timeout_s) {
  co_await realtime_pipeline_manager->wait_for_any_result_ready(timeout_s);
}

FrontendPayloads QuiltraApplication::get_latest_frontend_payloads(
    const camera::LastFrameNumbers& taken, const camera::DisplayImageSizes& display_image_sizes) {
  FrontendPayloads payloads;
  append_json(payloads.progress_messages, posthoc_pipeline_manager->get_progress_updates());
  // Comes after the progress updates so that a finished pipeline's final message follows its
  // earlier ones in the list.
  append_json(payloads.progress_messages, posthoc_pipeline_manager->evict_completed());
  append_json(payloads.progress_messages, sync_job_manager->get_progress_updates());
  try {
    // The camera group manager is asked for frames only when no live pipeline is alive, so one
    // pass takes its packets from one source or the other.
    if (any_pipeline_alive(*realtime_pipeline_manager)) {
      payloads.packets =
          realtime_pipeline_manager->get_latest_frontend_payloads(taken, display_image_sizes);
    } else {
      for (auto& [group_id, images] :
           camera_group_manager.get_latest_frontend_payloads(taken, display_image_sizes)) {
        // With no pipeline behind the frame, the packet has no keypoints and its payload carries a
        // null pipeline id.
        payloads.packets.push_back(
            {std::move(images.payload_bytes), images.multi_frame_timestamp_ns,
             processing::FrontendPayload::camera_only(images.frame_number, group_id),
             std::nullopt});
      }
    }
  } catch (const IndexError& error) {
    // The managers do not hand the same messages out again, so they must leave with the exception.
    throw FramesOutOfRange(error.what(), std::move(payloads.progress_messages));
  }
  return payloads;
}

nlohmann::ordered_json QuiltraApplication::to_state_dict() const {
  auto state = camera_group_manager.to_state_dict();
  auto pipelines = nlohmann::ordered_json::array();
  {
    // Covers only the walk over the table. The camera state was read before it, so the two halves
    // may show slightly different moments.
    std::lock_guard guard(realtime_pipeline_manager->lock);
    for (const auto& [id, pipeline] : realtime_pipeline_manager->pipelines) {
      // A pipeline whose workers have ended stays listed with "alive" false until an update or a
      // close removes it.
      pipelines.push_back({{"id", id},
                           {"camera_group_id", pipeline->camera_group_id()},
                           {"camera_ids", pipeline->camera_ids()},
                           {"alive", pipeline->alive()}});
    }
  }
  state["realtime_pipelines"] = std::move(pipelines);
  return state;
}

asio::awaitable<void> QuiltraApplication::close_pipelines() {
  // A change waiting for a new node's model download gives up rather than hold the close.
  realtime_pipeline_manager->interrupt_changes();
  // Comes after the interrupt, because the change to be interrupted may be the one holding this
  // lock.
  auto held = co_await realtime_operations_.acquire();
  co_await off_loop(blocking_work_, [this] {
    // Each manager is shut down even when one before it failed; the first failure is raised.
    std::exception_ptr first_failure;
    auto run = [&first_failure](auto&& shutdown) {
      try {
        shutdown();
      } catch (...) {
        // Later failures are dropped: if the first and third shutdowns throw, all three still run
        // and the first one's exception is raised.
        if (!first_failure) first_failure = std::current_exception();
      }
    };
    run([this] { realtime_pipeline_manager->shutdown(); });
    run([this] { posthoc_pipeline_manager->shutdown(); });
    run([this] { sync_job_manager->shutdown(); });
    if (first_failure) std::rethrow_exception(first_failure);
  });
}

asio::awaitable<void> QuiltraApplication::close_camera_groups() {
  realtime_pipeline_manager->interrupt_changes();
  // Held until the groups are closed: no apply builds a pipeline on a group that is closing.
  auto held = co_await realtime_operations_.acquire();
  // A failure here leaves the coroutine before the groups are closed. Recorded-video pipelines and
  // synchronisation jobs are not touched.
  co_await off_loop(blocking_work_, [this] { realtime_pipeline_manager->shutdown(); });
  co_await camera_group_manager.close_all_camera_groups();
}

QuiltraApplication& create_quiltra_app(WebApp& web_app) {
  // Held through the creation, so two callers cannot both find the holder empty. If the creation
  // throws, the holder stays empty and a later call may try again.
  std::lock_guard guard(quiltra_app_mutex);
  if (quiltra_app) throw RuntimeError("QuiltraApplication already exists!");
  quiltra_app = QuiltraApplication::create(web_app);
  return *quiltra_app;
}

QuiltraApplication& get_quiltra_app() {
  std::lock_guard guard(quiltra_app_mutex);
  if (!quiltra_app) throw RuntimeError("QuiltraApplication does not exist!");
  // The reference may be used after the lock is released because the instance is never replaced.
  return *quiltra_app;
}

}  // namespace quiltra::server
