#pragma once
// Body pose (33 points), hands (21 per hand, "right_hand_"/"left_hand_" prefixes) and the face
// contour (136 face-mesh points, "face_{mesh index}") as keypoint detectors on the "mediapipe"
// session. Points are pixels of the image passed in: (x · w, y · h, z · w) of MediaPipe's
// normalised landmarks; visibility is the pose landmark's visibility (0 when absent) or the hand or
// face landmark's presence (1 when absent); points not found are NaN with visibility 0.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracking/detectors/detector.h"
#include "tracking/detectors/detector_registry.h"
#include "tracking/detectors/mediapipe/mediapipe_session.h"

namespace quiltra::tracking {

class MediapipePoseDetectorConfig : public KeypointDetectorConfig {
 public:
  std::string_view detector_type() const override { return "mediapipe_pose"; }
  std::string_view session_backend() const override { return "mediapipe"; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const MediapipePoseDetectorConfig> from_json(
      const nlohmann::ordered_json& json);

  std::string model_complexity = "heavy";  // "lite", "full" or "heavy"
  int num_poses = 1;
  double min_pose_detection_confidence = 0.5;
  double min_pose_presence_confidence = 0.5;
  double min_pose_tracking_confidence = 0.5;
};

class MediapipeHandDetectorConfig : public KeypointDetectorConfig {
 public:
  std::string_view detector_type() const override { return "mediapipe_hand"; }
  std::string_view session_backend() const override { return "mediapipe"; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const MediapipeHandDetectorConfig> from_json(
      const nlohmann::ordered_json& json);

  int num_hands = 2;
  double min_hand_detection_confidence = 0.5;
  double min_hand_presence_confidence = 0.5;
  double min_hand_tracking_confidence = 0.5;
  std::optional<std::string> assumed_handedness;  // "left" or "right"
};

class MediapipeFaceDetectorConfig : public KeypointDetectorConfig {
 public:
  std::string_view detector_type() const override { return "mediapipe_face"; }
  std::string_view session_backend() const override { return "mediapipe"; }
  nlohmann::ordered_json to_json() const override;
  static std::shared_ptr<const MediapipeFaceDetectorConfig> from_json(
      const nlohmann::ordered_json& json);

  int num_faces = 1;
  double min_face_detection_confidence = 0.5;
  double min_face_presence_confidence = 0.5;
  double min_face_tracking_confidence = 0.5;
};

// The part all three share: one landmarker made from the session's back end, image conversion,
// video-mode timestamps, close and reset.
class MediapipeKeypointDetector : public KeypointDetector {
 public:
  // `context->timestamp_ms` is used in video mode, else the monotonic clock in milliseconds.
  Keypoints detect(const cv::Mat& image, const DetectionContext* context = nullptr) override;
  // The image as RGB (from grey, blue-green-red-alpha or blue-green-red) and empty metadata.
  Preprocessed preprocess(const cv::Mat& image) const override;
  // Tensors carry no landmarker result: always the all-undetected points.
  Keypoints postprocess(const std::vector<Tensor>& raw,
                        const DetectorMetadata& metadata) const override;
  // One landmarker result of an image `height` × `width` as keypoints.
  virtual Keypoints decode(const LandmarkerResult& result, int height, int width) const = 0;
  const std::vector<std::string>& point_names() const override { return point_names_; }
  void close() override;
  // MediaPipe's tracking history is dropped: the next frame starts afresh, as on a new landmarker.
  void reset_temporal_state() override;

 protected:
  MediapipeKeypointDetector(std::shared_ptr<const KeypointDetectorConfig> config,
                            std::shared_ptr<MediaPipeSession> session, LandmarkerOptions options,
                            std::vector<std::string> point_names);

  std::vector<std::string> point_names_;

 private:
  std::shared_ptr<MediaPipeSession> mediapipe_;
  LandmarkerOptions options_;
  std::unique_ptr<Landmarker> landmarker_;
  cv::Mat rgb_;  // the image handed to the landmarker, reused from frame to frame
};

class MediapipePoseKeypointDetector : public MediapipeKeypointDetector {
 public:
  // TypeError "Expected MediaPipeSession, got ..." (checked first) or "Expected
  // MediapipePoseDetectorConfig, got ..."; the bundle is fetched through the cache.
  static std::unique_ptr<KeypointDetector> create(
      std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session);
  Keypoints decode(const LandmarkerResult& result, int height, int width) const override;
  std::vector<Connection> connections() const override;
  static std::filesystem::path canonical_mapping_path();

  using MediapipeKeypointDetector::MediapipeKeypointDetector;
};

class MediapipeHandKeypointDetector : public MediapipeKeypointDetector {
 public:
  static std::unique_ptr<KeypointDetector> create(
      std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session);
  Keypoints decode(const LandmarkerResult& result, int height, int width) const override;
  // Both sides' pairs, whatever the assumed handedness.
  std::vector<Connection> connections() const override;
  static std::filesystem::path canonical_mapping_path();

  MediapipeHandKeypointDetector(std::shared_ptr<const MediapipeHandDetectorConfig> config,
                                std::shared_ptr<MediaPipeSession> session,
                                LandmarkerOptions options);

 private:
  std::optional<std::string> assumed_handedness_;
};

class MediapipeFaceKeypointDetector : public MediapipeKeypointDetector {
 public:
  static std::unique_ptr<KeypointDetector> create(
      std::shared_ptr<const KeypointDetectorConfig> config, std::shared_ptr<Session> session);
  Keypoints decode(const LandmarkerResult& result, int height, int width) const override;
  std::vector<Connection> connections() const override;

  using MediapipeKeypointDetector::MediapipeKeypointDetector;
};

// Registers "mediapipe_pose", "mediapipe_hand" and "mediapipe_face".
void register_mediapipe_detectors(KeypointDetectorRegistry& registry);

}  // namespace quiltra::tracking
