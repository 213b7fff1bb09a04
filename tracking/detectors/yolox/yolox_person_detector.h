#pragma once
// Person boxes in a whole frame from a YOLOX model on the ONNX session ("yolox_person"): the frame
// is letterboxed into the model's square input (top-left, grey 114 padding, raw 0-255 BGR values),
// the model runs prepared for any batch and cut before its own suppression, and the candidates are
// suppressed here. Boxes are in frame pixels (not clipped), best first, at most `max_detections`.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/sessions/onnx_session.h"

namespace quiltra::tracking {

class YoloxPersonDetectorConfig : public ObjectDetectorConfig {
 public:
  std::string_view detector_type() const override { return "yolox_person"; }
  std::string_view session_backend() const override { return "onnx"; }
  std::optional<std::string> model_name() const override { return model; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const YoloxPersonDetectorConfig> from_json(const nlohmann::ordered_json& json);
  // (height, width) of the table row; 640 x 640 for other names.
  std::array<int, 2> input_size() const;

  std::string model = "yolox-m";  // "model_name"
  double score_threshold = 0.7;
  double nms_threshold = 0.45;
  std::optional<int> max_detections = 1;  // none keeps all
};

// x1, y1, x2, y2, score, class index.
using DetectionRow = std::array<double, 6>;
using BoxXyxy = std::array<double, 4>;

// (letterboxed 8-bit image of `model_input_size` (height, width), ratio).
std::pair<cv::Mat, double> yolox_letterbox_preprocess(const cv::Mat& img, const std::array<int, 2>& model_input_size);

// Indices of the kept boxes in the order of selection (inclusive-pixel IoU, removed when above
// `nms_thr`).
std::vector<int> nms(std::span<const BoxXyxy> boxes, std::span<const double> scores, double nms_thr);

// Per class column (scores: one row per box, `classes` columns), candidates above `score_thr`
// suppressed on their own; none when nothing survives.
std::optional<std::vector<DetectionRow>> multiclass_nms(std::span<const BoxXyxy> boxes,
                                                        std::span<const double> scores, int classes,
                                                        double nms_thr, double score_thr);

class YoloxPersonDetector : public ObjectDetector {
 public:
  YoloxPersonDetector(std::shared_ptr<const YoloxPersonDetectorConfig> config, std::shared_ptr<OnnxSession> session);
  // TypeError "Expected OnnxSession, got ..." / "Expected YoloxPersonDetectorConfig, got ...".
  static std::unique_ptr<ObjectDetector> create(std::shared_ptr<const ObjectDetectorConfig> config,
                                                std::shared_ptr<Session> session);
  // ValueError "Unknown YOLOX model '...'. Available: [...]".
  static OnnxModelSpec model_spec(std::string_view model_name = "yolox-m");

  std::vector<BoundingBox> detect(const cv::Mat& image, const DetectionContext* context,
                                  const Keypoints* parent_keypoints) override;
  Preprocessed preprocess(const cv::Mat& image) const override;
  // The number of outputs selects the decoding: two = pre-suppression boxes and scores; one = rows
  // already suppressed (5 values) or the raw head (more than 5).
  std::vector<BoundingBox> postprocess(const std::vector<Tensor>& raw, const DetectorMetadata& metadata) const override;

 private:
  const YoloxPersonDetectorConfig& settings_;
  OnnxSession& onnx_;
};

const OrderedMap<OnnxModelSpec>& YOLOX_MODEL_SPECS();

void register_yolox_person_detector(ObjectDetectorRegistry& registry = OBJECT_DETECTOR_REGISTRY());

}  // namespace quiltra::tracking
