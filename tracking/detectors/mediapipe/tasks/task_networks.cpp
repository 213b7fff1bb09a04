/*
 * Runs a detector over a whole image, or a landmark network over one region, by sampling pixels
 * into the model's input, running it and reading its outputs. Both classes reuse their buffers, so
 * an object serves one call at a time, and the model returned by LandmarkNetwork::run must be read
 * before the next run overwrites it.
 */
#include "tracking/detectors/mediapipe/tasks/task_networks.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::tracking::mediapipe_tasks {

// anchors_ is computed from model_ and layout_, so both must stay declared before it in the class.
TaskDetector::TaskDetector(const TaskBundle& bundle, std::string_view member,
                           const TaskDevice& device, DetectorLayout layout)
    : model_(bundle, member, device),
      input_(model_.input_width(), model_.input_height()),
      layout_(std::move(layout)),
      anchors_(ssd_anchors({model_.input_width(), model_.input_height(), layout_.strides})) {
  const std::size_t boxes = anchors_.size();
  // Outputs are told apart by size, not order: with 100 anchors of 16 values, 1600 values are the
  // boxes and 100 the scores.
  for (std::size_t i = 0; i < model_.output_count(); ++i) {
    if (model_.output(i).size() == boxes * layout_.num_coords) boxes_output_ = i;
    if (model_.output(i).size() == boxes) scores_output_ = i;
  }
  // Both indexes start at 0, so they are still equal when neither size was matched.
  if (boxes_output_ == scores_output_ || model_.output_count() != 2) {
    throw ValueError(
        fmt::format("{}: unexpected outputs for this task (expected {} boxes and scores)",
                    model_.what(), boxes));
  }
}

std::vector<Detection> TaskDetector::detect(const cv::Mat& rgb, float min_score) {
  input_.sample(rgb, letterboxed_image_rect(rgb.cols, rgb.rows), Border::ZERO, layout_.range,
                model_.input());
  model_.run();
  decode_detections(
      model_.output(boxes_output_), model_.output(scores_output_), anchors_,
      {layout_.num_coords, layout_.num_keypoints, static_cast<float>(model_.input_width())},
      min_score, decoded_);
  auto detections =
      weighted_non_max_suppression(std::move(decoded_), layout_.suppression_threshold);
  // The vector was given away by the move above, so it is put back into a known empty state.
  decoded_ = {};
  const Letterbox letterbox = square_letterbox(rgb.cols, rgb.rows);
  for (auto& detection : detections) remove_letterbox(detection, letterbox);
  return detections;
}

LandmarkNetwork::LandmarkNetwork(const TaskBundle& bundle, std::string_view member,
                                 const TaskDevice& device, ValueRange range,
                                 std::span<const std::size_t> kept_outputs)
    : model_(bundle, member, device, kept_outputs),
      input_(model_.input_width(), model_.input_height()),
      range_(range) {}

const TaskModel& LandmarkNetwork::run(const cv::Mat& rgb, const NormRect& region) {
  input_.sample(rgb, region, Border::REPLICATE, range_, model_.input());
  model_.run();
  return model_;
}

}  // namespace quiltra::tracking::mediapipe_tasks
