#include "tracking/tracker/tracker.h"

namespace quiltra::tracking {

std::unique_ptr<Tracker> Tracker::create(const TrackerConfig& config, SessionMap sessions) {
  config.validate();
  auto tracker = std::make_unique<Tracker>();
  for (const auto& stage : config.stages) {
    tracker->stages.push_back(DetectionStage::create(stage, sessions));
  }
  tracker->sessions = std::move(sessions);
  return tracker;
}

std::pair<Observation, TrackerState> Tracker::process_image(const cv::Mat& image,
                                                            std::int64_t frame_number,
                                                            const TrackerState& state,
                                                            std::optional<std::int64_t> timestamp_ms) {
  static const StageState fresh;
  const DetectionContext context{frame_number, timestamp_ms, nullptr};
  Observation observation;
  observation.frame_number = frame_number;
  observation.image_size = {image.rows, image.cols};
  TrackerState new_state;
  for (const auto& stage : stages) {
    const StageState* previous = state.stage_states.get(stage->name);
    auto [stage_observation, stage_state] =
        stage->run(image, previous != nullptr ? *previous : fresh, nullptr, &context);
    observation.stages.append_new(stage->name, std::move(stage_observation));
    new_state.stage_states.append_new(stage->name, std::move(stage_state));
  }
  return {std::move(observation), std::move(new_state)};
}

std::pair<OrderedMap<Observation>, OrderedMap<TrackerState>> Tracker::process_batch(
    const OrderedMap<cv::Mat>& images, std::int64_t frame_number,
    const OrderedMap<TrackerState>& states, std::optional<std::int64_t> timestamp_ms,
    ProcessingTimer* timings) {
  OrderedMap<Observation> observations;
  OrderedMap<TrackerState> new_states;
  if (images.empty()) return {};
  const DetectionContext context{frame_number, timestamp_ms, timings};
  for (const auto& [camera_id, image] : images) {
    Observation& observation = observations.append_new(camera_id, Observation{});
    observation.frame_number = frame_number;
    observation.image_size = {image.rows, image.cols};
    new_states.append_new(camera_id, TrackerState{});
  }
  for (const auto& stage : stages) {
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

void Tracker::close() {
  for (auto& stage : stages) stage->close();
  for (auto& [backend, session] : sessions) {
    if (session) session->close();
  }
}

void Tracker::reset_temporal_state() {
  for (auto& stage : stages) stage->reset_temporal_state();
}

}  // namespace quiltra::tracking
