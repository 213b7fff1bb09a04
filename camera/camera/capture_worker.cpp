/*
 * Runs one camera inside its own process: opens the device, waits for the shared-memory ring, then
 * grabs frames in step with the other cameras, publishes each to the ring and records it when
 * asked. A single frame record is reused for all frames; the device decodes straight into its
 * image. Control arrives through shared status flags and three queues, which the loop looks at
 * between frames. A finished take's frame metadata is handed to the main process, retried when
 * there is no room, and at the end written beside the take. Setup must come before the loop, and
 * clean-up follows on every ending.
 */
#include "camera/camera/capture_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "camera/camera_group/camera_shared_memory_ring_buffer.h"
#include "camera/camera_group/frame_metadata_file.h"
#include "camera/recorders/video_recorder.h"
#include "camera/types/opencv_threads.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/waits.h"

namespace quiltra::camera {
namespace {

auto& capture_worker_logger = runtime::get_logger("camera.camera.capture_worker");
using runtime::is_set;

// Longest sleep while the other cameras catch up: their frames end it at once; a pause, a close or
// a settings message is seen within it.
constexpr std::chrono::milliseconds LOCKSTEP_WAIT(1);
// Longest sleep while paused: a request (resume, close) and a settings or recording message end it
// at once; the group's and the system's stop flags are seen within it.
constexpr double PAUSED_STOP_CHECK_SECONDS = 0.25;
// How often a finished take's frame metadata that found no room is offered again.
constexpr std::int64_t HAND_OVER_RETRY_NS = 200'000'000;

pubsub::SubscriptionQueue attach_queue(const nlohmann::ordered_json& dto) {
  return std::make_shared<runtime::TopicSubscriptionQueue>(
      runtime::TopicSubscriptionQueue::attach(dto.get<runtime::InterprocessQueueDTO>()));
}

// Negative when to_ns is the earlier one; 33,000,000 ns apart gives 0.033.
double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

// The state of one worker run. It keeps references to the arguments and options, so both must
// outlive it. The caller runs setup, then run_loop, and calls clean_up however those end.
class CaptureWorker {
 public:
  CaptureWorker(const CaptureWorkerArgs& args, const CaptureWorkerOptions& options)
      : args_(args),
        options_(options),
        camera_id_(args.camera_id),
        status_(args.orchestrator.status(args.camera_id)) {}

  void setup();
  void run_loop();
  void clean_up() noexcept;

 private:
  void publish_extracted_config() {
    args_.ipc.pubsub->topic(pubsub::TopicTypes::EXTRACTED_CONFIG)
        .publish(pubsub::DeviceExtractedConfigMessage(config_));
  }
  // Both members are replaced only after the new device has opened, so a failed open leaves the
  // former capture and settings in place.
  void open_device() {
    auto opened = create_opencv_video_capture(config_, OPEN_RETRY_COUNT, options_.device_factory,
                                              options_.open_retry_wait);
    capture_ = std::move(opened.capture);
    config_ = std::move(opened.config);
  }
  void wait_for_ring();
  void wait_while_paused() const;
  void build_record();
  void handle_recording_message();
  void handle_settings_message();
  void recording_step(bool should_record, bool should_finish);
  void close_recorder();
  void hand_over_finished_takes(double room_wait_s);
  void leave_frame_metadata_beside_takes() noexcept;
  void check_framerate_reset();
  void add_frame_interval();
  // Joins the group's flag with this worker's own one. The own flag is absent when the arguments
  // weren't built from a worker context, and is then left out.
  bool keep_going() const {
    return args_.ipc.should_continue() &&
           !(args_.worker_stop_flag && is_set(*args_.worker_stop_flag));
  }
  void discard_recorder();

  const CaptureWorkerArgs& args_;
  const CaptureWorkerOptions& options_;
  const std::string camera_id_;
  const CameraStatus& status_;

  CameraConfig config_;
  std::unique_ptr<CaptureDevice> capture_;
  // Empty until the ring message arrives in setup.
  std::optional<CameraSharedMemoryRingBuffer> ring_;
  // Reused for all frames: the frame number carries on from one to the next, the timestamps are
  // cleared after each.
  FrameRecord record_;
  cv::Mat image_;  // header over the record's image
  std::string label_prefix_;
  std::string label_;
  // Present from a successful recording message until the take is finished or dropped.
  std::optional<VideoRecorder> recorder_;
  bool recording_failed_ = false;  // this camera's take ended early on a recorder failure
  // Finished takes whose frame metadata the main process has not received in full, oldest first.
  std::deque<pubsub::RecordingHandOver> hand_overs_;
  // On the perf_counter_ns clock; zero lets the first try run at once.
  std::int64_t next_hand_over_ns_ = 0;
  bool hand_over_delayed_ = false;  // the oldest one failed before (logged once)
  // The latest intervals in seconds, in order of time, at most FRAME_INTERVAL_WINDOW of them.
  std::deque<double> frame_intervals_;
  // A sorted copy of the intervals. Sorting the deque itself would lose the order that decides
  // which interval drops out next; as a member the buffer keeps its memory between frames.
  std::vector<double> median_buffer_;
  // Empty until enough intervals are in; a recorder created before then gets no measured rate.
  std::optional<double> measured_framerate_;
  int slow_frame_count_ = 0;
  // Serves both as the start of the next frame interval and as the start of the slow-frame
  // measurement.
  std::int64_t previous_tick_ns_ = 0;
};

// Any standard exception here flags the error, stops the whole group and leaves as
// CameraSetupFailedException, the one type the caller ends quietly on.
void CaptureWorker::setup() {
  try {
    config_ = args_.config;
    open_device();
    publish_extracted_config();
    capture_worker_logger.info("Camera {} connected, awaiting shm message...", camera_id_);
    wait_for_ring();
    // The wait also returns without a ring when a stop or close comes in, and such a start ends
    // here as a failed setup.
    if (!ring_ || !ring_->valid()) throw RuntimeError("Failed to initialize camera_group_shm");
    if (!capture_->is_opened()) {
      throw RuntimeError(fmt::format("Camera {} capture is no longer open", camera_id_));
    }
    // Set only once the device is open and the ring attached.
    set_value(status_.connected, true);
    capture_worker_logger.success("Camera {} ready!", camera_id_);
    cv::Mat dropped;
    // A pause request ends the wait too: a paused camera counts as not ready, so waiting on would
    // leave the pause unanswered for good; the paused loop grabs nothing until it is lifted.
    while (!args_.orchestrator.all_ready() && !is_set(status_.should_pause) && keep_going() &&
           !is_set(status_.should_close)) {
      // The frames are read and dropped so that old ones don't pile up in the device's buffer
      // while the other cameras get ready.
      capture_->read(dropped);
      runtime::wait_10ms();
    }
    // Runs after a stop or close request too; the loop then leaves on its first checks.
    build_record();
  } catch (const std::exception& e) {
    capture_worker_logger.exception("Camera {} setup failed: {}", camera_id_, e.what());
    status_.signal_error();
    args_.ipc.set_should_continue(false);
    throw CameraSetupFailedException(
        fmt::format("Camera {} failed to set up: {}", camera_id_, e.what()));
  }
}

// Looks at the queue every 10 ms and returns with ring_ set, or without it when a stop or close
// request ends the wait. Another message type on this queue is an error.
void CaptureWorker::wait_for_ring() {
  while (!ring_ && keep_going() && !is_set(status_.should_close)) {
    if (auto message = pubsub::poll_message(*args_.shm_subscription)) {
      auto* shm = dynamic_cast<pubsub::SetShmMessage*>(message.get());
      if (!shm) {
        throw TypeError(fmt::format("Expected SetShmMessage for camera {}, but received {}",
                                    camera_id_, message->type_name()));
      }
      // The message carries the rings of the whole group. A group without this camera's id makes
      // at() throw, which fails the setup.
      ring_ = CameraSharedMemoryRingBuffer::recreate(
          shm->camera_group_shm_dto.camera_shm_dtos.at(camera_id_), false);
    }
    if (!ring_) runtime::wait_10ms();
  }
}

void CaptureWorker::wait_while_paused() const {
  // Taken before the flags are read: a request that arrives between the look and the wait then
  // ends the wait at once instead of being slept through.
  const runtime::FutexWaiter request = status_.request_waiter();  // before the look
  if (!is_set(status_.should_pause) || is_set(status_.should_close)) return;
  runtime::InterprocessQueue* const messages[] = {args_.update_camera_settings_subscription.get(),
                                                  args_.recording_info_subscription.get()};
  // Returning says nothing about the cause, be it a message, a request or the time limit; the loop
  // looks at everything again from the top.
  runtime::InterprocessQueue::wait_any(messages, PAUSED_STOP_CHECK_SECONDS, {&request, 1});
}

void CaptureWorker::build_record() {
  // The ring was built for the group's settings; the record follows the ring so every write fits.
  record_ = FrameRecord(ring_->layout());
  auto& metadata = record_.metadata();
  metadata.camera_info = to_frame_camera_info(config_);
  // Counting up happens after a successful grab, so the first frame gets number 0.
  metadata.frame_number = -1;
  metadata.timebase_mapping = args_.ipc.timebase_mapping.to_record_array();
  metadata.timestamps = {};
  metadata.timestamps.initialized_ns = perf_counter_ns();
  // Shares the record's memory, so decoding into image_ fills the record without a copy. Replacing
  // record_ means setting this again.
  image_ = record_.image();
  // The part of the label that stays the same: id 2 at index 1 gives "camera.id2.idx1.fr", and
  // frame 7 then reads "camera.id2.idx1.fr7".
  label_prefix_ = fmt::format("camera.id{}.idx{}.fr", frame_camera_id(metadata.camera_info),
                              metadata.camera_info.camera_index);
}

// Adds the time since the last tick to the window and derives the frame rate from the window's
// median, which a single long gap hardly moves.
void CaptureWorker::add_frame_interval() {
  const std::int64_t now = perf_counter_ns();
  frame_intervals_.push_back(seconds_between(previous_tick_ns_, now));
  if (frame_intervals_.size() > FRAME_INTERVAL_WINDOW) frame_intervals_.pop_front();
  previous_tick_ns_ = now;
  if (frame_intervals_.size() < MIN_FRAME_INTERVALS) return;
  median_buffer_.assign(frame_intervals_.begin(), frame_intervals_.end());
  const std::size_t n = median_buffer_.size();
  std::sort(median_buffer_.begin(), median_buffer_.end());
  // An even count takes the mean of the middle two: of 0.032, 0.033, 0.034 and 0.1 the median is
  // 0.0335 s, about 29.9 frames per second. The outlier 0.1 has no weight.
  const double median =
      n % 2 == 1 ? median_buffer_[n / 2] : (median_buffer_[n / 2 - 1] + median_buffer_[n / 2]) / 2;
  // A zero median would divide by zero, so the former rate stays.
  if (median > 0) measured_framerate_ = 1.0 / median;
}

// Each pass serves messages and flags first and grabs at most one frame, so requests take effect
// between frames. Both ways out finish an open recording and save undelivered metadata before they
// report closed; a failure also stops everything and is thrown on.
void CaptureWorker::run_loop() {
  previous_tick_ns_ = perf_counter_ns();
  try {
    while (keep_going()) {
      if (!hand_overs_.empty() && perf_counter_ns() >= next_hand_over_ns_) {
        hand_over_finished_takes(0.0);  // never holds the frames up
      }
      // Handled before the pause check, so a paused camera still takes recording and settings
      // messages. One message of each kind is served per pass.
      if (!args_.recording_info_subscription->empty()) handle_recording_message();
      if (!args_.update_camera_settings_subscription->empty()) handle_settings_message();

      const bool should_pause = is_set(status_.should_pause);
      const bool paused = is_set(status_.is_paused);
      // Setting is_paused is the answer to the request. It is given between frames, so no grab is
      // under way once the flag is seen.
      if (should_pause && !paused) {
        capture_worker_logger.trace("Pausing camera {}...", camera_id_);
        set_value(status_.is_paused, true);
      } else if (!should_pause && paused) {
        capture_worker_logger.trace("Resuming camera {}...", camera_id_);
        set_value(status_.is_paused, false);
      }
      // Looked at before the paused branch below, or a paused camera would go round there and
      // never close.
      if (is_set(status_.should_close)) {
        capture_worker_logger.info("Camera {} received shutdown signal.", camera_id_);
        break;
      }
      if (is_set(status_.is_paused)) {
        wait_while_paused();
        continue;
      }
      // Keeps the cameras in step. After a short wait the pass starts over, so a pause, close or
      // message is noticed even when another camera is stuck.
      if (!args_.orchestrator.should_grab_by_id(camera_id_)) {
        args_.orchestrator.wait_for_turn(camera_id_, LOCKSTEP_WAIT);
        continue;
      }

      set_value(status_.grabbing_frame, true);
      bool grabbed = false;
      int attempts = 0;
      // Retries at once up to MAX_FAIL_COUNT times; only a device that is no longer open ends the
      // loop.
      while (!grabbed && keep_going() && attempts < MAX_FAIL_COUNT) {
        ++attempts;
        grabbed = opencv_get_frame(*capture_, record_, image_, label_prefix_, label_);
        if (!grabbed) {
          capture_worker_logger.error("Failed to grab frame from camera {}. Retrying...",
                                      camera_id_);
          if (!capture_->is_opened()) {
            throw RuntimeError(
                fmt::format("Camera {} shutdown unexpectedly - exiting camera loop.", camera_id_));
          }
        }
        add_frame_interval();
      }
      set_value(status_.grabbing_frame, false);
      // The frame number rises only on success, so the next pass tries for the same number after
      // looking at the requests again.
      if (!grabbed) continue;

      auto& metadata = record_.metadata();
      // Decided once for this number, and both answers are carried to the recording step after the
      // copy.
      const auto [should_record, should_finish] =
          args_.orchestrator.should_record_frame_number(metadata.frame_number);
      // Stamped before the copy so that the ring's copy carries it too.
      metadata.timestamps.pre_copy_to_camera_shm_ns = perf_counter_ns();
      ring_->put_frame(record_, true);
      // Too late for the copy in the ring, but the recorder below still gets it with the same
      // record.
      metadata.timestamps.post_copy_to_camera_shm_ns = perf_counter_ns();
      // Comes after the ring write, so readers of the ring don't wait for the video to be written.
      recording_step(should_record, should_finish);
      if (options_.after_frame_published) options_.after_frame_published(record_);
      check_framerate_reset();

      // Clears the stamps only after the recorder and the hook have had the record; the next frame
      // then starts without any of this one's times.
      metadata.timestamps = {};
      metadata.timestamps.initialized_ns = perf_counter_ns();
      // Reported only now, when the frame is in the ring and its recording step is done.
      status_.set_frame_count(metadata.frame_number);
      previous_tick_ns_ = perf_counter_ns();
    }
  } catch (const std::exception& e) {
    status_.signal_error();
    capture_worker_logger.exception("Exception occurred in camera loop for Camera: {} - {}",
                                    camera_id_, e.what());
    args_.ipc.kill_everything();
    if (recorder_) {
      capture_worker_logger.warning("Camera {} closed mid-recording!", camera_id_);
      close_recorder();
    }
    leave_frame_metadata_beside_takes();
    set_value(status_.connected, false);
    // Set after the video and the metadata files are dealt with, so whoever sees the flag finds
    // them finished.
    set_value(status_.closed, true);
    throw;
  }
  if (recorder_) {
    capture_worker_logger.warning("Camera {} closed mid-recording!", camera_id_);
    close_recorder();
  }
  leave_frame_metadata_beside_takes();
  set_value(status_.connected, false);
  set_value(status_.closed, true);
  capture_worker_logger.debug("Camera {} loop ended.", camera_id_);
}

// Opens the recorder for a new take, then holds the loop until all cameras have theirs or one has
// failed. A take begins with every camera or with none.
void CaptureWorker::handle_recording_message() {
  auto message = pubsub::poll_message(*args_.recording_info_subscription);
  if (!message) return;
  auto* info = dynamic_cast<pubsub::RecordingInfoMessage*>(message.get());
  if (!info) {
    throw TypeError(fmt::format("Expected RecordingInfoMessage for camera {}, but received {}",
                                camera_id_, message->type_name()));
  }
  const auto& recording_name = info->recording_info.recording_name();
  // A new take can arrive before the old one was finished; the old one's frames are handed over
  // first.
  if (recorder_) {
    capture_worker_logger.info("New recording info received, closing recording: {} for camera {}",
                               recorder_->recording_info().recording_name(), camera_id_);
    close_recorder();
  }
  recording_failed_ = false;
  capture_worker_logger.info("Camera {} creating recorder for recording: {}", camera_id_,
                             recording_name);
  try {
    // Uses the settings and the measured rate of this moment; the rate is empty when too few
    // frames have been seen.
    recorder_.emplace(VideoRecorder::create(info->recording_info, config_, measured_framerate_));
  } catch (const std::exception& e) {
    // The take fails for the whole group (the main process reads the flag); capture goes on.
    capture_worker_logger.exception("Camera {} could not open its video for recording {}: {}",
                                    camera_id_, recording_name, e.what());
    recording_failed_ = true;
    set_value(status_.recording_failed, true);
    return;
  }
  // Raised before the wait, because the other cameras wait for this flag just as this one waits
  // for theirs.
  set_value(status_.recording_in_progress, true);
  while (!args_.orchestrator.all_cameras_recording() &&
         !args_.orchestrator.any_recording_failed() && keep_going()) {
    runtime::wait_1ms();
  }
  // When a stop ended the wait instead, the recorder stays open and the end of run_loop closes it.
  if (args_.orchestrator.any_recording_failed()) discard_recorder();
}

// Drops a take that never started: the recorder is closed, the file removed and nothing handed
// over. Needs an open recorder.
void CaptureWorker::discard_recorder() {
  capture_worker_logger.warning(
      "Camera {} drops its video of recording {}: the recording did not start", camera_id_,
      recorder_->recording_info().recording_name());
  // A copy, since the recorder is gone by the time the file is removed.
  const std::string path = recorder_->video_file_path();
  recorder_->close();
  recorder_.reset();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // new and empty: the recorder refuses existing files
  // Makes later record requests for this take pass silently instead of raising the
  // missing-recorder error.
  recording_failed_ = true;
  set_value(status_.recording_in_progress, false);
}

void CaptureWorker::handle_settings_message() {
  auto message = pubsub::poll_message(*args_.update_camera_settings_subscription);
  if (!message) return;
  auto* update = dynamic_cast<pubsub::UpdateCamerasSettingsMessage*>(message.get());
  if (!update) {
    throw TypeError(
        fmt::format("Expected UpdateCamerasSettingsMessage for camera {}, but received {}",
                    camera_id_, message->type_name()));
  }
  auto requested_it = update->requested_configs.find(camera_id_);
  // One message serves all cameras; one that doesn't name this camera needs no answer.
  if (requested_it == update->requested_configs.end()) return;
  CameraConfig requested = requested_it->second;

  // The frame ring keeps the layout it was built with: a new size or channel count would leave
  // stale images under new frame numbers, so that part of a live change is refused.
  const FrameRecordLayout layout = record_.layout();
  // Compared with the record's layout, height first, and not with config_, because the layout is
  // what the ring can hold.
  if (requested.resolution != ImageResolution{layout.height, layout.width} ||
      requested.color_channels != layout.channels) {
    capture_worker_logger.error(
        "Camera {} cannot change its image size or colour channels while capturing (requested "
        "{} with {} channels, capturing {} with {} channels) - restart the camera group to use "
        "them",
        camera_id_, requested.resolution.to_string(), requested.color_channels,
        ImageResolution{layout.height, layout.width}.to_string(), layout.channels);
    // Only size and channels fall back to the present ones; the rest of the request still goes to
    // the device.
    requested.resolution = {layout.height, layout.width};
    requested.color_channels = layout.channels;
  }

  set_value(status_.updating, true);
  std::optional<std::string> refusal;
  CameraConfig applied;
  try {
    applied = apply_camera_configuration(*capture_, &config_, requested);
  } catch (const FailedToApplyCameraConfigurationError& e) {
    // The request's settings are undone and the refusal goes back with the settings in force; a
    // device that cannot take its former settings again is broken (that failure ends the loop).
    refusal = e.what();
    capture_worker_logger.error(
        "Camera {} refused the requested settings, restoring its former ones: {}", camera_id_,
        e.what());
    // The two settings swap roles here: the device may have taken part of the request, so the
    // request counts as its present state and config_ as the target.
    applied = apply_camera_configuration(*capture_, &requested, config_);
  }
  // Later frames carry the new settings in their metadata. Done before the move below, which
  // empties applied.
  record_.metadata().camera_info = to_frame_camera_info(applied);
  config_ = std::move(applied);
  // Sent after a refusal as well as a success, so the answer holds the settings now in force
  // either way.
  args_.ipc.pubsub->topic(pubsub::TopicTypes::EXTRACTED_CONFIG)
      .publish(pubsub::DeviceExtractedConfigMessage(config_, std::move(refusal)));
  set_value(status_.updating, false);
}

// Writes the frame, or ends the take, or does nothing. A frame that is to be recorded is not
// looked at for finishing.
void CaptureWorker::recording_step(bool should_record, bool should_finish) {
  if (should_record) {
    if (!recorder_) {
      if (recording_failed_) return;  // this camera's take already ended on its failure
      throw RuntimeError("Record requested before video_recorder was created.");
    }
    set_value(status_.is_recording_frame, true);
    try {
      recorder_->record_frame(record_);
    } catch (const std::exception& e) {
      // One camera's failing video (a full disk, say) ends its own take with what was written;
      // the camera and the other cameras go on.
      set_value(status_.is_recording_frame, false);
      capture_worker_logger.exception(
          "Camera {} recording failed, finishing the recording with the frames "
          "written so far: {}",
          camera_id_, e.what());
      // Hands over the metadata of the frames written before the failure, then the flag below
      // keeps the take's later frames from raising an error.
      close_recorder();
      recording_failed_ = true;
      return;
    }
    set_value(status_.is_recording_frame, false);
  } else if (should_finish && recorder_) {
    // An open recorder without this flag means the two have come apart, which ends the loop as an
    // error.
    if (!is_set(status_.recording_in_progress)) {
      throw RuntimeError(fmt::format(
          "Finish recording requested but no recording in progress for camera {}", camera_id_));
    }
    if (!recorder_->any_data_saved()) {
      throw RuntimeError(
          fmt::format("Recording in progress but no video_recorder or no data saved for camera {}",
                      camera_id_));
    }
    capture_worker_logger.info("Camera {} finishing and closing video recorder...", camera_id_);
    close_recorder();
  } else if (should_finish) {
    // The failed take is over for the group, so the mark goes and a later record request without a
    // recorder is an error again.
    recording_failed_ = false;
  }
}

// Ends the take and queues its frame metadata for the main process. Needs an open recorder. A
// failing finish is logged and doesn't lose the metadata.
void CaptureWorker::close_recorder() {
  capture_worker_logger.debug("Camera {} finishing recording: {}", camera_id_,
                              recorder_->recording_info().recording_name());
  std::vector<FrameMetadata> metadatas;
  try {
    if (auto finished = recorder_->finish_and_close()) metadatas = std::move(*finished);
  } catch (const std::exception& e) {
    capture_worker_logger.exception("Camera {} could not finish its video cleanly: {}", camera_id_,
                                    e.what());
    // The recorder's own list stands in for the result that finish_and_close could not return.
    metadatas = recorder_->video_frame_metadata();
  }
  // Copied out because the next line destroys the recorder.
  RecordingInfo info = recorder_->recording_info();
  recorder_.reset();
  set_value(status_.recording_in_progress, false);
  if (metadatas.empty()) {
    capture_worker_logger.warning("Camera {} recorded no frames for recording {}", camera_id_,
                                  info.recording_name());
    return;
  }
  hand_overs_.push_back({std::move(info), std::move(metadatas)});
  // Here the end of a take may wait a while for room, unlike the retries in the loop, which pass
  // zero. Older takes still in the queue go first.
  hand_over_finished_takes(pubsub::RECORDING_FINISHED_ROOM_WAIT_S);
}

// Hands the finished takes over in order. One that finds no room in /dev/shm stays here (the
// main process sees the flag and names the room) and is tried again every HAND_OVER_RETRY until it
// is delivered: its frames' timestamps exist nowhere else.
void CaptureWorker::hand_over_finished_takes(double room_wait_s) {
  while (!hand_overs_.empty()) {
    auto& next = hand_overs_.front();
    std::string failure;
    try {
      // Three outcomes: false and OSError both keep the take for a later try, while another
      // exception drops it below.
      if (!pubsub::publish_recording_finished(*args_.ipc.pubsub, next, room_wait_s)) {
        failure = "no room in the queue";
      }
    } catch (const OSError& e) {
      failure = e.what();
      set_value(status_.hand_over_waiting, true);
    } catch (const std::exception& e) {
      // Not a matter of room: trying again would fail the same way.
      capture_worker_logger.error(
          "Camera {} could not hand over the frame metadata of recording {}: {}", camera_id_,
          next.recording_info.recording_name(), e.what());
      hand_overs_.pop_front();
      continue;
    }
    if (!failure.empty()) {
      if (!hand_over_delayed_) {
        capture_worker_logger.error(
            "Camera {} could not hand over the frame metadata of recording {} yet, trying again "
            "until it can: {}",
            camera_id_, next.recording_info.recording_name(), failure);
      }
      hand_over_delayed_ = true;
      // The next try is due 200 ms from now. Returning here leaves the later takes waiting behind
      // this one, which keeps them in order.
      next_hand_over_ns_ = perf_counter_ns() + HAND_OVER_RETRY_NS;
      return;
    }
    // Clears the mark and logs the delivery only if a delay had been logged, so a take that goes
    // through at once stays silent.
    if (std::exchange(hand_over_delayed_, false)) {
      capture_worker_logger.info("Camera {} handed over the frame metadata of recording {}",
                                 camera_id_, next.recording_info.recording_name());
    }
    set_value(status_.hand_over_waiting, false);
    hand_overs_.pop_front();
  }
}

// At the end, what the queue could not take goes beside its take, for the main process to
// finalise the take from: its frames' timestamps exist nowhere else.
void CaptureWorker::leave_frame_metadata_beside_takes() noexcept {
  for (const auto& left : hand_overs_) {
    const std::string& name = left.recording_info.recording_name();
    // Each take is tried on its own, so one file that can't be written doesn't cost the others
    // theirs.
    try {
      write_frame_metadata_file(left, camera_id_);
      capture_worker_logger.warning(
          "Camera {} ends before it could hand over the frame metadata of recording {} (no room "
          "in /dev/shm): written beside the take for the server to finalise it from",
          camera_id_, name);
    } catch (const std::exception& e) {
      capture_worker_logger.error(
          "Camera {} ends without handing over the frame metadata of recording {}: that take "
          "keeps its video without timestamps ({})",
          camera_id_, name, e.what());
    }
  }
  hand_overs_.clear();
}

// Reopens the device after a run of slow frames. The first STALL_CHECK_AFTER_FRAME frames are left
// out.
void CaptureWorker::check_framerate_reset() {
  if (record_.frame_number() <= STALL_CHECK_AFTER_FRAME) return;
  // Counts from the tick taken after the grab, so it covers the ring copy, the recording step and
  // the hook, not the wait for the device.
  const double elapsed_ms = static_cast<double>(perf_counter_ns() - previous_tick_ns_) / 1e6;
  // One frame within the limit starts the count again from zero, so only an unbroken run triggers
  // the reset.
  slow_frame_count_ = elapsed_ms > SLOW_FRAME_LIMIT_MS ? slow_frame_count_ + 1 : 0;
  // The run must exceed the count: a trigger of 5 would reset on the sixth slow frame.
  if (slow_frame_count_ <= STALL_TRIGGER_COUNT) return;
  capture_worker_logger.warning(
      "Camera {} has had {} consecutive frames that were longer than acceptable duration "
      "({:.2f}ms) - I'm not sure why this happens, but resetting camera will help, so let's do "
      "that. ",
      camera_id_, slow_frame_count_, SLOW_FRAME_LIMIT_MS);
  // Released before reopening, because a camera often can't be opened while another handle holds
  // it.
  capture_->release();
  open_device();
  slow_frame_count_ = 0;
}

// Also runs after a setup that stopped halfway, so the device and the ring may be missing.
void CaptureWorker::clean_up() noexcept {
  try {
    status_.signal_closing();
    // One worker's end stops the whole group, a normal end included.
    args_.ipc.set_should_continue(false);
    if (capture_) capture_->release();
    if (ring_) {
      capture_worker_logger.trace("Closing camera {} shared memory", args_.config.camera_index);
      ring_->close();
      ring_.reset();
    }
  } catch (const std::exception& e) {
    capture_worker_logger.error("Camera {} clean-up failed: {}", camera_id_, e.what());
  }
  // Outside the try block, so closed is reported even when releasing the device or the ring threw.
  set_value(status_.closed, true);
  capture_worker_logger.debug("Camera {} process completed", args_.config.camera_index);
}

}  // namespace

// Grabs and decodes one frame into the record, stamps each step, then numbers and labels it. On
// false the frame number is unchanged, so the caller can simply try again.
bool opencv_get_frame(CaptureDevice& capture, FrameRecord& record, cv::Mat& image,
                      const std::string& label_prefix, std::string& label) {
  auto& metadata = record.metadata();
  auto& stamps = metadata.timestamps;
  stamps.pre_frame_grab_ns = perf_counter_ns();
  // Grab and retrieve are separate calls so that the time of capture and the time of decoding get
  // their own stamps.
  const bool grabbed = capture.grab();
  stamps.post_frame_grab_ns = perf_counter_ns();
  if (!grabbed) {
    capture_worker_logger.error("Failed to grab frame from camera{}",
                                frame_camera_id(metadata.camera_info));
    return false;
  }
  stamps.pre_frame_retrieve_ns = perf_counter_ns();
  // Remembered to find out whether the decoding stayed in the record. If the record holds 640x480
  // and the device gives 1280x720, OpenCV allocates a new buffer and the pointer differs.
  const uchar* buffer = image.data;
  const bool retrieved = capture.retrieve(image);
  stamps.post_frame_retrieve_ns = perf_counter_ns();
  if (!retrieved) {
    capture_worker_logger.error("Failed to retrieve frame from camera {}",
                                frame_camera_id(metadata.camera_info));
    return false;
  }
  if (image.data != buffer) {
    // The device delivered another size than the ring holds: never publish the old image again.
    capture_worker_logger.error(
        "Failed to retrieve frame from camera {}: the device gave a {}x{} image with {} "
        "channels, the frame record holds {}x{} with {}",
        frame_camera_id(metadata.camera_info), image.cols, image.rows, image.channels(),
        record.layout().width, record.layout().height, record.layout().channels);
    // Points the header back at the record; otherwise the next frame would be decoded into the
    // stray buffer.
    image = record.image();
    return false;
  }
  // Counted only here, after all checks, so failed grabs leave no gap in the numbers.
  metadata.frame_number += 1;
  // The caller's string is reused, so its memory is kept from frame to frame.
  label.assign(label_prefix);
  fmt::format_to(std::back_inserter(label), "{}", metadata.frame_number);
  // Drawn twice, a thick dark text under a thin light one, so it can be read on light and dark
  // images. It is part of the pixels and so reaches the ring and the video.
  cv::putText(image, label, {10, 40}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 0, 0), 8);
  cv::putText(image, label, {10, 40}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 210, 210), 2);
  return true;
}

// The keys must match those from_kwargs reads. The stop flag is left out, because from_context
// adds it in the worker.
nlohmann::ordered_json CaptureWorkerArgs::to_kwargs() const {
  return {{"camera_id", camera_id},
          {"ipc", ipc.to_dto()},
          {"config", config},
          {"orchestrator", orchestrator.to_dto()},
          {"update_camera_settings_subscription", update_camera_settings_subscription->to_dto()},
          {"shm_subscription", shm_subscription->to_dto()},
          {"recording_info_subscription", recording_info_subscription->to_dto()}};
}

// The values follow the struct's fields, not the order of the keys. A missing key throws.
CaptureWorkerArgs CaptureWorkerArgs::from_kwargs(const nlohmann::ordered_json& kwargs) {
  return {kwargs.at("camera_id").get<std::string>(),
          kwargs.at("config").get<CameraConfig>(),
          CameraGroupIPC::attach(kwargs.at("ipc")),
          CameraOrchestrator::attach(kwargs.at("orchestrator")),
          attach_queue(kwargs.at("update_camera_settings_subscription")),
          attach_queue(kwargs.at("shm_subscription")),
          attach_queue(kwargs.at("recording_info_subscription")),
          std::nullopt};
}

CaptureWorkerArgs CaptureWorkerArgs::from_context(const runtime::WorkerContext& context) {
  CaptureWorkerArgs args = from_kwargs(context.kwargs);
  args.worker_stop_flag = context.stop_flag;
  return args;
}

// A failed setup is cleaned up and returns normally, while a failure in the loop is cleaned up and
// thrown on to the caller.
void opencv_camera_worker_method(const CaptureWorkerArgs& args,
                                 const CaptureWorkerOptions& options) {
  CaptureWorker worker(args, options);
  try {
    try {
      worker.setup();
    } catch (const CameraSetupFailedException& e) {
      capture_worker_logger.error("Camera {} setup failed: {}", args.camera_id, e.what());
      worker.clean_up();
      return;
    }
    worker.run_loop();
  } catch (const std::exception& e) {
    args.orchestrator.status(args.camera_id).signal_error();
    capture_worker_logger.error(
        "Exception occurred when running Camera Process for Camera: {} - {}", args.camera_id,
        e.what());
    // The loop's own handler has done this already for most failures; here it also covers what is
    // thrown outside that handler.
    args.ipc.kill_everything();
    worker.clean_up();
    throw;
  }
  worker.clean_up();
}

runtime::WorkerFunction capture_worker_function(CaptureWorkerOptions options) {
  return [options = std::move(options)](const runtime::WorkerContext& context) {
    use_one_opencv_thread();  // the worker's process does one frame at a time
    // The temporary arguments live until this call returns, which is the whole run, so the
    // references the worker keeps to them hold.
    opencv_camera_worker_method(CaptureWorkerArgs::from_context(context), options);
  };
}

const runtime::WorkerEntry& capture_worker_entry() {
  // The static registers the entry once, on the first call; later calls return the same reference.
  static const runtime::WorkerEntry& entry =
      runtime::register_worker_entry("camera.capture_worker", capture_worker_function({}));
  return entry;
}

namespace {
// Registered at load time so a re-executed worker process finds it by name.
[[maybe_unused]] const runtime::WorkerEntry& CAPTURE_WORKER = capture_worker_entry();
}  // namespace

}  // namespace quiltra::camera
