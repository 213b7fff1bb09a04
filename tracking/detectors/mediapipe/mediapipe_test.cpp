#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/errors.h"
#include "testing/scoped_env.h"
#include "tracking/detectors/charuco/type_error_text.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"
#include "tracking/detectors/mediapipe/mediapipe_models.h"
#include "tracking/sessions/model_cache.h"
#include "tracking/test_support/python_oracle.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the server
// inherits this process's environment.
extern char** environ;

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

// ---- a loopback server of bundle files and a private home folder --------------------------------

class BundleServer {
 public:
  // The folder must exist already, because opening a file for writing creates no directories. The
  // constructor returns once the child has published its port, so base_url() can be used straight
  // away.
  explicit BundleServer(const fs::path& root) : root_(root) {
    const fs::path script = root_ / "serve.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts. Port 0 lets the system pick a free port; the number is written to a
    // temporary name and then renamed, so the polling loop below can't read a half-written port
    // file.
    std::ofstream(script) << R"(
import http.server, os, sys
root = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=os.path.join(root, "files"), **k)
    def log_message(self, *a):
        with open(os.path.join(root, "requests.log"), "a") as f: f.write(self.path + "\n")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(root, "port.tmp"), "w") as f: f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
server.serve_forever()
)";
    std::vector<std::string> args{"/usr/bin/python3", script.string(), root_.string()};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which therefore must neither change nor go away
    // before the spawn call returns.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // After a failed spawn the pid is not meaningful; -1 makes the wait loop end at once and turns
    // stop() into a no-op.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits at most 3000 × 10 ms, about 30 seconds, for the port file.
    for (int i = 0; i < 3000 && pid_ > 0 && !fs::exists(root_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the file never appeared, the read fails and the port keeps its initial 0.
    std::ifstream(root_ / "port") >> port_;
  }
  ~BundleServer() { stop(); }
  // May be called repeatedly: a test can stop the server early, and the destructor then finds the
  // pid at -1. Waiting for the child reaps it, so no zombie process remains.
  void stop() {
    // The guard matters because kill() gives 0 and negative pids a wider meaning: -1 would signal
    // every process this user is permitted to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Counts the lines the handler appended to its log. Before the first request there is no log,
  // and the unopened stream reads as empty, giving 0.
  int requests() const {
    std::ifstream log(root_ / "requests.log");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(log), {}, '\n'));
  }
  // Serves `content` under the path of `url`.
  void put(const std::string& url, const std::string& content) const {
    // Drops scheme and host, so the file lands where the handler looks for the same request path:
    // a URL ending in mediapipe-models/none/missing.task is stored as
    // files/mediapipe-models/none/missing.task. A URL without that folder name makes substr throw.
    const auto path = root_ / "files" / url.substr(url.find("mediapipe-models"));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Gives each test its own folder, home and server. HOME and the model base URL are process-wide,
// so tests of this fixture must not run concurrently within one process.
class MediaPipeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid separates simultaneous runs of the program and the test name separates tests within
    // a run.
    root_ = fs::temp_directory_path() /
            fmt::format("quiltra_mediapipe_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover folder could hold an old port file, which would end the server's wait immediately
    // with a dead port, as well as old log lines that would spoil the request counts.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Copied into a string before the next call, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // The server has to start before the base URL is set, because the port is known only then.
    server_ = std::make_unique<BundleServer>(root_);
    ::setenv("QUILTRA_MODEL_BASE_URL", server_->base_url().c_str(), 1);
    // The contents are plain text, enough for cache tests and deliberately no valid task bundles,
    // which the back end test below depends on.
    for (const auto& [name, url] : POSE_MODEL_URLS) server_->put(url, "pose bundle " + name);
    server_->put(HAND_MODEL_URL, "hand bundle");
    server_->put(FACE_MODEL_URL, "face bundle");
  }
  void TearDown() override {
    // The child is stopped and reaped before its folder is deleted, so it can't write to the log
    // during the removal.
    server_.reset();
    ::unsetenv("QUILTRA_MODEL_BASE_URL");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<std::string> old_home_;
  std::unique_ptr<BundleServer> server_;
};

// ---- scripted landmarkers -----------------------------------------------------------------------

struct Script {
  LandmarkerResult result;
  // One entry per factory call, including calls that then fail with creation_error.
  std::vector<LandmarkerOptions> created;
  std::vector<std::int64_t> video_timestamps;
  int image_calls = 0;
  int resets = 0;
  int closed = 0;
  std::optional<std::string> creation_error;
};

// Keeps nothing of its own: every count goes to the shared Script, so a test can still read it
// after the session or detector has destroyed the landmarker.
class ScriptedLandmarker : public Landmarker {
 public:
  explicit ScriptedLandmarker(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  LandmarkerResult detect(const cv::Mat& rgb) override {
    EXPECT_EQ(rgb.channels(), 3);
    ++script_->image_calls;
    return script_->result;
  }
  LandmarkerResult detect_for_video(const cv::Mat&, std::int64_t timestamp_ms) override {
    script_->video_timestamps.push_back(timestamp_ms);
    return script_->result;
  }
  void reset() override { ++script_->resets; }
  void close() override { ++script_->closed; }

 private:
  std::shared_ptr<Script> script_;
};

LandmarkerFactory scripted(const std::shared_ptr<Script>& script) {
  return [script](const LandmarkerOptions& options) -> std::unique_ptr<Landmarker> {
    // Recorded before the possible throw, so a failed creation leaves its options behind too.
    script->created.push_back(options);
    if (script->creation_error) throw RuntimeError(*script->creation_error);
    return std::make_unique<ScriptedLandmarker>(script);
  };
}

// Setting disable_gpu settles the device without a trial landmarker, so script->created starts
// empty and its first entry belongs to the first detector a test creates.
std::shared_ptr<MediaPipeSession> session_with(const std::shared_ptr<Script>& script,
                                               std::string mode = "video") {
  MediaPipeSessionConfig config;
  config.running_mode = std::move(mode);
  config.disable_gpu = true;
  return MediaPipeSession::create(config, scripted(script));
}

// Point i has x = 0.01 × i, y = 0.5 and z = 0.1, so a decoded x reveals which landmark it came
// from: point 2 on an image 200 pixels wide lies at x = 4. Visibility is left absent.
std::vector<NormalizedLandmark> landmarks(int n, float presence_value = -1) {
  std::vector<NormalizedLandmark> out;
  for (int i = 0; i < n; ++i) {
    NormalizedLandmark landmark{0.01f * i, 0.5f, 0.1f, std::nullopt, std::nullopt};
    // A negative argument, the default, leaves presence absent, which the detectors treat
    // differently from a presence of 0.
    if (presence_value >= 0) landmark.presence = presence_value;
    out.push_back(landmark);
  }
  return out;
}

// ---- the session --------------------------------------------------------------------------------

// The configuration decides the device without a probe; the session leaves the process
// environment as it was.
TEST_F(MediaPipeFixture, SessionDecidesTheDeviceFromItsConfiguration) {
  auto script = std::make_shared<Script>();
  // Both variables have to be absent at the start, or the null checks at the end would say nothing
  // about the session.
  const test_helpers::ScopedEnv glog("GLOG_minloglevel", std::nullopt);
  const test_helpers::ScopedEnv gpu("MEDIAPIPE_DISABLE_GPU", std::nullopt);
  MediaPipeSessionConfig config;
  config.disable_gpu = true;
  auto session = MediaPipeSession::create(config, scripted(script));
  EXPECT_FALSE(session->use_gpu());
  EXPECT_TRUE(script->created.empty());  // no probe
  EXPECT_EQ(server_->requests(), 0);     // and no download

  config.disable_gpu = false;
  config.running_mode = "image";
  session = MediaPipeSession::create(config, scripted(script));
  EXPECT_TRUE(session->use_gpu());
  EXPECT_EQ(session->landmarker_running_mode(), LandmarkerRunningMode::IMAGE);
  // The session alone makes no landmarker when the device is configured, so a detector is needed
  // to see which options reach the factory.
  auto pose = std::make_shared<MediapipePoseDetectorConfig>();
  pose->model_complexity = "lite";
  MediapipePoseKeypointDetector::create(pose, session);
  ASSERT_EQ(script->created.size(), 1u);
  EXPECT_TRUE(script->created[0].use_gpu);  // the detector passes the session's decision on
  EXPECT_EQ(std::getenv("MEDIAPIPE_DISABLE_GPU"), nullptr);
  EXPECT_EQ(std::getenv("GLOG_minloglevel"), nullptr);

  config.running_mode = "stream";
  EXPECT_THROW(MediaPipeSession::create(config, scripted(script)), ValueError);
}

// All three cases share one script and one cache, so the counts accumulate across the sessions.
TEST_F(MediaPipeFixture, GpuProbeFallsBackOnlyForGpuContextFailures) {
  auto script = std::make_shared<Script>();
  MediaPipeSessionConfig config;  // disable_gpu absent: probe
  // A probe that succeeds leaves one creation on record and one close: the trial landmarker is not
  // kept for later use.
  EXPECT_TRUE(MediaPipeSession::create(config, scripted(script))->use_gpu());
  ASSERT_EQ(script->created.size(), 1u);
  EXPECT_EQ(script->created[0].task, LandmarkerTask::POSE);
  EXPECT_TRUE(script->created[0].use_gpu);
  // Cached names begin with eight hash digits and an underscore; skipping nine characters leaves
  // the bundle's own name.
  EXPECT_EQ(fs::path(script->created[0].model_asset_path).filename().string().substr(9),
            "pose_landmarker_lite.task");
  EXPECT_EQ(script->closed, 1);

  // The factory throws the same exception type here and in the next case, so only the message can
  // tell a lacking GPU from a real fault, which must reach the caller.
  script->creation_error = "Could not create an OpenGL context: GlContext unavailable";
  EXPECT_FALSE(MediaPipeSession::create(config, scripted(script))->use_gpu());

  script->creation_error = "model file is corrupt";
  EXPECT_THROW(MediaPipeSession::create(config, scripted(script)), RuntimeError);
  EXPECT_EQ(server_->requests(), 1);  // the lite bundle, once
}

// This build's own back end: without a GPU path its trial landmarker fails with a GPU context
// error, so the default session runs landmarkers on the CPU; detectors then read the bundles, and
// a download that is not a task bundle is refused at creation, naming the file, and leaves the
// cache, so the next creation downloads it again; options out of range leave it there.
TEST_F(MediaPipeFixture, ThisBuildsBackEndFallsBackToTheCpuAndReadsTheBundles) {
  const auto session = MediaPipeSession::create();
  EXPECT_FALSE(session->use_gpu());   // no CUDA device on the test machines
  EXPECT_EQ(server_->requests(), 1);  // the lite pose bundle
  // Expects a ValueError that names the file. An exception of another type escapes the lambda and
  // fails the test.
  const auto not_a_bundle = [](const std::function<void()>& create) {
    try {
      create();
      ADD_FAILURE() << "created";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("is not a MediaPipe task bundle"), std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(".task"), std::string::npos) << error.what();
    }
  };
  not_a_bundle([&] {
    MediapipePoseKeypointDetector::create(std::make_shared<MediapipePoseDetectorConfig>(), session);
  });
  not_a_bundle([&] {
    MediapipeHandKeypointDetector::create(std::make_shared<MediapipeHandDetectorConfig>(), session);
  });
  not_a_bundle([&] {
    MediapipeFaceKeypointDetector::create(std::make_shared<MediapipeFaceDetectorConfig>(), session);
  });
  // One request from the probe plus one each for the pose, hand and face bundles. The default pose
  // detector uses the heavy model, so the lite file already cached doesn't serve it.
  EXPECT_EQ(server_->requests(), 4);
  EXPECT_TRUE(fs::exists(mediapipe_cache_path(POSE_MODEL_URLS.at("lite"))))
      << "the GPU probe's failure is not the bundle's";
  for (const auto& url : {POSE_MODEL_URLS.at("heavy"), HAND_MODEL_URL, FACE_MODEL_URL}) {
    EXPECT_FALSE(fs::exists(mediapipe_cache_path(url))) << url;
  }
  // The refused hand bundle was removed from the cache, so this attempt must fetch it afresh and
  // raise the count from 4 to 5.
  not_a_bundle([&] {
    MediapipeHandKeypointDetector::create(std::make_shared<MediapipeHandDetectorConfig>(), session);
  });
  EXPECT_EQ(server_->requests(), 5);

  // Options at fault are not the bundle's: it stays.
  auto config = std::make_shared<MediapipePoseDetectorConfig>();
  config->min_pose_detection_confidence = 2.0;
  // The served pose file is still plain text, so an error about the confidence shows that the
  // options are judged before the bundle's contents. Blaming the bundle would also remove it from
  // the cache, hence the separate handler that fails the test.
  try {
    MediapipePoseKeypointDetector::create(config, session);
    ADD_FAILURE() << "created";
  } catch (const UnusableBundleError& error) {
    ADD_FAILURE() << error.what();
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("min_detection_confidence"), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(fs::exists(mediapipe_cache_path(POSE_MODEL_URLS.at("heavy"))));
}

// ---- the bundle cache ---------------------------------------------------------------------------

TEST_F(MediaPipeFixture, BundlesDownloadOnceIntoTheHomeCache) {
  const fs::path cache = root_ / "home" / ".quiltra" / "tamseltracker-models";
  EXPECT_FALSE(fs::exists(cache));
  const fs::path path = get_hand_model_path();
  const std::string effective = effective_model_url(HAND_MODEL_URL);
  // Python computes the hash independently of the C++ code. The digest is taken over the effective
  // URL, not over the HAND_MODEL_URL constant.
  const auto expected_name = test_support::run_python(
      fmt::format("import hashlib; print(hashlib.sha256('{}'.encode()).hexdigest()[:8] + "
                  "'_hand_landmarker.task')",
                  effective));
  // Python's print ends with a newline, which is cut off here.
  EXPECT_EQ(path, cache / expected_name.substr(0, expected_name.size() - 1));
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "hand bundle");
  EXPECT_EQ(get_hand_model_path(), path);
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_EQ(get_pose_model_path("full").filename().string().substr(9), "pose_landmarker_full.task");
  EXPECT_THROW(get_pose_model_path("medium"), ValueError);

  // A failed download leaves nothing behind; the next call tries again.
  const std::string missing = MEDIAPIPE_MODEL_ENDPOINT + "mediapipe-models/none/missing.task";
  // Nothing has been put under this path yet, so the server answers with an error status.
  EXPECT_THROW(get_model_path(missing), HTTPError);
  EXPECT_FALSE(fs::exists(mediapipe_cache_path(missing)));
  EXPECT_FALSE(fs::exists(mediapipe_cache_path(missing).string() + ".tmp"));
  // The same URL succeeds once the file exists, which shows that the earlier failure was not
  // remembered.
  server_->put(missing, "late");
  EXPECT_TRUE(fs::exists(get_model_path(missing)));

  server_->stop();  // cached bundles need no server
  EXPECT_EQ(get_hand_model_path(), path);
}

// ---- detectors with scripted landmarkers --------------------------------------------------------

TEST_F(MediaPipeFixture, PoseDecodingScalesTheFirstPoseAndUsesTheContextTime) {
  auto script = std::make_shared<Script>();
  auto pose = landmarks(33);
  pose[0].visibility = 0.9f;
  // Only the first pose has a visibility at point 0, so the 0.9 checked below can't have come from
  // the second.
  script->result.landmarks = {pose, landmarks(33)};
  const auto session = session_with(script);
  auto config = std::make_shared<MediapipePoseDetectorConfig>();
  config->model_complexity = "lite";
  config->min_pose_tracking_confidence = 0.25;
  const auto detector = MediapipePoseKeypointDetector::create(config, session);
  ASSERT_EQ(script->created.size(), 1u);
  EXPECT_FLOAT_EQ(script->created[0].min_tracking_confidence, 0.25f);
  EXPECT_EQ(script->created[0].running_mode, LandmarkerRunningMode::VIDEO);
  EXPECT_FALSE(script->created[0].use_gpu);

  DetectionContext context;
  context.timestamp_ms = 1234;
  const Keypoints points =
      detector->detect(cv::Mat(100, 200, CV_8UC4, cv::Scalar::all(0)), &context);
  ASSERT_EQ(points.n_points(), 33);
  EXPECT_EQ(points.names()[0], "nose");
  EXPECT_EQ(points.names()[32], "right_foot_index");
  EXPECT_DOUBLE_EQ(points.xyz()(2, 0), 0.02f * 200);
  EXPECT_DOUBLE_EQ(points.xyz()(2, 1), 50.0);
  // Depth scales with the image width, like x: 0.1 × 200 = 20, where the height of 100 would give
  // 10.
  EXPECT_DOUBLE_EQ(points.xyz()(2, 2), 0.1f * 200);
  EXPECT_FLOAT_EQ(points.visibility()(0), 0.9f);
  EXPECT_EQ(points.visibility()(1), 0.0);  // no visibility score
  EXPECT_EQ(script->video_timestamps, (std::vector<std::int64_t>{1234}));

  detector->detect(cv::Mat(10, 10, CV_8UC1), nullptr);  // no context: the monotonic clock
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The clock is read after the detection, so the values differ slightly; a minute of tolerance
  // allows for a slow machine and still rules out a wall-clock time.
  EXPECT_NEAR(static_cast<double>(script->video_timestamps.back()), static_cast<double>(now_ms),
              60'000.0);

  // No detected pose is an ordinary result: the keypoints come back with none valid instead of an
  // exception.
  script->result.landmarks.clear();
  const Keypoints none = detector->detect(cv::Mat(10, 10, CV_8UC3), nullptr);
  EXPECT_EQ(none.n_valid(), 0);
  EXPECT_EQ(detector->postprocess({}, EmptyMetadata{}).n_valid(), 0);

  // The landmarker forgets its tracking; it is not made again.
  detector->reset_temporal_state();
  EXPECT_EQ(script->resets, 1);
  EXPECT_EQ(script->created.size(), 1u);
  EXPECT_EQ(script->closed, 0);
  EXPECT_FALSE(detector->connections().empty());
  EXPECT_TRUE(fs::exists(MediapipePoseKeypointDetector::canonical_mapping_path()));
}

TEST_F(MediaPipeFixture, HandDecodingByLabelOrByAssumedSide) {
  auto script = std::make_shared<Script>();
  const auto session = session_with(script, "image");
  auto first = landmarks(21, 0.6f);
  auto second = landmarks(21);  // presence absent counts as 1.0
  // Point 0 of the first hand stays at x = 0, so on an image 100 pixels wide 50 identifies the
  // second hand and 0 the first.
  second[0].x = 0.5f;
  script->result.landmarks = {first, second};
  // The later hand has the lower score, so its winning below shows that order decides between
  // equal labels, not the score.
  script->result.handedness = {{{"Right", 0.9f}}, {{"Right", 0.8f}}};

  const auto both = MediapipeHandKeypointDetector::create(
      std::make_shared<MediapipeHandDetectorConfig>(), session);
  const Keypoints points = both->detect(cv::Mat(100, 100, CV_8UC3), nullptr);
  ASSERT_EQ(points.n_points(), 42);
  EXPECT_EQ(points.names()[0], "right_hand_wrist");
  EXPECT_EQ(points.names()[21], "left_hand_wrist");
  EXPECT_DOUBLE_EQ(points.xyz()(0, 0), 50.0);  // the later "Right" hand wins
  EXPECT_EQ(points.visibility()(0), 1.0);
  EXPECT_EQ(points.n_valid(), 21);  // no left hand
  EXPECT_EQ(script->image_calls, 1);

  auto left_config = std::make_shared<MediapipeHandDetectorConfig>();
  left_config->num_hands = 1;
  left_config->assumed_handedness = "left";
  const auto left = MediapipeHandKeypointDetector::create(left_config, session);
  EXPECT_EQ(script->created.back().num_results, 1);
  script->result.landmarks = {second, first};
  // The labels now point the other way: choosing by "Left" would pick the hand with presence 0.6
  // and give x = 0, while choosing by presence picks the one counted as 1.0 and gives 50.
  script->result.handedness = {{{"Right", 0.9f}}, {{"Left", 0.8f}}};
  const Keypoints left_points = left->detect(cv::Mat(100, 100, CV_8UC3), nullptr);
  ASSERT_EQ(left_points.n_points(), 21);
  EXPECT_EQ(left_points.names()[0], "left_hand_wrist");
  EXPECT_DOUBLE_EQ(left_points.xyz()(0, 0), 50.0);  // the more present hand, whatever its label
  EXPECT_EQ(left->connections().size(), both->connections().size());
  // The connections don't follow the assumed side; even the left-only detector lists right-hand
  // names first. Searching backwards from position 0 makes rfind a prefix test.
  EXPECT_EQ(left->connections().front().first.rfind("right_hand_", 0), 0u);

  // A reported hand whose landmark count is not the schema's is the keypoint shape error.
  script->result.landmarks = {landmarks(5)};
  script->result.handedness = {{{"Left", 0.9f}}};
  // Both ways of decoding must report the same error, and the expected 21 shows that the check is
  // made per hand, even for the detector with 42 points.
  for (const auto* detector : {&both, &left}) {
    try {
      (*detector)->detect(cv::Mat(100, 100, CV_8UC3), nullptr);
      ADD_FAILURE() << "decoded 5 landmarks";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "xyz shape (5, 3) does not match 21 names (expected (21, 3))");
    }
  }
}

TEST_F(MediaPipeFixture, FaceDecodingPicksMeshIndicesOfTheSchema) {
  auto script = std::make_shared<Script>();
  const auto session = session_with(script, "image");
  const auto face = MediapipeFaceKeypointDetector::create(
      std::make_shared<MediapipeFaceDetectorConfig>(), session);
  const auto& names = face->point_names();
  ASSERT_EQ(names.size(), 136u);
  // Skips "face_" and reads the rest as a decimal mesh index, leading zeros included.
  const int last_index = std::stoi(names.back().substr(5));
  // Holds indices 0 to last_index - 1, so the final name alone is sure to lack its landmark; it
  // must come out as NaN with visibility 0 while the first name decodes normally.
  script->result.landmarks = {landmarks(last_index)};  // one landmark short of the last name
  const Keypoints points = face->detect(cv::Mat(100, 100, CV_8UC3), nullptr);
  const int first_index = std::stoi(names.front().substr(5));
  EXPECT_DOUBLE_EQ(points.xyz()(0, 0), 0.01f * first_index * 100);
  EXPECT_EQ(points.visibility()(0), 1.0);
  EXPECT_EQ(points.visibility()(135), 0.0);
  EXPECT_TRUE(std::isnan(points.xyz()(135, 0)));
}

TEST_F(MediaPipeFixture, CreateChecksTheSessionFirstThenTheConfiguration) {
  auto script = std::make_shared<Script>();
  const auto session = session_with(script);
  const auto face_config = std::make_shared<MediapipeFaceDetectorConfig>();
  // Session and configuration are both wrong here, so the message reveals which is checked first.
  EXPECT_EQ(type_error_text(
                [&] { MediapipePoseKeypointDetector::create(face_config, CpuSession::create()); }),
            "Expected MediaPipeSession, got CpuSession");
  EXPECT_EQ(type_error_text([&] { MediapipePoseKeypointDetector::create(face_config, session); }),
            "Expected MediapipePoseDetectorConfig, got MediapipeFaceDetectorConfig");
  EXPECT_EQ(type_error_text([&] { MediapipeHandKeypointDetector::create(face_config, session); }),
            "Expected MediapipeHandDetectorConfig, got MediapipeFaceDetectorConfig");
  EXPECT_EQ(type_error_text([&] {
              MediapipeFaceKeypointDetector::create(std::make_shared<MediapipeHandDetectorConfig>(),
                                                    session);
            }),
            "Expected MediapipeFaceDetectorConfig, got MediapipeHandDetectorConfig");

  KeypointDetectorRegistry family("KeypointDetector");
  register_mediapipe_detectors(family);
  EXPECT_EQ(family.keys(),
            (std::vector<std::string>{"mediapipe_face", "mediapipe_hand", "mediapipe_pose"}));
  // The JSON reader below is given no registry, so the family also goes into the shared one before
  // the round trip.
  register_mediapipe_detectors(KEYPOINT_DETECTOR_REGISTRY());
  MediapipeHandDetectorConfig hand;
  hand.assumed_handedness = "right";
  const auto back = std::dynamic_pointer_cast<const MediapipeHandDetectorConfig>(
      keypoint_detector_config_from_json(hand.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->assumed_handedness, "right");
  EXPECT_THROW(MediapipeHandDetectorConfig::from_json({{"assumed_handedness", "both"}}),
               ValueError);
}

// The family's schemas are read when it registers: a face schema with a name that is no mesh
// index keeps the whole family out. Run in a copy of this program that finds its data beside it.
TEST(MediaPipeRegistration, BadSchemaKeepsTheFamilyOut) {
  // The child started below runs this same test; the variable sends it into this branch, which
  // prints its findings and returns, so it doesn't start a further child.
  if (std::getenv("QUILTRA_SCHEMA_PROBE") != nullptr) {
    KeypointDetectorRegistry registry("KeypointDetector");
    try {
      register_mediapipe_detectors(registry);
    } catch (const ValueError& error) {
      std::cout << "refused: " << error.what() << "\n";
    }
    std::cout << "registered: " << registry.keys().size() << "\n";
    return;
  }
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  // Placed beside the executable to stay on the same file system, as a hard link requires.
  const fs::path dir = exe.parent_path() / fmt::format("schema_probe_{}", ::getpid());
  fs::remove_all(dir);
  const fs::path face =
      dir / "data/tracking/keypoint_detectors/mediapipe/face/mediapipe_face_contour.yaml";
  fs::create_directories(face.parent_path());
  // A symbolic link would not do: /proc/self/exe would resolve to the original program, and the
  // child would look for its data there.
  fs::create_hard_link(exe, dir / exe.filename());
  std::ofstream(face) << "tracked_points: [face_0001, face_x1]\n";
  const std::string output = test_support::run_command(
      fmt::format("QUILTRA_SCHEMA_PROBE=1 '{}' --gtest_filter=MediaPipeRegistration.*",
                  (dir / exe.filename()).string()));
  // The output is already held in a string, so the folder can go before the checks.
  fs::remove_all(dir);
  EXPECT_NE(output.find("refused: Face schema " + face.string() +
                        ": 'face_x1' is not 'face_' followed by a landmark index"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("registered: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quiltra::tracking
