/*
 * Builds, starts, pauses and ends one capture process per camera. Building goes in a fixed order:
 * the statuses, the orchestrator that holds them, the queue subscriptions, then the registered
 * workers, which keep plain pointers to the orchestrator and the ipc and so need both to outlive
 * them. Starting is a separate step. Pause and close requests go through the orchestrator, which
 * is given a liveness check so that it need not wait for an ended process. Closing goes from a
 * request to joins to single stops, and the workers leave the registry last.
 */
#include "camera/camera/camera_manager.h"

#include <fmt/format.h>

#include <array>
#include <thread>
#include <vector>

#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::camera {
namespace {

auto& camera_manager_logger = runtime::get_logger("camera.camera.camera_manager");

// The pointers lead into the given list, so they hold only while no worker is added to it or
// removed from it; close is done with them before it clears the list.
std::vector<CameraWorker*> still_alive(KeyedList<CameraWorker>& workers) {
  std::vector<CameraWorker*> alive;
  for (auto& [camera_id, worker] : workers) {
    if (worker.is_alive()) alive.push_back(&worker);
  }
  return alive;
}

}  // namespace

// An unset error becomes JSON null, so the key is there in every state.
void to_json(nlohmann::ordered_json& json, const CameraState& state) {
  json = {{"pid", state.pid},
          {"name", state.name},
          {"alive", state.alive},
          {"status", state.status},
          {"error", state.error ? nlohmann::ordered_json(*state.error) : nullptr}};
}

CameraWorker CameraWorker::create(const runtime::CameraIdString& camera_id,
                                  const CameraGroupIPC& ipc,
                                  runtime::WorkerRegistry& worker_registry,
                                  const CameraConfig& config,
                                  const CameraOrchestrator& orchestrator,
                                  pubsub::SubscriptionQueue update_camera_settings_subscription,
                                  pubsub::SubscriptionQueue shm_subscription,
                                  pubsub::SubscriptionQueue recording_info_subscription,
                                  const runtime::WorkerEntry& target) {
  // The values follow the order of the struct's fields (config before ipc), not that of the
  // parameters. The last one, the stop flag, stays empty because the worker takes it from its own
  // context.
  CaptureWorkerArgs args{camera_id,
                         config,
                         ipc,
                         orchestrator,
                         std::move(update_camera_settings_subscription),
                         std::move(shm_subscription),
                         std::move(recording_info_subscription),
                         std::nullopt};
  const auto& logs = static_cast<const pubsub::LogsTopic&>(ipc.pubsub->topic(pubsub::TopicTypes::LOGS));
  CameraWorker camera_worker;
  camera_worker.camera_id = camera_id;
  camera_worker.worker = worker_registry.create_worker(
      target, fmt::format("Camera{}-{}-Worker", config.camera_index, camera_id),
      logs.publication(), true, args.to_kwargs());
  camera_worker.ipc = &ipc;
  camera_worker.orchestrator = &orchestrator;
  return camera_worker;
}

CameraState CameraWorker::to_state() const {
  CameraState state;
  // A worker that has started but reports no pid gives -1 too.
  state.pid = worker->started() ? worker->pid().value_or(-1) : -1;
  state.name = worker->name();
  state.alive = worker->is_alive();
  state.status = orchestrator->status(camera_id).serialize();
  return state;
}

std::unique_ptr<CameraManager> CameraManager::create(const CameraGroupIPC& ipc,
                                                     runtime::WorkerRegistry& worker_registry,
                                                     const CameraConfigs& camera_configs,
                                                     const runtime::WorkerEntry& target) {
  camera_manager_logger.info("Starting camera manager process with {} cameras",
                             camera_configs.size());
  std::unique_ptr<CameraManager> manager(new CameraManager(ipc, worker_registry));
  CameraStatuses statuses;
  for (const auto& [camera_id, config] : camera_configs) {
    statuses.try_emplace(camera_id, CameraStatus::create());
  }
  // Must be in place before the workers are made: each worker keeps this member's address and
  // reads its status from it. The manager lives on the heap, so the address stays the same when
  // the unique_ptr is passed on.
  manager->orchestrator = CameraOrchestrator::from_statuses(std::move(statuses));
  // Every subscription exists before any worker starts: a worker sees the subscriber lists as
  // they are when it starts.
  std::vector<std::array<pubsub::SubscriptionQueue, 3>> subscriptions;
  // Three queues per camera, so two cameras make six subscriptions before the first worker is
  // created.
  for (std::size_t i = 0; i < camera_configs.size(); ++i) {
    subscriptions.push_back(
        {ipc.pubsub->get_subscription(pubsub::TopicTypes::UPDATE_CAMERA_SETTINGS),
         ipc.pubsub->get_subscription(pubsub::TopicTypes::SHM_UPDATES),
         ipc.pubsub->get_subscription(pubsub::TopicTypes::RECORDING_INFO)});
  }
  std::size_t i = 0;
  try {
    for (const auto& [camera_id, config] : camera_configs) {
      // The index moves in step with the walk over camera_configs. The subscriptions were made one
      // set per config, so it can't run past the end.
      auto& [settings, shm, recording] = subscriptions[i++];
      manager->camera_workers.try_emplace(
          camera_id, CameraWorker::create(camera_id, ipc, worker_registry, config,
                                          manager->orchestrator, settings, shm, recording, target));
    }
  } catch (...) {
    // Workers made so far never ran: the registry forgets them with the failed manager.
    for (auto& [camera_id, worker] : manager->camera_workers)
      worker_registry.unregister(worker.worker);
    throw;
  }
  return manager;
}

void CameraManager::start() {
  camera_manager_logger.info("Starting camera processes...");
  for (auto& [camera_id, worker] : camera_workers) {
#ifdef _WIN32
    // The pause comes before each start, the first included: four cameras take at least one second
    // to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
#endif
    worker.start();
  }
}

bool CameraManager::is_camera_alive(const runtime::CameraIdString& camera_id) {
  auto it = camera_workers.find(camera_id);
  // Looks up with find, so asking for an unknown id adds no entry.
  return it != camera_workers.end() && it->second.is_alive();
}

bool CameraManager::pause(bool await_paused) {
  return orchestrator.pause(await_paused, [this](const auto& id) { return is_camera_alive(id); });
}

bool CameraManager::unpause(bool await_unpaused) {
  return orchestrator.unpause(await_unpaused,
                              [this](const auto& id) { return is_camera_alive(id); });
}

bool CameraManager::pause_unpause(bool await_state) {
  // One paused camera is enough to resume the group: with one of three paused, this call unpauses
  // rather than pausing the other two.
  return orchestrator.any_cameras_paused() ? unpause(await_state) : pause(await_state);
}

void CameraManager::close() {
  camera_manager_logger.info("Closing camera manager and all camera processes...");
  // Goes first so that the worker loops, which look at this flag on each pass, are already ending
  // while the orchestrator waits below.
  ipc.set_should_continue(false);
  orchestrator.close([this](const auto& id) { return is_camera_alive(id); },
                     close_wait_limit_seconds);
  // Marked on all workers before the first join, since a later worker can end while an earlier one
  // is still being waited for.
  for (auto& [camera_id, worker] : camera_workers) worker.worker->_intentionally_terminated = true;
  // The limit counts per worker and the joins run one after the other, so four stuck workers take
  // about 12 seconds. The results are not used; the liveness check below decides who is left.
  for (auto& [camera_id, worker] : camera_workers) worker.join(3.0);

  auto alive = still_alive(camera_workers);
  if (!alive.empty()) {
    // Each is ended alone, through its own stop flag and then SIGKILL: SIGTERM would make a
    // worker raise the system's stop flag and end the server with it.
    camera_manager_logger.warning("{} camera process(es) didn't exit in time, stopping them alone",
                                  alive.size());
    for (auto* worker : alive) {
      // A failed stop is logged and the loop goes on, so one stubborn worker doesn't keep the next
      // from being stopped. Survivors are found by the second check.
      try {
        worker->worker->stop_alone(3.0);
      } catch (const std::exception& error) {
        camera_manager_logger.error("{}", error.what());
      }
    }
    alive = still_alive(camera_workers);
  }
  if (!alive.empty()) {
    auto ids = nlohmann::ordered_json::array();
    for (auto* worker : alive) ids.push_back(worker->camera_id);
    throw RuntimeError(fmt::format("{} camera process(es) could not be killed: {}", alive.size(),
                                   runtime::py_repr(ids)));
  }
  // Reached only when no worker is left alive. Unregistering needs the worker handles, so it comes
  // before the map is cleared.
  for (auto& [camera_id, worker] : camera_workers) worker_registry_.unregister(worker.worker);
  camera_workers.clear();
  camera_manager_logger.success("Camera manager closed all camera processes successfully.");
}

nlohmann::ordered_json CameraManager::to_state() const {
  auto state = nlohmann::ordered_json::object();
  for (const auto& [camera_id, worker] : camera_workers) state[camera_id] = worker.to_state();
  return state;
}

}  // namespace quiltra::camera
