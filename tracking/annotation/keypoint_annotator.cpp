/*
 * Walks the tree of stages in an observation and paints each one's boxes, connection lines and
 * points, styled by the schema registered under the stage's name. A stage without a schema still
 * gets its points, in the default colour and radius, but no boxes or lines. Nothing is carried
 * from one frame to the next, so frames may be drawn in any order.
 */
#include "tracking/annotation/keypoint_annotator.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "tracking/annotation/drawing.h"
#include "tracking/detectors/charuco/type_checks.h"

namespace quiltra::tracking {

std::unique_ptr<KeypointAnnotator> KeypointAnnotator::create(const AnnotatorConfig& config) {
  return std::make_unique<KeypointAnnotator>(
      expect_kind<KeypointAnnotatorConfig>(config, "KeypointAnnotatorConfig"));
}

cv::Mat KeypointAnnotator::annotate(const cv::Mat& image, const Observation& observation) {
  cv::Mat canvas = image.clone();
  draw(canvas, observation);
  return canvas;
}

void KeypointAnnotator::draw(cv::Mat& canvas, const Observation& observation) {
  for (const auto& [name, stage] : observation.stages) draw_stage(canvas, stage);
}

void KeypointAnnotator::draw_stage(cv::Mat& canvas, const StageObservation& stage) const {
  // The lookup uses the stage's own name at every depth, so a child does not inherit its parent's
  // schema.
  const auto found = config_.stage_schemas.find(stage.name);
  const StageAnnotationSchema* schema = found != config_.stage_schemas.end() ? &found->second : nullptr;
  if (schema != nullptr && schema->draw_boxes && !stage.bounding_boxes.empty()) {
    draw_boxes(canvas, stage.bounding_boxes, stage.detector_ran, *schema);
  }
  if (stage.keypoints) draw_keypoints(canvas, *stage.keypoints, schema);
  // Children come after their parent's own drawing and therefore lie on top of it.
  for (const auto& [name, child] : stage.children) draw_stage(canvas, child);
}

void KeypointAnnotator::draw_keypoints(cv::Mat& canvas, const Keypoints& keypoints,
                                       const StageAnnotationSchema* schema) const {
  const double threshold = config_.confidence_threshold;
  const BgrColor point_color = schema ? schema->keypoint_color : config_.default_keypoint_color;
  const int radius = schema ? schema->keypoint_radius : config_.keypoint_radius;

  // Drawable position of a named point, or nothing.
  auto position = [&](std::string_view name) -> std::optional<cv::Point> {
    // Names in a schema need not occur in the keypoints, so presence is checked before the row is
    // looked up. A visibility equal to the threshold still counts: at 0.5, a point with 0.5 is
    // drawn and one with 0.49 is not.
    if (!keypoints.has_name(name)) return std::nullopt;
    const int row = keypoints.index_of(name);
    if (keypoints.visibility()(row) < threshold) return std::nullopt;
    return pixel(keypoints.xyz()(row, 0), keypoints.xyz()(row, 1));
  };
  auto draw_line = [&](const Connection& pair, const BgrColor& color, int thickness) {
    const auto a = position(pair.first);
    const auto b = position(pair.second);
    // A line needs both ends; when one is absent, too faint or non-finite, the connection is left
    // out.
    if (a && b) cv::line(canvas, *a, *b, to_scalar(color), thickness);
  };

  // Point colours set by groups, keyed by views of names the schema holds, so the schema must
  // outlive this map. try_emplace keeps the first entry: a point shared by two coloured groups
  // takes the colour of the one listed first.
  std::unordered_map<std::string_view, BgrColor> colors_by_name;
  if (schema != nullptr) {
    for (const auto& group : schema->connection_groups) {
      if (!group.keypoint_color) continue;
      for (const auto& [a, b] : group.connections) {
        colors_by_name.try_emplace(a, *group.keypoint_color);
        colors_by_name.try_emplace(b, *group.keypoint_color);
      }
    }
    // Groups replace the flat connection list: as soon as one group exists, schema->connections is
    // not drawn.
    if (!schema->connection_groups.empty()) {
      for (const auto& group : schema->connection_groups) {
        for (const auto& pair : group.connections) {
          draw_line(pair, group.connection_color, group.connection_thickness);
        }
      }
    } else {
      for (const auto& pair : schema->connections) {
        draw_line(pair, schema->connection_color, schema->connection_thickness);
      }
    }
  }

  // Points follow the lines so that the filled circles cover the line ends. Names without a group
  // colour fall back to point_color.
  for (int row = 0; row < keypoints.n_points(); ++row) {
    if (keypoints.visibility()(row) < threshold) continue;
    const auto at = pixel(keypoints.xyz()(row, 0), keypoints.xyz()(row, 1));
    if (!at) continue;
    const auto named = colors_by_name.find(keypoints.names()[row]);
    const BgrColor& color = named != colors_by_name.end() ? named->second : point_color;
    cv::circle(canvas, *at, radius, to_scalar(color), cv::FILLED);
  }
}

void draw_boxes(cv::Mat& canvas, const std::vector<BoundingBox>& boxes, bool detector_ran,
                const StageAnnotationSchema& schema) {
  // One colour serves the whole stage, telling boxes from a detector run on this frame apart from
  // reused ones.
  const cv::Scalar color = to_scalar(detector_ran ? schema.box_color_detected : schema.box_color_reused);
  for (const auto& box : boxes) {
    const auto top_left = pixel(box.x1, box.y1);
    const auto bottom_right = pixel(box.x2, box.y2);
    if (!top_left || !bottom_right) continue;
    cv::rectangle(canvas, *top_left, *bottom_right, color, schema.box_thickness);
    const auto label = fmt::format("{:.2f}", box.confidence);
    int baseline = 0;
    // Font, scale and thickness must match the putText call below, or the filled plate will not
    // fit the label.
    const cv::Size text = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
    const cv::Point origin = *top_left;
    // The plate sits on the box's top edge. With the corner at (100, 50) and text 30 by 10, it
    // spans (100, 34) to (134, 50) and the text baseline starts at (102, 46).
    cv::rectangle(canvas, {origin.x, origin.y - text.height - 6},
                  {origin.x + text.width + 4, origin.y}, color, cv::FILLED);
    cv::putText(canvas, label, {origin.x + 2, origin.y - 4}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 0, 0), 1);
  }
}

}  // namespace quiltra::tracking
