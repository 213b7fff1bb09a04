/*
 * Runs a worker that merges two message queues, camera outputs and recording states, into one
 * time-ordered stream and collects ChArUco observations between a start and a stop. create()
 * subscribes on the parent's side and packs the queues, board and camera ids into the worker's
 * arguments; run_charuco_recorder unpacks them under the same keys. Recorder drives the loop,
 * while RecorderState lives outside it so that a recording still open when the loop ends can be
 * flushed afterwards. A start empties the buffer, outputs fill it, and a stop writes it through
 * write_charuco_cache.
 */
#include "processing/pipeline/realtime/charuco_recorder_node.h"

#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& charuco_recorder_node_logger =
    runtime::get_logger("processing.pipeline.realtime.charuco_recorder_node");

// The recorder sleeps on its two queues; this bounds a sleep only so that it sees its stop flags.
constexpr double STOP_CHECK_SECONDS = 0.1;

// What the recorder remembers between messages. After clear_buffer the buffer has an entry for
// each configured camera, and record_output relies on that to recognise cameras.
struct RecorderState {
  explicit RecorderState(tracking::CharucoBoardDefinition board) : board(std::move(board)) {}

  tracking::CharucoBoardDefinition board;
  std::vector<runtime::CameraIdString> camera_ids;
  tracking::OrderedMap<ObservationsByFrame> buffer;
  // Replaced at each start and kept after a stop. It can be empty even while recording, if the
  // start message carried none.
  std::optional<camera::RecordingInfo> recording_info;
  bool recording = false;

  // Puts the cameras back with empty maps instead of only clearing: record_output drops outputs of
  // cameras it cannot find, and a camera that saw no board must still appear in the cache. The
  // order of camera_ids becomes the order in the file.
  void clear_buffer() {
    buffer.clear();
    for (const auto& id : camera_ids) buffer.append_new(id, {});
  }
  std::size_t observation_count() const {
    std::size_t n = 0;
    for (const auto& [id, frames] : buffer) n += frames.size();
    return n;
  }
};

// Copies the buffer into a cache and leaves the state as it was. Without recording info there is
// no folder to write to, so the observations are not saved. A failed write is thrown to the
// caller.
void flush_buffer(const RecorderState& state) {
  if (!state.recording_info) {
    charuco_recorder_node_logger.warning("No recording_info — cannot flush buffer");
    return;
  }
  CharucoObservationsCache cache;
  cache.board_definition = state.board;
  cache.observations = state.buffer;
  cache.frame_range = observed_frame_range(state.buffer);
  cache.recording_uuid = state.recording_info->recording_uuid();
  const std::size_t count = state.observation_count();
  // Zero observations still produce a file, with every camera mapped to {} and the range (0, 0).
  if (count == 0) charuco_recorder_node_logger.info("Buffer is empty — writing empty cache");
  const auto path = charuco_cache_path(state.recording_info->full_recording_path());
  write_charuco_cache(path, cache);
  charuco_recorder_node_logger.info("Wrote {} observations ({} cameras) to {}", count,
                                    state.buffer.size(), path.string());
}

// Takes the next message of a queue into `bytes`, with the time of its put; false when there is
// none, and when the other side has gone away (an operating-system error, or a closed handle).
bool take(runtime::InterprocessQueue& queue, std::vector<std::uint8_t>& bytes,
          std::int64_t& put_time_ns) {
  try {
    return queue.is_open() && queue.get_nowait(bytes, put_time_ns);
  } catch (const OSError&) {
    return false;
  }
}

// Acts only on changes. A repeated start during a recording neither empties the buffer nor
// replaces the recording info, and a stop while idle writes nothing.
void on_recording_state(RecorderState& state, const CalibrationRecordingStateMessage& message) {
  if (message.is_active && !state.recording) {
    state.recording = true;
    state.recording_info = message.recording_info;
    state.clear_buffer();
    charuco_recorder_node_logger.info(
        "Calibration recording started: {}",
        state.recording_info ? state.recording_info->recording_name() : "unknown");
  } else if (!message.is_active && state.recording) {
    // Cleared before the flush: if the write throws, the shutdown path in run_charuco_recorder
    // does not take the recording for an open one and flush it a second time.
    state.recording = false;
    charuco_recorder_node_logger.info("Calibration recording stopped — flushing {} observations",
                                      state.observation_count());
    flush_buffer(state);
  }
}

// A frame without an observation gets no key at all. A frame number seen twice for one camera
// keeps the later observation and is counted once.
void record_output(RecorderState& state, const CameraNodeOutputMessage& output) {
  if (!output.charuco_observation) return;
  auto frames = state.buffer.find(output.camera_id);
  if (frames == state.buffer.end()) return;
  frames->second.insert_or_assign(output.frame_number, *output.charuco_observation);
}

// Holds only references to the state and queues, which must outlive it; run_charuco_recorder
// declares them before the Recorder.
class Recorder {
 public:
  Recorder(RecorderState& state, runtime::InterprocessQueue& outputs,
           runtime::InterprocessQueue& states)
      : state_(state), outputs_(outputs), states_(states) {}

  void run(const PipelineIPC& ipc, const runtime::WorkerContext& context) {
    // The stop flags are read between drains, not inside them: take_messages returns only once
    // both queues have nothing to give.
    while (node_should_continue(ipc, context)) {
      take_messages();
      wait();
    }
  }

 private:
  // The relay fills both queues in the order the messages were published, so taking them by the
  // time of their put sees every output on its side of a start or a stop. An output is taken
  // before the state that may precede it: a state put before that output is in its queue by then.
  // Outputs are decoded only while recording.
  void take_messages() {
    // Each flag says that a message taken from its queue is still waiting in its byte buffer. The
    // function returns only when both are false, so no held message is lost between calls.
    bool output = false, state = false;
    while (true) {
      if (!output) output = take(outputs_, output_bytes_, output_time_);
      if (!state) state = take(states_, state_bytes_, state_time_);
      if (!output && !state) return;
      // The older message goes first. With a start put at 90 and an output at 100, the start is
      // handled, the output stays held, and the next pass records it. On equal times the output
      // goes first, so it still counts before a stop.
      if (state && (!output || state_time_ < output_time_)) {
        on_recording_state(state_, CalibrationRecordingStateMessage::from_message(
                                       runtime::decode_message(state_bytes_)));
        state = false;
      } else {
        if (state_.recording) {
          record_output(state_, CameraNodeOutputMessage::from_message(
                                    runtime::decode_message(output_bytes_)));
        }
        // Releases the slot even if the output was skipped, so that the next pass may overwrite
        // the bytes.
        output = false;
      }
    }
  }

  void wait() {
    std::array<runtime::InterprocessQueue*, 2> queues{&states_, &outputs_};
    try {
      runtime::InterprocessQueue::wait_any(queues, STOP_CHECK_SECONDS);
    } catch (const OSError&) {
      // take() reports a broken queue as empty, so without this sleep a failing wait would turn
      // run() into a busy loop.
      std::this_thread::sleep_for(std::chrono::duration<double>(STOP_CHECK_SECONDS));
    }
  }

  RecorderState& state_;
  runtime::InterprocessQueue& outputs_;
  runtime::InterprocessQueue& states_;
  std::vector<std::uint8_t> state_bytes_, output_bytes_;  // reused for every message
  // Put times of the held messages, meaningful only while the matching flag in take_messages is
  // set.
  std::int64_t state_time_ = 0, output_time_ = 0;
};

// The worker's body. Its kwargs keys must match those create() fills in, since at() throws on a
// missing one.
void run_charuco_recorder(const runtime::WorkerContext& context) {
  const auto ipc = PipelineIPC::recreate(context.kwargs.at("ipc"));
  RecorderState state{board_from_json(context.kwargs.at("board"))};
  state.camera_ids = context.kwargs.at("camera_ids").get<std::vector<runtime::CameraIdString>>();
  state.clear_buffer();
  auto outputs = attach_queue(context.kwargs.at("camera_node_output_sub"));
  auto states = attach_queue(context.kwargs.at("calibration_recording_state_sub"));

  charuco_recorder_node_logger.info(
      "CharucoRecorderNode started — waiting for calibration recording signal");
  Recorder recorder(state, *outputs, *states);
  run_recorder_node_body("CharucoRecorderNode", [&] { recorder.run(ipc, context); }, {});
  // Still true only if the loop ended before a stop message was handled; the buffer then holds the
  // recording up to that point.
  if (state.recording) {
    charuco_recorder_node_logger.warning(
        "CharucoRecorderNode shutting down while recording active — flushing partial buffer");
    try {
      flush_buffer(state);
    } catch (...) {
      // While the pipeline is being shut down a failed write ends the recorder alone; otherwise the
      // failure ends the worker and with it the system.
      if (!node_should_continue(ipc, context)) {
        charuco_recorder_node_logger.exception(
            "CharucoRecorderNode could not write its partial buffer");
      } else {
        throw;
      }
    }
  }
  charuco_recorder_node_logger.info("CharucoRecorderNode exiting");
}

// The initialiser registers the body under this name as a side effect; create() passes the
// resulting entry to _create_worker.
const runtime::WorkerEntry& CHARUCO_RECORDER_BODY =
    runtime::register_worker_entry("processing.realtime.charuco_recorder", run_charuco_recorder);

}  // namespace

std::unique_ptr<CharucoRecorderNode> CharucoRecorderNode::create(
    std::vector<runtime::CameraIdString> camera_ids,
    const tracking::CharucoBoardDefinition& board_config, const PipelineIPC& ipc,
    PubSubTopicManager& pubsub, runtime::WorkerRegistry& worker_registry) {
  // Collects both subscriptions until the worker has been built; only then does hand_over pass
  // them to the created node.
  NodeSubscriptions subscriptions(pubsub);
  auto outputs = subscriptions.subscribe(CameraNodeOutputTopic);
  auto recording_states = subscriptions.subscribe(CalibrationRecordingStateTopic);
  auto arguments = runtime::Message::object();
  arguments["ipc"] = ipc.to_dto();
  // Copied, not moved, because the node itself takes the ids at the end.
  arguments["camera_ids"] = camera_ids;
  arguments["board"] = board_config.to_json();
  arguments["camera_node_output_sub"] = queue_argument(outputs);
  arguments["calibration_recording_state_sub"] = queue_argument(recording_states);
  auto created = _create_worker(CHARUCO_RECORDER_BODY, "CharucoRecorderNode", worker_registry,
                                ipc.ws_queue(), std::move(arguments));
  created.subscriptions = subscriptions.hand_over();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CharucoRecorderNode>(
      new CharucoRecorderNode(std::move(created), std::move(camera_ids)));
}

}  // namespace quiltra::processing
