/*
 * Keeps the table of synchronisation jobs and carries their progress to whoever gathers it. A job
 * enters the table once its worker is started and leaves through remove_locked() or shutdown().
 * Records flow from each job's queue through get_progress_updates(); a stopped job is no longer in
 * the table, so its last record travels in pending_stop_messages_ instead. One mutex guards the
 * table, the reaped ids and those pending records, and it is not recursive, so a method holding it
 * must not call a public method that locks.
 */
#include "processing/pipeline/sync_job_manager.h"

#include <algorithm>

#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& sync_job_manager_logger = runtime::get_logger("processing.pipeline.sync_job_manager");

// The phase is the ordinary failed one, so a reader waiting for a job's end needs no extra case
// for a stop; only the detail tells them apart.
SyncJobProgressMessage stopped_record(const runtime::PipelineIdString& job_id) {
  return sync_job_progress(job_id, to_string(SyncStage::FAILED), 0.0, "Stopped by user");
}

}  // namespace

SyncJobManager::SyncJobManager(runtime::SharedFlag global_kill_flag,
                               runtime::WorkerRegistry& worker_registry)
    : global_kill_flag_(std::move(global_kill_flag)), worker_registry_(worker_registry) {}

SyncJobManager::~SyncJobManager() {
  // jobs() has released the lock by the time shutdown() takes it. After an explicit shutdown() the
  // table is empty and nothing is repeated.
  if (!jobs().empty()) shutdown();
}

std::shared_ptr<SyncJob> SyncJobManager::create_job(const sync::SyncRequest& request) {
  auto job = SyncJob::create(request, worker_registry_, global_kill_flag_);
  job->set_queued_message(sync_job_progress(job->id(), QUEUED_PHASE, 0.0,
                                            "Synchronization job queued, starting worker..."));
  job->mark_started();
  job->start();
  {
    // Listed only after start(), so a gathering never meets a job without a started worker and
    // reaps it too early.
    std::lock_guard lock(lock_);
    jobs_.push_back(job);
  }
  sync_job_manager_logger.info("Created sync job [{}]", job->id());
  return job;
}

std::shared_ptr<SyncJob> SyncJobManager::get_job(std::string_view job_id) const {
  std::lock_guard lock(lock_);
  auto found = std::find_if(jobs_.begin(), jobs_.end(),
                            [&](const auto& job) { return job->id() == job_id; });
  return found == jobs_.end() ? nullptr : *found;
}

std::vector<std::shared_ptr<SyncJob>> SyncJobManager::jobs() const {
  std::lock_guard lock(lock_);
  return jobs_;
}

std::shared_ptr<SyncJob> SyncJobManager::remove_locked(std::string_view job_id) {
  // Dropping the id together with the job keeps reaped_ a subset of the listed jobs.
  if (auto reaped = reaped_.find(job_id); reaped != reaped_.end()) reaped_.erase(reaped);
  auto found = std::find_if(jobs_.begin(), jobs_.end(),
                            [&](const auto& job) { return job->id() == job_id; });
  if (found == jobs_.end()) return nullptr;
  auto job = *found;
  jobs_.erase(found);
  return job;
}

void SyncJobManager::cleanup_job(std::string_view job_id) {
  std::shared_ptr<SyncJob> job;
  {
    std::lock_guard lock(lock_);
    job = remove_locked(job_id);
  }
  // Shut down also when the worker has ended: that closes the job's queues.
  if (job) job->shutdown();
}

std::vector<SyncJobProgressMessage> SyncJobManager::get_progress_updates() {
  std::vector<SyncJobProgressMessage> updates;
  std::vector<std::shared_ptr<SyncJob>> jobs;
  {
    std::lock_guard lock(lock_);
    // The exchange empties the pending list, so each stop record is handed out once.
    updates = std::exchange(pending_stop_messages_, {});
    for (const auto& job : jobs_) {
      if (job->started() && !job->is_alive() && !reaped_.contains(job->id())) {
        job->worker()->join(1.0);
        reaped_.insert(job->id());
      }
    }
    jobs = jobs_;
  }
  // The queues are drained from a copy of the table, outside the lock; the shared pointers keep a
  // job valid even if it is removed meanwhile.
  for (const auto& job : jobs) {
    if (auto queued = job->take_queued_message()) updates.push_back(std::move(*queued));
    for (auto& record : job->get_progress_messages()) updates.push_back(std::move(record));
  }
  return updates;
}

bool SyncJobManager::stop_job(std::string_view job_id) {
  std::shared_ptr<SyncJob> job;
  {
    std::lock_guard lock(lock_);
    job = remove_locked(job_id);
    // Queued in the same locked section as the removal, so no gathering finds the job gone without
    // its stop record.
    if (job) pending_stop_messages_.push_back(stopped_record(job->id()));
  }
  if (!job) {
    sync_job_manager_logger.warning("stop_job: sync job [{}] not found", job_id);
    return false;
  }
  // Outside the lock, so other callers need not wait for this worker to end.
  job->shutdown();
  sync_job_manager_logger.info("Stopped sync job [{}]", job_id);
  return true;
}

void SyncJobManager::shutdown() {
  std::lock_guard lock(lock_);
  for (const auto& job : jobs_) {
    // A job that had not finished is ended here: its last record says so, after the records it
    // had sent (its queues close with it).
    if (!job->finished()) {
      if (auto queued = job->take_queued_message())
        pending_stop_messages_.push_back(std::move(*queued));
      for (auto& record : job->get_progress_messages())
        pending_stop_messages_.push_back(std::move(record));
      pending_stop_messages_.push_back(stopped_record(job->id()));
    }
    try {
      job->shutdown();
    } catch (const std::exception& error) {  // one job that would not stop keeps none running
      sync_job_manager_logger.exception("SyncJobManager: sync job [{}] could not be shut down: {}",
                                        job->id(), error.what());
    }
  }
  // pending_stop_messages_ is kept on purpose: the next gathering still has to deliver it.
  jobs_.clear();
  reaped_.clear();
  sync_job_manager_logger.info("SyncJobManager: all jobs shut down");
}

}  // namespace quiltra::processing
