#pragma once
// Progress of recorded-video pipelines and synchronisation jobs as the front end follows it: the
// phase and stage vocabularies (a member's text is its value, the string the front end keys on),
// the progress records sent as "posthoc_progress" and "sync_progress" websocket messages, the
// reporter a task function receives and the task-function contract.

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/posthoc/take_key.h"
#include "processing/pipeline/posthoc/video_metadata.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

enum class VideoNodePhase { SETTING_UP, PROCESSING_IMAGES, COMPLETE, FAILED };
enum class AggregatorPhase { COLLECTING_CAMERA_OUTPUT, COMPLETE, FAILED };
enum class MocapStage { BUILDING_RECORDERS, TRIANGULATING, EXPORTING_BLENDER };
enum class CalibrationStage { VALIDATING_OBSERVATIONS, RUNNING_SOLVER, SAVING_CALIBRATION };
enum class PosthocPipelineType { CALIBRATION, MOCAP, SYNC };
// DETECTING_LAG and VERIFYING are vocabulary only: nothing emits them.
enum class SyncStage { PROBING, DETECTING_LAG, TRIMMING, VERIFYING, COMPLETE, FAILED };

// The member's value ("setting_up", "collecting_camera_output", "mocap", ...).
std::string_view to_string(VideoNodePhase phase);
std::string_view to_string(AggregatorPhase phase);
std::string_view to_string(MocapStage stage);
std::string_view to_string(CalibrationStage stage);
std::string_view to_string(PosthocPipelineType type);
std::string_view to_string(SyncStage stage);

// The start of a video node's "failed" detail when it was stopped part-way: "Stopped after {n}
// of {total} frames".
inline constexpr std::string_view VIDEO_STOPPED_EARLY = "Stopped after ";

// The first phase of a new pipeline or synchronisation job; it has no enumeration.
inline constexpr std::string_view QUEUED_PHASE = "queued";

// One progress record. Its JSON object has exactly these fields, in this order.
struct PipelineProgressMessage {
  std::string message_type = "posthoc_progress";
  std::string pipeline_id;
  std::string pipeline_type;       // a PosthocPipelineType value
  std::string phase;               // a phase or stage value, or "queued"
  double progress_fraction = 0.0;  // 0.0 to 1.0; 0.0 also for a stage without a fraction
  std::string detail;
  std::string recording_name;  // last component of the recording folder path
  std::string recording_path;

  nlohmann::ordered_json to_json() const;
  // ValueError naming a field of the wrong type; absent fields keep their defaults.
  static PipelineProgressMessage from_json(const nlohmann::ordered_json& json);
};

// A video node's record: its pipeline id is "{pipeline id}:{camera id}"; `camera_id` follows the
// eight fields.
struct VideoNodeProgressMessage : PipelineProgressMessage {
  VideoNodeProgressMessage() = default;
  VideoNodeProgressMessage(std::string_view pipeline_id, std::string camera_id);
  std::string camera_id;

  nlohmann::ordered_json to_json() const;
  static VideoNodeProgressMessage from_json(const nlohmann::ordered_json& json);
};

// The aggregation node's records, the task stages and the manager's stop message.
struct AggregatorNodeProgressMessage : PipelineProgressMessage {};

// A synchronisation job's records ("sync_progress").
struct SyncJobProgressMessage : PipelineProgressMessage {
  SyncJobProgressMessage() { message_type = "sync_progress"; }
};

// The only way a task function reports progress.
class TaskProgressReporter {
 public:
  using Callback =
      std::function<void(const std::string& stage, const std::string& detail, double fraction)>;
  using FinalDetailCallback = std::function<void(const std::string& detail)>;
  explicit TaskProgressReporter(Callback callback, FinalDetailCallback final_detail = nullptr)
      : callback_(std::move(callback)), final_detail_(std::move(final_detail)) {}

  void report(std::string_view stage, std::string_view detail = "", double fraction = 0.0) const {
    callback_(std::string(stage), std::string(detail), fraction);
  }
  template <class Stage>
  requires std::is_enum_v<Stage>
  void report(Stage stage, std::string_view detail = "", double fraction = 0.0) const {
    report(to_string(stage), detail, fraction);
  }

  // The detail of the pipeline's final "complete" record (empty unless set), for an outcome the
  // task survived, e.g. a failed optional step; the last call wins.
  void set_final_detail(std::string_view detail) const {
    if (final_detail_) final_detail_(std::string(detail));
  }

  // A reporter that discards every call.
  static TaskProgressReporter noop();

 private:
  Callback callback_;
  FinalDetailCallback final_detail_;
};

// Raised by a task that was told to stop; it has committed nothing.
class TaskStopped : public std::runtime_error {
 public:
  TaskStopped() : std::runtime_error("Stopped by user") {}
};

// Whether the pipeline running a task was told to stop, and the task's point of no return. A task
// writes its files under temporary names, asks before each step that writes, and claims the commit
// right before it puts its files in place: a stop that comes first wins and the task commits
// nothing; once the commit is claimed, a stop no longer takes effect (its requester learns so).
class TaskStopCheck {
 public:
  struct Hooks {
    std::function<bool()> stop_requested;
    std::function<bool()> claim_commit{};  // false when a stop was claimed first
  };
  TaskStopCheck() = default;  // never stops
  explicit TaskStopCheck(Hooks hooks) : hooks_(std::move(hooks)) {}

  bool stop_requested() const { return hooks_.stop_requested && hooks_.stop_requested(); }
  // TaskStopped once stopped.
  void throw_if_stopped() const;
  // TaskStopped when stopped; otherwise no later stop takes effect.
  void claim_commit() const;

 private:
  Hooks hooks_;
};

// A std::stop_token that follows a TaskStopCheck while it lives (looked at every 10 ms), for
// waits that take one, such as a child program's run.
class TaskStopToken {
 public:
  explicit TaskStopToken(const TaskStopCheck& check);
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

// What a recorded-video pipeline hands its task, once.
struct PosthocTaskArguments {
  // One entry per frame of the recording, first to last; each maps camera id to its observation
  // in the pipeline's camera order. Handed over: the task may move the observations out (a whole
  // recording is too large to copy).
  std::vector<tracking::OrderedMap<tracking::Observation>>& frame_observations;
  const camera::RecordingInfo& recording_info;
  const VideoMetadataById& video_metadata;  // in camera order
  TaskProgressReporter reporter = TaskProgressReporter::noop();
  TaskStopCheck stop = {};
  // The video nodes' finished annotated videos, which the task places with its results
  // (stage_annotated_videos); empty without any.
  std::filesystem::path annotated_videos_staging = {};
  // The take as it was when the request named it, before any video was read: what the task
  // commits into must still be that folder. Without a path, the task takes it when it starts.
  TakeKey take = {};
};

// A calibration or motion-capture task; its own configuration is bound in advance (captured).
// It returns nothing; a failure is an exception.
using PosthocAggregationNodeTaskFn = std::function<void(const PosthocTaskArguments& arguments)>;

}  // namespace quiltra::processing
