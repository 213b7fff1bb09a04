/*
 * Turns an image into named keypoints through an ONNX model, with one shared detector base serving
 * four model families. What is specific to a family sits in a static RTMPoseFamily: the config
 * points to it, and the base reads input size, point order and schema file through that config.
 * Detection runs preprocessing, one session run and postprocessing, and the crop's center and
 * scale travel in the metadata so that points can be mapped back to image pixels. Family data,
 * spec tables and point names are built on first use and shared for the rest of the process.
 */
#include "tracking/detectors/rtmpose/rtmpose_detector.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "runtime/errors.h"
#include "tracking/config/json_fields.h"
#include "tracking/detectors/rtmpose/rtmpose_processing.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::tracking {

namespace {

// Shared body of the four create functions. The session is checked before the config, so when both
// are wrong the session error is the one reported.
template <class Config, class Detector>
std::unique_ptr<KeypointDetector> create_checked(
    const std::shared_ptr<const KeypointDetectorConfig>& config,
    const std::shared_ptr<Session>& session) {
  auto onnx = require_onnx_session(session);
  // The cast gives null both for a null config and for another family's config, so one test covers
  // the two; the message then tells them apart as "NoneType" or the actual type name.
  auto typed = std::dynamic_pointer_cast<const Config>(config);
  if (!typed) {
    // The temporary Config dies at the end of this statement, but family() refers to a
    // function-local static, so the reference stays valid.
    const auto& family = Config().family();
    throw TypeError(fmt::format("Expected {}, got {}", family.config_class,
                                config ? short_type_name(typeid(*config)) : "NoneType"));
  }
  return std::make_unique<Detector>(std::move(typed), std::move(onnx),
                                    Detector::schema_point_names());
}

// Lists model output indices in schema order by walking four inclusive ranges. Their lengths 23 +
// 21 + 21 + 68 add up to 133, so each slot is written exactly once; a changed range must keep that
// sum or perm is overrun or left partly zero. For example, slot 23 gets 112, slot 44 gets 91 and
// slot 65 gets 23.
std::array<int, 133> build_permutation() {
  std::array<int, 133> perm{};
  std::size_t slot = 0;
  for (const auto& [first, last] :
       {std::pair{0, 22}, std::pair{112, 132}, std::pair{91, 111}, std::pair{23, 90}}) {
    for (int i = first; i <= last; ++i) perm[slot++] = i;
  }
  return perm;
}

// Looks each row up again by its own name, so the unknown-name error cannot arise here, and two
// rows sharing a name would both yield the first one's spec.
OrderedMap<OnnxModelSpec> build_spec_table(const RTMPoseFamily& family) {
  OrderedMap<OnnxModelSpec> table;
  for (const auto& row : family.models)
    table.insert_or_assign(row.name, rtmpose_model_spec(family, row.name));
  return table;
}

}  // namespace

// ---- families
// ------------------------------------------------------------------------------------

const RTMPoseFamily& rtmpose_wholebody_family() {
  // Configs keep a raw pointer to this object, so it must be a static and not a value returned by
  // copy. The default model has to match a row name in the table: otherwise input_size would use
  // the fallback and rtmpose_model_spec would throw for it.
  static const RTMPoseFamily family{
      "wholebody",
      "rtmpose",
      "RTMPoseKeypointDetector",
      "RTMPoseDetectorConfig",
      "rtmw-x-l_256x192",
      {256, 192},
      "mmpose/v1/projects/rtmw/onnx_sdk/",
      {{"rtmw-x-l_384x288", 384, 288, "rtmw-dw-x-l_simcc-cocktail14_270e-384x288_20231122.zip"},
       {"rtmw-x-l_256x192", 256, 192, "rtmw-dw-x-l_simcc-cocktail14_270e-256x192_20231122.zip"},
       {"rtmw-l-m_256x192", 256, 192, "rtmw-dw-l-m_simcc-cocktail14_270e-256x192_20231122.zip"}},
      "rtmpose/wholebody/rtmpose_wholebody.yaml",
      std::nullopt,
      true};
  return family;
}

const RTMPoseFamily& rtmpose_body_family() {
  // The mapping file must stay set here, because RTMPoseBodyDetector::canonical_mapping_path
  // dereferences the optional without testing it.
  static const RTMPoseFamily family{
      "body",
      "rtmpose_body",
      "RTMPoseBodyDetector",
      "RTMPoseBodyDetectorConfig",
      "rtmpose-m_256x192",
      {256, 192},
      "mmpose/v1/projects/rtmposev1/onnx_sdk/",
      {{"rtmpose-s_256x192", 256, 192,
        "rtmpose-s_simcc-body7_pt-body7_420e-256x192-acd4a1ef_20230504.zip"},
       {"rtmpose-m_256x192", 256, 192,
        "rtmpose-m_simcc-body7_pt-body7_420e-256x192-e48f03d0_20230504.zip"}},
      "rtmpose/body/rtmpose_body.yaml",
      "rtmpose/body/rtmpose_body_to_canonical_mapping.yaml",
      false};
  return family;
}

const RTMPoseFamily& rtmpose_hand_family() {
  // As with the body family, the mapping file is dereferenced unconditionally by this family's
  // canonical_mapping_path.
  static const RTMPoseFamily family{
      "hand",
      "rtmpose_hand",
      "RTMPoseHandDetector",
      "RTMPoseHandDetectorConfig",
      "rtmpose-m_256x256",
      {256, 256},
      "mmpose/v1/projects/rtmposev1/onnx_sdk/",
      {{"rtmpose-m_256x256", 256, 256,
        "rtmpose-m_simcc-hand5_pt-aic-coco_210e-256x256-74fb594_20230320.zip"}},
      "rtmpose/hand/rtmpose_hand.yaml",
      "rtmpose/hand/rtmpose_hand_to_canonical_mapping.yaml",
      false};
  return family;
}

const RTMPoseFamily& rtmpose_face_family() {
  // There is no mapping file, and RTMPoseFaceDetector accordingly offers no
  // canonical_mapping_path.
  static const RTMPoseFamily family{
      "face",
      "rtmpose_face",
      "RTMPoseFaceDetector",
      "RTMPoseFaceDetectorConfig",
      "rtmpose-m_256x256",
      {256, 256},
      "mmpose/v1/projects/rtmposev1/onnx_sdk/",
      {{"rtmpose-m_256x256", 256, 256,
        "rtmpose-m_simcc-face6_pt-in1k_120e-256x256-72a37400_20230529.zip"}},
      "rtmpose/face/rtmpose_face.yaml",
      std::nullopt,
      false};
  return family;
}

const std::array<int, 133>& MODEL_TO_SCHEMA_PERM() {
  static const std::array<int, 133> perm = build_permutation();
  return perm;
}

// Finds the row by exact, case-sensitive name. Unlike input_size, which falls back for an unknown
// name, this throws, since without a row there is no archive to point to.
OnnxModelSpec rtmpose_model_spec(const RTMPoseFamily& family, std::string_view model_name) {
  for (const auto& row : family.models) {
    if (row.name != model_name) continue;
    OnnxModelSpec entry;
    entry.name = std::string(model_name);
    // The three parts are joined with no separator, so the base and the archive path must each end
    // in a slash.
    entry.source.url =
        fmt::format("{}{}{}", RTMPOSE_DOWNLOAD_BASE, family.archive_path, row.archive);
    entry.input_size = {row.height, row.width};
    // The optional must be given an empty map before it can be written through on the next line.
    // The entry lets CoreML use the CPU and GPU but not the Neural Engine.
    entry.coreml_options = OrderedMap<std::string>{};
    entry.coreml_options->insert_or_assign("MLComputeUnits", "CPUAndGPU");
    return entry;
  }
  // The message quotes the valid names in table order, for example "Available:
  // ['rtmpose-s_256x192', 'rtmpose-m_256x192']" for the body family.
  std::vector<std::string> names;
  for (const auto& row : family.models) names.push_back(fmt::format("'{}'", row.name));
  throw ValueError(fmt::format("Unknown RTMPose {} model '{}'. Available: [{}]", family.word,
                               model_name, fmt::join(names, ", ")));
}

const OrderedMap<OnnxModelSpec>& RTMPOSE_MODEL_SPECS() {
  // Initialisation of a function-local static is thread-safe and happens on the first call; later
  // calls return the same table.
  static const auto table = build_spec_table(rtmpose_wholebody_family());
  return table;
}
const OrderedMap<OnnxModelSpec>& RTMPOSE_BODY_MODEL_SPECS() {
  static const auto table = build_spec_table(rtmpose_body_family());
  return table;
}
const OrderedMap<OnnxModelSpec>& RTMPOSE_HAND_MODEL_SPECS() {
  static const auto table = build_spec_table(rtmpose_hand_family());
  return table;
}
const OrderedMap<OnnxModelSpec>& RTMPOSE_FACE_MODEL_SPECS() {
  static const auto table = build_spec_table(rtmpose_face_family());
  return table;
}

// ---- configurations
// ------------------------------------------------------------------------------

RTMPoseConfigBase::RTMPoseConfigBase(const RTMPoseFamily& family)
    : model(family.default_model), family_(&family) {}

// Searches on each call because model is a public field that can change after construction. The
// result is (height, width), while the processing functions take (width, height), so callers have
// to swap it.
std::array<int, 2> RTMPoseConfigBase::input_size() const {
  for (const auto& row : family_->models) {
    if (row.name == model) return {row.height, row.width};
  }
  return family_->fallback_input_size;
}

// Writes the same four keys that read_json looks at, so a stored config can be loaded again.
nlohmann::ordered_json RTMPoseConfigBase::to_json() const {
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"model_name", model},
          {"confidence_threshold", confidence_threshold}};
}

// Expects family_ to be set already, since the fixed detector type and the class name given to
// JsonFields come from it. An absent model_name leaves the family's default in place, and a name
// outside the table is not rejected here.
void RTMPoseConfigBase::read_json(const nlohmann::ordered_json& json) {
  const JsonFields fields(json, family_->config_class);
  fields.fixed("detector_type", family_->detector_type);
  fields.fixed("session_backend", "onnx");
  if (fields.has("model_name")) model = fields.text("model_name");
  confidence_threshold = fields.number("confidence_threshold", confidence_threshold);
}

// The default constructor picks the family, then read_json overwrites the fields. The object is
// mutable only inside this function; callers receive it as const.
std::shared_ptr<const RTMPoseDetectorConfig> RTMPoseDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  auto config = std::make_shared<RTMPoseDetectorConfig>();
  config->read_json(json);
  return config;
}
std::shared_ptr<const RTMPoseBodyDetectorConfig> RTMPoseBodyDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  auto config = std::make_shared<RTMPoseBodyDetectorConfig>();
  config->read_json(json);
  return config;
}
std::shared_ptr<const RTMPoseHandDetectorConfig> RTMPoseHandDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  auto config = std::make_shared<RTMPoseHandDetectorConfig>();
  config->read_json(json);
  return config;
}
std::shared_ptr<const RTMPoseFaceDetectorConfig> RTMPoseFaceDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  auto config = std::make_shared<RTMPoseFaceDetectorConfig>();
  config->read_json(json);
  return config;
}

// ---- detectors
// -----------------------------------------------------------------------------------

RTMPoseDetectorBase::RTMPoseDetectorBase(std::shared_ptr<const RTMPoseConfigBase> config,
                                         std::shared_ptr<OnnxSession> session,
                                         const std::vector<std::string>& point_names)
    : KeypointDetector(config, session),
      settings_(*config),
      onnx_(*session),
      point_names_(point_names) {}

// Treats the whole image as the bounding box, so a 640x480 image has its center at (320, 240).
Preprocessed RTMPoseDetectorBase::preprocess(const cv::Mat& image) const {
  // normalize_to_chw reads three bytes per pixel, so other layouts are stopped here. A
  // default-constructed cv::Mat has type CV_8UC1 and is refused as well.
  if (image.type() != CV_8UC3) {
    throw ValueError(
        fmt::format("{} expects an 8-bit three-channel image", settings_.family().detector_class));
  }
  const auto [height, width] = settings_.input_size();
  const auto [center, scale] =
      bbox_xyxy2cs({0.0, 0.0, static_cast<double>(image.cols), static_cast<double>(image.rows)});
  // The size is swapped to (width, height) for the crop. The scale returned here has been widened
  // to the model's aspect ratio, and this one, not the original, must go into the metadata:
  // postprocess inverts the crop with it.
  const auto [crop, fixed_scale] = top_down_affine({width, height}, scale, center, image);
  Tensor tensor{{3, height, width}, {}};
  normalize_to_chw(crop, tensor.values);
  return Preprocessed{std::move(tensor), RTMPoseMetadata{center, fixed_scale}};
}

// Decodes both outputs to image coordinates, then fills one row per schema name. Undetected points
// keep their row, so the result has the same length and order whatever the scores are.
Keypoints RTMPoseDetectorBase::postprocess(const std::vector<Tensor>& raw,
                                           const DetectorMetadata& metadata) const {
  // The outputs are taken by position, x first and y second; swapping them would swap the axes
  // without any error when their bin counts allow it.
  if (raw.size() != 2) {
    throw ValueError(fmt::format("RTMPose model returned {} outputs, expected 2 (simcc_x, simcc_y)",
                                 raw.size()));
  }
  const auto* crop = std::get_if<RTMPoseMetadata>(&metadata);
  if (crop == nullptr) throw TypeError("RTMPose post-processing needs RTMPoseMetadata");
  const auto [height, width] = settings_.input_size();
  const DecodedKeypoints decoded =
      rtmpose_letterbox_postprocess(raw[0], raw[1], crop->center, crop->scale, {width, height});
  const int count = static_cast<int>(point_names_.size());
  // When this is set, slot also indexes the 133-entry permutation, so the schema must not have
  // more names than that.
  const bool reorder = settings_.family().wholebody_order;
  // Image 0 of the batch must exist (an empty slice has none) and hold one point per schema name.
  const int points = decoded.n >= 1 ? decoded.k : 0;
  check_keypoints_shape(point_names_.size(), points, 3, points);
  PointArray xyz(count, 3);
  Eigen::VectorXd visibility(count);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The decoded arrays are flat with image 0 first, so source indexes its points directly. For the
  // whole-body family, slot 23 reads score 112 and coordinates 224 and 225.
  for (int slot = 0; slot < count; ++slot) {
    const int source = reorder ? MODEL_TO_SCHEMA_PERM()[slot] : slot;  // image 0 of the batch
    const float score = decoded.scores[source];
    // A score equal to the threshold counts as detected. The score is the mean of two softmax
    // peaks, so it lies between 0 and 1 and the threshold is on that scale.
    if (score < settings_.confidence_threshold) {
      xyz.row(slot) << nan, nan, nan;
      visibility(slot) = 0.0;
    } else {
      // The model yields only x and y, so z is a constant 0 for detected points.
      xyz.row(slot) << decoded.keypoints[2 * source], decoded.keypoints[2 * source + 1], 0.0;
      visibility(slot) = static_cast<double>(score);
    }
  }
  return Keypoints::from_rows(point_names_, std::move(xyz), std::move(visibility));
}

// The context is ignored, so the result does not depend on earlier frames handed in through it.
Keypoints RTMPoseDetectorBase::detect(const cv::Mat& image, const DetectionContext* /*context*/) {
  Preprocessed input = preprocess(image);
  auto& tensor = std::get<Tensor>(input.input);
  const std::string& model = settings_.model;
  // The input name is read from the loaded model instead of being fixed in code; at(0) throws if
  // the model declares no inputs.
  const std::string& input_name = onnx_.get_session(model).input_names.at(0);
  // Adds the batch axis that preprocess leaves out: a (3, 256, 192) tensor is sent as (1, 3, 256,
  // 192) over the same values.
  const std::array<std::int64_t, 4> shape = {1, tensor.shape[0], tensor.shape[1], tensor.shape[2]};
  const OnnxInput named{input_name, shape, tensor.values};
  return postprocess(onnx_.run(model, std::span(&named, 1)), input.metadata);
}

// Loads the schema file on each call; nothing is cached here.
std::vector<Connection> RTMPoseDetectorBase::connections() const {
  return load_connections(keypoint_detector_file(settings_.family().schema_file));
}

std::unique_ptr<KeypointDetector> RTMPoseKeypointDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  return create_checked<RTMPoseDetectorConfig, RTMPoseKeypointDetector>(config, session);
}
std::unique_ptr<KeypointDetector> RTMPoseBodyDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  return create_checked<RTMPoseBodyDetectorConfig, RTMPoseBodyDetector>(config, session);
}
std::unique_ptr<KeypointDetector> RTMPoseHandDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  return create_checked<RTMPoseHandDetectorConfig, RTMPoseHandDetector>(config, session);
}
std::unique_ptr<KeypointDetector> RTMPoseFaceDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  return create_checked<RTMPoseFaceDetectorConfig, RTMPoseFaceDetector>(config, session);
}

OnnxModelSpec RTMPoseKeypointDetector::model_spec(std::string_view name) {
  return rtmpose_model_spec(rtmpose_wholebody_family(), name);
}
OnnxModelSpec RTMPoseBodyDetector::model_spec(std::string_view name) {
  return rtmpose_model_spec(rtmpose_body_family(), name);
}
OnnxModelSpec RTMPoseHandDetector::model_spec(std::string_view name) {
  return rtmpose_model_spec(rtmpose_hand_family(), name);
}
OnnxModelSpec RTMPoseFaceDetector::model_spec(std::string_view name) {
  return rtmpose_model_spec(rtmpose_face_family(), name);
}

// Uses the whole-body loader, unlike the other three. Detectors hold a reference to this vector,
// which is why it has to be static. If loading throws, the static stays uninitialised and the next
// call tries again.
const std::vector<std::string>& RTMPoseKeypointDetector::schema_point_names() {
  static const auto names =
      load_wholebody_point_names(keypoint_detector_file(rtmpose_wholebody_family().schema_file));
  return names;
}
const std::vector<std::string>& RTMPoseBodyDetector::schema_point_names() {
  static const auto names =
      load_point_names(keypoint_detector_file(rtmpose_body_family().schema_file));
  return names;
}
const std::vector<std::string>& RTMPoseHandDetector::schema_point_names() {
  static const auto names =
      load_point_names(keypoint_detector_file(rtmpose_hand_family().schema_file));
  return names;
}
const std::vector<std::string>& RTMPoseFaceDetector::schema_point_names() {
  static const auto names =
      load_point_names(keypoint_detector_file(rtmpose_face_family().schema_file));
  return names;
}

std::filesystem::path RTMPoseBodyDetector::canonical_mapping_path() {
  return keypoint_detector_file(*rtmpose_body_family().mapping_file);
}
std::filesystem::path RTMPoseHandDetector::canonical_mapping_path() {
  return keypoint_detector_file(*rtmpose_hand_family().mapping_file);
}

// Sorts the schema's connections into regions by the name prefixes of their two end points.
OrderedMap<std::vector<Connection>> RTMPoseKeypointDetector::connection_groups() {
  OrderedMap<std::vector<Connection>> groups;
  // Creating all four keys first fixes their order, keeps a region without connections present as
  // an empty list, and lets the at() call below find its key.
  for (const char* key : {"body", "right_hand", "left_hand", "face"}) groups.append_new(key, {});
  auto starts = [](const std::string& name, std::string_view prefix) {
    return name.rfind(prefix, 0) == 0;
  };
  for (auto& connection :
       load_connections(keypoint_detector_file(rtmpose_wholebody_family().schema_file))) {
    const auto& [a, b] = connection;
    // One matching end is enough, and the tests run in order: a connection between a body point
    // and a "right_hand_" point goes to "right_hand". Only connections with neither end in a hand
    // or the face stay in "body".
    const char* group = starts(a, "right_hand_") || starts(b, "right_hand_") ? "right_hand"
                        : starts(a, "left_hand_") || starts(b, "left_hand_") ? "left_hand"
                        : starts(a, "face_") || starts(b, "face_")           ? "face"
                                                                             : "body";
    // a and b refer into connection, so the group has to be chosen before the move empties it.
    groups.at(group).push_back(std::move(connection));
  }
  return groups;
}

// ---- registration
// --------------------------------------------------------------------------------

namespace {

// The captureless lambda adapts the typed from_json to the registry's base config type. Detector
// and Config must belong to the given family, as nothing here compares them with it.
template <class Detector, class Config>
void add_family(KeypointDetectorRegistry& registry, const RTMPoseFamily& family) {
  Detector::schema_point_names();  // a missing or malformed schema fails registration
  registry.add(
      family.detector_type,
      {std::string(family.detector_class), &Detector::create,
       [](const nlohmann::ordered_json& json) -> std::shared_ptr<const KeypointDetectorConfig> {
         return Config::from_json(json);
       }});
}

}  // namespace

// Families are added one at a time, so if one schema fails to load, those before it remain
// registered and those after it are not reached.
void register_rtmpose_detectors(KeypointDetectorRegistry& registry) {
  add_family<RTMPoseKeypointDetector, RTMPoseDetectorConfig>(registry, rtmpose_wholebody_family());
  add_family<RTMPoseBodyDetector, RTMPoseBodyDetectorConfig>(registry, rtmpose_body_family());
  add_family<RTMPoseHandDetector, RTMPoseHandDetectorConfig>(registry, rtmpose_hand_family());
  add_family<RTMPoseFaceDetector, RTMPoseFaceDetectorConfig>(registry, rtmpose_face_family());
}

}  // namespace quiltra::tracking
