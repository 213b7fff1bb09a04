#pragma once
// Starts and stops the capture workers of one camera group: one worker process per camera, made
// through the worker registry, closed with rising force (ask, wait, the worker's own stop flag,
// SIGKILL); a stuck worker is ended alone, never through the system's stop flag.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "camera/camera/capture_worker.h"
#include "camera/camera_group/camera_group_ipc.h"
#include "camera/camera_group/camera_orchestrator.h"
#include "camera/types/keyed_list.h"
#include "runtime/ipc/managed_worker.h"
#include "runtime/ipc/worker_registry.h"

namespace quiltra::camera {

// The serialisable state of one capture worker.
struct CameraState {
  long pid = -1;  // -1 while the worker has no process
  std::string name;
  bool alive = false;
  nlohmann::ordered_json status;
  std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& json, const CameraState& state);

// The main-process handle of one capture worker.
class CameraWorker {
 public:
  // Registers, but does not start, the worker "Camera{camera_index}-{camera_id}-Worker".
  // `target` is the worker body (the capture worker unless a test gives another).
  static CameraWorker create(const runtime::CameraIdString& camera_id, const CameraGroupIPC& ipc,
                             runtime::WorkerRegistry& worker_registry, const CameraConfig& config,
                             const CameraOrchestrator& orchestrator,
                             pubsub::SubscriptionQueue update_camera_settings_subscription,
                             pubsub::SubscriptionQueue shm_subscription,
                             pubsub::SubscriptionQueue recording_info_subscription,
                             const runtime::WorkerEntry& target = capture_worker_entry());

  runtime::CameraIdString camera_id;
  std::shared_ptr<runtime::ManagedWorker> worker;
  const CameraGroupIPC* ipc = nullptr;
  const CameraOrchestrator* orchestrator = nullptr;

  void start() { worker->start(); }
  bool is_alive() { return worker->is_alive(); }
  bool join(std::optional<double> timeout = std::nullopt) { return worker->join(timeout); }
  CameraState to_state() const;
};

class CameraManager {
 public:
  // Creates the statuses, the orchestrator and one worker per camera (with their three
  // subscriptions); starts nothing. The manager keeps a reference to `ipc`.
  static std::unique_ptr<CameraManager> create(
      const CameraGroupIPC& ipc, runtime::WorkerRegistry& worker_registry,
      const CameraConfigs& camera_configs,
      const runtime::WorkerEntry& target = capture_worker_entry());

  const CameraGroupIPC& ipc;
  CameraOrchestrator orchestrator;
  KeyedList<CameraWorker> camera_workers;
  // How long close waits for the cameras to report closed before joining and signalling.
  double close_wait_limit_seconds = CLOSE_WAIT_LIMIT_SECONDS;

  bool all_ready() const { return orchestrator.all_ready(); }
  void start();
  // The orchestrator's handshakes, counting an ended worker as having answered; false when the
  // wait limit was reached.
  bool pause(bool await_paused = true);
  bool unpause(bool await_unpaused = true);
  bool pause_unpause(bool await_state = true);
  // Ends every worker and takes the ended ones out of the worker registry (which would keep their
  // shared memory). RuntimeError "{n} camera process(es) could not be killed: [...]" when some
  // survive SIGKILL (they stay in the map and the registry).
  void close();
  nlohmann::ordered_json to_state() const;

  // Whether a camera's worker still runs (false for an unknown camera).
  bool is_camera_alive(const runtime::CameraIdString& camera_id);

 private:
  CameraManager(const CameraGroupIPC& group_ipc, runtime::WorkerRegistry& worker_registry)
      : ipc(group_ipc), worker_registry_(worker_registry) {}

  runtime::WorkerRegistry& worker_registry_;
};

}  // namespace quiltra::camera
