#pragma once
// The server's one manager of recorded-video pipelines: creates and starts them, stops them on
// request, gathers their progress for the front end and forgets them once they have ended.
//
// Lock rules: `lock_` guards the pipeline table, the takes being started and the pending records.
// Creation reserves its take and builds and starts a pipeline outside the lock, and registers it
// inside; stopping removes inside and shuts down outside; shutdown does all inside. A pipeline's
// own progress table has its own lock (PosthocPipeline).
//
// At most one pipeline runs on a take folder at a time: its annotated videos and result files
// would otherwise be written by two pipelines at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "processing/pipeline/posthoc/posthoc_pipeline.h"
#include "processing/tasks/calibration/posthoc_calibration_task.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"
#include "runtime/errors.h"

namespace quiltra::processing {

// A request that collides with a pipeline: a second pipeline on a take that one is processing, or
// a stop that comes after the pipeline has begun saving its results. The routes answer 409.
class PipelineConflictError : public FileExistsError {
 public:
  using FileExistsError::FileExistsError;
};

class PosthocPipelineManager final : public PipelineManagerABC {
 public:
  PosthocPipelineManager(runtime::SharedFlag global_kill_flag,
                         runtime::WorkerRegistry& worker_registry);
  ~PosthocPipelineManager() override;

  // The started pipeline (the manager holds it too); any failure while creating it reaches the
  // caller, nothing registered. PipelineConflictError naming the running pipeline when one runs on
  // the same take.
  std::shared_ptr<PosthocPipeline> create_calibration_pipeline(
      const camera::RecordingInfo& recording_info, const PosthocCalibrationPipelineConfig& config);
  std::shared_ptr<PosthocPipeline> create_mocap_pipeline(
      const camera::RecordingInfo& recording_info, const PosthocMocapPipelineConfig& config);
  // False (and a warning) for an id that is not registered. PipelineConflictError when the
  // pipeline has already begun saving its results: it then ends by itself with its final record.
  bool stop_pipeline(const std::string& pipeline_id);
  // Pipelines already saving their results are left to end by themselves.
  void stop_all_pipelines();
  // Ends every pipeline, without records.
  void shutdown();
  // The pending records (stop records, final records of pipelines a creation evicted), then every
  // registered pipeline's newest records in creation order.
  std::vector<PosthocProgressRecord> get_progress_updates();
  // The final records of pipelines that have just ended; each is delivered once.
  std::vector<PosthocProgressRecord> evict_completed();

 private:
  // Builds, starts and registers the pipeline of a take no other pipeline runs on.
  std::shared_ptr<PosthocPipeline> create_on_free_take(const camera::RecordingInfo& recording_info,
                                                       const PosthocPipeline::Options& options,
                                                       std::string_view kind);
  // Lock held. PipelineConflictError when a pipeline runs or is being started on `take`.
  void reserve_take_locked(const TakeKey& take);
  // Lock held.
  std::vector<PosthocProgressRecord> evict_ended_locked();
  static AggregatorNodeProgressMessage record_of(const PosthocPipeline& pipeline,
                                                 std::string_view phase, std::string detail);

  runtime::SharedFlag global_kill_flag_;
  runtime::WorkerRegistry& worker_registry_;
  std::mutex lock_;
  std::vector<std::shared_ptr<PosthocPipeline>> pipelines_;  // creation order
  std::vector<TakeKey> takes_being_started_;
  std::vector<PosthocProgressRecord> pending_stop_messages_;
};

}  // namespace quiltra::processing
