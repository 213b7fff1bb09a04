#pragma once
// Test-only: the tracking models a tracker downloads, as small generated stand-ins served under
// the real models' download paths from a loopback HTTP server. While the object lives,
// QUILTRA_MODEL_BASE_URL points every model download at that server and HOME at a scratch folder,
// so the model caches (ONNX models and MediaPipe bundles) start empty and stay private to the test;
// worker processes started meanwhile inherit both. Served: every YOLOX person model (one candidate
// box per quarter of the input's width and height, scored by its cell's mean blue value), every
// RTMPose whole-body model (133 points on the brightest column and row of the crop's first
// channel, i.e. red) and placeholder MediaPipe bundles. See tracking_model_fixture.py.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "source_dir.h"
#include "testing/loopback_http_server.h"
#include "testing/scratch_folder.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/detectors/yolox/yolox_person_detector.h"
#include "tracking/sessions/model_cache.h"

namespace quiltra::processing::test_support {

class TrackingModelServer {
 public:
  // `stop` ends the models' generation early (the constructor then throws).
  explicit TrackingModelServer(std::stop_token stop = {}) {
    namespace fs = std::filesystem;
    const fs::path www = scratch_.path() / "www";
    fs::create_directories(www);
    fs::create_directories(scratch_.path() / "home");
    std::vector<std::string> command = {
        "/usr/bin/python3", QUILTRA_SOURCE_DIR "/processing/testing/tracking_model_fixture.py",
        www.string()};
    for (const auto& [name, model] : tracking::YOLOX_MODEL_SPECS()) {
      command.push_back("yolox:" + url_path(*model.source.url) + ":" +
                        std::to_string(model.input_size[0]));
    }
    for (const auto& [name, model] : tracking::RTMPOSE_MODEL_SPECS()) {
      command.push_back("rtmpose:" + url_path(*model.source.url) + ":" +
                        std::to_string(model.input_size[0]) + ":" +
                        std::to_string(model.input_size[1]));
    }
    for (const auto& [complexity, url] : tracking::POSE_MODEL_URLS)
      command.push_back("file:" + url_path(url));
    for (const auto& url : {tracking::HAND_MODEL_URL, tracking::FACE_MODEL_URL}) {
      command.push_back("file:" + url_path(url));
    }
    // A child program of its own (not std::system, which ignores SIGINT while it waits).
    const auto generated = runtime::run_program(command, {.stop = stop});
    if (generated.exit_code != 0) {
      throw std::runtime_error("model generation failed: " + generated.stderr_text);
    }
    server_ =
        std::make_unique<test_helpers::LoopbackHttpServer>(www, scratch_.path() / "requests.log");
    remember("QUILTRA_MODEL_BASE_URL", saved_base_url_);
    remember("HOME", saved_home_);
    ::setenv("QUILTRA_MODEL_BASE_URL", server_->base_url().c_str(), 1);
    ::setenv("HOME", (scratch_.path() / "home").c_str(), 1);
  }
  ~TrackingModelServer() {
    restore("QUILTRA_MODEL_BASE_URL", saved_base_url_);
    restore("HOME", saved_home_);
  }
  TrackingModelServer(const TrackingModelServer&) = delete;
  TrackingModelServer& operator=(const TrackingModelServer&) = delete;

  std::string base_url() const { return server_->base_url(); }
  // The ONNX model cache the trackers use while the object lives.
  std::filesystem::path model_cache_dir() const { return tracking::default_model_cache_dir(); }
  // How many times the model at `url` (a real download address) was fetched.
  int downloads_of(const std::string& url) const { return server_->requests_for(url_path(url)); }

  // The file served for a download address; a test may replace it before the first download.
  std::filesystem::path served_file(const std::string& url) const {
    return scratch_.path() / "www" / url_path(url).substr(1);
  }

  // The path of a download address ("/mmpose/v1/...").
  static std::string url_path(const std::string& url) {
    const auto scheme = url.find("://");
    const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path);
  }

 private:
  static void remember(const char* name, std::optional<std::string>& saved) {
    if (const char* value = std::getenv(name)) saved = value;
  }
  static void restore(const char* name, const std::optional<std::string>& saved) {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  test_helpers::ScratchFolder scratch_{"tracking_models"};
  std::unique_ptr<test_helpers::LoopbackHttpServer> server_;
  std::optional<std::string> saved_base_url_;
  std::optional<std::string> saved_home_;
};

}  // namespace quiltra::processing::test_support
