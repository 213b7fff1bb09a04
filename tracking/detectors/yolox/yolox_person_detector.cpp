/*
 * Detects people in one image with a YOLOX model run by ONNX Runtime sessions. An image is scaled
 * onto a fixed canvas and laid out as a planar tensor, the session runs the model, and the outputs
 * are turned back into boxes in image pixels. The scale factor travels from the first step to the
 * last in the metadata, as the division by it undoes the scaling. Three output layouts are
 * understood, told apart by the number of outputs and the size of the last dimension. Model
 * specifications attach the ONNX rewrite as a preparation step, which is what leads to the
 * two-output layout.
 */
#include "tracking/detectors/yolox/yolox_person_detector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "runtime/errors.h"
#include "tracking/config/json_fields.h"
#include "tracking/detectors/yolox/yolox_onnx_rewrite.h"

namespace quiltra::tracking {

namespace {

struct YoloxModelRow {
  std::string_view name;
  int height;
  int width;
  std::string_view archive;
};

// The one list of known models: input sizes, download specifications and the names in error
// messages all come from it. Height stands before width, as in the arrays returned by input_size.
constexpr std::array<YoloxModelRow, 2> kModels = {{
    {"yolox-m", 640, 640, "yolox_m_8xb8-300e_humanart-c2c7a14a.zip"},
    {"yolox-tiny", 416, 416, "yolox_tiny_8xb8-300e_humanart-6f3252f9.zip"},
}};
constexpr std::string_view kDownloadBase = "https://download.openmmlab.com/mmpose/v1/projects/rtmposev1/onnx_sdk/";
// Applies to the raw-head layout only and in addition to the configured threshold, so a
// score_threshold below 0.3 has no further effect there.
constexpr double kRawHeadScoreFloor = 0.3;

std::string shape_text(const std::vector<std::int64_t>& shape) {
  // Follows Python's tuple notation, where a single element keeps a comma: {48} gives "(48,)" and
  // {3, 48, 4} gives "(3, 48, 4)".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// Sorted best first (stable among equal confidences), cut to `max_detections`.
std::vector<BoundingBox> finish(std::vector<BoundingBox> boxes, const std::optional<int>& max_detections) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const BoundingBox& a, const BoundingBox& b) { return a.confidence > b.confidence; });
  // No limit keeps all boxes. Zero or a negative limit removes them all, because the start of the
  // erased range is held at 0 or above.
  if (max_detections && static_cast<int>(boxes.size()) > *max_detections) {
    boxes.erase(boxes.begin() + std::max(*max_detections, 0), boxes.end());
  }
  return boxes;
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------------

nlohmann::ordered_json YoloxPersonDetectorConfig::to_json() const {
  // The field model is stored under the key "model_name". A missing detection limit is written as
  // null, which from_json reads back as no limit.
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"model_name", model},
          {"score_threshold", score_threshold},
          {"nms_threshold", nms_threshold},
          {"max_detections", max_detections ? nlohmann::ordered_json(*max_detections) : nlohmann::ordered_json()}};
}

std::shared_ptr<const YoloxPersonDetectorConfig> YoloxPersonDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "YoloxPersonDetectorConfig");
  fields.fixed("detector_type", "yolox_person");
  fields.fixed("session_backend", "onnx");
  auto config = std::make_shared<YoloxPersonDetectorConfig>();
  if (fields.has("model_name")) config->model = fields.text("model_name");
  config->score_threshold = fields.number("score_threshold", config->score_threshold);
  config->nms_threshold = fields.number("nms_threshold", config->nms_threshold);
  // A missing key and a null differ: without the key the default stays, while null switches the
  // limit off.
  if (json.contains("max_detections")) {
    const auto value = fields.optional_integer("max_detections");
    config->max_detections = value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
  }
  return config;
}

std::array<int, 2> YoloxPersonDetectorConfig::input_size() const {
  for (const auto& row : kModels) {
    if (row.name == model) return {row.height, row.width};
  }
  // An unknown name gets this size without an error; model_spec is the function that rejects it.
  return {640, 640};
}

// ---- shared functions ----------------------------------------------------------------------------

std::pair<cv::Mat, double> yolox_letterbox_preprocess(const cv::Mat& img, const std::array<int, 2>& model_input_size) {
  const int height = model_input_size[0];
  const int width = model_input_size[1];
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(114));
  // The smaller ratio makes both sides fit. A 1280 by 720 image on a 640 by 640 canvas has 640 /
  // 720 = 0.889 and 640 / 1280 = 0.5, so it becomes 640 by 360 and rows 360 to 639 keep the grey
  // fill.
  const double ratio = std::min(static_cast<double>(height) / img.rows, static_cast<double>(width) / img.cols);
  const int new_w = static_cast<int>(img.cols * ratio);
  const int new_h = static_cast<int>(img.rows * ratio);
  // A very narrow image can shrink to zero: 2000 by 1 at ratio 0.32 has height 0. cv::resize
  // rejects an empty size, so the canvas then stays plain grey.
  if (new_w > 0 && new_h > 0) {
    cv::Mat resized;
    cv::resize(img, resized, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);
    // Pasted at the top left corner, so mapping boxes back takes only a division by the ratio and
    // no offset.
    resized.copyTo(canvas(cv::Rect(0, 0, new_w, new_h)));
  }
  return {canvas, ratio};
}

// Greedy suppression: keeps the best remaining box, drops those that overlap it too much, and
// repeats. Returns indices into boxes, best score first. boxes and scores must have the same
// length.
std::vector<int> nms(std::span<const BoxXyxy> boxes, std::span<const double> scores, double nms_thr) {
  std::vector<int> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort makes the lower index win among equal scores, so results are repeatable.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  // Corners count as pixels that belong to the box, hence the + 1: from 0 to 9 is a width of 10.
  // The overlap below uses the same convention, as it must for the ratio to be right.
  auto area = [](const BoxXyxy& b) { return (b[2] - b[0] + 1.0) * (b[3] - b[1] + 1.0); };
  std::vector<int> keep;
  while (!order.empty()) {
    const int best = order.front();
    keep.push_back(best);
    const BoxXyxy& a = boxes[best];
    std::vector<int> rest;
    for (std::size_t i = 1; i < order.size(); ++i) {
      const BoxXyxy& b = boxes[order[i]];
      const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.0);
      const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.0);
      const double overlap = w * h;
      const double iou = overlap / (area(a) + area(b) - overlap);
      // For {0, 0, 9, 9} and {5, 0, 14, 9} the overlap is 5 * 10 = 50 and the ratio 50 / (100 +
      // 100 - 50) = 0.333. The second box survives a threshold of 0.45 but not one of 0.3.
      if (iou <= nms_thr) rest.push_back(order[i]);
    }
    // The best box is not carried over, so the list shrinks in each round and the loop ends.
    order = std::move(rest);
  }
  return keep;
}

std::optional<std::vector<DetectionRow>> multiclass_nms(std::span<const BoxXyxy> boxes, std::span<const double> scores,
                                                        int classes, double nms_thr, double score_thr) {
  std::vector<DetectionRow> rows;
  std::vector<BoxXyxy> class_boxes;
  std::vector<double> class_scores;
  for (int c = 0; c < classes; ++c) {
    class_boxes.clear();
    class_scores.clear();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // Scores are stored box by box: with three classes, class 1 of box 2 is at 2 * 3 + 1 = 7.
      const double score = scores[i * classes + c];
      if (score > score_thr) {
        class_boxes.push_back(boxes[i]);
        class_scores.push_back(score);
      }
    }
    // The indices refer to the filtered lists of this class, not to the input boxes. Classes are
    // handled apart, so a box of one class does not suppress a box of another.
    for (const int k : nms(class_boxes, class_scores, nms_thr)) {
      const auto& b = class_boxes[k];
      // A row holds the two corners, the score and the class. Rows are ordered within a class but
      // not across classes.
      rows.push_back({b[0], b[1], b[2], b[3], class_scores[k], static_cast<double>(c)});
    }
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

// ---- detector ------------------------------------------------------------------------------------

YoloxPersonDetector::YoloxPersonDetector(std::shared_ptr<const YoloxPersonDetectorConfig> config,
                                         std::shared_ptr<OnnxSession> session)
    : ObjectDetector(config, session), settings_(*config), onnx_(*session) {}

std::unique_ptr<ObjectDetector> YoloxPersonDetector::create(std::shared_ptr<const ObjectDetectorConfig> config,
                                                            std::shared_ptr<Session> session) {
  auto onnx = require_onnx_session(session);
  auto typed = std::dynamic_pointer_cast<const YoloxPersonDetectorConfig>(config);
  // A null config also ends here, because the cast of a null pointer is null; the message then
  // says NoneType.
  if (!typed) {
    throw TypeError("Expected YoloxPersonDetectorConfig, got " +
                    (config ? short_type_name(typeid(*config)) : std::string("NoneType")));
  }
  return std::make_unique<YoloxPersonDetector>(std::move(typed), std::move(onnx));
}

OnnxModelSpec YoloxPersonDetector::model_spec(std::string_view model_name) {
  for (const auto& row : kModels) {
    if (row.name != model_name) continue;
    OnnxModelSpec model_entry;
    model_entry.name = std::string(model_name);
    model_entry.source.url = fmt::format("{}{}", kDownloadBase, row.archive);
    model_entry.input_size = {row.height, row.width};
    // Ties the download to the rewrite: whoever loads this specification passes the file's path
    // through the function and uses the path it returns.
    model_entry.prepare = [](const std::filesystem::path& path) { return prepare_yolox_onnx(path); };
    return model_entry;
  }
  std::vector<std::string> names;
  for (const auto& row : kModels) names.push_back(fmt::format("'{}'", row.name));
  throw ValueError(fmt::format("Unknown YOLOX model '{}'. Available: [{}]", model_name, fmt::join(names, ", ")));
}

const OrderedMap<OnnxModelSpec>& YOLOX_MODEL_SPECS() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. Entries
  // keep the order of kModels.
  static const OrderedMap<OnnxModelSpec> table = [] {
    OrderedMap<OnnxModelSpec> specs;
    for (const auto& row : kModels) specs.insert_or_assign(row.name, YoloxPersonDetector::model_spec(row.name));
    return specs;
  }();
  return table;
}

// Produces a tensor without a batch dimension; detect adds it. Values stay in the range 0 to 255
// and the channels keep the order of the image.
Preprocessed YoloxPersonDetector::preprocess(const cv::Mat& image) const {
  if (image.type() != CV_8UC3) throw ValueError("YoloxPersonDetector expects an 8-bit three-channel image");
  const auto [height, width] = settings_.input_size();
  const auto [canvas, ratio] = yolox_letterbox_preprocess(image, {height, width});
  Tensor tensor{{3, height, width}, std::vector<float>(static_cast<std::size_t>(3) * height * width)};
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = canvas.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x, ++i) {
      // OpenCV interleaves the channels while the model wants one plane after another. At 640 by
      // 640 a plane has 409600 values; for x = 2, y = 1 the index i is 642, so channel 2 goes to 2
      // * 409600 + 642 = 819842.
      for (int c = 0; c < 3; ++c) tensor.values[c * plane + i] = row[3 * x + c];
    }
  }
  return Preprocessed{std::move(tensor), YoloxMetadata{ratio, {image.rows, image.cols}, false}};
}

std::vector<BoundingBox> YoloxPersonDetector::detect(const cv::Mat& image, const DetectionContext* /*context*/,
                                                     const Keypoints* /*parent_keypoints*/) {
  Preprocessed input = preprocess(image);
  const auto& tensor = std::get<Tensor>(input.input);
  const std::string& input_name = onnx_.get_session(settings_.model).input_names.at(0);
  // Puts a batch of one in front of channels, height and width.
  const std::array<std::int64_t, 4> shape = {1, tensor.shape[0], tensor.shape[1], tensor.shape[2]};
  const OnnxInput named{input_name, shape, tensor.values};
  return postprocess(onnx_.run(settings_.model, std::span(&named, 1)), input.metadata);
}

std::vector<BoundingBox> YoloxPersonDetector::postprocess(const std::vector<Tensor>& raw,
                                                          const DetectorMetadata& metadata) const {
  const auto* letterbox = std::get_if<YoloxMetadata>(&metadata);
  if (letterbox == nullptr) throw TypeError("YOLOX post-processing needs YoloxMetadata");
  if (raw.empty()) throw RuntimeError("YOLOX model returned no outputs");
  const double ratio = letterbox->ratio;
  std::vector<BoundingBox> boxes;

  // Two outputs are taken for the model made by ensure_prenms_model, whose order is boxes, then
  // scores.
  if (raw.size() == 2) {  // pre-suppression boxes and scores
    const Tensor& b = raw[0];
    const Tensor& s = raw[1];
    if (b.shape.size() == 3 && b.shape[0] != 1) {
      throw ValueError(fmt::format(
          "_postprocess_prenms expects one image, got boxes with batch dim {} (shape {}). Split the batch per "
          "camera before calling postprocess.",
          b.shape[0], shape_text(b.shape)));
    }
    if (b.shape.size() != 2 && b.shape.size() != 3) {
      throw ValueError(fmt::format("Expected pre-NMS boxes with ndim 2 or 3, got shape {}.", shape_text(b.shape)));
    }
    // Scores may also come as a plain list: {48} passes because it has no batch dimension, {1, 48}
    // because that dimension is 1.
    if (s.shape.size() > 1 && s.shape[0] != 1) {
      throw ValueError(fmt::format(
          "_postprocess_prenms expects one image, got scores with batch dim {} (shape {}). Split the batch per "
          "camera before calling postprocess.",
          s.shape[0], shape_text(s.shape)));
    }
    if (b.shape.back() != 4) {
      throw ValueError(fmt::format("Expected pre-NMS boxes with 4 coordinates, got shape {}.", shape_text(b.shape)));
    }
    const std::size_t count = b.values.size() / 4;
    if (count != s.values.size()) {
      throw ValueError(fmt::format(
          "Pre-NMS anchor count mismatch: {} boxes vs {} scores. The two pre-NMS graph outputs are not aligned "
          "to the same anchor grid.",
          count, s.values.size()));
    }
    std::vector<BoxXyxy> kept_boxes;
    std::vector<double> kept_scores;
    for (std::size_t i = 0; i < count; ++i) {
      // Weak candidates go before the suppression, whose cost grows with the number of boxes.
      // multiclass_nms applies the same strict comparison again and drops nothing more here.
      if (s.values[i] <= settings_.score_threshold) continue;
      kept_boxes.push_back({b.values[4 * i] / ratio, b.values[4 * i + 1] / ratio, b.values[4 * i + 2] / ratio,
                            b.values[4 * i + 3] / ratio});
      kept_scores.push_back(s.values[i]);
    }
    if (kept_boxes.empty()) return {};
    if (const auto rows = multiclass_nms(kept_boxes, kept_scores, 1, settings_.nms_threshold, settings_.score_threshold)) {
      for (const auto& r : *rows) boxes.emplace_back(r[0], r[1], r[2], r[3], r[4]);
    }
    return finish(std::move(boxes), settings_.max_detections);
  }

  const Tensor& out = raw[0];
  const std::int64_t last = out.shape.empty() ? 0 : out.shape.back();
  if (last < 5) {
    throw RuntimeError(fmt::format("Unexpected YOLOX output shape {}", shape_text(out.shape)));
  }
  // The dimension before the last counts the rows: {1, 100, 5} has 100, while a plain {5} is a
  // single row.
  const std::size_t rows = out.shape.size() >= 2 ? static_cast<std::size_t>(out.shape[out.shape.size() - 2]) : 1;
  // Only the first image is read, as the batch dimension is not checked for this layout.
  const float* data = out.values.data();  // image 0
  // Five values are a box and its score, so there is nothing left to suppress; threshold, scaling
  // and the final sort still apply.
  if (last == 5) {  // already suppressed
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = data + r * 5;
      if (row[4] > settings_.score_threshold) {
        boxes.emplace_back(row[0] / ratio, row[1] / ratio, row[2] / ratio, row[3] / ratio, row[4]);
      }
    }
    return finish(std::move(boxes), settings_.max_detections);
  }

  // Raw head: cx, cy, w, h, objectness, class scores per grid cell of strides 8, 16, 32.
  const auto [height, width] = settings_.input_size();
  // Four box values and the objectness come before the class scores, so a last dimension of 85
  // means 80 classes.
  const int classes = static_cast<int>(last) - 5;
  std::vector<BoxXyxy> cell_boxes;
  std::vector<double> cell_scores;
  cell_boxes.reserve(rows);
  cell_scores.reserve(rows * classes);
  std::size_t r = 0;
  // r runs on across the three grids, so their order must match that of the model's rows. A 640 by
  // 640 input has 6400 + 1600 + 400 = 8400 cells, a 416 by 416 input 2704 + 676 + 169 = 3549.
  for (const int stride : {8, 16, 32}) {
    for (int gy = 0; gy < height / stride; ++gy) {
      for (int gx = 0; gx < width / stride; ++gx, ++r) {
        // Tested before the row is read, because the pointer would otherwise run past the data.
        if (r >= rows) throw ValueError(fmt::format("YOLOX head output has {} rows, fewer than its grid cells", rows));
        const float* row = data + r * last;
        // The model gives offsets in units of cells. At stride 8, column 10 and offset 0.5 the
        // centre is 10.5 * 8 = 84.
        const double cx = (row[0] + gx) * stride;
        const double cy = (row[1] + gy) * stride;
        // Sizes are given as logarithms in units of the stride: 0 means one stride, which is 8
        // pixels on the finest grid.
        const double w = std::exp(static_cast<double>(row[2])) * stride;
        const double h = std::exp(static_cast<double>(row[3])) * stride;
        cell_boxes.push_back({(cx - w / 2) / ratio, (cy - h / 2) / ratio, (cx + w / 2) / ratio, (cy + h / 2) / ratio});
        for (int c = 0; c < classes; ++c) cell_scores.push_back(static_cast<double>(row[4]) * row[5 + c]);
      }
    }
  }
  // Rows left over mean that the model's input size differs from the configured one, and the cells
  // above were matched wrongly.
  if (r != rows) throw ValueError(fmt::format("YOLOX head output has {} rows, expected {} grid cells", rows, r));
  if (const auto detections =
          multiclass_nms(cell_boxes, cell_scores, classes, settings_.nms_threshold, settings_.score_threshold)) {
    for (const auto& d : *detections) {
      // Only class 0 is reported. Comparing with 0.0 is exact because the class number was
      // converted from an int.
      if (d[4] > kRawHeadScoreFloor && d[5] == 0.0) boxes.emplace_back(d[0], d[1], d[2], d[3], d[4]);
    }
  }
  return finish(std::move(boxes), settings_.max_detections);
}

void register_yolox_person_detector(ObjectDetectorRegistry& registry) {
  // The key equals the detector_type that from_json expects. The lambda is needed because
  // from_json returns a pointer to the derived type, while the registry entry deals in the base
  // type.
  registry.add("yolox_person",
               {"YoloxPersonDetector", &YoloxPersonDetector::create,
                [](const nlohmann::ordered_json& json) -> std::shared_ptr<const ObjectDetectorConfig> {
                  return YoloxPersonDetectorConfig::from_json(json);
                }});
}

}  // namespace quiltra::tracking
