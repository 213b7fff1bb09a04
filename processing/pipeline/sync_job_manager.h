#pragma once
// Every synchronisation job of the server: creates and starts them, hands out their progress,
// reaps ended workers and forgets a job only when asked (cleanup, stop, shutdown). Finished jobs
// stay, with their result or error, until then.
//
// Called from the main process only, from any thread: the routes (create, get, clean up), the
// websocket relay's progress gathering and the application's shutdown.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "processing/pipeline/sync_job.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_registry.h"
#include "sync/models.h"

namespace quiltra::processing {

class SyncJobManager final : public PipelineManagerABC {
 public:
  // The registry must outlive the manager.
  SyncJobManager(runtime::SharedFlag global_kill_flag, runtime::WorkerRegistry& worker_registry);
  // Stops the jobs still known.
  ~SyncJobManager() override;
  SyncJobManager(const SyncJobManager&) = delete;
  SyncJobManager& operator=(const SyncJobManager&) = delete;

  // The started job; its first gathered record is "queued".
  std::shared_ptr<SyncJob> create_job(const sync::SyncRequest& request);
  // The job, or null for an unknown id.
  std::shared_ptr<SyncJob> get_job(std::string_view job_id) const;
  // Forgets the job, stopping its worker when it still runs; an unknown id does nothing.
  void cleanup_job(std::string_view job_id);
  // The pending "Stopped by user" records, then per job in creation order its "queued" record
  // (once) and every record waiting in its queue. Reaps ended workers once each. Results are left
  // for the routes.
  std::vector<SyncJobProgressMessage> get_progress_updates();
  // True when the job existed: it is stopped and forgotten, and the next gathering begins with
  // its "Stopped by user" record. False (and a warning) for an unknown id.
  bool stop_job(std::string_view job_id);
  // Stops every running job and forgets them all. The next gathering begins with the records of
  // each job that had not finished, the last of them its "Stopped by user" record.
  void shutdown();

  // The known jobs in creation order.
  std::vector<std::shared_ptr<SyncJob>> jobs() const;

 private:
  // Removes the job from the table and the reaped set; null for an unknown id. Under the lock.
  std::shared_ptr<SyncJob> remove_locked(std::string_view job_id);

  runtime::SharedFlag global_kill_flag_;
  runtime::WorkerRegistry& worker_registry_;
  mutable std::mutex lock_;  // guards the three collections below
  std::vector<std::shared_ptr<SyncJob>> jobs_;
  std::set<std::string, std::less<>> reaped_;
  std::vector<SyncJobProgressMessage> pending_stop_messages_;
};

}  // namespace quiltra::processing
