/*
 * Tracks one recorded video in a worker and gives the creating process a handle on it.
 * VideoNode::create packs the options, the IPC record and two queues into one message, and
 * run_video_node reads the same keys back, so both sides must change together. The worker takes an
 * observation for a frame from the ChArUco reuse map or detects it, publishes it, draws it if
 * asked, and reports progress. Errors in that loop go through run_posthoc_node_body to a callback,
 * after which the tracker, the reader and the annotated video are closed in that order. The
 * closing record is decided last, from the failed and stopped flags.
 */
#include "processing/pipeline/posthoc/video_node.h"

#include <fmt/format.h>

#include "camera/types/opencv_threads.h"
#include "camera/types/video_reader.h"
#include "processing/pipeline/node_failure_policy.h"
#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/charuco_cache_reuse.h"
#include "processing/pipeline/posthoc/skeleton_annotation.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/tracking/tracker_definition.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/logs/process_identity.h"
#include "tracking/annotation/charuco_annotator.h"
#include "tracking/annotation/keypoint_annotator.h"
#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& video_node_logger = runtime::get_logger("processing.pipeline.posthoc.video_node");

// The main process keeps only each node's newest record, so per-frame records may be dropped when
// nobody has read the queue for a long time; the last slots are kept for the records that end a
// run, which therefore always arrive.
constexpr std::size_t PROGRESS_QUEUE_MAXSIZE = 4096;
// 8 << 20 is 8,388,608 bytes, the queue's second limit beside its record count.
constexpr std::size_t PROGRESS_QUEUE_BYTES = 8 << 20;
// With 4096 slots, ordinary records are dropped from 4092 waiting ones on, since 4092 + 4 >= 4096.
constexpr std::size_t PROGRESS_SLOTS_KEPT_FOR_THE_END = 4;

// Searches the stage's own detectors and then its child stages recursively, so a detector nested
// at any depth counts. The pointer form of dynamic_cast gives null for another type instead of
// throwing.
template <class Config>
bool stage_has(const tracking::DetectionStageConfig& stage) {
  for (const auto& detector : stage.keypoint_detectors) {
    if (dynamic_cast<const Config*>(detector.get()) != nullptr) return true;
  }
  for (const auto& child : stage.children) {
    if (stage_has<Config>(child)) return true;
  }
  return false;
}

// Depth first like stage_has, with a stage's own detectors ahead of its children's. The result
// points into the configuration, so it must not outlive it; recognise_detector copies what it
// needs.
template <class Config>
const Config* first_detector(const tracking::DetectionStageConfig& stage) {
  for (const auto& detector : stage.keypoint_detectors) {
    if (const auto* config = dynamic_cast<const Config*>(detector.get())) return config;
  }
  for (const auto& child : stage.children) {
    if (const auto* config = first_detector<Config>(child)) return config;
  }
  return nullptr;
}

double fraction_of(std::int64_t done, std::int64_t frame_count) {
  return frame_count > 0 ? static_cast<double>(done) / static_cast<double>(frame_count) : 0.0;
}

// Worker entry for one video. Everything that the failure callback and the clean-up need is
// declared outside the guarded body, so that it keeps the state reached when the body throws.
void run_video_node(const runtime::WorkerContext& context) {
  ensure_detectors_registered();
  const auto& kwargs = context.kwargs;
  const PipelineIPC ipc = PipelineIPC::recreate(kwargs.at("ipc"));
  const auto camera_id = kwargs.at("camera_id").get<std::string>();
  const fs::path video_path = kwargs.at("video_path").get<std::string>();
  const fs::path recording_path = kwargs.at("recording_path").get<std::string>();
  const bool save_annotated_video = kwargs.at("save_annotated_video").get<bool>();
  const fs::path annotated_videos_staging =
      kwargs.at("annotated_videos_staging").get<std::string>();
  const auto publication = attach_queue(kwargs.at("publication_queue"));
  const auto progress = attach_queue(kwargs.at("progress_queue"));
  const std::string video_stem = video_path.stem().string();

  // One record, refilled for every send.
  VideoNodeProgressMessage record(kwargs.at("pipeline_id").get<std::string>(), camera_id);
  record.pipeline_type = kwargs.at("pipeline_type").get<std::string>();
  record.recording_name = recording_path.filename().string();
  record.recording_path = recording_path.string();
  // Refills the one shared record and queues it. Identity fields are set once above; phase,
  // fraction and detail are overwritten on each call, so nothing from an earlier send leaks into a
  // later one.
  auto send = [&](VideoNodePhase phase, double fraction, std::string detail) {
    record.phase = to_string(phase);
    record.progress_fraction = fraction;
    record.detail = std::move(detail);
    // Closing records skip the reserve check, which is what makes the kept slots theirs.
    const bool ends_run = phase == VideoNodePhase::COMPLETE || phase == VideoNodePhase::FAILED;
    if (!ends_run && progress->qsize() + PROGRESS_SLOTS_KEPT_FOR_THE_END >= progress->maxsize()) {
      return;  // a later record supersedes it
    }
    // Does not wait for room, so a reader that has fallen behind costs records and not tracking
    // time.
    if (!progress->put_message_nowait(record.to_json())) {
      video_node_logger.error("VideoNode [{}]: progress queue full, record '{}' lost", camera_id,
                              record.phase);
    }
  };
  // Used both at the top of the frame loop and inside put_message, so a stop request also ends a
  // wait for room in the publication queue.
  auto should_stop = [&] { return !node_should_continue(ipc, context); };

  std::unique_ptr<tracking::Tracker> tracker;
  std::optional<camera::VideoReader> capture;
  std::unique_ptr<AnnotatedVideo> annotated;
  std::int64_t frame_count = 0;
  std::int64_t done = 0;
  bool stopped = false;
  bool failed = false;
  run_posthoc_node_body(
      ipc,
      [&] {
        send(VideoNodePhase::SETTING_UP, 0.0, "Loading tracker...");
        const auto detector_config =
            tracking::tracker_config_from_json(kwargs.at("detector_config"));
        const VideoNodeDetector detector = recognise_detector(detector_config);
        // Stays empty when the message holds null, which is what create() writes for an option
        // left unset.
        std::optional<tracking::ExecutionProviderName> provider;
        if (kwargs.contains("execution_provider") && kwargs.at("execution_provider").is_string()) {
          provider = tracking::parse_execution_provider_name(
              kwargs.at("execution_provider").get<std::string>());
        }
        tracker = build_video_node_tracker(detector, detector_config, provider);
        // Carried from one detected frame to the next. Frames taken from the reuse map leave it
        // untouched.
        tracking::TrackerState state;
        // For the other detector kinds the map is empty, so each lookup misses and each frame is
        // detected.
        CharucoReuseMap reuse =
            detector.kind == VideoNodeDetector::Kind::CHARUCO
                ? build_charuco_reuse_map(camera_id, detector.board, recording_path)
                : CharucoReuseMap{};

        capture.emplace(camera::VideoReader::open(video_path));
        frame_count = capture->frame_count();
        // Each of OpenCV's parallel steps (the ChArUco detector's thresholds) holds frames of its
        // own, which its thread's heap keeps for reuse: as few as the decoder's for large frames.
        if (!runtime::is_main_process()) {
          // OpenCV's thread count applies to the whole process, hence the check that this is not
          // the main one. The width is widened before the multiplication: 50000 × 50000 is
          // 2,500,000,000, too large for a 32-bit int.
          camera::use_opencv_threads(
              camera::frame_thread_count(std::int64_t{capture->width()} * capture->height()));
        }
        send(VideoNodePhase::SETTING_UP, 0.0, fmt::format("Preparing {} frames", frame_count));

        std::unique_ptr<tracking::Annotator> annotator;
        if (save_annotated_video) {
          annotator = build_video_node_annotator(detector);
          annotated =
              AnnotatedVideo::open(recording_path, video_path, annotated_videos_staging,
                                   capture->fps(), cv::Size(capture->width(), capture->height()));
        }

        cv::Mat frame;
        // Reading ahead of the loop means that a video without frames skips it and publishes
        // nothing.
        bool have_frame = capture->read(frame);
        std::int64_t frame_number = 0;
        while (have_frame) {
          // Checked before the frame is detected, so a stop costs at most the work already under
          // way.
          if (should_stop()) {
            stopped = true;
            break;
          }
          tracking::Observation observation;
          if (const auto cached = reuse.find(frame_number); cached != reuse.end()) {
            observation = std::move(cached->second);  // each frame is read once
          } else {
            auto [fresh, new_state] = tracker->process_image(frame, frame_number, state);
            state = std::move(new_state);
            // Freshly detected frames alone need this, as reused observations exist only for a
            // ChArUco detector.
            merge_mediapipe_hand_face_children(fresh);
            observation = std::move(fresh);
          }
          // The observation is moved into the message, so the drawing below has to read it from
          // there; the local one is spent.
          const VideoNodeOutputMessage message(camera_id, frame_number, std::move(observation));
          // False means that the stop request came before the message was accepted. The frame is
          // then neither drawn nor counted in done.
          if (!put_message(*publication, message, should_stop)) {
            stopped = true;
            break;
          }
          if (annotated) {
            // Drawn onto the decoded frame itself: the next read replaces it anyway.
            cv::Mat& canvas = annotated->base_frame(frame, frame_number);
            annotator->draw(canvas, *message.observation);
            annotated->write(canvas);
          }
          // The next read comes before the counters. If it throws on the frame after the third,
          // three observations are out but done is still 2, so with 8 frames the failure reports
          // 2/8.
          have_frame = capture->read(frame);
          ++frame_number;
          ++done;
          // Both counters have moved on by now, so the third frame of 8 reports 3/8 in the
          // fraction and in the text.
          send(VideoNodePhase::PROCESSING_IMAGES, fraction_of(done, frame_count),
               fmt::format("Camera {}: {}/{} frames", camera_id, frame_number, frame_count));
        }
        video_node_logger.info("VideoNode [{}]: read {} frames from {}", camera_id, done,
                               video_path.string());
      },
      [&](const std::string& detail) {
        // Recorded before sending, so that the steps after the body neither keep the annotated
        // video nor send a second closing record.
        failed = true;
        send(VideoNodePhase::FAILED, fraction_of(done, frame_count), detail);
      });

  // Closing has its own try block: an error here is logged and leaves the outcome of the run as it
  // was.
  try {
    if (tracker) tracker->close();
  } catch (const std::exception& error) {
    video_node_logger.warning("VideoNode [{}]: closing the tracker failed: {}", camera_id,
                              error.what());
  }
  capture.reset();
  // A stop counts as early only below the frame count of the header. If the header says 8 but the
  // file yields a ninth frame, a stop at that ninth frame finds done = 8 and the run still ends as
  // complete.
  const bool stopped_early = stopped && done < frame_count;
  if (annotated && !failed && !stopped_early) {
    // The annotated video is part of the node's result: a failure to end it (a full disk) fails
    // the node as any failure of its run does, before it could be reported complete.
    run_posthoc_node_body(
        ipc, [&] { annotated->finish(true); },
        [&](const std::string& detail) {
          failed = true;
          send(VideoNodePhase::FAILED, fraction_of(done, frame_count), detail);
        });
  }
  if (annotated) annotated->finish(false);  // not kept, when not finished above
  if (!failed) {
    if (stopped_early) {
      // Stopped part-way: its observations are incomplete, which is no success.
      send(VideoNodePhase::FAILED, fraction_of(done, frame_count),
           fmt::format("{}{} of {} frames", VIDEO_STOPPED_EARLY, done, frame_count));
    } else {
      send(VideoNodePhase::COMPLETE, 1.0, "");
    }
  }
}

// Registered by a namespace-scope initialiser and not by the first create() call. create() passes
// this reference on as the code the worker runs.
const runtime::WorkerEntry& VIDEO_NODE_BODY =
    runtime::register_worker_entry("processing.posthoc.video_node", run_video_node);

}  // namespace
}  // namespace quiltra::processing

namespace quiltra::processing {

// Looks through all stages for a board before it looks for MediaPipe, so a ChArUco detector in the
// last stage still beats a pose detector in the first.
VideoNodeDetector recognise_detector(const tracking::TrackerConfig& config) {
  VideoNodeDetector detector;
  for (const auto& stage : config.stages) {
    if (const auto* charuco = first_detector<tracking::CharucoDetectorConfig>(stage)) {
      detector.kind = VideoNodeDetector::Kind::CHARUCO;
      // Copied, so the result stays valid after the configuration is gone.
      detector.board = charuco->board;
      return detector;
    }
  }
  for (const auto& stage : config.stages) {
    if (stage_has<tracking::MediapipePoseDetectorConfig>(stage)) {
      detector.kind = VideoNodeDetector::Kind::MEDIAPIPE;
      return detector;
    }
  }
  detector.kind = VideoNodeDetector::Kind::RTMPOSE;
  detector.model_name = DEFAULT_RTMPOSE_MODEL_NAME;
  // There is no early exit, so a later stage overwrites an earlier one: models "first" and
  // "second" in two stages give "second". Within one stage the first RTMPose detector counts.
  for (const auto& stage : config.stages) {
    if (const auto* rtmpose = first_detector<tracking::RTMPoseDetectorConfig>(stage)) {
      detector.model_name = rtmpose->model;
    }
  }
  return detector;
}

// The kind decides which arguments matter. ChArUco builds its tracker from the board and ignores
// the configuration; the other two pass the configuration on with the sessions made here. The
// execution provider is used for RTMPose alone.
std::unique_ptr<tracking::Tracker> build_video_node_tracker(
    const VideoNodeDetector& detector, const tracking::TrackerConfig& config,
    std::optional<tracking::ExecutionProviderName> execution_provider) {
  ensure_detectors_registered();
  switch (detector.kind) {
    case VideoNodeDetector::Kind::CHARUCO:
      return build_charuco_tracker(detector.board).first;
    case VideoNodeDetector::Kind::MEDIAPIPE: {
      tracking::SessionMap sessions;
      sessions.append_new("mediapipe",
                          tracking::MediaPipeSession::create(tracking::MediaPipeSessionConfig()));
      sessions.append_new("cpu", tracking::CpuSession::create());
      return tracking::Tracker::create(config, std::move(sessions));
    }
    // Leaves the switch instead of returning, so the function ends in the RTMPose branch and no
    // path runs off its end.
    case VideoNodeDetector::Kind::RTMPOSE:
      break;
  }
  SkeletonOnnxSessionOptions options;
  // The frame loop hands the tracker one image at a time.
  options.batch_size = 1;
  options.execution_provider = execution_provider;
  options.model_name = detector.model_name;
  tracking::SessionMap sessions;
  sessions.append_new("onnx", build_skeleton_onnx_session(options));
  return tracking::Tracker::create(config, std::move(sessions));
}

std::unique_ptr<tracking::Annotator> build_video_node_annotator(const VideoNodeDetector& detector) {
  if (detector.kind == VideoNodeDetector::Kind::CHARUCO) {
    return std::make_unique<tracking::CharucoObservationAnnotator>(
        tracking::CharucoObservationAnnotatorConfig(detector.board));
  }
  const TrackerDefinition& definition = detector.kind == VideoNodeDetector::Kind::MEDIAPIPE
                                            ? MEDIAPIPE_WHOLEBODY_DEFINITION()
                                            : RTMPOSE_WHOLEBODY_DEFINITION();
  tracking::KeypointAnnotatorConfig config;
  // Keyed by stage name: the schema is registered for a stage called "body" and no other.
  config.stage_schemas.emplace(
      "body", build_skeleton_stage_schema(definition.connections, definition.tracked_points));
  return std::make_unique<tracking::KeypointAnnotator>(std::move(config));
}

std::unique_ptr<VideoNode> VideoNode::create(const VideoNodeOptions& options,
                                             runtime::WorkerRegistry& worker_registry,
                                             const PipelineIPC& ipc, PubSubTopicManager& pubsub) {
  // Refused before the queue is created, so a bad option set allocates nothing between processes.
  if (options.save_annotated_video && options.annotated_videos_staging.empty()) {
    throw ValueError("An annotated video needs a staging folder");
  }
  auto progress = std::make_shared<runtime::InterprocessQueue>(
      runtime::InterprocessQueue::create(PROGRESS_QUEUE_MAXSIZE, PROGRESS_QUEUE_BYTES));
  // Paths and enums travel as strings, since the values have to survive the trip into another
  // process. An empty pipeline id is replaced here by that of the IPC record, so the worker needs
  // no fallback of its own.
  runtime::Message arguments{
      {"ipc", ipc.to_dto()},
      {"camera_id", options.camera_id},
      {"video_path", options.video_path.string()},
      {"detector_config", tracking::to_json(options.detector_config)},
      {"recording_path", options.recording_path.string()},
      {"pipeline_type", std::string(to_string(options.pipeline_type))},
      {"save_annotated_video", options.save_annotated_video},
      {"annotated_videos_staging", options.annotated_videos_staging.string()},
      {"pipeline_id", options.pipeline_id.empty() ? ipc.pipeline_id() : options.pipeline_id},
      {"execution_provider",
       options.execution_provider
           ? runtime::Message(std::string(to_string(*options.execution_provider)))
           : runtime::Message()},
      {"publication_queue", queue_argument(pubsub.get_publication_queue(VideoNodeOutputTopic))},
      {"progress_queue", queue_argument(progress)},
  };
  auto created = _create_worker(VIDEO_NODE_BODY, "VideoNode-" + options.video_path.stem().string(),
                                worker_registry, ipc.ws_queue(), std::move(arguments));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<VideoNode>(new VideoNode(std::move(created), options.camera_id,
                                                  options.video_path, std::move(progress)));
}

// The queue pointer is copied into the member and not moved, because the constructor's body still
// needs the parameter for the base class.
VideoNode::VideoNode(CreatedWorker created, runtime::CameraIdString camera_id,
                     std::filesystem::path video_path,
                     std::shared_ptr<runtime::InterprocessQueue> progress_subscription)
    : SourceNode(std::move(created)),
      camera_id_(std::move(camera_id)),
      video_path_(std::move(video_path)),
      progress_subscription_(progress_subscription) {
  // Gives the base class a share in the queue as well, so the member and the base refer to the
  // same one.
  add_queue_field(std::move(progress_subscription));
}

std::vector<VideoNodeProgressMessage> VideoNode::get_progress_messages() {
  std::vector<VideoNodeProgressMessage> records;
  // After the queue has been closed the caller gets an empty list instead of a read on a closed
  // queue.
  if (!progress_subscription_->is_open()) return records;
  // The timeout of 0.0 makes the loop end as soon as the queue is empty. Records that arrive while
  // it runs are still picked up.
  while (auto message = progress_subscription_->get_message(0.0)) {
    records.push_back(VideoNodeProgressMessage::from_json(*message));
  }
  return records;
}

}  // namespace quiltra::processing
