#pragma once
// One video-synchronisation run in a worker process of its own, so the server stays responsive
// while videos are probed, cut and re-encoded. The worker reports its progress as "sync_progress"
// records and sends exactly one result message: the SyncResult, or the error text (the library's
// own message for its own errors, "{kind}: {message}" for any other).
//
// The worker is not a daemon (the run starts ffmpeg and ffprobe as its children). Its body watches
// the worker's own stop flag and the system's stop flag and then stops the run, which kills those
// children; it never sets a flag itself and always ends with exit code 0.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/pipeline/base_node.h"
#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "runtime/ipc/interprocess_queue.h"
#include "runtime/ipc/shared_value.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/system/temporary_folder.h"
#include "runtime/types/ids.h"
#include "sync/models.h"

namespace quiltra::processing {

// A job's progress record: job id, type "sync", the phase, its fraction and detail.
SyncJobProgressMessage sync_job_progress(const runtime::PipelineIdString& job_id,
                                         std::string_view phase, double fraction,
                                         std::string detail);

// Shared between the routes, the progress gathering and the manager: every member locks the job.
class SyncJob final : public BaseNode {
 public:
  // A job whose worker "SyncJob-{id}" exists but is not started. The worker's exit code is
  // ignored by the registry's child monitor: a job that dies reports it as its own failure
  // (poll_result) and never stops the server.
  static std::shared_ptr<SyncJob> create(const sync::SyncRequest& request,
                                         runtime::WorkerRegistry& worker_registry,
                                         const runtime::SharedFlag& global_kill_flag);

  std::string_view node_class_name() const override { return "SyncJob"; }
  const runtime::PipelineIdString& id() const { return id_; }

  // Every progress record waiting in the job's queue, in order, taken without waiting. A worker
  // that ended without a result adds one "failed" record naming how it ended, once.
  std::vector<SyncJobProgressMessage> get_progress_messages();

  // Takes the result message when it has arrived; harmless to call any number of times. A worker
  // that ended without sending one finishes the job with an error naming its exit code or signal.
  void poll_result();
  // Each first polls. `finished` is true once the result (or the worker's end without one) is
  // known; `result` is the SyncResult after success, `error` the error text after a failure.
  bool finished();
  std::optional<sync::SyncResult> result();
  std::optional<std::string> error();

  bool started() const;
  void mark_started();
  // The "queued" record, held until it is first handed out.
  void set_queued_message(SyncJobProgressMessage message);
  std::optional<SyncJobProgressMessage> take_queued_message();

  // Hands the job the folder its inputs and outputs live in; it is removed with everything in it
  // when the job is shut down (imported, cleaned up, stopped, or its manager shut down).
  void adopt_work_folder(runtime::TemporaryFolder folder);

  // One import of the job's outputs at a time: false while another import holds the job.
  bool try_begin_import();
  void end_import();

  // Stops the worker alone (its ffmpeg children with it), then closes the queues and removes the
  // work folder. A job shut down this way sends nothing more and stays unfinished.
  void shutdown();

 private:
  SyncJob(CreatedWorker created, runtime::PipelineIdString id,
          std::shared_ptr<runtime::InterprocessQueue> progress_subscription,
          std::shared_ptr<runtime::InterprocessQueue> result_subscription);
  void poll_result_locked();

  const runtime::PipelineIdString id_;
  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<runtime::InterprocessQueue> progress_subscription_;
  std::shared_ptr<runtime::InterprocessQueue> result_subscription_;
  bool started_ = false;
  bool shut_down_ = false;
  std::optional<SyncJobProgressMessage> queued_message_;
  bool finished_ = false;
  std::optional<sync::SyncResult> result_;
  std::optional<std::string> error_;
  bool ended_record_pending_ = false;  // the "failed" record of a worker that died
  bool importing_ = false;
  std::optional<runtime::TemporaryFolder> work_folder_;
};

}  // namespace quiltra::processing
