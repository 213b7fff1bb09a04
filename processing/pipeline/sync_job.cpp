#include "processing/pipeline/sync_job.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>

#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/stage_gate.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/logs/logger.h"
#include "sync/errors.h"
#include "sync/pipeline/sync_pipeline.h"

namespace quiltra::processing {
namespace {

auto& sync_job_logger = runtime::get_logger("processing.pipeline.sync_job");

// A job sends a few records per video and one result. The queues take far more than any run
// sends (an error text carries the whole stderr of a failed ffmpeg run), so a put never waits;
// their memory is only used as records fill them.
constexpr std::size_t PROGRESS_QUEUE_MAXSIZE = 1024;
constexpr std::size_t QUEUE_CAPACITY_BYTES = 8 << 20;
constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(10);

// Requests the run's stop once the worker or the whole system is told to stop: the run then kills
// its ffmpeg children and fails at once, so a stopped job ends by itself instead of being killed
// with its children left behind.
class StopWatcher {
 public:
  explicit StopWatcher(const runtime::WorkerContext& context)
      : thread_([this, &context](std::stop_token done) {
          while (!done.stop_requested()) {
            if (context.should_stop()) {
              stop_.request_stop();
              return;
            }
            std::this_thread::sleep_for(STOP_POLL_INTERVAL);
          }
        }) {}
  std::stop_token token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_source stop_;
  std::jthread thread_;  // last: joined before the stop source goes
};

void run_job(const runtime::WorkerContext& context, const std::string& job_id) {
  auto progress = attach_queue(context.kwargs.at("progress_queue"));
  auto results = attach_queue(context.kwargs.at("result_queue"));

  auto emit = [&](SyncStage phase, double fraction, std::string detail) {
    auto record = sync_job_progress(job_id, to_string(phase), fraction, std::move(detail));
    if (!progress->put_message_nowait(record.to_json())) {
      sync_job_logger.error("SyncJob [{}]: progress queue full, record '{}' lost", job_id,
                            record.phase);
    }
  };
  auto send_result = [&](const runtime::Message& message) {
    if (!results->put_message_nowait(message)) {
      sync_job_logger.error("SyncJob [{}]: result queue full, result lost", job_id);
    }
  };
  auto fail = [&](const std::string& error_text, const std::string& detail) {
    send_result({{"status", "error"}, {"payload", error_text}});
    emit(SyncStage::FAILED, 0.0, detail);
  };

  StopWatcher watcher(context);
  emit(SyncStage::PROBING, 0.0, "Probing and analyzing videos...");
  StageGate::from_environment().hold(job_id, to_string(SyncStage::PROBING),
                                     [&] { return watcher.stopped(); });
  try {
    const auto request = context.kwargs.at("request").get<sync::SyncRequest>();
    const sync::SyncResult result = sync::run_pipeline(
        request,
        [&](const std::string& video_name, double fraction) {
          emit(SyncStage::TRIMMING, fraction, "Trimming " + video_name);
        },
        watcher.token());
    runtime::Message payload = result;
    send_result({{"status", "ok"}, {"payload", std::move(payload)}});
    emit(SyncStage::COMPLETE, 1.0, "Synchronization complete");
  } catch (const std::exception& error) {
    if (watcher.stopped()) {
      // Its owner forgot the job: nothing more is sent.
      sync_job_logger.info("SyncJob [{}] stopped", job_id);
      return;
    }
    if (dynamic_cast<const sync::TamselSyncError*>(&error) != nullptr) {
      sync_job_logger.exception("SyncJob [{}] failed: {}", job_id, error.what());
      fail(error.what(), error.what());
    } else {
      sync_job_logger.exception("SyncJob [{}] failed unexpectedly: {}", job_id, error.what());
      fail(failure_detail(error), error.what());
    }
  } catch (...) {
    sync_job_logger.exception("SyncJob [{}] failed unexpectedly: unknown failure", job_id);
    fail("RuntimeError: unknown failure", "unknown failure");
  }
}

// Returns normally whatever happens, so the worker ends with exit code 0 and sets no flag. A job
// that could not even report (its queues unusable) ends without a result, which the main process
// turns into the job's error.
void run_sync_job(const runtime::WorkerContext& context) {
  const auto job_id = context.kwargs.value("job_id", std::string{});
  try {
    run_job(context, job_id);
  } catch (...) {
    sync_job_logger.exception("SyncJob [{}] could not report", job_id);
  }
}

const runtime::WorkerEntry& SYNC_JOB_BODY =
    runtime::register_worker_entry("processing.sync_job", run_sync_job);

std::string ended_without_result(runtime::ManagedWorker& worker) {
  const int code = worker.exitcode().value_or(0);
  std::string how;
  if (code < 0) {
    const char* name = ::sigabbrev_np(-code);
    how = name != nullptr ? fmt::format("killed by signal SIG{}", name)
                          : fmt::format("killed by signal {}", -code);
  } else {
    how = fmt::format("exit code {}", code);
  }
  return fmt::format("SyncJob worker '{}' ended without a result ({})", worker.name(), how);
}

}  // namespace

SyncJobProgressMessage sync_job_progress(const runtime::PipelineIdString& job_id,
                                         std::string_view phase, double fraction,
                                         std::string detail) {
  SyncJobProgressMessage record;
  record.pipeline_id = job_id;
  record.pipeline_type = to_string(PosthocPipelineType::SYNC);
  record.phase = phase;
  record.progress_fraction = fraction;
  record.detail = std::move(detail);
  return record;
}

std::shared_ptr<SyncJob> SyncJob::create(const sync::SyncRequest& request,
                                         runtime::WorkerRegistry& worker_registry,
                                         const runtime::SharedFlag& global_kill_flag) {
  // The job uses its pipeline record only for the id and the log-forwarding queue.
  const auto ipc = PipelineIPC::create(global_kill_flag, worker_registry.heartbeat_timestamp());
  auto progress = std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::create(PROGRESS_QUEUE_MAXSIZE, QUEUE_CAPACITY_BYTES));
  auto results = std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::create(1, QUEUE_CAPACITY_BYTES));
  runtime::Message arguments{{"job_id", ipc.pipeline_id()},
                             {"request", request},
                             {"progress_queue", queue_argument(progress)},
                             {"result_queue", queue_argument(results)}};
  auto created = _create_worker(SYNC_JOB_BODY, "SyncJob-" + ipc.pipeline_id(), worker_registry,
                                ipc.ws_queue(), std::move(arguments), /*daemon=*/false);
  created.worker->_intentionally_terminated = true;
  return std::shared_ptr<SyncJob>(
      new SyncJob(std::move(created), ipc.pipeline_id(), std::move(progress), std::move(results)));
}

SyncJob::SyncJob(CreatedWorker created, runtime::PipelineIdString id,
                 std::shared_ptr<runtime::InterprocessQueue> progress_subscription,
                 std::shared_ptr<runtime::InterprocessQueue> result_subscription)
    : BaseNode(std::move(created)),
      id_(std::move(id)),
      progress_subscription_(std::move(progress_subscription)),
      result_subscription_(std::move(result_subscription)) {}

std::vector<SyncJobProgressMessage> SyncJob::get_progress_messages() {
  std::lock_guard lock(mutex_);
  std::vector<SyncJobProgressMessage> records;
  if (shut_down_) return records;
  while (auto message = progress_subscription_->get_message(0.0)) {
    SyncJobProgressMessage record;
    static_cast<PipelineProgressMessage&>(record) = PipelineProgressMessage::from_json(*message);
    records.push_back(std::move(record));
  }
  poll_result_locked();
  if (ended_record_pending_) {
    ended_record_pending_ = false;
    records.push_back(sync_job_progress(id_, to_string(SyncStage::FAILED), 0.0, *error_));
  }
  return records;
}

void SyncJob::poll_result() {
  std::lock_guard lock(mutex_);
  poll_result_locked();
}

void SyncJob::poll_result_locked() {
  if (finished_ || shut_down_) return;
  // Whether the worker has ended is asked before the queue: a result sent just before the end is
  // then surely in it.
  const bool ended = worker()->started() && !worker()->is_alive();
  if (auto message = result_subscription_->get_message(0.0)) {
    finished_ = true;
    const auto& payload = message->at("payload");
    if (message->at("status") == "ok") {
      result_ = payload.get<sync::SyncResult>();
    } else {
      error_ = payload.get<std::string>();
    }
    return;
  }
  if (ended) {
    finished_ = true;
    error_ = ended_without_result(*worker());
    ended_record_pending_ = true;
    sync_job_logger.error("SyncJob [{}]: {}", id_, *error_);
  }
}

bool SyncJob::finished() {
  std::lock_guard lock(mutex_);
  poll_result_locked();
  return finished_;
}

std::optional<sync::SyncResult> SyncJob::result() {
  std::lock_guard lock(mutex_);
  poll_result_locked();
  return result_;
}

std::optional<std::string> SyncJob::error() {
  std::lock_guard lock(mutex_);
  poll_result_locked();
  return error_;
}

bool SyncJob::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SyncJob::mark_started() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

void SyncJob::set_queued_message(SyncJobProgressMessage message) {
  std::lock_guard lock(mutex_);
  queued_message_ = std::move(message);
}

std::optional<SyncJobProgressMessage> SyncJob::take_queued_message() {
  std::lock_guard lock(mutex_);
  return std::exchange(queued_message_, std::nullopt);
}

void SyncJob::adopt_work_folder(runtime::TemporaryFolder folder) {
  std::lock_guard lock(mutex_);
  work_folder_ = std::move(folder);
}

bool SyncJob::try_begin_import() {
  std::lock_guard lock(mutex_);
  return !std::exchange(importing_, true);
}

void SyncJob::end_import() {
  std::lock_guard lock(mutex_);
  importing_ = false;
}

void SyncJob::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  BaseNode::shutdown();
  // Closed here rather than as node queue fields: a gathering on another thread may be reading
  // them, and the job's lock keeps the two apart.
  std::lock_guard lock(mutex_);
  *progress_subscription_ = runtime::InterprocessQueue();
  *result_subscription_ = runtime::InterprocessQueue();
  work_folder_.reset();  // after the worker, which writes into it, has stopped
}

}  // namespace quiltra::processing
