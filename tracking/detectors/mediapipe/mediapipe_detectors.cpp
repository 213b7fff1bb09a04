/*
 * Turns MediaPipe landmarks into Keypoints for pose, hands and face. Each create() checks the
 * kinds of session and configuration, fills LandmarkerOptions from both and builds a detector,
 * whose base class makes the landmarker. A frame then goes through detect(): colour conversion,
 * the landmarker in video or image mode, and the concrete class's decode(), which scales to pixels
 * and places landmarks on the rows of the point names. The point names come from schemas that are
 * loaded once and shared across the process.
 */
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "tracking/config/json_fields.h"
#include "tracking/detectors/charuco/type_checks.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::tracking {

namespace {

using runtime::NaN;
// Each schema is used twice: for the point names, which fix the rows of the Keypoints, and for
// connections().
constexpr std::string_view kBodySchema = "mediapipe/body/mediapipe_body.yaml";
constexpr std::string_view kHandSchema = "mediapipe/hands/mediapipe_hand.yaml";
constexpr std::string_view kFaceSchema = "mediapipe/face/mediapipe_face_contour.yaml";

// Schemas are read once, when the family registers (a bad schema keeps it out).
const std::vector<std::string>& body_names() {
  // Loaded on the first call, with other threads waiting, and then kept. If loading throws, the
  // static stays uninitialised and the next call tries again.
  static const auto names = load_point_names(keypoint_detector_file(kBodySchema));
  return names;
}
const std::vector<std::string>& hand_names() {
  static const auto names = load_point_names(keypoint_detector_file(kHandSchema));
  return names;
}
const std::vector<std::string>& face_names() {
  static const auto names = load_point_names(keypoint_detector_file(kFaceSchema));
  return names;
}
// The face-mesh index of every face name: the digits after the first underscore, up to the next
// underscore or the end. ValueError for a name of another form.
const std::vector<int>& face_mesh_indices() {
  // Entry i belongs to face_names()[i], so the position in this list is also the row that the face
  // decoder writes.
  static const auto indices = [] {
    std::vector<int> out;
    for (const auto& name : face_names()) {
      // For 'face_133' `start` is 5 and the digits are '133'; for 'face_7_left' the second find()
      // gives 6 and leaves '7'. Without a second underscore the length is huge and substr() stops
      // at the end. Without any underscore npos + 1 wraps to 0, and the prefix test below rejects
      // the name.
      const auto start = name.find('_') + 1;
      const std::string digits = name.substr(start, name.find('_', start) - start);
      // Nine digits at most keep std::stoi() within a 32-bit int, the largest value being
      // 999999999.
      if (!name.starts_with("face_") || digits.empty() || digits.size() > 9 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        throw ValueError(
            fmt::format("Face schema {}: '{}' is not 'face_' followed by a landmark index",
                        keypoint_detector_file(kFaceSchema).string(), name));
      }
      out.push_back(std::stoi(digits));
    }
    return out;
  }();
  return indices;
}

std::vector<std::string> prefixed(const std::string& prefix,
                                  const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back(prefix + name);
  return out;
}

// Scales a normalised landmark to pixels, z by the width because it is on the scale of x. On a 640
// x 480 image (0.5, 0.25, -0.1) becomes (320, 120, -64).
void set_landmark(Keypoints& points, int row, const NormalizedLandmark& landmark, int height,
                  int width, double visibility) {
  points.xyz().row(row) << landmark.x * width, landmark.y * height, landmark.z * width;
  points.visibility()(row) = visibility;
}

// A landmark without a presence value counts as fully present. The hand and face decoders store
// this number as the point's visibility.
double presence(const NormalizedLandmark& landmark) { return landmark.presence.value_or(1.0f); }

// The three references carry the defaults in and the results out. With `kind` "pose" the first key
// is min_pose_detection_confidence, as to_json() writes it. The `presence` parameter hides the
// function of that name in this body.
void read_confidences(const JsonFields& fields, const std::string& kind, double& detection,
                      double& presence, double& tracking) {
  detection = fields.number("min_" + kind + "_detection_confidence", detection);
  presence = fields.number("min_" + kind + "_presence_confidence", presence);
  tracking = fields.number("min_" + kind + "_tracking_confidence", tracking);
}

// The running mode and the GPU choice come from the session, the rest from the detector's
// configuration, whose confidences are narrowed from double to float.
LandmarkerOptions options_for(LandmarkerTask task, const MediaPipeSession& session,
                              const std::filesystem::path& bundle, int results, double detection,
                              double presence_confidence, double tracking) {
  LandmarkerOptions options;
  options.task = task;
  options.model_asset_path = bundle.string();
  options.running_mode = session.landmarker_running_mode();
  options.num_results = results;
  options.min_detection_confidence = static_cast<float>(detection);
  options.min_presence_confidence = static_cast<float>(presence_confidence);
  options.min_tracking_confidence = static_cast<float>(tracking);
  options.use_gpu = session.use_gpu();
  return options;
}

// Grey, blue-green-red-alpha or blue-green-red as red-green-blue.
void to_rgb(const cv::Mat& image, cv::Mat& rgb) {
  // Channel counts other than 1 and 4 take the blue-green-red path, where cvtColor() raises
  // cv::Exception for a two-channel image.
  const int code = image.channels() == 1   ? cv::COLOR_GRAY2RGB
                   : image.channels() == 4 ? cv::COLOR_BGRA2RGB
                                           : cv::COLOR_BGR2RGB;
  cv::cvtColor(image, rgb, code);
}

}  // namespace

// ---- configurations -----------------------------------------------------------------------------

nlohmann::ordered_json MediapipePoseDetectorConfig::to_json() const {
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"model_complexity", model_complexity},
          {"num_poses", num_poses},
          {"min_pose_detection_confidence", min_pose_detection_confidence},
          {"min_pose_presence_confidence", min_pose_presence_confidence},
          {"min_pose_tracking_confidence", min_pose_tracking_confidence}};
}

std::shared_ptr<const MediapipePoseDetectorConfig> MediapipePoseDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "MediapipePoseDetectorConfig");
  fields.fixed("detector_type", "mediapipe_pose");
  fields.fixed("session_backend", "mediapipe");
  auto config = std::make_shared<MediapipePoseDetectorConfig>();
  if (fields.has("model_complexity")) {
    config->model_complexity = fields.text("model_complexity");
    // The keys of POSE_MODEL_URLS decide which values pass, so a new one there also needs the text
    // below changed.
    if (!POSE_MODEL_URLS.contains(config->model_complexity))
      fields.fail("model_complexity", "'lite', 'full' or 'heavy'");
  }
  config->num_poses = static_cast<int>(fields.integer("num_poses", config->num_poses));
  read_confidences(fields, "pose", config->min_pose_detection_confidence,
                   config->min_pose_presence_confidence, config->min_pose_tracking_confidence);
  return config;
}

nlohmann::ordered_json MediapipeHandDetectorConfig::to_json() const {
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"num_hands", num_hands},
          {"min_hand_detection_confidence", min_hand_detection_confidence},
          {"min_hand_presence_confidence", min_hand_presence_confidence},
          {"min_hand_tracking_confidence", min_hand_tracking_confidence},
          {"assumed_handedness",
           assumed_handedness ? nlohmann::ordered_json(*assumed_handedness) : nullptr}};
}

std::shared_ptr<const MediapipeHandDetectorConfig> MediapipeHandDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "MediapipeHandDetectorConfig");
  fields.fixed("detector_type", "mediapipe_hand");
  fields.fixed("session_backend", "mediapipe");
  auto config = std::make_shared<MediapipeHandDetectorConfig>();
  config->num_hands = static_cast<int>(fields.integer("num_hands", config->num_hands));
  read_confidences(fields, "hand", config->min_hand_detection_confidence,
                   config->min_hand_presence_confidence, config->min_hand_tracking_confidence);
  if (fields.has("assumed_handedness")) {
    config->assumed_handedness = fields.text("assumed_handedness");
    // Only the lower-case words pass, because the detector's constructor builds point names from
    // this text: 'left' gives the prefix 'left_hand_'.
    if (*config->assumed_handedness != "left" && *config->assumed_handedness != "right") {
      fields.fail("assumed_handedness", "'left' or 'right'");
    }
  }
  return config;
}

nlohmann::ordered_json MediapipeFaceDetectorConfig::to_json() const {
  return {{"detector_type", detector_type()},
          {"session_backend", session_backend()},
          {"num_faces", num_faces},
          {"min_face_detection_confidence", min_face_detection_confidence},
          {"min_face_presence_confidence", min_face_presence_confidence},
          {"min_face_tracking_confidence", min_face_tracking_confidence}};
}

std::shared_ptr<const MediapipeFaceDetectorConfig> MediapipeFaceDetectorConfig::from_json(
    const nlohmann::ordered_json& json) {
  const JsonFields fields(json, "MediapipeFaceDetectorConfig");
  fields.fixed("detector_type", "mediapipe_face");
  fields.fixed("session_backend", "mediapipe");
  auto config = std::make_shared<MediapipeFaceDetectorConfig>();
  config->num_faces = static_cast<int>(fields.integer("num_faces", config->num_faces));
  read_confidences(fields, "face", config->min_face_detection_confidence,
                   config->min_face_presence_confidence, config->min_face_tracking_confidence);
  return config;
}

// ---- shared detector part -----------------------------------------------------------------------

MediapipeKeypointDetector::MediapipeKeypointDetector(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<MediaPipeSession> session,
    LandmarkerOptions options, std::vector<std::string> point_names)
    : KeypointDetector(std::move(config), session),
      point_names_(std::move(point_names)),
      mediapipe_(std::move(session)),
      options_(std::move(options)),
      landmarker_(mediapipe_->landmarkers()(options_)) {}

// Converts into a local image rather than rgb_, so this const method writes no member and may run
// on several threads, as the base class demands.
Preprocessed MediapipeKeypointDetector::preprocess(const cv::Mat& image) const {
  cv::Mat rgb;
  to_rgb(image, rgb);
  return {rgb, EmptyMetadata{}};
}

// Writes rgb_ and drives the one landmarker, so calls on the same detector must not overlap.
Keypoints MediapipeKeypointDetector::detect(const cv::Mat& image, const DetectionContext* context) {
  // Into the buffer of the previous frame: a frame of the same size allocates nothing.
  to_rgb(image, rgb_);
  const cv::Mat& rgb = rgb_;
  LandmarkerResult result;
  if (options_.running_mode == LandmarkerRunningMode::VIDEO) {
    // The caller's time is preferred. The fallback is the steady clock, which never runs backwards
    // as wall time can. The two need not share a zero point, so one video should keep to one
    // source.
    const std::int64_t timestamp = context != nullptr && context->timestamp_ms
                                       ? *context->timestamp_ms
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count();
    result = landmarker_->detect_for_video(rgb, timestamp);
  } else {
    result = landmarker_->detect(rgb);
  }
  // The colour conversion keeps the size, so the landmarks scale to the pixels of `image` itself.
  return decode(result, image.rows, image.cols);
}

Keypoints MediapipeKeypointDetector::postprocess(const std::vector<Tensor>&,
                                                 const DetectorMetadata&) const {
  // The landmarker goes from pixels to landmarks within detect(), so there are no tensors to
  // decode here, and the result is the empty point set whatever is passed.
  return Keypoints::empty(point_names_);
}

void MediapipeKeypointDetector::close() {
  if (landmarker_) landmarker_->close();
}

// Needed between unrelated videos, since in VIDEO mode the landmarker carries state from one frame
// to the next.
void MediapipeKeypointDetector::reset_temporal_state() { landmarker_->reset(); }

// ---- pose ---------------------------------------------------------------------------------------

std::unique_ptr<KeypointDetector> MediapipePoseKeypointDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  // The session is checked before the configuration, so when both are wrong the error names the
  // session. A null session fails here with "got NoneType", before the base constructor's own
  // check.
  auto mediapipe = expect_kind<MediaPipeSession>(session, "MediaPipeSession");
  auto typed =
      expect_kind<const MediapipePoseDetectorConfig>(config, "MediapipePoseDetectorConfig");
  // Built as a separate step because the return statement moves `typed` and `mediapipe` away.
  auto options =
      options_for(LandmarkerTask::POSE, *mediapipe, get_pose_model_path(typed->model_complexity),
                  typed->num_poses, typed->min_pose_detection_confidence,
                  typed->min_pose_presence_confidence, typed->min_pose_tracking_confidence);
  return std::unique_ptr<KeypointDetector>(new MediapipePoseKeypointDetector(
      std::move(typed), std::move(mediapipe), std::move(options), body_names()));
}

Keypoints MediapipePoseKeypointDetector::decode(const LandmarkerResult& result, int height,
                                                int width) const {
  Keypoints points = Keypoints::empty(point_names_);
  if (result.landmarks.empty()) return points;
  // Only the first pose is decoded, even when num_poses allows more.
  const auto& pose = result.landmarks.front();
  // Hands over the count of names beside the counts found: rows, three columns and visibilities.
  // The loop relies on their agreement, as it writes landmark i to row i of a set with one row per
  // name.
  check_keypoints_shape(point_names_.size(), static_cast<Eigen::Index>(pose.size()), 3,
                        static_cast<Eigen::Index>(pose.size()));
  for (std::size_t i = 0; i < pose.size(); ++i) {
    // A pose landmark without a visibility gets 0.0, whereas presence() falls back to 1.0.
    set_landmark(points, static_cast<int>(i), pose[i], height, width,
                 pose[i].visibility.value_or(0.0f));
  }
  return points;
}

std::vector<Connection> MediapipePoseKeypointDetector::connections() const {
  return load_connections(keypoint_detector_file(kBodySchema));
}

std::filesystem::path MediapipePoseKeypointDetector::canonical_mapping_path() {
  return keypoint_detector_file("mediapipe/body/mediapipe_body_to_canonical_mapping.yaml");
}

// ---- hands --------------------------------------------------------------------------------------

MediapipeHandKeypointDetector::MediapipeHandKeypointDetector(
    std::shared_ptr<const MediapipeHandDetectorConfig> config,
    std::shared_ptr<MediaPipeSession> session, LandmarkerOptions options)
    : MediapipeKeypointDetector(config, std::move(session), std::move(options), {}),
      assumed_handedness_(config->assumed_handedness) {
  // The base was given an empty name list, since the names depend on the configuration, so they
  // must be filled in here. With an assumed side there is one block of names. Otherwise the right
  // hand's block comes first and the left hand's second, an order decode() relies on for its row
  // offsets.
  if (assumed_handedness_) {
    point_names_ = prefixed(*assumed_handedness_ + "_hand_", hand_names());
  } else {
    point_names_ = prefixed("right_hand_", hand_names());
    const auto left = prefixed("left_hand_", hand_names());
    point_names_.insert(point_names_.end(), left.begin(), left.end());
  }
}

std::unique_ptr<KeypointDetector> MediapipeHandKeypointDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  auto mediapipe = expect_kind<MediaPipeSession>(session, "MediaPipeSession");
  auto typed =
      expect_kind<const MediapipeHandDetectorConfig>(config, "MediapipeHandDetectorConfig");
  auto options =
      options_for(LandmarkerTask::HAND, *mediapipe, get_hand_model_path(), typed->num_hands,
                  typed->min_hand_detection_confidence, typed->min_hand_presence_confidence,
                  typed->min_hand_tracking_confidence);
  return std::make_unique<MediapipeHandKeypointDetector>(std::move(typed), std::move(mediapipe),
                                                         std::move(options));
}

Keypoints MediapipeHandKeypointDetector::decode(const LandmarkerResult& result, int height,
                                                int width) const {
  Keypoints points = Keypoints::empty(point_names_);
  const int per_hand = static_cast<int>(hand_names().size());
  auto write_hand = [&](const std::vector<NormalizedLandmark>& hand, int first_row) {
    const auto found = static_cast<Eigen::Index>(hand.size());
    // The loop indexes `hand` by the schema's count, not by the hand's own size, so this check has
    // to come first.
    check_keypoints_shape(hand_names().size(), found, 3, found);
    for (int i = 0; i < per_hand; ++i) {
      set_landmark(points, first_row + i, hand[i], height, width, presence(hand[i]));
    }
  };
  if (assumed_handedness_) {
    // The most present hand, MediaPipe's own label ignored; the first on equal means.
    const std::vector<NormalizedLandmark>* best = nullptr;
    double best_mean = -1.0;
    for (const auto& hand : result.landmarks) {
      double sum = 0.0;
      for (const auto& landmark : hand) sum += presence(landmark);
      // An empty hand gets 0.0 instead of 0/0: with a NaN in best_mean every later comparison
      // would be false and that hand would stay the best.
      const double mean = hand.empty() ? 0.0 : sum / hand.size();
      // The null test takes the first hand whatever its mean. With means 0.6, 0.9 and 0.9 the
      // second hand is chosen, as the strict comparison keeps the earlier of two equals.
      if (best == nullptr || mean > best_mean) {
        best = &hand;
        best_mean = mean;
      }
    }
    if (best != nullptr) write_hand(*best, 0);
    return points;
  }
  for (std::size_t i = 0; i < result.landmarks.size(); ++i) {
    // Entry i of both lists describes the same hand. Without a category its side is unknown, so
    // the hand is skipped.
    if (i >= result.handedness.size() || result.handedness[i].empty()) continue;
    const auto& label = result.handedness[i].front().category_name;
    if (label == "Right")
      write_hand(result.landmarks[i], 0);  // a later hand with the same label wins
    // The landmarker's labels are capitalised, unlike the configuration's words. The left block
    // starts after the right one: with 21 names per hand, at row 21.
    if (label == "Left") write_hand(result.landmarks[i], per_hand);
  }
  return points;
}

std::vector<Connection> MediapipeHandKeypointDetector::connections() const {
  const auto pairs = load_connections(keypoint_detector_file(kHandSchema));
  std::vector<Connection> both;
  // The schema's names carry no side, so each of its pairs is repeated with either prefix, right
  // before left as in the two-handed point list.
  for (const std::string side : {"right_hand_", "left_hand_"}) {
    for (const auto& [a, b] : pairs) both.emplace_back(side + a, side + b);
  }
  return both;
}

std::filesystem::path MediapipeHandKeypointDetector::canonical_mapping_path() {
  return keypoint_detector_file("mediapipe/hands/mediapipe_hand_to_canonical_mapping.yaml");
}

// ---- face ---------------------------------------------------------------------------------------

std::unique_ptr<KeypointDetector> MediapipeFaceKeypointDetector::create(
    std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session) {
  auto mediapipe = expect_kind<MediaPipeSession>(session, "MediaPipeSession");
  auto typed =
      expect_kind<const MediapipeFaceDetectorConfig>(config, "MediapipeFaceDetectorConfig");
  auto options =
      options_for(LandmarkerTask::FACE, *mediapipe, get_face_model_path(), typed->num_faces,
                  typed->min_face_detection_confidence, typed->min_face_presence_confidence,
                  typed->min_face_tracking_confidence);
  return std::unique_ptr<KeypointDetector>(new MediapipeFaceKeypointDetector(
      std::move(typed), std::move(mediapipe), std::move(options), face_names()));
}

Keypoints MediapipeFaceKeypointDetector::decode(const LandmarkerResult& result, int height,
                                                int width) const {
  Keypoints points = Keypoints::empty(point_names_);
  if (result.landmarks.empty()) return points;
  // Only the first face is decoded, even when num_faces allows more.
  const auto& face = result.landmarks.front();
  const auto& indices = face_mesh_indices();
  for (std::size_t row = 0; row < indices.size(); ++row) {
    const int index = indices[row];
    // The row comes from the name's place in the schema, the landmark from the number in the name:
    // if 'face_133' is in row 4, that row takes face[133]. An index past the landmarks found
    // leaves its row as empty() made it, while the other rows are still filled.
    if (index >= 0 && index < static_cast<int>(face.size())) {
      set_landmark(points, static_cast<int>(row), face[index], height, width,
                   presence(face[index]));
    }
  }
  return points;
}

std::vector<Connection> MediapipeFaceKeypointDetector::connections() const {
  return load_connections(keypoint_detector_file(kFaceSchema));
}

void register_mediapipe_detectors(KeypointDetectorRegistry& registry) {
  // Every schema first: a missing or malformed one keeps the whole family out.
  body_names();
  hand_names();
  // Calls face_names() itself, so this loads the face schema and also checks the form of its
  // names.
  face_mesh_indices();
  // On a first registration this order is the one keys() reports: face, hand, pose.
  registry.add(
      "mediapipe_face",
      {"MediapipeFaceKeypointDetector", &MediapipeFaceKeypointDetector::create,
       [](const nlohmann::ordered_json& json) -> std::shared_ptr<const KeypointDetectorConfig> {
         return MediapipeFaceDetectorConfig::from_json(json);
       }});
  registry.add(
      "mediapipe_hand",
      {"MediapipeHandKeypointDetector", &MediapipeHandKeypointDetector::create,
       [](const nlohmann::ordered_json& json) -> std::shared_ptr<const KeypointDetectorConfig> {
         return MediapipeHandDetectorConfig::from_json(json);
       }});
  registry.add(
      "mediapipe_pose",
      {"MediapipePoseKeypointDetector", &MediapipePoseKeypointDetector::create,
       [](const nlohmann::ordered_json& json) -> std::shared_ptr<const KeypointDetectorConfig> {
         return MediapipePoseDetectorConfig::from_json(json);
       }});
}

}  // namespace quiltra::tracking
