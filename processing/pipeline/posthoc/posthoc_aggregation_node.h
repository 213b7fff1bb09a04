#pragma once
// The aggregation worker of a recorded-video pipeline: it collects every (frame, camera)
// observation the video nodes publish, then runs the pipeline's task once over the whole set.
//
// A task crosses into the worker process by name: each task module registers its worker entry once
// with register_posthoc_aggregation_task (a factory building the task from its configuration), and
// a pipeline passes that entry with the configuration as JSON.
//
// The collection ends once every video has ended (so a frame beyond the announced range is always
// refused, also after every frame is complete). Each video's end is announced on the observation
// topic itself (a VideoNodeOutputMessage without
// an observation, published by the pipeline once that video's worker has exited), so the node
// never waits for observations no worker will send.

#include <functional>
#include <memory>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/posthoc/pipeline_progress.h"
#include "processing/pipeline/posthoc/video_metadata.h"
#include "processing/pubsub/pubsub_manager.h"

namespace quiltra::processing {

// Builds a task, its configuration bound, from that configuration's JSON form.
using PosthocTaskFactory =
    std::function<PosthocAggregationNodeTaskFn(const runtime::Message& task_config)>;

// The worker entry "processing.posthoc.aggregation.{task_name}" running the aggregation with the
// task the factory builds. Call once per task, at load time.
const runtime::WorkerEntry& register_posthoc_aggregation_task(std::string_view task_name,
                                                              PosthocTaskFactory factory);

// A task bound to its configuration, as a pipeline hands it to its aggregation node.
struct PosthocAggregationTask {
  const runtime::WorkerEntry* entry = nullptr;  // from register_posthoc_aggregation_task
  runtime::Message task_config;
};

// The start-argument form of video metadata, and back (VideoMetadata::create's checks apply).
runtime::Message video_metadata_to_message(const VideoMetadataById& video_metadata);
VideoMetadataById video_metadata_from_message(const runtime::Message& message);

class PosthocAggregationNode final : public AggregatorNode {
 public:
  struct Options {
    PosthocAggregationTask task;
    VideoMetadataById video_metadata;
    runtime::PipelineIdString pipeline_id;
    PosthocPipelineType pipeline_type = PosthocPipelineType::CALIBRATION;
    camera::RecordingInfo recording_info;
    std::filesystem::path annotated_videos_staging{};  // PosthocTaskArguments's
    TakeKey take{};                                    // PosthocTaskArguments's
  };
  // The worker "Pipeline-{pipeline_id}-PosthocAggregationNode" is built, not started; it reads a
  // subscription to the bus's VideoNodeOutputTopic taken here, in the main process.
  static std::unique_ptr<PosthocAggregationNode> create(const Options& options,
                                                        runtime::WorkerRegistry& worker_registry,
                                                        const PipelineIPC& ipc,
                                                        PubSubTopicManager& pubsub);

  std::string_view node_class_name() const override { return "PosthocAggregationNode"; }
  // Decides a stop against the task's commit (TaskStopCheck::claim_commit): true when the stop
  // comes first (the task then commits nothing), false once the task has claimed its commit.
  bool claim_stop();
  // Every record waiting in the node's progress queue, oldest first, without waiting.
  std::vector<AggregatorNodeProgressMessage> get_progress_messages();

 private:
  PosthocAggregationNode(CreatedWorker created,
                         std::shared_ptr<runtime::InterprocessQueue> progress_subscription,
                         runtime::SharedValue<std::int8_t> commit_state);
  std::shared_ptr<runtime::InterprocessQueue> progress_subscription_;
  runtime::SharedValue<std::int8_t> commit_state_;
};

}  // namespace quiltra::processing
