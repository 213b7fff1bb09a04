#pragma once
// Test-only: MediaPipe's real landmarker bundles, as scripts/install-deps builds them from the npm
// packages, served under their download paths from a loopback HTTP server. While the object lives,
// QUILTRA_MODEL_BASE_URL points every model download at that server and HOME at a scratch folder,
// so the bundle cache starts empty and stays private to the test.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "testing/loopback_http_server.h"
#include "testing/mediapipe_paths.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::test_helpers {

class MediapipeModelHost {
 public:
  MediapipeModelHost() = default;
  MediapipeModelHost(const MediapipeModelHost&) = delete;
  MediapipeModelHost& operator=(const MediapipeModelHost&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const { return server_.base_url(); }
  // How many times the bundle at `url_path` ("/mediapipe-models/...") was fetched.
  int downloads_of(const std::string& url_path) const { return server_.requests_for(url_path); }

 private:
  // The served folder, once it is known to hold the bundles; makes the scratch folders.
  std::filesystem::path served_dir() const {
    if (!std::filesystem::is_directory(mediapipe_models_dir() / "mediapipe-models")) {
      throw std::runtime_error(mediapipe_models_dir().string() +
                               " holds no bundles: run scripts/install-deps");
    }
    std::filesystem::create_directories(scratch_.path() / "home");
    return mediapipe_models_dir();
  }

  ScratchFolder scratch_{"mediapipe_models"};
  LoopbackHttpServer server_{served_dir(), scratch_.path() / "requests.log"};
  ScopedEnv base_url_{"QUILTRA_MODEL_BASE_URL", server_.base_url()};
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
};

}  // namespace quiltra::test_helpers
