#pragma once
// One recorded-video pipeline: a video node per camera video of a recording folder and one
// aggregation node that runs the pipeline's task over every observation, with the pipeline's own
// flags and bus. The main process gathers its progress.
//
// The pipeline watches its workers' exits from the main process: once a video's worker has
// exited, the end of that video is announced on the observation topic; a worker that dies (a
// signal, a crash) fails this pipeline alone with a record naming it and its exit code.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "processing/pipeline/posthoc/posthoc_aggregation_node.h"
#include "processing/pipeline/posthoc/take_key.h"
#include "processing/pipeline/posthoc/video_node.h"
#include "runtime/system/staged_files.h"

namespace quiltra::processing {

// A record of a recorded-video pipeline: its aggregation node's (also the stop record) or a video
// node's.
using PosthocProgressRecord = std::variant<AggregatorNodeProgressMessage, VideoNodeProgressMessage>;
const PipelineProgressMessage& fields_of(const PosthocProgressRecord& record);
nlohmann::ordered_json to_json(const PosthocProgressRecord& record);

class PosthocPipeline final : public PipelineABC {
 public:
  struct Options {
    camera::RecordingInfo recording_info;
    tracking::TrackerConfig detector_config;
    PosthocAggregationTask aggregation_task;
    PosthocPipelineType pipeline_type = PosthocPipelineType::CALIBRATION;
    bool save_annotated_video = true;
    std::optional<tracking::ExecutionProviderName> execution_provider{};
  };
  // Every worker built, none started. Failures finding or checking the videos and building the
  // workers reach the caller; the bus made for the pipeline is closed then. A recording folder
  // that does not exist is not created: ValueError "No video files found in {videos folder}".
  static std::unique_ptr<PosthocPipeline> create(const Options& options,
                                                 runtime::WorkerRegistry& worker_registry,
                                                 runtime::SharedFlag global_kill_flag);
  ~PosthocPipeline() override;

  const runtime::PipelineIdString& id() const { return id_; }
  PosthocPipelineType pipeline_type() const { return pipeline_type_; }
  const camera::RecordingInfo& recording_info() const { return recording_info_; }
  const PipelineIPC& ipc() const { return ipc_; }
  std::vector<std::string> camera_ids() const;
  std::string recording_name() const;
  std::string recording_path() const;

  // Video nodes in camera order, then the aggregation node. RuntimeError "PosthocPipeline {id}
  // already started" the second time.
  void start();
  // Decides a stop against the task's commit: false once the task has claimed it (its files are
  // saved, the pipeline ends by itself); true otherwise, and then the task commits nothing.
  bool claim_stop();
  // Sets the pipeline's flag, stops every node still running (alone), then closes its bus. From
  // here on the pipeline gives no progress records.
  void shutdown();
  bool alive() const;

  void set_queued_progress_message(AggregatorNodeProgressMessage record);
  // The newest record of the pipeline and of each video node, one per id, in first-appearance
  // order (the pending "queued" record first, once).
  std::vector<PosthocProgressRecord> get_progress_messages();
  // Flushes the bus, then get_progress_messages(): for a pipeline whose workers have exited.
  std::vector<PosthocProgressRecord> drain_and_get_messages();
  // The take folder of a recording: at most one pipeline runs on it at a time.
  static TakeKey take_key(const camera::RecordingInfo& recording_info);

  // Test access: the nodes.
  const std::vector<std::unique_ptr<VideoNode>>& video_nodes() const { return video_nodes_; }
  PosthocAggregationNode& aggregation_node() const { return *aggregation_node_; }

 private:
  PosthocPipeline(PosthocPipelineType pipeline_type, camera::RecordingInfo recording_info,
                  PipelineIPC ipc);
  void watch_workers(std::stop_token stop);
  // Reports each worker's exit once (a failed record and a log line for a non-zero one) and, with
  // `announce_video_ends`, announces each ended video on the bus. True once every worker has ended.
  bool check_worker_exits(bool announce_video_ends);
  // The exits not seen before, under exits_mutex_: the ended videos' cameras are added to
  // `ended_videos`.
  bool check_exits_locked(std::vector<std::string>& ended_videos);
  void store_latest(PosthocProgressRecord record);
  std::vector<PosthocProgressRecord> gather_progress_locked();
  // "camera {id} failed: {detail}" of the first camera, in camera order, whose newest record
  // (`deaths` counted last) is a failure of its own; none without one.
  std::optional<std::string> camera_failure_locked(
      const std::vector<PosthocProgressRecord>& deaths) const;

  runtime::PipelineIdString id_;
  PosthocPipelineType pipeline_type_ = PosthocPipelineType::CALIBRATION;
  camera::RecordingInfo recording_info_;
  PipelineIPC ipc_;
  std::unique_ptr<PubSubTopicManager> pubsub_;
  // Holds the video nodes' annotated videos until the task places them; never committed here, so
  // whatever the task did not take goes when the pipeline ends (its workers have all exited, or
  // it is shut down).
  std::optional<runtime::StagedFiles> annotated_videos_staging_;
  std::vector<std::unique_ptr<VideoNode>> video_nodes_;  // camera order
  std::unique_ptr<PosthocAggregationNode> aggregation_node_;
  bool started_ = false;

  // Guards the progress table and the progress queues: the relay reads them on the event loop
  // while a stop or an eviction shuts the pipeline down on another thread.
  std::mutex progress_mutex_;
  bool progress_closed_ = false;  // set by shutdown before the queues close
  std::optional<AggregatorNodeProgressMessage> queued_progress_message_;
  std::vector<std::pair<std::string, PosthocProgressRecord>> _latest_progress_by_id;

  std::mutex exits_mutex_;  // one exit check at a time: the watcher's or the eviction's last one
  std::vector<bool> video_exit_seen_;  // camera order
  bool aggregation_exit_seen_ = false;
  std::mutex watcher_mutex_;                            // guards watcher_records_
  std::vector<PosthocProgressRecord> watcher_records_;  // deaths seen by the watcher
  std::jthread watcher_;
};

}  // namespace quiltra::processing
