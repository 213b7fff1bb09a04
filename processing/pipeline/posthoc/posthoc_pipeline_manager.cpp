/*
 * Runs the life cycle of recorded-video pipelines, from creation through progress reports to stop,
 * eviction or shutdown. Creation reserves a take under `lock_`, starts the pipeline unlocked, then
 * swaps the reservation for an entry in `pipelines_`. Progress reaches the caller by two routes:
 * live pipelines are asked directly, while records of pipelines that a stop or a creation removed
 * wait in `pending_stop_messages_` until `get_progress_updates` collects them. The order inside
 * each locked section matters, since a take must stay reserved or registered from the moment
 * creation accepts it.
 */
#include "processing/pipeline/posthoc/posthoc_pipeline_manager.h"

#include <fmt/format.h>

#include "processing/tasks/mocap/mocap_task.h"
#include "runtime/logs/logger.h"
#include "tracking/sessions/execution_provider.h"

namespace quiltra::processing {
namespace {

auto& posthoc_pipeline_manager_logger = runtime::get_logger("processing.pipeline.posthoc.manager");

// Logs a standard exception instead of passing it on, so that one failing pipeline neither cuts
// short the loops that end several of them nor throws out of the manager's destructor.
void shut_down(PosthocPipeline& pipeline) {
  try {
    pipeline.shutdown();
  } catch (const std::exception& error) {
    posthoc_pipeline_manager_logger.error("Pipeline [{}]: shutdown failed: {}", pipeline.id(),
                                          error.what());
  }
}

}  // namespace

PosthocPipelineManager::PosthocPipelineManager(runtime::SharedFlag global_kill_flag,
                                               runtime::WorkerRegistry& worker_registry)
    : global_kill_flag_(std::move(global_kill_flag)), worker_registry_(worker_registry) {}

// A second shutdown is harmless: after an explicit `shutdown()` the table is empty and the loop
// has nothing to end.
PosthocPipelineManager::~PosthocPipelineManager() { shutdown(); }

// Builds the records that the manager writes on a pipeline's behalf: the queued one at creation
// and the "Stopped by user" ones. Everything but phase and detail is read from the pipeline, so it
// must still be held by a pointer when this is called.
AggregatorNodeProgressMessage PosthocPipelineManager::record_of(const PosthocPipeline& pipeline,
                                                                std::string_view phase,
                                                                std::string detail) {
  AggregatorNodeProgressMessage record;
  record.pipeline_id = pipeline.id();
  record.pipeline_type = to_string(pipeline.pipeline_type());
  record.phase = phase;
  record.detail = std::move(detail);
  record.recording_name = pipeline.recording_name();
  record.recording_path = pipeline.recording_path();
  return record;
}

std::shared_ptr<PosthocPipeline> PosthocPipelineManager::create_calibration_pipeline(
    const camera::RecordingInfo& recording_info, const PosthocCalibrationPipelineConfig& config) {
  return create_on_free_take(recording_info,
                             {.recording_info = recording_info,
                              .detector_config = config.detector_config(),
                              .aggregation_task = posthoc_calibration_task(config),
                              .pipeline_type = PosthocPipelineType::CALIBRATION},
                             "calibration");
}

std::shared_ptr<PosthocPipeline> PosthocPipelineManager::create_mocap_pipeline(
    const camera::RecordingInfo& recording_info, const PosthocMocapPipelineConfig& config) {
  // Without a configured name the provider stays empty, and the pipeline options carry no choice
  // of provider.
  const auto provider = config.execution_provider
                            ? tracking::parse_execution_provider_name(*config.execution_provider)
                            : std::nullopt;
  return create_on_free_take(recording_info,
                             {.recording_info = recording_info,
                              .detector_config = config.tracker_config,
                              .aggregation_task = posthoc_mocap_task(config),
                              .pipeline_type = PosthocPipelineType::MOCAP,
                              .execution_provider = provider},
                             "mocap");
}

// Checks both places where a take can be held, the registered pipelines and the creations still
// under way, then records the reservation. Check and insertion must share one hold of the lock, or
// two requests for the same folder could both find it free. A throw leaves the list unchanged.
void PosthocPipelineManager::reserve_take_locked(const TakeKey& take) {
  for (const auto& pipeline : pipelines_) {
    // Compares folder identity, not the spelling of the path, so a request through a symbolic link
    // still meets the pipeline that runs on the real folder.
    if (PosthocPipeline::take_key(pipeline->recording_info()) == take) {
      throw PipelineConflictError(fmt::format(
          "Pipeline {} is already processing '{}' - stop it or wait for it to end first",
          pipeline->id(), pipeline->recording_path()));
    }
  }
  if (std::find(takes_being_started_.begin(), takes_being_started_.end(), take) !=
      takes_being_started_.end()) {
    throw PipelineConflictError(
        fmt::format("A pipeline is already being started for '{}'", take.text()));
  }
  takes_being_started_.push_back(take);
}

std::shared_ptr<PosthocPipeline> PosthocPipelineManager::create_on_free_take(
    const camera::RecordingInfo& recording_info, const PosthocPipeline::Options& options,
    std::string_view kind) {
  const TakeKey take = PosthocPipeline::take_key(recording_info);
  {
    std::lock_guard lock(lock_);
    // An ended pipeline no longer holds its take.
    auto finals = evict_ended_locked();
    // Final records are parked before the reservation is tried, because that step may throw and
    // they have already been drained from pipelines that are gone.
    pending_stop_messages_.insert(pending_stop_messages_.end(),
                                  std::make_move_iterator(finals.begin()),
                                  std::make_move_iterator(finals.end()));
    // Stands outside the try block below: when it throws, this call has reserved nothing and must
    // not release another creation's entry.
    reserve_take_locked(take);
  }
  // Needs `lock_` held by the caller. The search finds its entry because it runs only after this
  // call's own reservation succeeded, and once on either way out.
  auto release_take = [&] {
    takes_being_started_.erase(
        std::find(takes_being_started_.begin(), takes_being_started_.end(), take));
  };
  std::shared_ptr<PosthocPipeline> pipeline;
  try {
    pipeline = PosthocPipeline::create(options, worker_registry_, global_kill_flag_);
    // Set before `start()`, so the queued record is in place before the workers are started.
    pipeline->set_queued_progress_message(
        record_of(*pipeline, QUEUED_PHASE, "Pipeline queued, starting workers..."));
    pipeline->start();
  } catch (...) {
    // Without this release a failed creation would leave the take reserved, and later requests for
    // it would be refused as already being started.
    std::lock_guard lock(lock_);
    release_take();
    throw;
  }
  {
    std::lock_guard lock(lock_);
    // Releasing and registering under one lock leaves no moment in which another creation could
    // find the take neither reserved nor in the table.
    release_take();
    pipelines_.push_back(pipeline);
  }
  posthoc_pipeline_manager_logger.info("Created posthoc {} pipeline [{}] for '{}'", kind,
                                       pipeline->id(), pipeline->recording_name());
  return pipeline;
}

// Removes the pipelines that are no longer alive and returns their last records, in creation
// order. Both callers must deliver the result, since the records exist nowhere else in the manager
// afterwards.
std::vector<PosthocProgressRecord> PosthocPipelineManager::evict_ended_locked() {
  std::vector<PosthocProgressRecord> finals;
  for (auto it = pipelines_.begin(); it != pipelines_.end();) {
    PosthocPipeline& pipeline = **it;
    if (pipeline.alive()) {
      ++it;
      continue;
    }
    // Messages are taken before the shutdown and the erase, while the table still holds the
    // pipeline.
    for (auto& record : pipeline.drain_and_get_messages()) finals.push_back(std::move(record));
    shut_down(pipeline);
    // `erase` returns the element after the removed one, which is why only the branch for living
    // pipelines advances the iterator.
    it = pipelines_.erase(it);
  }
  return finals;
}

// Hands the final records straight to the caller, whereas an eviction during creation puts them in
// the pending list. A given pipeline is evicted by one or the other, so its records are not
// delivered twice.
std::vector<PosthocProgressRecord> PosthocPipelineManager::evict_completed() {
  std::lock_guard lock(lock_);
  if (pipelines_.empty()) return {};
  return evict_ended_locked();
}

bool PosthocPipelineManager::stop_pipeline(const std::string& pipeline_id) {
  std::shared_ptr<PosthocPipeline> stopped;
  {
    std::lock_guard lock(lock_);
    const auto found =
        std::find_if(pipelines_.begin(), pipelines_.end(),
                     [&](const auto& pipeline) { return pipeline->id() == pipeline_id; });
    if (found == pipelines_.end()) {
      posthoc_pipeline_manager_logger.warning("stop_pipeline: pipeline [{}] not found",
                                              pipeline_id);
      return false;
    }
    // A refused claim throws while the pipeline is still in the table, so it goes on reporting
    // progress and keeps its take until it ends.
    if (!(*found)->claim_stop()) {
      throw PipelineConflictError(fmt::format(
          "Pipeline {} has already begun saving its results and can no longer be stopped",
          pipeline_id));
    }
    // The pointer is moved out before the erase, which keeps the pipeline alive for the shutdown
    // after the lock is released.
    stopped = std::move(*found);
    pipelines_.erase(found);
    // Queued before the shutdown, so the stop can be reported while the pipeline is still being
    // ended.
    pending_stop_messages_.push_back(
        record_of(*stopped, to_string(AggregatorPhase::FAILED), "Stopped by user"));
  }
  shut_down(*stopped);
  return true;
}

void PosthocPipelineManager::stop_all_pipelines() {
  std::vector<std::shared_ptr<PosthocPipeline>> stopped;
  {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<PosthocPipeline>> saving;
    for (auto& pipeline : pipelines_) {
      if (!pipeline->claim_stop()) {
        // Moving leaves a null pointer in `pipelines_`. No one sees it, because the whole table is
        // replaced by `saving` before the lock is released. With pipelines A, B and C of which
        // only B is saving, the table ends as B alone, and A and C are shut down below.
        saving.push_back(std::move(pipeline));
        continue;
      }
      pending_stop_messages_.push_back(
          record_of(*pipeline, to_string(AggregatorPhase::FAILED), "Stopped by user"));
      stopped.push_back(std::move(pipeline));
    }
    pipelines_ = std::move(saving);
  }
  for (const auto& pipeline : stopped) shut_down(*pipeline);
  posthoc_pipeline_manager_logger.info("Stopped {} posthoc pipeline(s)", stopped.size());
}

// Unlike the stop calls it does not ask `claim_stop`, so pipelines that are saving are ended too.
// The lock is held throughout, and other calls that need it wait until the last pipeline is down.
void PosthocPipelineManager::shutdown() {
  std::lock_guard lock(lock_);
  for (const auto& pipeline : pipelines_) shut_down(*pipeline);
  pipelines_.clear();
}

std::vector<PosthocProgressRecord> PosthocPipelineManager::get_progress_updates() {
  std::vector<PosthocProgressRecord> records;
  std::vector<std::shared_ptr<PosthocPipeline>> snapshot;
  {
    std::lock_guard lock(lock_);
    // The swap hands over the pending records and leaves the list empty in one step, so each is
    // delivered once.
    records.swap(pending_stop_messages_);
    for (const auto& pipeline : pipelines_) snapshot.push_back(pipeline);
  }
  // The pipelines are asked outside `lock_`; the copied shared pointers keep them alive even if a
  // stop or an eviction removes them meanwhile.
  for (const auto& pipeline : snapshot) {
    for (auto& record : pipeline->get_progress_messages()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quiltra::processing
