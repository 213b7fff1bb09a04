#include "processing/pipeline/posthoc/posthoc_pipeline.h"

#include <fmt/format.h>

#include <chrono>

#include "processing/pipeline/posthoc/video_group_helper.h"
#include "processing/pubsub/pubsub_topics.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& posthoc_pipeline_logger = runtime::get_logger("processing.pipeline.posthoc.pipeline");

constexpr auto WATCH_PERIOD = std::chrono::milliseconds(10);
constexpr std::string_view VIDEOS_SUBFOLDER = "synchronized_videos";

std::string exit_text(runtime::ManagedWorker& worker, int code) {
  return fmt::format("Worker {} (PID: {}) exited with code {}", worker.name(),
                     worker.pid().value_or(-1), code);
}

}  // namespace

const PipelineProgressMessage& fields_of(const PosthocProgressRecord& record) {
  return std::visit([](const auto& message) -> const PipelineProgressMessage& { return message; },
                    record);
}

nlohmann::ordered_json to_json(const PosthocProgressRecord& record) {
  return std::visit([](const auto& message) { return message.to_json(); }, record);
}

PosthocPipeline::PosthocPipeline(PosthocPipelineType pipeline_type,
                                 camera::RecordingInfo recording_info, PipelineIPC ipc)
    : id_(ipc.pipeline_id()),
      pipeline_type_(pipeline_type),
      recording_info_(std::move(recording_info)),
      ipc_(std::move(ipc)) {}

std::unique_ptr<PosthocPipeline> PosthocPipeline::create(const Options& options,
                                                         runtime::WorkerRegistry& worker_registry,
                                                         runtime::SharedFlag global_kill_flag) {
  // Looking the folder up through the recording record would create it.
  const fs::path recording_path = fs::path(options.recording_info.recording_directory()) /
                                  options.recording_info.recording_name();
  if (!fs::is_directory(recording_path)) {
    throw ValueError(
        fmt::format("No video files found in {}", (recording_path / VIDEOS_SUBFOLDER).string()));
  }
  // Before any video is read: a take replaced under its name from here on is not this one.
  const TakeKey take = take_key(options.recording_info);
  VideoGroupHelper group = VideoGroupHelper::from_recording_path(recording_path);

  auto ipc = PipelineIPC::create(global_kill_flag, worker_registry.heartbeat_timestamp(),
                                 new_pipeline_id());
  std::unique_ptr<PosthocPipeline> pipeline(
      new PosthocPipeline(options.pipeline_type, options.recording_info, std::move(ipc)));
  pipeline->pubsub_ = PubSubTopicManager::create(global_kill_flag);
  try {
    fs::path annotated_videos_staging;
    if (options.save_annotated_video) {
      // A hidden folder in the take's real folder (a link retargeted later changes nothing),
      // beside (not in) "annotated_videos", whose listing it would otherwise join while the
      // pipeline lives.
      const fs::path real_take = real_take_folder(recording_path);
      auto& staging = pipeline->annotated_videos_staging_.emplace(real_take);
      staging.record_root();  // a take outside the base folder: its next start removes it
      annotated_videos_staging = staging.stage_folder(
          real_take / ("." + std::string(runtime::ANNOTATED_VIDEOS_FOLDER_NAME)));
    }
    for (const auto& [camera_id, video] : group.videos()) {
      VideoNodeOptions node_options{
          .camera_id = camera_id,
          .video_path = video.video_path(),
          .detector_config = options.detector_config,
          .recording_path = recording_path,
          .pipeline_type = options.pipeline_type,
          .save_annotated_video = options.save_annotated_video,
          .annotated_videos_staging = annotated_videos_staging,
          .pipeline_id = pipeline->id_,
          .execution_provider = options.execution_provider,
      };
      pipeline->video_nodes_.push_back(
          VideoNode::create(node_options, worker_registry, pipeline->ipc_, *pipeline->pubsub_));
    }
    pipeline->aggregation_node_ =
        PosthocAggregationNode::create({.task = options.aggregation_task,
                                        .video_metadata = group.video_metadata_by_id(),
                                        .pipeline_id = pipeline->id_,
                                        .pipeline_type = options.pipeline_type,
                                        .recording_info = options.recording_info,
                                        .annotated_videos_staging = annotated_videos_staging,
                                        .take = take},
                                       worker_registry, pipeline->ipc_, *pipeline->pubsub_);
  } catch (...) {
    pipeline->pubsub_->close();
    throw;
  }
  // This pipeline contains its workers' failures; they never stop the system.
  for (const auto& node : pipeline->video_nodes_) node->worker()->_exit_watched_by_owner = true;
  pipeline->aggregation_node_->worker()->_exit_watched_by_owner = true;
  group.close();
  return pipeline;
}

PosthocPipeline::~PosthocPipeline() {
  try {
    shutdown();
  } catch (const std::exception& error) {
    posthoc_pipeline_logger.error("PosthocPipeline {}: shutdown failed: {}", id_, error.what());
  }
}

std::vector<std::string> PosthocPipeline::camera_ids() const {
  std::vector<std::string> ids;
  for (const auto& node : video_nodes_) ids.push_back(node->camera_id());
  return ids;
}

std::string PosthocPipeline::recording_name() const { return recording_info_.recording_name(); }

std::string PosthocPipeline::recording_path() const {
  return (fs::path(recording_info_.recording_directory()) / recording_info_.recording_name())
      .string();
}

void PosthocPipeline::start() {
  if (started_) throw RuntimeError(fmt::format("PosthocPipeline {} already started", id_));
  started_ = true;
  video_exit_seen_.assign(video_nodes_.size(), false);
  for (const auto& node : video_nodes_) node->start();
  aggregation_node_->start();
  watcher_ = std::jthread([this](std::stop_token stop) { watch_workers(stop); });
}

void PosthocPipeline::watch_workers(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (check_worker_exits(/*announce_video_ends=*/true)) {
      annotated_videos_staging_.reset();  // what the task did not place
      return;
    }
    std::this_thread::sleep_for(WATCH_PERIOD);
  }
}

bool PosthocPipeline::check_worker_exits(bool announce_video_ends) {
  std::vector<std::string> ended_videos;
  const bool all_ended = check_exits_locked(ended_videos);
  if (!announce_video_ends) return all_ended;
  for (const std::string& camera_id : ended_videos) {
    try {  // after everything the worker put: the queue keeps its order
      pubsub_->publish(VideoNodeOutputTopic, VideoNodeOutputMessage(camera_id));
    } catch (const std::exception& error) {
      posthoc_pipeline_logger.warning("Pipeline [{}]: end of video {} not announced: {}", id_,
                                      camera_id, error.what());
    }
  }
  return all_ended;
}

bool PosthocPipeline::check_exits_locked(std::vector<std::string>& ended_videos) {
  std::lock_guard lock(exits_mutex_);
  auto report_death = [&](PosthocProgressRecord record) {
    posthoc_pipeline_logger.error("Pipeline [{}]: {}", id_, fields_of(record).detail);
    {
      // Before the flag: the aggregation node's failure that follows can then name this death.
      std::lock_guard records_lock(watcher_mutex_);
      watcher_records_.push_back(std::move(record));
    }
    runtime::set_flag(ipc_.pipeline_shutdown_flag());
  };
  std::size_t ended = 0;
  for (std::size_t i = 0; i < video_nodes_.size(); ++i) {
    auto& node = *video_nodes_[i];
    if (video_exit_seen_[i]) {
      ++ended;
      continue;
    }
    if (node.is_alive()) continue;
    const int code = node.worker()->exitcode().value_or(0);
    if (code != 0) {
      VideoNodeProgressMessage record(id_, node.camera_id());
      record.pipeline_type = to_string(pipeline_type_);
      record.phase = to_string(VideoNodePhase::FAILED);
      record.detail = exit_text(*node.worker(), code);
      record.recording_name = recording_name();
      record.recording_path = recording_path();
      report_death(record);
    }
    ended_videos.push_back(node.camera_id());
    video_exit_seen_[i] = true;
    ++ended;
  }
  if (!aggregation_exit_seen_ && !aggregation_node_->is_alive()) {
    aggregation_exit_seen_ = true;
    const int code = aggregation_node_->worker()->exitcode().value_or(0);
    if (code != 0) {
      AggregatorNodeProgressMessage record;
      record.pipeline_id = id_;
      record.pipeline_type = to_string(pipeline_type_);
      record.phase = to_string(AggregatorPhase::FAILED);
      record.detail = exit_text(*aggregation_node_->worker(), code);
      record.recording_name = recording_name();
      record.recording_path = recording_path();
      report_death(record);
    }
  }
  return aggregation_exit_seen_ && ended == video_nodes_.size();
}

bool PosthocPipeline::claim_stop() { return !aggregation_node_ || aggregation_node_->claim_stop(); }

TakeKey PosthocPipeline::take_key(const camera::RecordingInfo& recording_info) {
  return TakeKey::of(fs::path(recording_info.recording_directory()) /
                     recording_info.recording_name());
}

void PosthocPipeline::shutdown() {
  {
    std::lock_guard lock(progress_mutex_);
    progress_closed_ = true;
  }
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  runtime::set_flag(ipc_.pipeline_shutdown_flag());
  // Workers first, the bus after: a worker still starting would otherwise attach to queues that
  // are gone, and a failure outside its body stops the whole system.
  for (const auto& node : video_nodes_) node->shutdown();
  if (aggregation_node_) aggregation_node_->shutdown();
  if (pubsub_) pubsub_->close();
  annotated_videos_staging_.reset();
}

bool PosthocPipeline::alive() const {
  if (!started_) return false;
  for (const auto& node : video_nodes_) {
    if (node->is_alive()) return true;
  }
  return aggregation_node_->is_alive();
}

void PosthocPipeline::set_queued_progress_message(AggregatorNodeProgressMessage record) {
  std::lock_guard lock(progress_mutex_);
  queued_progress_message_ = std::move(record);
}

void PosthocPipeline::store_latest(PosthocProgressRecord record) {
  std::string id = fields_of(record).pipeline_id;
  for (auto& [known, latest] : _latest_progress_by_id) {
    if (known == id) {
      latest = std::move(record);
      return;
    }
  }
  _latest_progress_by_id.emplace_back(std::move(id), std::move(record));
}

std::vector<PosthocProgressRecord> PosthocPipeline::get_progress_messages() {
  std::lock_guard lock(progress_mutex_);
  return gather_progress_locked();
}

std::optional<std::string> PosthocPipeline::camera_failure_locked(
    const std::vector<PosthocProgressRecord>& deaths) const {
  for (const auto& node : video_nodes_) {
    const std::string camera_id = fmt::format("{}:{}", id_, node->camera_id());
    const PipelineProgressMessage* last = nullptr;
    for (const auto& [id, record] : _latest_progress_by_id) {
      if (id == camera_id) last = &fields_of(record);
    }
    for (const auto& record : deaths) {
      if (fields_of(record).pipeline_id == camera_id) last = &fields_of(record);
    }
    // A camera stopped because another one failed is not the cause.
    if (last != nullptr && last->phase == to_string(VideoNodePhase::FAILED) &&
        !last->detail.starts_with(VIDEO_STOPPED_EARLY)) {
      return fmt::format("camera {} failed: {}", node->camera_id(), last->detail);
    }
  }
  return std::nullopt;
}

std::vector<PosthocProgressRecord> PosthocPipeline::gather_progress_locked() {
  if (progress_closed_) return {};
  if (queued_progress_message_) {
    store_latest(std::move(*queued_progress_message_));
    queued_progress_message_.reset();
  }
  // The aggregation node's records are taken first: a camera's failure that left its collection
  // incomplete was sent before it, so it is read below, never in a later round.
  auto aggregated = aggregation_node_->get_progress_messages();
  for (const auto& node : video_nodes_) {
    for (auto& record : node->get_progress_messages()) store_latest(std::move(record));
  }
  std::vector<PosthocProgressRecord> deaths;
  {
    std::lock_guard lock(watcher_mutex_);
    deaths.swap(watcher_records_);
  }
  // The pipeline's failure for an incomplete collection names why: the failing camera's own text
  // (a model that could not be downloaded, a video that cannot be read) is otherwise only in the
  // camera's record and the log.
  const std::string incomplete = fmt::format("Pipeline {} ended with ", id_);
  for (auto& record : aggregated) {
    if (record.phase == to_string(AggregatorPhase::FAILED) &&
        record.detail.find(incomplete) != std::string::npos) {
      if (const auto cause = camera_failure_locked(deaths)) {
        record.detail = fmt::format("{}: {}", record.detail, *cause);
      }
    }
    store_latest(std::move(record));
  }
  // A death is the last word of its node: it follows whatever that node sent before it died.
  for (auto& record : deaths) store_latest(std::move(record));
  std::vector<PosthocProgressRecord> latest;
  latest.reserve(_latest_progress_by_id.size());
  for (const auto& [id, record] : _latest_progress_by_id) latest.push_back(record);
  return latest;
}

std::vector<PosthocProgressRecord> PosthocPipeline::drain_and_get_messages() {
  std::lock_guard lock(progress_mutex_);
  if (progress_closed_) return {};
  // The watcher may not have had its turn since the last worker ended: every exit is reported
  // before the pipeline is let go. The workers have ended, so no video end is announced.
  if (started_) check_worker_exits(/*announce_video_ends=*/false);
  pubsub_->drain();
  return gather_progress_locked();
}

}  // namespace quiltra::processing
