/*
 * Runs a list of detection stages over one image or over the images of several cameras, turning
 * each TrackerState it is given into a new one beside an Observation. A batch takes one of two
 * paths: if a stage runs batched, the stages take turns over all cameras; otherwise each camera
 * goes through all stages by itself, on the thread pool if there is one. Previous stage states are
 * looked up by stage name, so a renamed stage starts afresh. The result slots and the pool are
 * reused between calls, so two calls on one tracker must not overlap.
 */
#include "tracking/tracker/tracker.h"

#include <algorithm>

namespace quiltra::tracking {

// Refuses a bad configuration before anything is built. If a later stage throws, the half-built
// tracker is destroyed together with the stages already in it.
std::unique_ptr<Tracker> Tracker::create(const TrackerConfig& config, SessionMap sessions) {
  config.validate();
  auto tracker = std::make_unique<Tracker>();
  for (const auto& stage : config.stages) {
    tracker->stages.push_back(DetectionStage::create(stage, sessions));
  }
  // Moved only after the loop, because every stage is built from this map.
  tracker->sessions = std::move(sessions);
  return tracker;
}

std::pair<Observation, TrackerState> Tracker::process_image(
    const cv::Mat& image, std::int64_t frame_number, const TrackerState& state,
    std::optional<std::int64_t> timestamp_ms) {
  return run_camera(nullptr, image, state, DetectionContext{frame_number, timestamp_ms, nullptr});
}

// Every stage on one image: on the stages' own detector instances, or on the camera's.
std::pair<Observation, TrackerState> Tracker::run_camera(const std::string* camera_id,
                                                         const cv::Mat& image,
                                                         const TrackerState& state,
                                                         const DetectionContext& context) {
  // Shared by all calls and threads, which works because stages take the previous state by const
  // reference.
  static const StageState fresh;
  Observation observation;
  observation.frame_number = context.frame_number;
  observation.image_size = {image.rows, image.cols};
  TrackerState new_state;
  for (const auto& stage : stages) {
    // A stage without an entry starts fresh. Entries for stages that are not configured are never
    // read, so they drop out of the new state.
    const StageState* previous = state.stage_states.get(stage->name);
    const StageState& stage_state = previous != nullptr ? *previous : fresh;
    auto [stage_observation, next] =
        camera_id != nullptr
            ? stage->run_camera(*camera_id, image, stage_state, nullptr, &context,
                                camera_threads_.get())
            : stage->run(image, stage_state, nullptr, &context, camera_threads_.get());
    observation.stages.append_new(stage->name, std::move(stage_observation));
    new_state.stage_states.append_new(stage->name, std::move(next));
  }
  return {std::move(observation), std::move(new_state)};
}

// The cameras side by side, each through every stage (the timer is not shared with the threads).
std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> Tracker::process_cameras(
    const OrderedMap<cv::Mat>& images, const OrderedMap<TrackerState>& states,
    const DetectionContext& context) {
  for (const auto& stage : stages) stage->prepare_cameras(images);  // not thread-safe: here
  const DetectionContext camera_context{context.frame_number, context.timestamp_ms, nullptr};
  static const TrackerState fresh;
  // Sized before the threads start: each camera then writes only its own slot and the vector
  // cannot reallocate under them.
  camera_results_.resize(images.size());
  auto camera = [&](std::size_t c) {
    const auto& [camera_id, image] = *(images.begin() + static_cast<std::ptrdiff_t>(c));
    const TrackerState* state = states.get(camera_id);
    camera_results_[c] =
        run_camera(&camera_id, image, state != nullptr ? *state : fresh, camera_context);
  };
  if (camera_threads_) {
    camera_threads_->run(images.size(), camera);
  } else {
    for (std::size_t c = 0; c < images.size(); ++c) camera(c);
  }
  OrderedMap<Observation> observations;
  OrderedMap<TrackerState> new_states;
  observations.reserve(images.size());
  new_states.reserve(images.size());
  // Walks the slots in the order of the images, which is the index the lambda used, so results
  // match their cameras whichever finished first.
  std::size_t c = 0;
  for (const auto& [camera_id, image] : images) {
    auto& [observation, state] = camera_results_[c++];
    observations.append_new(camera_id, std::move(observation));
    new_states.append_new(camera_id, std::move(state));
  }
  return {std::move(observations), std::move(new_states)};
}

std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> Tracker::process_batch(
    const OrderedMap<cv::Mat>& images, std::int64_t frame_number,
    const OrderedMap<TrackerState>& states, std::optional<std::int64_t> timestamp_ms,
    ProcessingTimer* timings) {
  OrderedMap<Observation> observations;
  OrderedMap<TrackerState> new_states;
  if (images.empty()) return {};
  const DetectionContext context{frame_number, timestamp_ms, timings};
  // A single batched stage is enough to send the whole batch down the stage-by-stage path, its
  // unbatched stages included.
  if (std::none_of(stages.begin(), stages.end(),
                   [](const auto& stage) { return stage->runs_batched(); })) {
    return process_cameras(images, states, context);
  }
  // Every camera gets its entries first, so that the at() calls below find them.
  for (const auto& [camera_id, image] : images) {
    Observation& observation = observations.append_new(camera_id, Observation{});
    observation.frame_number = frame_number;
    observation.image_size = {image.rows, image.cols};
    new_states.append_new(camera_id, TrackerState{});
  }
  for (const auto& stage : stages) {
    // Holds pointers into the caller's states, valid for this call; a camera without an earlier
    // state is left out and counts as fresh.
    OrderedMap<const StageState*> stage_states;
    for (const auto& [camera_id, image] : images) {
      const TrackerState* camera_state = states.get(camera_id);
      if (camera_state == nullptr) continue;
      if (const StageState* previous = camera_state->stage_states.get(stage->name)) {
        stage_states.append_new(camera_id, previous);
      }
    }
    auto [stage_observations, stage_new_states] = stage->run_batch(images, stage_states, &context);
    for (auto& [camera_id, observation] : observations) {
      observation.stages.append_new(stage->name, std::move(stage_observations.at(camera_id)));
      new_states.at(camera_id).stage_states.append_new(stage->name,
                                                       std::move(stage_new_states.at(camera_id)));
    }
  }
  return {std::move(observations), std::move(new_states)};
}

void Tracker::set_camera_threads(std::size_t threads) {
  // No pool means one after another. An unchanged thread count keeps the running pool.
  if (threads <= 1) {
    camera_threads_.reset();
  } else if (!camera_threads_ || camera_threads_->threads() != threads) {
    camera_threads_ = std::make_unique<CameraThreadPool>(threads);
  }
}

namespace {
// Largest number of siblings at any depth below the top level, at least 1: a stage with 3
// children, one of which has 2 of its own, gives 3, not 5.
std::size_t widest(const std::vector<std::unique_ptr<DetectionStage>>& stages) {
  std::size_t width = 1;
  for (const auto& stage : stages) {
    width = std::max({width, stage->children.size(), widest(stage->children)});
  }
  return width;
}
}  // namespace

std::size_t Tracker::threads_per_camera() const { return widest(stages); }

void Tracker::close() {
  // The threads go first, then the stages, and last the sessions those stages run on.
  camera_threads_.reset();
  for (auto& stage : stages) stage->close();
  for (auto& [backend, session] : sessions) {
    if (session) session->close();
  }
}

void Tracker::reset_temporal_state() {
  for (auto& stage : stages) stage->reset_temporal_state();
}

}  // namespace quiltra::tracking
