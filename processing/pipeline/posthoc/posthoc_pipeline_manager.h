#pragma once
// The server's one manager of recorded-video pipelines: creates and starts them, stops them on
// request, gathers their progress for the front end and forgets them once they have ended.
//
// Lock rules: `lock_` guards the pipeline table and the pending records. Creation builds and
// starts a pipeline outside the lock and registers it inside; stopping removes inside and shuts
// down outside; shutdown does all inside. A pipeline's own progress table is touched only by the
// thread that gathers progress.

#include <memory>
#include <mutex>
#include <vector>

#include "processing/pipeline/posthoc/posthoc_pipeline.h"
#include "processing/tasks/calibration/posthoc_calibration_task.h"
#include "processing/tasks/mocap/posthoc_mocap_pipeline_config.h"

namespace quiltra::processing {

class PosthocPipelineManager final : public PipelineManagerABC {
 public:
  PosthocPipelineManager(runtime::SharedFlag global_kill_flag,
                         runtime::WorkerRegistry& worker_registry);
  ~PosthocPipelineManager() override;

  // The started pipeline (the manager holds it too); any failure while creating it reaches the
  // caller, nothing registered.
  std::shared_ptr<PosthocPipeline> create_calibration_pipeline(
      const camera::RecordingInfo& recording_info, const PosthocCalibrationPipelineConfig& config);
  std::shared_ptr<PosthocPipeline> create_mocap_pipeline(
      const camera::RecordingInfo& recording_info, const PosthocMocapPipelineConfig& config);
  // False (and a warning) for an id that is not registered.
  bool stop_pipeline(const std::string& pipeline_id);
  void stop_all_pipelines();
  // Ends every pipeline, without records.
  void shutdown();
  // The pending records (stop records, final records of pipelines a creation evicted), then every
  // registered pipeline's newest records in creation order.
  std::vector<PosthocProgressRecord> get_progress_updates();
  // The final records of pipelines that have just ended; each is delivered once.
  std::vector<PosthocProgressRecord> evict_completed();

 private:
  std::shared_ptr<PosthocPipeline> register_started(std::shared_ptr<PosthocPipeline> pipeline,
                                                    std::string_view kind);
  // Lock held.
  std::vector<PosthocProgressRecord> evict_ended_locked();
  static AggregatorNodeProgressMessage record_of(const PosthocPipeline& pipeline,
                                                 std::string_view phase, std::string detail);

  runtime::SharedFlag global_kill_flag_;
  runtime::WorkerRegistry& worker_registry_;
  std::mutex lock_;
  std::vector<std::shared_ptr<PosthocPipeline>> pipelines_;  // creation order
  std::vector<PosthocProgressRecord> pending_stop_messages_;
};

}  // namespace quiltra::processing
