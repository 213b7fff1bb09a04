#pragma once
// The general annotator of skeleton trackers: for every stage of an observation, depth first, its
// boxes (when its schema asks), the lines between its points and the points, styled by the stage's
// name. Keeps nothing between frames.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracking/annotation/annotator.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::tracking {

// Lines of one colour; a pair naming one point twice draws a dot of the line thickness.
struct ConnectionGroupSchema {
  std::vector<Connection> connections{};
  BgrColor connection_color;
  int connection_thickness = 2;
  // When set, the colour of every point the group's pairs name (the first group naming a point wins).
  std::optional<BgrColor> keypoint_color{};
};

struct StageAnnotationSchema {
  std::vector<Connection> connections;  // not drawn when connection_groups is not empty
  BgrColor keypoint_color{0, 255, 0};
  BgrColor connection_color{0, 200, 0};
  int keypoint_radius = 4;
  int connection_thickness = 2;
  bool draw_boxes = false;
  BgrColor box_color_detected{0, 200, 0};  // the object detector ran on this frame
  BgrColor box_color_reused{0, 140, 255};  // the box was carried over from an earlier frame
  int box_thickness = 2;
  std::vector<ConnectionGroupSchema> connection_groups;
};

class KeypointAnnotatorConfig : public AnnotatorConfig {
 public:
  // Looked up by each stage's own name, at any depth of the stage tree.
  std::map<std::string, StageAnnotationSchema, std::less<>> stage_schemas;
  // Stages without a schema: points only, in this colour, radius and thickness.
  BgrColor default_keypoint_color{0, 255, 0};
  BgrColor default_connection_color{0, 200, 0};
  int keypoint_radius = 4;
  int connection_thickness = 2;
  // Points below it are not drawn, nor lines touching them.
  double confidence_threshold = 0.0;
};

class KeypointAnnotator : public Annotator {
 public:
  // TypeError "Expected KeypointAnnotatorConfig, got ..." for another configuration.
  static std::unique_ptr<KeypointAnnotator> create(const AnnotatorConfig& config);
  explicit KeypointAnnotator(KeypointAnnotatorConfig config) : config_(std::move(config)) {}

  cv::Mat annotate(const cv::Mat& image, const Observation& observation) override;
  void draw(cv::Mat& canvas, const Observation& observation) override;

  const KeypointAnnotatorConfig& config() const { return config_; }

 private:
  void draw_stage(cv::Mat& canvas, const StageObservation& stage) const;
  void draw_keypoints(cv::Mat& canvas, const Keypoints& keypoints,
                      const StageAnnotationSchema* schema) const;

  KeypointAnnotatorConfig config_;
};

// Rectangle and confidence label (two decimals, black on a filled tab in the box colour) of every
// box, in the detected or reused colour by `detector_ran`.
void draw_boxes(cv::Mat& canvas, const std::vector<BoundingBox>& boxes, bool detector_ran,
                const StageAnnotationSchema& schema);

}  // namespace quiltra::tracking
