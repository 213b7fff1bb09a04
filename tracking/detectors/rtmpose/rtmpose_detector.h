#pragma once
// Top-down RTMPose keypoint detectors on the ONNX session: the whole-body detector (133 points:
// body and feet, right hand, left hand, face), the body (23), single-hand (21) and face (106)
// detectors. Each crops the whole input image (already the region of interest) with padding and
// aspect correction, runs its SimCC model and reports points below `confidence_threshold` as
// undetected (NaN, visibility 0). The four differ only in their model table, schema file and
// names (RTMPoseFamily). No failure is caught here: every one reaches the caller unchanged.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"
#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/sessions/onnx_session.h"

namespace quiltra::tracking {

struct RTMPoseModelRow {
  std::string_view name;
  int height;
  int width;
  std::string_view archive;
};

// What tells the four detectors apart.
struct RTMPoseFamily {
  std::string_view word;            // "wholebody", "body", "hand", "face" (in messages)
  std::string_view detector_type;   // registry key
  std::string_view detector_class;
  std::string_view config_class;
  std::string_view default_model;
  std::array<int, 2> fallback_input_size;  // height, width for names not in the table
  std::string_view archive_path;           // below the download endpoint
  std::vector<RTMPoseModelRow> models;     // table order
  std::string_view schema_file;            // below keypoint_detectors_folder()
  std::optional<std::string_view> mapping_file;
  bool wholebody_order;  // outputs in COCO-WholeBody order, reordered to the schema
};

const RTMPoseFamily& rtmpose_wholebody_family();
const RTMPoseFamily& rtmpose_body_family();
const RTMPoseFamily& rtmpose_hand_family();
const RTMPoseFamily& rtmpose_face_family();

// Base address of the public model download endpoint (QUILTRA_MODEL_BASE_URL may replace its host).
inline constexpr std::string_view RTMPOSE_DOWNLOAD_BASE = "https://download.openmmlab.com/";

// Schema slot i takes model output MODEL_TO_SCHEMA_PERM[i]: model points 0-22, 112-132 (right
// hand), 91-111 (left hand), 23-90 (face).
const std::array<int, 133>& MODEL_TO_SCHEMA_PERM();

// ---- configurations ------------------------------------------------------------------------------

class RTMPoseConfigBase : public KeypointDetectorConfig {
 public:
  explicit RTMPoseConfigBase(const RTMPoseFamily& family);
  std::string_view detector_type() const override { return family_->detector_type; }
  std::string_view session_backend() const override { return "onnx"; }
  std::optional<std::string> model_name() const override { return model; }
  nlohmann::ordered_json to_json() const override;
  // The table's (height, width) for `model`; the family's fallback for other names.
  std::array<int, 2> input_size() const;
  const RTMPoseFamily& family() const { return *family_; }

  std::string model;  // "model_name": a row of the model table
  double confidence_threshold = 0.004;

 protected:
  // Fills the fields from the stored form (fixed keys checked).
  void read_json(const nlohmann::ordered_json& json);

 private:
  const RTMPoseFamily* family_;
};

class RTMPoseDetectorConfig : public RTMPoseConfigBase {
 public:
  RTMPoseDetectorConfig() : RTMPoseConfigBase(rtmpose_wholebody_family()) {}
  static std::shared_ptr<const RTMPoseDetectorConfig> from_json(const nlohmann::ordered_json& json);
};
class RTMPoseBodyDetectorConfig : public RTMPoseConfigBase {
 public:
  RTMPoseBodyDetectorConfig() : RTMPoseConfigBase(rtmpose_body_family()) {}
  static std::shared_ptr<const RTMPoseBodyDetectorConfig> from_json(const nlohmann::ordered_json& json);
};
class RTMPoseHandDetectorConfig : public RTMPoseConfigBase {
 public:
  RTMPoseHandDetectorConfig() : RTMPoseConfigBase(rtmpose_hand_family()) {}
  static std::shared_ptr<const RTMPoseHandDetectorConfig> from_json(const nlohmann::ordered_json& json);
};
class RTMPoseFaceDetectorConfig : public RTMPoseConfigBase {
 public:
  RTMPoseFaceDetectorConfig() : RTMPoseConfigBase(rtmpose_face_family()) {}
  static std::shared_ptr<const RTMPoseFaceDetectorConfig> from_json(const nlohmann::ordered_json& json);
};

// ---- detectors -----------------------------------------------------------------------------------

class RTMPoseDetectorBase : public KeypointDetector {
 public:
  RTMPoseDetectorBase(std::shared_ptr<const RTMPoseConfigBase> config,
                      std::shared_ptr<OnnxSession> session,
                      const std::vector<std::string>& point_names);

  // Pre-processing, one inference of batch 1 on the session, decoding.
  Keypoints detect(const cv::Mat& image, const DetectionContext* context) override;
  // A (3, H, W) normalised tensor of the whole image's crop, with its RTMPoseMetadata.
  Preprocessed preprocess(const cv::Mat& image) const override;
  // `raw`: simcc_x and simcc_y of one image, each with a leading axis of 1.
  Keypoints postprocess(const std::vector<Tensor>& raw, const DetectorMetadata& metadata) const override;
  std::vector<Connection> connections() const override;
  const std::vector<std::string>& point_names() const override { return point_names_; }

  const RTMPoseConfigBase& settings() const { return settings_; }

 private:
  const RTMPoseConfigBase& settings_;
  OnnxSession& onnx_;
  const std::vector<std::string>& point_names_;
};

class RTMPoseKeypointDetector : public RTMPoseDetectorBase {
 public:
  using RTMPoseDetectorBase::RTMPoseDetectorBase;
  // TypeError "Expected OnnxSession, got ..." / "Expected RTMPoseDetectorConfig, got ...".
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  // ValueError "Unknown RTMPose wholebody model '...'. Available: [...]" for a name not in the table.
  static OnnxModelSpec model_spec(std::string_view model_name = "rtmw-x-l_256x192");
  // The schema's names, read once per process (ValueError unless 133).
  static const std::vector<std::string>& schema_point_names();
  // Connections by region: "body", "right_hand", "left_hand", "face".
  static OrderedMap<std::vector<Connection>> connection_groups();
};

class RTMPoseBodyDetector : public RTMPoseDetectorBase {
 public:
  using RTMPoseDetectorBase::RTMPoseDetectorBase;
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  static OnnxModelSpec model_spec(std::string_view model_name = "rtmpose-m_256x192");
  static const std::vector<std::string>& schema_point_names();
  static std::filesystem::path canonical_mapping_path();
};

class RTMPoseHandDetector : public RTMPoseDetectorBase {
 public:
  using RTMPoseDetectorBase::RTMPoseDetectorBase;
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  static OnnxModelSpec model_spec(std::string_view model_name = "rtmpose-m_256x256");
  static const std::vector<std::string>& schema_point_names();
  static std::filesystem::path canonical_mapping_path();
};

class RTMPoseFaceDetector : public RTMPoseDetectorBase {
 public:
  using RTMPoseDetectorBase::RTMPoseDetectorBase;
  static std::unique_ptr<KeypointDetector> create(std::shared_ptr<const KeypointDetectorConfig> config,
                                                  std::shared_ptr<Session> session);
  static OnnxModelSpec model_spec(std::string_view model_name = "rtmpose-m_256x256");
  static const std::vector<std::string>& schema_point_names();
};

// The OnnxModelSpec of a family's table row (no download).
OnnxModelSpec rtmpose_model_spec(const RTMPoseFamily& family, std::string_view model_name);

// Model name -> OnnxModelSpec for every table row, in table order.
const OrderedMap<OnnxModelSpec>& RTMPOSE_MODEL_SPECS();
const OrderedMap<OnnxModelSpec>& RTMPOSE_BODY_MODEL_SPECS();
const OrderedMap<OnnxModelSpec>& RTMPOSE_HAND_MODEL_SPECS();
const OrderedMap<OnnxModelSpec>& RTMPOSE_FACE_MODEL_SPECS();

// Reads the four schemas (failing as their loaders do) and registers the four detectors in the
// order whole-body, body, hand, face.
void register_rtmpose_detectors(KeypointDetectorRegistry& registry = KEYPOINT_DETECTOR_REGISTRY());

}  // namespace quiltra::tracking
