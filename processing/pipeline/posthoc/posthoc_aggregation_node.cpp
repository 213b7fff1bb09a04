/*
 * Runs the aggregation node of a recorded-video pipeline: it gathers the observations of all video
 * nodes, hands them to a task and reports progress through a queue. create() packs queues,
 * metadata and a shared commit state into one argument message, which run_aggregation() unpacks in
 * the worker under the same keys. Collecting lasts until every camera has sent its end notice or
 * the pipeline stops, and only a recording without missing frames reaches the task. The commit
 * state is shared by both sides, so either the stop or the task's commit wins, never both.
 */
#include "processing/pipeline/posthoc/posthoc_aggregation_node.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/stage_gate.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& posthoc_aggregation_node_logger =
    runtime::get_logger("processing.pipeline.posthoc.aggregation_node");

// Two collection records, at most 99 more, three task stages and the end: a few hundred at most.
constexpr std::size_t PROGRESS_QUEUE_MAXSIZE = 1024;
constexpr std::size_t PROGRESS_QUEUE_BYTES = 1 << 20;
// Also bounds how long an empty queue keeps the collecting loop from looking at the stop flags
// again.
constexpr double OBSERVATION_WAIT_SECONDS = 0.001;

// The task's commit against a stop of its pipeline, decided once by whichever claims it first.
enum CommitState : std::int8_t { RUNNING = 0, COMMITTING = 1, STOPPED = 2 };

// On success expected stays RUNNING; on failure it receives the value found. The first claim
// therefore wins, and repeating it succeeds again: COMMITTING wanted and COMMITTING found gives
// true, STOPPED wanted and COMMITTING found gives false. The repeat matters because
// run_aggregation() claims the commit once more after a task that has already done so.
bool claim(const runtime::SharedValue<std::int8_t>& state, CommitState wanted) {
  std::int8_t expected = RUNNING;
  state.atomic().compare_exchange_strong(expected, wanted);
  return expected == RUNNING || expected == wanted;
}

// The ids 0 and 1 give ['0', '1'], and no ids give [].
std::string quoted_ids(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += (i > 0 ? ", '" : "'") + ids[i] + "'";
  }
  return text + "]";
}

// What the loop gathered: per frame, per camera, in camera order.
struct Collection {
  // A camera's position here is its column in by_frame, so the order must stay fixed once
  // collecting has begun.
  std::vector<std::string> camera_ids;
  // The range is half-open, and a frame's row is its number minus start_frame: in [10, 20), frame
  // 12 is row 2.
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
  std::vector<std::vector<std::optional<tracking::Observation>>> by_frame;  // [frame][camera]
  // Runs from 0 to the number of cameras; one more than that marks a frame already added to
  // complete_frames.
  std::vector<std::size_t> received_per_frame;
  std::int64_t complete_frames = 0;

  std::int64_t frame_count() const { return end_frame - start_frame; }
  std::int64_t incomplete_frames() const { return frame_count() - complete_frames; }
  std::size_t camera_index(const std::string& camera_id) const {
    const auto found = std::find(camera_ids.begin(), camera_ids.end(), camera_id);
    if (found == camera_ids.end()) {
      throw ValueError(fmt::format("Unexpected camera ID '{}' — expected one of {}", camera_id,
                                   quoted_ids(camera_ids)));
    }
    return static_cast<std::size_t>(found - camera_ids.begin());
  }
  void store(std::size_t camera, std::int64_t frame_number, tracking::Observation observation) {
    // Refuses the surplus frames of a video that is longer than announced, and keeps the unsigned
    // row index below from being formed out of a negative difference.
    if (frame_number < start_frame || frame_number >= end_frame) {
      throw ValueError(fmt::format("Unexpected frame number {} — expected range [{}, {})",
                                   frame_number, start_frame, end_frame));
    }
    auto& slot = by_frame[static_cast<std::size_t>(frame_number - start_frame)][camera];
    auto& received = received_per_frame[static_cast<std::size_t>(frame_number - start_frame)];
    // Only the first observation of a slot counts; a repeated one replaces it. With 2 cameras the
    // count goes 1, 2, the frame is added to complete_frames and the count becomes 3. A later
    // repeat leaves it at 3, so the frame is not added again.
    if (!slot) ++received;
    slot = std::move(observation);
    if (received == camera_ids.size()) {
      ++complete_frames;
      received = camera_ids.size() + 1;  // counted once
    }
  }
};

// The start-argument form of a take's key, and back.
runtime::Message take_message(const TakeKey& take) {
  // dev_t and ino_t differ in width between platforms, so both travel as 64-bit numbers and are
  // cast back on reading.
  return {{"path", take.path.string()},
          {"identified", take.identified},
          {"device", static_cast<std::uint64_t>(take.device)},
          {"inode", static_cast<std::uint64_t>(take.inode)}};
}

// at() throws on a missing key, so the four names must match those in take_message().
TakeKey take_from_message(const runtime::Message& message) {
  TakeKey take;
  take.path = message.at("path").get<std::string>();
  take.identified = message.at("identified").get<bool>();
  take.device = static_cast<dev_t>(message.at("device").get<std::uint64_t>());
  take.inode = static_cast<ino_t>(message.at("inode").get<std::uint64_t>());
  return take;
}

// Worker side of PosthocAggregationNode::create(). Queues, shared state and the send helper are
// set up before the node body, because both of its callbacks use them.
void run_aggregation(const runtime::WorkerContext& context, const PosthocTaskFactory& factory) {
  const auto& kwargs = context.kwargs;
  const PipelineIPC ipc = PipelineIPC::recreate(kwargs.at("ipc"));
  const auto subscription = attach_queue(kwargs.at("subscription_queue"));
  const auto progress = attach_queue(kwargs.at("progress_queue"));
  const auto recording_info = kwargs.at("recording_info").get<camera::RecordingInfo>();
  const VideoMetadataById video_metadata = video_metadata_from_message(kwargs.at("video_metadata"));
  const std::string pipeline_id = kwargs.at("pipeline_id").get<std::string>();
  const TakeKey take = take_from_message(kwargs.at("take"));
  const auto commit_state = runtime::SharedValue<std::int8_t>::attach(
      kwargs.at("commit_state").get<runtime::SharedValueDTO>());
  // The hooks refer to locals of this call, so a copy of stop must not be used after it returns.
  const TaskStopCheck stop({
      .stop_requested =
          [&] {
            // Loaded once so that both comparisons judge the same value. COMMITTING is tested
            // first: after the claim, even a set stop flag reads as not stopped, and a task
            // putting its files in place is not interrupted.
            const std::int8_t state = commit_state.load();
            if (state == COMMITTING) return false;  // the commit stands
            return state == STOPPED || runtime::is_set(context.stop_flag) || !ipc.should_continue();
          },
      .claim_commit = [&] { return claim(commit_state, COMMITTING); },
  });
  // A stop the user asked for, or the server's stop, is no failure: the user's has already been
  // reported by its manager ("Stopped by user"). A failure of another node stops only the
  // pipeline, and is one.
  const auto stopped_from_outside = [&] {
    // should_continue() is not asked here although the collecting loop ends on it, because it also
    // turns false when another node has failed.
    return commit_state.load() == STOPPED || runtime::is_set(context.stop_flag) ||
           runtime::is_set(ipc.global_kill_flag());
  };
  // Named without the recording record, which would make the folder again were it gone.
  const fs::path recording_path =
      fs::path(recording_info.recording_directory()) / recording_info.recording_name();

  // Holds what stays the same for the whole run; send() copies it and fills in phase, fraction and
  // detail.
  AggregatorNodeProgressMessage record_base;
  record_base.pipeline_id = pipeline_id;
  record_base.pipeline_type = kwargs.at("pipeline_type").get<std::string>();
  record_base.recording_name = recording_path.filename().string();
  record_base.recording_path = recording_path.string();
  auto send = [&](std::string_view phase, double fraction, std::string detail) {
    AggregatorNodeProgressMessage record = record_base;
    record.phase = phase;
    record.progress_fraction = fraction;
    record.detail = std::move(detail);
    // Does not wait for room: a reader that falls behind costs a record and an error in the log,
    // but does not hold up the aggregation.
    if (!progress->put_message_nowait(record.to_json())) {
      posthoc_aggregation_node_logger.error("[{}] progress queue full, record '{}' lost",
                                            pipeline_id, record.phase);
    }
  };

  // Returning early from the first callback ends the work without a "complete" record; the second
  // callback turns a failure's detail into the "failed" one.
  run_posthoc_node_body(
      ipc,
      [&] {
        Collection collection;
        // The range is that of the last camera, so all videos must share one start and end frame.
        // Without videos it stays [0, 0), the loop below ends at once and the task receives no
        // frames.
        for (const auto& [camera_id, metadata] : video_metadata) {
          collection.camera_ids.push_back(camera_id);
          collection.start_frame = metadata.start_frame;
          collection.end_frame = metadata.end_frame;
        }
        const std::size_t n_cameras = collection.camera_ids.size();
        // One row per frame with an empty slot per camera; an empty slot means nothing has been
        // received yet.
        collection.by_frame.assign(static_cast<std::size_t>(collection.frame_count()),
                                   std::vector<std::optional<tracking::Observation>>(n_cameras));
        collection.received_per_frame.assign(static_cast<std::size_t>(collection.frame_count()), 0);
        const std::int64_t total_expected =
            collection.frame_count() * static_cast<std::int64_t>(n_cameras);
        // 5000 observations give a step of 100 and so 50 records; the most come from 99
        // observations, with a step of 1 and 99 records. Below 50 the division yields 0, and
        // without the minimum of 1 the modulo in the loop would divide by zero.
        const std::int64_t record_step = std::max<std::int64_t>(1, total_expected / 50);
        send(to_string(AggregatorPhase::COLLECTING_CAMERA_OUTPUT), 0.0,
             fmt::format("Collecting observations from {} cameras ({} total)", n_cameras,
                         total_expected));

        std::int64_t received_count = 0;
        std::vector<bool> ended(n_cameras, false);
        std::size_t ended_count = 0;
        while (!runtime::is_set(context.stop_flag) && ipc.should_continue()) {
          // Complete frames are not the end: a video that decodes more frames than its header
          // announced must still be refused, so the node waits for every video's end.
          if (ended_count == n_cameras) break;
          const auto message = subscription->get_message(OBSERVATION_WAIT_SECONDS);
          if (!message) continue;
          auto output = VideoNodeOutputMessage::from_message(*message);
          const std::size_t camera = collection.camera_index(output.camera_id);
          if (!output.observation) {  // the end notice of this camera's video
            // A repeated notice must not count: with 2 cameras, two notices from the first would
            // otherwise end the loop before the second has finished.
            if (!ended[camera]) ++ended_count;
            ended[camera] = true;
            continue;
          }
          collection.store(camera, output.frame_number, std::move(*output.observation));
          // Counts repeated observations too, so it serves the progress records only; whether
          // frames are complete is decided by the collection.
          ++received_count;
          if (received_count % record_step == 0) {
            // The divisor cannot be zero here: with an empty range store() would already have
            // thrown.
            send(to_string(AggregatorPhase::COLLECTING_CAMERA_OUTPUT),
                 static_cast<double>(received_count) / static_cast<double>(total_expected),
                 fmt::format("Collecting observations {}/{}", received_count, total_expected));
          }
        }
        // Judged by missing frames, not by how the loop ended. A stop that comes after the last
        // observation passes this point and is noticed by the task's own checks or by the claim
        // after it.
        if (collection.incomplete_frames() > 0) {
          // A take moved or removed while its videos were read is said so, not as lost frames.
          if (!take.path.empty()) check_take_unchanged(take);
          // Frames counted against frames (not against observations).
          const std::string ended = fmt::format(
              "Pipeline {} ended with {} missing frames out of {}, incomplete frames "
              "(shutdown_flag={}, should_continue={})",
              pipeline_id, collection.incomplete_frames(), collection.frame_count(),
              runtime::is_set(context.stop_flag) ? 1 : 0, ipc.should_continue() ? "True" : "False");
          // A stop from outside ends the node here with a log entry only, with neither a
          // "complete" nor a "failed" record; any other cause is thrown as an error.
          if (stopped_from_outside()) {
            posthoc_aggregation_node_logger.info("Stopped: {}", ended);
            return;
          }
          throw RuntimeError(ended);
        }

        std::vector<tracking::OrderedMap<tracking::Observation>> frame_observations;
        frame_observations.reserve(collection.by_frame.size());
        for (auto& frame : collection.by_frame) {
          auto& by_camera = frame_observations.emplace_back();
          for (std::size_t camera = 0; camera < n_cameras; ++camera) {
            // Dereferencing is valid because the check above let only complete frames through, so
            // every slot holds a value. Inserting by index gives each map the camera order of
            // video_metadata.
            by_camera.insert_or_assign(collection.camera_ids[camera], std::move(*frame[camera]));
          }
          // Destroys the moved-from observations row by row; by_frame itself lives until this
          // callback ends, which is after the task.
          frame.clear();
        }
        // Written by the reporter through a reference and read only after the commit is claimed,
        // so it has to outlive the task call.
        std::string final_detail;
        const TaskProgressReporter reporter(
            [&](const std::string& stage, const std::string& detail, double fraction) {
              // The record goes out before hold(), so a stage that is held has already been
              // announced. The predicate lets hold() see a stop.
              send(stage, fraction, detail);
              StageGate::from_environment().hold(pipeline_id, stage,
                                                 [&] { return stop.stop_requested(); });
            },
            [&](const std::string& detail) { final_detail = detail; });
        // Only the configuration travels in the arguments; the function itself is built from it
        // here, by the factory bound to this worker entry.
        const PosthocAggregationNodeTaskFn task = factory(kwargs.at("task_config"));
        // The claim after the task belongs inside this block: when a stop has won, it throws
        // TaskStopped, which the handler below must catch. After a task that has already
        // committed, the same claim simply succeeds again.
        try {
          task(PosthocTaskArguments{frame_observations, recording_info, video_metadata, reporter,
                                    stop, kwargs.at("annotated_videos_staging").get<std::string>(),
                                    take});
          // A task that saved files claimed its commit; one that saved nothing completes only
          // unstopped.
          stop.claim_commit();
        } catch (const TaskStopped&) {
          // Only TaskStopped ends here; other exceptions leave the callback. The return skips the
          // "complete" record, so a stopped pipeline is not reported as finished.
          posthoc_aggregation_node_logger.info("Pipeline {} stopped during its task: nothing saved",
                                               pipeline_id);
          return;
        }
        // Reached only with the commit claimed, so claim_stop() can no longer succeed once this
        // record is sent.
        send(to_string(AggregatorPhase::COMPLETE), 1.0, final_detail);
      },
      [&](const std::string& detail) { send(to_string(AggregatorPhase::FAILED), 0.0, detail); });
}

}  // namespace

// The factory is moved into the entry's lambda because it is needed again on each run, long after
// this call. A task named "mocap" is registered as "processing.posthoc.aggregation.mocap".
const runtime::WorkerEntry& register_posthoc_aggregation_task(std::string_view task_name,
                                                              PosthocTaskFactory factory) {
  return runtime::register_worker_entry(
      fmt::format("processing.posthoc.aggregation.{}", task_name),
      [factory = std::move(factory)](const runtime::WorkerContext& context) {
        run_aggregation(context, factory);
      });
}

// An array keeps the camera order explicit, with each id stored as a field beside its metadata.
// The worker's camera indexes follow from this order.
runtime::Message video_metadata_to_message(const VideoMetadataById& video_metadata) {
  runtime::Message list = runtime::Message::array();
  for (const auto& [camera_id, metadata] : video_metadata) {
    list.push_back({{"camera_id", camera_id},
                    {"file_path", metadata.file_path.string()},
                    {"width", metadata.width},
                    {"height", metadata.height},
                    {"fps", metadata.fps},
                    {"frame_count", metadata.frame_count},
                    {"fourcc", metadata.fourcc},
                    {"start_frame", metadata.start_frame},
                    {"end_frame", metadata.end_frame}});
  }
  return list;
}

// Inserts in list order and so restores the camera order of the sender. A missing field throws.
VideoMetadataById video_metadata_from_message(const runtime::Message& message) {
  VideoMetadataById video_metadata;
  for (const auto& entry : message) {
    video_metadata.insert_or_assign(
        entry.at("camera_id").get<std::string>(),
        VideoMetadata::create(
            entry.at("file_path").get<std::string>(), entry.at("width").get<int>(),
            entry.at("height").get<int>(), entry.at("fps").get<double>(),
            entry.at("frame_count").get<std::int64_t>(), entry.at("fourcc").get<std::string>(),
            entry.at("start_frame").get<std::int64_t>(),
            entry.at("end_frame").get<std::int64_t>()));
  }
  return video_metadata;
}

std::unique_ptr<PosthocAggregationNode> PosthocAggregationNode::create(
    const Options& options, runtime::WorkerRegistry& worker_registry, const PipelineIPC& ipc,
    PubSubTopicManager& pubsub) {
  if (options.task.entry == nullptr) throw ValueError("PosthocAggregationNode needs a task");
  auto progress = std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::create(PROGRESS_QUEUE_MAXSIZE, PROGRESS_QUEUE_BYTES));
  // RUNNING is the only state that claim() can move away from, so the value has to start there.
  auto commit_state = runtime::SharedValue<std::int8_t>::create(RUNNING);
  runtime::Message recording_info;
  to_json(recording_info, options.recording_info);
  // The keys must match the lookups in run_aggregation(); a missing one would surface only in the
  // worker.
  runtime::Message arguments{
      {"ipc", ipc.to_dto()},
      {"pipeline_id", options.pipeline_id},
      {"pipeline_type", std::string(to_string(options.pipeline_type))},
      {"recording_info", std::move(recording_info)},
      {"video_metadata", video_metadata_to_message(options.video_metadata)},
      {"task_config", options.task.task_config},
      {"subscription_queue", queue_argument(pubsub.get_subscription(VideoNodeOutputTopic))},
      {"progress_queue", queue_argument(progress)},
      {"commit_state", commit_state.to_dto()},
      {"annotated_videos_staging", options.annotated_videos_staging.string()},
      {"take", take_message(options.take)},
  };
  auto created = _create_worker(
      *options.task.entry, fmt::format("Pipeline-{}-PosthocAggregationNode", options.pipeline_id),
      worker_registry, ipc.ws_queue(), std::move(arguments));
  // The queue and the commit state are moved only now, since the arguments above had to take their
  // handles first. The node keeps using the same two objects the worker attaches to.
  return std::unique_ptr<PosthocAggregationNode>(
      new PosthocAggregationNode(std::move(created), std::move(progress), std::move(commit_state)));
}

PosthocAggregationNode::PosthocAggregationNode(
    CreatedWorker created, std::shared_ptr<runtime::InterprocessQueue> progress_subscription,
    runtime::SharedValue<std::int8_t> commit_state)
    : AggregatorNode(std::move(created)),
      progress_subscription_(progress_subscription),
      commit_state_(std::move(commit_state)) {
  // The member has taken its own copy of the pointer, so both it and the base hold the queue.
  // Moving the parameter in the initializer list already would pass a null pointer here.
  add_queue_field(std::move(progress_subscription));
}

// False means the task claimed its commit first and the stop has no effect. Asking again after a
// successful stop returns true.
bool PosthocAggregationNode::claim_stop() { return claim(commit_state_, STOPPED); }

std::vector<AggregatorNodeProgressMessage> PosthocAggregationNode::get_progress_messages() {
  std::vector<AggregatorNodeProgressMessage> records;
  // A queue that is no longer open gives an empty list instead of being read.
  if (!progress_subscription_->is_open()) return records;
  // A wait of 0.0 takes what is already there and ends at the first empty read, so the caller is
  // not held up when nothing has arrived.
  while (auto message = progress_subscription_->get_message(0.0)) {
    records.push_back(AggregatorNodeProgressMessage{PipelineProgressMessage::from_json(*message)});
  }
  return records;
}

}  // namespace quiltra::processing
