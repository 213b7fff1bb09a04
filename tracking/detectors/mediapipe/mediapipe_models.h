#pragma once
// MediaPipe's landmarker bundles (".task" files) and their cache in the user's home folder, shared
// by all processes. A bundle is stored as the first 8 hex digits of the SHA-256 of its download
// address, "_" and the address's last path segment; downloads are serialised by a ".lock" file,
// written to a ".tmp" file and renamed into place, so a cached bundle is complete or absent. The
// environment variable QUILTRA_MODEL_BASE_URL replaces the scheme and host of every address. A
// bundle that a landmarker finds unusable leaves the cache, so a damaged download is fetched again
// on the next use instead of failing for ever.

#include <filesystem>
#include <map>
#include <string>

#include "tracking/detectors/mediapipe/landmarker.h"

namespace quiltra::tracking {

inline const std::string MEDIAPIPE_MODEL_ENDPOINT = "https://storage.googleapis.com/";
inline const std::map<std::string, std::string> POSE_MODEL_URLS{
    {"lite", MEDIAPIPE_MODEL_ENDPOINT + "mediapipe-models/pose_landmarker/pose_landmarker_lite/"
                                        "float16/1/pose_landmarker_lite.task"},
    {"full", MEDIAPIPE_MODEL_ENDPOINT + "mediapipe-models/pose_landmarker/pose_landmarker_full/"
                                        "float16/1/pose_landmarker_full.task"},
    {"heavy", MEDIAPIPE_MODEL_ENDPOINT + "mediapipe-models/pose_landmarker/pose_landmarker_heavy/"
                                         "float16/1/pose_landmarker_heavy.task"},
};
inline const std::string HAND_MODEL_URL =
    MEDIAPIPE_MODEL_ENDPOINT +
    "mediapipe-models/hand_landmarker/hand_landmarker/float16/1/hand_landmarker.task";
inline const std::string FACE_MODEL_URL =
    MEDIAPIPE_MODEL_ENDPOINT +
    "mediapipe-models/face_landmarker/face_landmarker/float16/1/face_landmarker.task";

// ~/.quiltra/tamseltracker-models
std::filesystem::path mediapipe_cache_dir();
// The cache file of an address (after QUILTRA_MODEL_BASE_URL).
std::filesystem::path mediapipe_cache_path(const std::string& url);

// The cached bundle, downloaded first when missing. Errors propagate (TimeoutError for the lock,
// HTTPError, OSError); nothing is left at the cache path after a failure.
std::filesystem::path get_model_path(const std::string& url);
// ValueError for a complexity other than "lite", "full", "heavy".
std::filesystem::path get_pose_model_path(const std::string& complexity);
std::filesystem::path get_hand_model_path();
std::filesystem::path get_face_model_path();

// `landmarkers`, except that when one refuses a bundle of the cache (UnusableBundleError) that
// bundle is removed before the error propagates, unless another process replaced it meanwhile.
LandmarkerFactory discarding_unusable_bundles(LandmarkerFactory landmarkers);

}  // namespace quiltra::tracking
