/*
 * Keeps landmarker bundles as files on disk and hands out their paths. A request passes through
 * the address override, then to a file name derived from the resulting address, and downloads only
 * when that file does not exist. The landmarker wrapper closes the loop: it removes a cached
 * bundle that was refused, so the next path request finds nothing and downloads again.
 */
#include "tracking/detectors/mediapipe/mediapipe_models.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/sessions/file_lock.h"
#include "tracking/sessions/model_cache.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& mediapipe_models_logger = runtime::get_logger("tracking.mediapipe.models");

// Each digest byte gives two hex digits, so 8 digits read 4 bytes. An odd count is cut by the
// final substr, and `digits` must not exceed 64, the length of the whole digest in hex.
std::string sha256_prefix(const std::string& text, std::size_t digits) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (std::size_t i = 0; hex.size() < digits; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, digits);
}

// Only direct children of the cache folder count. Both paths are resolved first, so symbolic links
// or ".." do not defeat the comparison; a path that cannot be resolved counts as outside.
bool in_cache(const fs::path& path) {
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(mediapipe_cache_dir(), error);
  return !error && fs::weakly_canonical(path, error).parent_path() == folder && !error;
}

// Removes `bundle` under its download lock unless it changed since `seen`.
void discard(const fs::path& bundle, fs::file_time_type seen, const std::string& cause) {
  try {
    FileLock lock(bundle.string() + ".lock", std::chrono::seconds(300));
    std::error_code error;
    // Checked under the lock: a different time means the file was replaced after the failed
    // attempt, and the new one must stay.
    if (fs::last_write_time(bundle, error) != seen || error) return;
    fs::remove(bundle);
    mediapipe_models_logger.warning("Removed the unusable bundle {} from the cache: {}",
                                    bundle.string(), cause);
  } catch (const std::exception& error) {
    // Swallowed here so that the caller can still rethrow the landmarker's own error.
    mediapipe_models_logger.error("Could not remove the unusable bundle {}: {}", bundle.string(),
                                  error.what());
  }
}

}  // namespace

fs::path mediapipe_cache_dir() {
  const char* home = std::getenv("HOME");
  const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path();
  return base / ".quiltra" / "tamseltracker-models";
}

fs::path mediapipe_cache_path(const std::string& url) {
  const std::string address = effective_model_url(url);
  // The hash keeps apart addresses that end in the same name: ".../1/hand_landmarker.task" becomes
  // 8 hex digits plus "_hand_landmarker.task".
  return mediapipe_cache_dir() /
         (sha256_prefix(address, 8) + "_" + address.substr(address.rfind('/') + 1));
}

fs::path get_model_path(const std::string& url) {
  const std::string address = effective_model_url(url);
  const fs::path target = mediapipe_cache_path(url);
  if (fs::exists(target)) return target;
  mediapipe_models_logger.info("Downloading model from {} to {}...", address, target.string());
  if (download_file(address, target))
    mediapipe_models_logger.info("Model downloaded successfully: {}", target.string());
  return target;
}

fs::path get_pose_model_path(const std::string& complexity) {
  const auto found = POSE_MODEL_URLS.find(complexity);
  if (found == POSE_MODEL_URLS.end()) {
    throw ValueError(fmt::format("Unknown pose model complexity '{}': expected lite, full or heavy",
                                 complexity));
  }
  return get_model_path(found->second);
}

LandmarkerFactory discarding_unusable_bundles(LandmarkerFactory landmarkers) {
  return [landmarkers = std::move(landmarkers)](const LandmarkerOptions& options) {
    const fs::path bundle = options.model_asset_path;
    std::error_code error;
    // Read before the attempt, so that it identifies the file the landmarker was given.
    const auto seen = fs::last_write_time(bundle, error);
    try {
      return landmarkers(options);
    } catch (const UnusableBundleError& fault) {
      if (!error && in_cache(bundle)) discard(bundle, seen, fault.what());
      throw;
    }
  };
}

fs::path get_hand_model_path() { return get_model_path(HAND_MODEL_URL); }
fs::path get_face_model_path() { return get_model_path(FACE_MODEL_URL); }

}  // namespace quiltra::tracking
