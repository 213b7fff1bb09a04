#pragma once
// Test support: MediaPipe's bundles as scripts/install-deps assembles them (below
// third_party/mediapipe/models, at their download paths), and whether this build's landmarker
// back end runs them.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "processing/testing/tracking_model_server.h"
#include "source_dir.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/mediapipe/mediapipe_session.h"

namespace quiltra::server {

inline const std::filesystem::path MEDIAPIPE_MODELS =
    std::filesystem::path(QUILTRA_SOURCE_DIR) / "third_party/mediapipe/models";

// The bundle the server downloads from `url`, as the models folder holds it.
inline std::filesystem::path local_bundle(const std::string& url) {
  return MEDIAPIPE_MODELS / processing::test_support::TrackingModelServer::url_path(url).substr(1);
}

// Why MediaPipe's landmarkers cannot run here (no bundles, or a back end that refuses them);
// nullopt when a pose landmarker is made from the lite bundle.
inline std::optional<std::string> mediapipe_problem() {
  const auto bundle = local_bundle(tracking::POSE_MODEL_URLS.at("lite"));
  if (!std::filesystem::exists(bundle)) {
    return "MediaPipe's bundles are not assembled (scripts/install-deps)";
  }
  try {
    tracking::MediaPipeSessionConfig config;
    config.running_mode = "image";
    config.disable_gpu = true;
    tracking::LandmarkerOptions options;
    options.model_asset_path = bundle.string();
    options.running_mode = tracking::LandmarkerRunningMode::IMAGE;
    tracking::MediaPipeSession::create(config)->landmarkers()(options)->close();
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::nullopt;
}

}  // namespace quiltra::server
