/*
 * Runs recorded-video nodes end to end in real worker processes, on small videos written for each
 * test. The fixture's run() starts a node, gathers its observations from the bus and its progress
 * records from the node, waits until both have dried up, and then places the staged annotated
 * video as the pipeline's task would. Expected positions come from rendered boards or painted
 * spots, so detections are compared in pixels. The flag, registry, bus and subscription serve
 * several runs within a test, while the pipeline record is renewed for each run. The last two
 * tests need no worker: they call the detector recognition and the colour schema directly.
 */
#include "processing/pipeline/posthoc/video_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "camera/types/video_source.h"
#include "processing/pipeline/posthoc/annotated_video.h"
#include "processing/pipeline/posthoc/skeleton_annotation.h"
#include "processing/pipeline/realtime/charuco_observations_cache.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/testing/shared_memory_check.h"
#include "processing/testing/test_videos.h"
#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_definition.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/logs/logging_config.h"
#include "testing/log_capture.h"
#include "testing/oversized_videos.h"
#include "testing/scratch_folder.h"
#include "tracking/detectors/charuco/charuco_detector.h"
#include "tracking/detectors/charuco/rendered_board.h"
#include "tracking/detectors/mediapipe/mediapipe_detectors.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::SharedFlag;
using runtime::WorkerMode;
using runtime::WorkerRegistry;
using test_support::ffprobe_video;
using test_support::read_video;
using test_support::write_video;
using ::testing::HasSubstr;

// Views of the default 5 × 3 board, turning a little from frame to frame.
std::vector<tracking::rendered_board::RenderedBoard> board_views(int frames, cv::Size size) {
  namespace rb = tracking::rendered_board;
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  std::vector<rb::RenderedBoard> views;
  for (int i = 0; i < frames; ++i) {
    // The first angle sweeps from -15 to 15 over the video: with 8 frames, frame 0 has -15 and
    // frame 7 has -15 + 30 × 7 / 7 = 15. std::max keeps a one-frame video from dividing by zero.
    const cv::Vec3d rvec = rb::rotation(-15.0 + 30.0 * i / std::max(1, frames - 1), 10.0, 3.0 * i);
    // The camera matrix scales with the width, 576 for 640 pixels and 288 for 320, so both picture
    // sizes show the board alike.
    views.push_back(rb::render(board, size, rb::camera_matrix(size.width * 0.9, size),
                               {.rvec = rvec, .tvec = rb::centred(board, rvec, 480.0)}));
  }
  return views;
}

// Copying a cv::Mat shares its pixels, so the list costs headers only; drawing on an image here
// would change the view too.
std::vector<cv::Mat> images_of(const std::vector<tracking::rendered_board::RenderedBoard>& views) {
  std::vector<cv::Mat> images;
  for (const auto& view : views) images.push_back(view.image);
  return images;
}

// What one run produced, both lists in order of arrival.
struct NodeRun {
  std::vector<VideoNodeOutputMessage> outputs;
  std::vector<VideoNodeProgressMessage> records;
};

// Returns the path so that a member initialiser can create the folder and keep its name in one
// expression.
fs::path made_folder(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// Bases are constructed in the order listed and before the members, so LogQueueFirst is in place
// before the registry, the bus and the pipeline record are made.
class VideoNodes : public test_support::LogQueueFirst,
                   public test_support::SharedMemoryCheckedTest {
 protected:
  // The bus is closed before the base class's TearDown runs. Members are destroyed only after
  // TearDown, so leaving this to the destructor would be too late for a check made there.
  void TearDown() override {
    pubsub->close();
    SharedMemoryCheckedTest::TearDown();
  }

  // Defaults describe a ChArUco calibration of camera "0". save_annotated_video is not named and
  // therefore stays true, which is why a staging folder has to be given.
  VideoNodeOptions options_for(const fs::path& video,
                               tracking::TrackerConfig config = charuco_tracker_config(
                                   tracking::CharucoBoardDefinition::create_letter_size_5x3())) {
    return {.camera_id = "0",
            .video_path = video,
            .detector_config = std::move(config),
            .recording_path = recording,
            .pipeline_type = PosthocPipelineType::CALIBRATION,
            .annotated_videos_staging = staging,
            .pipeline_id = "abc123"};
  }

  // Runs one node to its end on a fresh pipeline record; `while_running` sees each new record.
  NodeRun run(const VideoNodeOptions& options,
              const std::function<void(const VideoNodeProgressMessage&)>& while_running = {}) {
    // A stopped or failed run leaves its pipeline's shutdown flag set, so reusing the record would
    // stop the next node at once. It is stored in the member because tests read its flags after
    // the run.
    ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
    auto node = VideoNode::create(options, registry, ipc, *pubsub);
    node->start();
    NodeRun result;
    // Upper bound for a node that hangs; a normal run leaves the loop by the quiet period below.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // After the worker ends, the relay may still hand on what it holds: read until it is quiet.
    std::optional<std::chrono::steady_clock::time_point> quiet_since;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Progress is read on every pass, including those of the quiet period, so a closing record
      // sent just before the worker ended is still collected.
      for (auto& record : node->get_progress_messages()) {
        if (while_running) while_running(record);
        result.records.push_back(std::move(record));
      }
      // The 5 ms wait also paces the loop while nothing arrives. A message restarts the quiet
      // period, which therefore counts from the last one.
      if (auto message = subscription->get_message(0.005)) {
        result.outputs.push_back(VideoNodeOutputMessage::from_message(*message));
        quiet_since.reset();
        continue;
      }
      if (!node->is_alive()) {
        // Drained once, on the first pass that finds the worker gone; ended keeps later passes
        // from repeating it.
        if (!ended) pubsub->drain();
        ended = true;
        // Set again after a late message has cleared it, so the loop leaves only after more than
        // 300 ms without output.
        if (!quiet_since) quiet_since = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *quiet_since > 300ms) break;
      }
    }
    // An expectation and not an assertion, so a node that hangs is still shut down below.
    EXPECT_TRUE(ended) << "the node did not end";
    node->shutdown();
    // As the pipeline's task does with its results.
    runtime::StagedFiles results(recording);
    stage_annotated_videos(staging, recording, results);
    results.commit();
    return result;
  }

  // Members are initialised in this order and depend on it: the registry and the bus take the
  // flag, the subscription takes the bus, and the pipeline record takes the registry's heartbeat.
  SharedFlag flag = SharedFlag::create(0);
  WorkerRegistry registry{flag, WorkerMode::PROCESS};
  std::unique_ptr<PubSubTopicManager> pubsub = PubSubTopicManager::create(flag);
  // Taken before any node starts, so the first frame's observation cannot be missed.
  QueueHandle subscription = pubsub->get_subscription(VideoNodeOutputTopic);
  PipelineIPC ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
  test_helpers::ScratchFolder scratch{"video_nodes"};
  fs::path recording = scratch.path() / "calib_take";
  fs::path staging = made_folder(scratch.path() / "staging");  // made with the pipeline
  fs::path video = recording / "synchronized_videos" / "calib_take.id-0.idx-0.mp4";
};

// Reduces records to their phase names, so that a whole sequence can be compared at once.
std::vector<std::string> phases(const std::vector<VideoNodeProgressMessage>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) result.push_back(record.phase);
  return result;
}

TEST_F(VideoNodes, ABoardVideoGivesOneObservationPerFrameAndItsRecordsInOrder) {
  constexpr int kFrames = 8;
  const auto views = board_views(kFrames, {640, 480});
  write_video(video, images_of(views));
  const NodeRun result = run(options_for(video));

  // Has to be an assertion, as the loop below indexes the outputs by frame number.
  ASSERT_EQ(result.outputs.size(), static_cast<std::size_t>(kFrames));
  const int n_corners = tracking::CharucoBoardDefinition::create_letter_size_5x3().n_corners();
  // The fixture is H.264 at the writer's default bitrate: single corners stray up to ~0.6 px (RMS
  // ~0.15 px), so each corner gets 0.75 px, while the mean offset must stay near zero, which still
  // catches a half-pixel shift in the corner convention.
  cv::Point2d offset_sum;
  for (int n = 0; n < kFrames; ++n) {
    const auto& output = result.outputs[n];
    EXPECT_EQ(output.camera_id, "0");
    EXPECT_EQ(output.frame_number, n);
    ASSERT_TRUE(output.observation.has_value());
    EXPECT_EQ(output.observation->frame_number, n);
    const auto& keypoints = *output.observation->stages.at("charuco").keypoints;
    for (int k = 0; k < n_corners; ++k) {
      // Rows are found by corner name, so the test does not depend on the order of the keypoints.
      const int row = keypoints.index_of("CharucoCorner-" + std::to_string(k));
      // A corner that was not detected has no usable position, so the test stops here before
      // comparing one.
      ASSERT_GT(keypoints.visibility()(row), 0.0) << "frame " << n << " corner " << k;
      const cv::Point2d offset(keypoints.xyz()(row, 0) - views[n].corners[k].x,
                               keypoints.xyz()(row, 1) - views[n].corners[k].y);
      EXPECT_LT(std::abs(offset.x), 0.75) << n << "/" << k;
      EXPECT_LT(std::abs(offset.y), 0.75) << n << "/" << k;
      // Signed offsets are summed, so random strays cancel out while a shift common to all corners
      // remains.
      offset_sum += offset;
    }
  }
  // The 5 × 3 board has 4 × 2 = 8 inner corners, so 8 frames give 64 offsets. A half-pixel shift
  // would make the mean about 0.5, well above 0.1.
  EXPECT_LT(std::abs(offset_sum.x) / (kFrames * n_corners), 0.1);
  EXPECT_LT(std::abs(offset_sum.y) / (kFrames * n_corners), 0.1);

  // Two set-up records, one per frame and the closing one make 11 in all, provided that none is
  // dropped; the queue's reserve is far from reached.
  std::vector<std::string> expected_phases{"setting_up", "setting_up"};
  expected_phases.insert(expected_phases.end(), kFrames, "processing_images");
  expected_phases.push_back("complete");
  ASSERT_EQ(phases(result.records), expected_phases);
  EXPECT_EQ(result.records[0].detail, "Loading tracker...");
  EXPECT_EQ(result.records[1].detail, "Preparing 8 frames");
  // Records 0 and 1 belong to the set-up, so record 4 is the third frame: 3 of 8.
  EXPECT_EQ(result.records[4].detail, "Camera 0: 3/8 frames");
  EXPECT_DOUBLE_EQ(result.records[4].progress_fraction, 3.0 / 8.0);
  const auto& last = result.records.back();
  EXPECT_DOUBLE_EQ(last.progress_fraction, 1.0);
  EXPECT_EQ(last.detail, "");
  // Comparing the dumped text of an ordered_json pins the order of the keys as well as their
  // values. The record's id is the pipeline id joined with the camera id.
  EXPECT_EQ(last.to_json().dump(), nlohmann::ordered_json({{"message_type", "posthoc_progress"},
                                                           {"pipeline_id", "abc123:0"},
                                                           {"pipeline_type", "calibration"},
                                                           {"phase", "complete"},
                                                           {"progress_fraction", 1.0},
                                                           {"detail", ""},
                                                           {"recording_name", "calib_take"},
                                                           {"recording_path", recording.string()},
                                                           {"camera_id", "0"}})
                                       .dump());

  const fs::path annotated = recording / "annotated_videos" / "calib_take.id-0.idx-0_annotated.mp4";
  const auto probed = ffprobe_video(annotated);
  EXPECT_EQ(probed.codec, "h264");
  EXPECT_EQ(probed.width, 640);
  EXPECT_EQ(probed.height, 480);
  EXPECT_EQ(probed.frames, kFrames);
  // The finished copy is the folder's one entry, so no half-written or staged file was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(recording / "annotated_videos"), {}), 1);
  // A run that succeeds raises neither the system-wide flag nor its own pipeline's.
  EXPECT_FALSE(ipc.global_kill_flag().load());
  EXPECT_FALSE(ipc.pipeline_shutdown_flag().load());
}

TEST_F(VideoNodes, ReRunsLayerOverThePreviousCopyAndAStoppedRunLeavesIt) {
  // Long enough for a stop requested at the first processed frame to reach the worker well before
  // the last one.
  constexpr int kFrames = 150;
  write_video(video, images_of(board_views(kFrames, {320, 240})));
  const auto paths = annotated_video_paths(recording, video, staging);
  run(options_for(video));
  // The second run starts with an annotated copy already in place and must replace it with one of
  // the same length, not add to it.
  run(options_for(video));
  EXPECT_EQ(ffprobe_video(paths.output).frames, kFrames);
  // Decoded now, as the reference for the comparison after the stopped run.
  const auto complete_copy = read_video(paths.output);

  // Stopped part-way: a failure naming how far it got; the complete copy stays.
  PipelineIPC* stopped_ipc = &ipc;
  const NodeRun stopped = run(options_for(video), [&](const VideoNodeProgressMessage& record) {
    // Called again for each later frame record, which merely asks for the same stop once more.
    if (record.phase == "processing_images") stopped_ipc->shutdown_pipeline();
  });
  ASSERT_FALSE(stopped.records.empty());
  const auto& last = stopped.records.back();
  EXPECT_EQ(last.phase, "failed");
  // How many frames pass before the worker sees the stop depends on timing, so the pattern accepts
  // any number.
  EXPECT_THAT(last.detail, ::testing::MatchesRegex("Stopped after [0-9]+ of 150 frames"));
  EXPECT_LT(stopped.outputs.size(), static_cast<std::size_t>(kFrames));
  EXPECT_LT(last.progress_fraction, 1.0);
  // Neither the finished-but-unplaced file nor the one being written may remain. With nothing
  // staged, the placing step in run() leaves the earlier copy alone.
  EXPECT_FALSE(fs::exists(paths.staged));
  EXPECT_FALSE(fs::exists(paths.writing));
  const auto restored = read_video(paths.output);
  ASSERT_EQ(restored.size(), complete_copy.size());
  // A largest pixel difference of 0 means that the last frames are identical, as they are when the
  // same file is decoded twice.
  EXPECT_EQ(cv::norm(restored.back(), complete_copy.back(), cv::NORM_INF), 0.0);
  // The stop was this pipeline's own and must not reach the flag shared with other pipelines.
  EXPECT_FALSE(flag.load());
}

// A video whose first frames are small and a later one beyond the pixel bound passes the look
// at its header and first frame, and is refused at that frame, naming it.
TEST_F(VideoNodes, AnUnreadableOrOversizedVideoOrAMediapipeConfigurationFailsThisPipelineOnly) {
  test_support::TrackingModelServer models;  // its MediaPipe bundles are placeholders
  // write_video is not used for this file, so its folder has to be made by hand.
  fs::create_directories(video.parent_path());
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before a
  // node opens the file.
  std::ofstream(video) << "not a video";
  const fs::path growing = recording / "synchronized_videos" / "calib_take.id-1.idx-1.avi";
  test_helpers::make_growing_frame_video(growing, 3, 16000, 16000);
  tracking::TrackerConfig mediapipe;
  mediapipe.stages.push_back(
      {.name = "body",
       .keypoint_detectors = {std::make_shared<tracking::MediapipePoseDetectorConfig>()}});
  struct Case {
    VideoNodeOptions options;
    std::string detail_start;
    // Observations received, which can exceed the frames counted in the fraction: a frame is
    // published before the next read, and counted after it.
    std::size_t frames_done;
    double fraction;
    // Left empty, it matches any detail, so cases whose start says enough need not fill it in.
    std::string detail_part = {};
  };
  const std::vector<Case> cases{
      {options_for(video), "RuntimeError: Failed to open video file: " + video.string(), 0, 0.0},
      {options_for(growing),
       fmt::format("RuntimeError: Video file {} cannot decode frame 3 within the {} pixels",
                   growing.string(), camera::VIDEO_MAX_PIXELS),
       3, 2.0 / 8.0},  // the third frame's next read failed: two of the 8 its header counts done
      {options_for(video, mediapipe), "ValueError: ", 0, 0.0, "is not a MediaPipe task bundle"},
  };
  // The cases share one flag and one bus, so each also shows that the failure before it left them
  // usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail_start);
    const NodeRun result = run(c.options);
    ASSERT_FALSE(result.records.empty());
    EXPECT_EQ(result.records.back().phase, "failed");
    EXPECT_THAT(result.records.back().detail, ::testing::StartsWith(c.detail_start));
    EXPECT_THAT(result.records.back().detail, ::testing::HasSubstr(c.detail_part));
    EXPECT_DOUBLE_EQ(result.records.back().progress_fraction, c.fraction);
    EXPECT_EQ(result.outputs.size(), c.frames_done);
    // The failure stops its own pipeline, while the flag shared by all stays clear.
    EXPECT_TRUE(ipc.pipeline_shutdown_flag().load());
    EXPECT_FALSE(flag.load());
  }
}

TEST_F(VideoNodes, LiveObservationsAreReusedThroughTheTimestampsTable) {
  // 300 recorded frames cycling through 10 views; the live cache holds the same views at
  // connection frames 100 to 399, shifted by 3 px so a reused corner is told from a detected one.
  constexpr int kFrames = 300;
  // Frame n shows view n % 10 and has connection frame 100 + n: frame 237 shows view 7 and is
  // looked up as 337.
  const auto views = board_views(10, {320, 240});
  std::vector<cv::Mat> frames;
  for (int n = 0; n < kFrames; ++n) frames.push_back(views[n % 10].image);
  write_video(video, frames);
  const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
  auto [tracker, session] = build_charuco_tracker(board);
  ObservationsByFrame cached;
  for (int n = 0; n < kFrames; ++n) {
    // An empty state is passed for each frame, so no detection depends on the one before it.
    auto observation = tracker->process_image(views[n % 10].image, 100 + n, {}).first;
    // Column 0 holds x, so the reused corners are displaced sideways only.
    observation.stages["charuco"].keypoints->xyz().col(0).array() += 3.0;
    cached.emplace(100 + n, std::move(observation));
  }
  tracker->close();
  // Rewrites the cache with a chosen square size and camera id, the two things the cases vary to
  // make it match or not.
  auto write_cache = [&](double square_mm, const std::string& camera) {
    CharucoObservationsCache cache;
    cache.board_definition = tracking::CharucoBoardDefinition(5, 3, square_mm);
    cache.observations.insert_or_assign(camera, cached);
    // Both ends are included: 100 to 399 are 300 frames.
    cache.frame_range = {100, 399};
    write_charuco_cache(charuco_cache_path(recording), cache);
  };
  const fs::path table = recording / "synchronized_videos" / "timestamps" / "camera_timestamps" /
                         "calib_take.camera0.timestamps.csv";
  // The invalid form keeps the header and all rows but puts "x" where the connection frame number
  // belongs, so the file exists and still cannot be used.
  auto write_table = [&](bool valid) {
    fs::create_directories(table.parent_path());
    std::ofstream file(table);
    file << "recording_frame_number,connection_frame_number,timestamp_ns\n";
    for (int n = 0; n < kFrames; ++n)
      file << n << "," << (valid ? std::to_string(100 + n) : "x") << ",0\n";
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool reused;
  };
  // The order matters, since a case changes only the files it names. The second and third rely on
  // the valid table written by the first, so their refusal comes from the cache alone. A square of
  // 54.005 mm still passes as the recorded board, while 54.02 mm does not.
  const std::vector<Case> cases{
      {"54.005 mm", [&] { write_cache(54.005, "0"), write_table(true); }, true},
      {"54.02 mm", [&] { write_cache(54.02, "0"); }, false},
      {"no camera", [&] { write_cache(54.0, "1"); }, false},
      {"broken table", [&] { write_cache(54.0, "0"), write_table(false); }, false},
      {"no table", [&] { write_cache(54.0, "0"), fs::remove(table); }, false},
      {"unreadable cache",
       [&] {
         // The table is made valid again, so that the cut-off JSON is the one reason left for
         // refusing the cache.
         write_table(true);
         std::ofstream(charuco_cache_path(recording)) << "{\"board_definition\": 5";
       },
       false},
  };
  auto options = options_for(video);
  // The case compares observations only, so 300 frames per run need not be encoded again.
  options.save_annotated_video = false;
  // One corner from the middle of the numbering, 8 / 2 = 4, stands for the whole observation.
  const int probe = tracking::CharucoBoardDefinition::create_letter_size_5x3().n_corners() / 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const NodeRun result = run(options);
    // A refused cache must not cost frames: whether reused or detected, all 300 arrive.
    ASSERT_EQ(result.outputs.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(result.records.back().phase, "complete");
    int reused = 0;
    for (int n = 0; n < kFrames; ++n) {
      const auto& observation = *result.outputs[n].observation;
      // Cached observations carry numbers from 100 on, so a reused one must have been renumbered
      // to its frame in the recording.
      EXPECT_EQ(observation.frame_number, n);
      const auto& keypoints = *observation.stages.at("charuco").keypoints;
      const int row = keypoints.index_of("CharucoCorner-" + std::to_string(probe));
      const double offset = keypoints.xyz()(row, 0) - views[n % 10].corners[probe].x;
      // Reused corners lie 2.5 to 3.5 px off the rendered position and detected ones within 0.5
      // px, so the two ranges cannot overlap.
      if (std::abs(offset - 3.0) < 0.5) {
        ++reused;
        const auto& live = *cached.at(100 + n).stages.at("charuco").keypoints;
        // Exact equality: a reused coordinate must come through the cache file and the bus
        // unchanged.
        EXPECT_EQ(keypoints.xyz()(row, 0), live.xyz()(row, 0));
        EXPECT_EQ(keypoints.xyz()(row, 1), live.xyz()(row, 1));
      } else {
        EXPECT_NEAR(offset, 0.0, 0.5) << n;
      }
    }
    // All or nothing, so a run that mixes reused and detected frames fails in either kind of case.
    EXPECT_EQ(reused, c.reused ? kFrames : 0);
  }
}

// A black frame with a blue block filling the person model's cell (1, 1) and a bright spot inside
// it, where the pose model puts every point.
cv::Mat person_frame(cv::Point spot) {
  // cv::Mat takes rows before columns, so this is 640 wide and 480 high. The spot is drawn last
  // because the block would cover it.
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(160, 160, 160, 160)).setTo(cv::Scalar(200, 0, 0));
  cv::circle(frame, spot, 4, cv::Scalar::all(255), cv::FILLED);
  return frame;
}

TEST_F(VideoNodes, TheSkeletonTrackerPutsAllPointsOnTheBrightBlob) {
  // Must outlive run(), as the worker loads its models after it has started.
  test_support::TrackingModelServer models;
  std::vector<cv::Mat> frames;
  std::vector<cv::Point> spots;
  for (int i = 0; i < 4; ++i) {
    // The spots run from (200, 220) to (245, 250). With a radius of 4 they all stay inside the
    // block, which spans 160 to 319 both ways.
    spots.emplace_back(200 + 15 * i, 220 + 10 * i);
    frames.push_back(person_frame(spots.back()));
  }
  write_video(video, frames);
  auto options = options_for(video, build_skeleton_tracker_config());
  options.pipeline_type = PosthocPipelineType::MOCAP;
  const NodeRun result = run(options);
  // The loop below indexes the outputs by frame, so a missing one has to end the test here.
  ASSERT_EQ(result.outputs.size(), frames.size());
  ASSERT_EQ(result.records.back().phase, "complete") << result.records.back().detail;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const auto& body = result.outputs[n].observation->stages.at("body");
    ASSERT_TRUE(body.keypoints.has_value());
    // Compares the order of the names too, which lets the loop below address the 133 points by
    // row.
    EXPECT_EQ(body.keypoints->names(), RTMPOSE_WHOLEBODY_DEFINITION().tracked_points);
    for (int k = 0; k < 133; ++k) {
      // Neighbouring frames differ by 15 px across and 10 px down, so a tolerance of 2 px still
      // catches a result that belongs to another frame.
      EXPECT_NEAR(body.keypoints->xyz()(k, 0), spots[n].x, 2.0) << n << "/" << k;
      EXPECT_NEAR(body.keypoints->xyz()(k, 1), spots[n].y, 2.0) << n << "/" << k;
    }
  }
  // The skeleton overlay goes through the same staging as the board overlay and keeps all 4
  // frames.
  EXPECT_EQ(ffprobe_video(annotated_video_paths(recording, video, staging).output).frames, 4);
}

TEST(VideoNodeDetectors, AreRecognisedChArUcoFirstThenMediapipeElseRTMPose) {
  // Differs from the default 5 × 3 board, so a detector that kept its default board would be
  // noticed.
  const tracking::CharucoBoardDefinition big(7, 5, 40.0);
  auto rtmpose = [](std::string model) {
    auto config = std::make_shared<tracking::RTMPoseDetectorConfig>();
    config->model = std::move(model);
    return config;
  };
  tracking::TrackerConfig charuco_late;
  // The RTMPose stage comes first on purpose: the board in the second stage must still win.
  charuco_late.stages.push_back({.name = "body", .keypoint_detectors = {rtmpose("a")}});
  charuco_late.stages.push_back(
      {.name = "board",
       .keypoint_detectors = {std::make_shared<tracking::CharucoDetectorConfig>(big)}});
  const auto charuco = recognise_detector(charuco_late);
  EXPECT_EQ(charuco.kind, VideoNodeDetector::Kind::CHARUCO);
  EXPECT_EQ(charuco.board, big);

  tracking::TrackerConfig two_rtmpose;
  two_rtmpose.stages.push_back({.name = "one", .keypoint_detectors = {rtmpose("first")}});
  two_rtmpose.stages.push_back({.name = "two", .keypoint_detectors = {rtmpose("second")}});
  // The last stage with an RTMPose detector decides.
  EXPECT_EQ(recognise_detector(two_rtmpose).model_name, "second");
  // Without any stage neither search finds anything, which leaves RTMPose with the default model.
  EXPECT_EQ(recognise_detector({}).model_name, "rtmw-x-l_256x192");
  EXPECT_EQ(recognise_detector({}).kind, VideoNodeDetector::Kind::RTMPOSE);
}

TEST(SkeletonStageSchema, ColoursPointsAndLinesByRegion) {
  struct Case {
    std::string name;
    tracking::BgrColor color;
  };
  // The more specific hand names get colours of their own, different from the plain left and right
  // ones. "RIGHT_knee" shows that case is ignored, and "leftright_thing" that left wins when a
  // name holds both sides. Colours are in BGR order.
  for (const auto& [name, color] : std::vector<Case>{{"Face_12", {0, 215, 255}},
                                                     {"left_hand_thumb1", {255, 170, 0}},
                                                     {"right_hand_root", {0, 100, 255}},
                                                     {"left_shoulder", {255, 136, 68}},
                                                     {"leftright_thing", {255, 136, 68}},
                                                     {"RIGHT_knee", {68, 68, 255}},
                                                     {"nose", {0, 170, 0}}}) {
    EXPECT_EQ(region_color(skeleton_region(name)), color) << name;
  }
  // A line with one sided end takes that side, so nose to left_eye is drawn as left; nose to neck
  // has no side and falls to the centre.
  const std::vector<tracking::Connection> connections{
      {"nose", "left_eye"}, {"left_eye", "left_ear"}, {"nose", "right_eye"}, {"nose", "neck"}};
  const std::vector<std::string> points{"nose", "left_eye", "right_eye", "left_ear", "neck"};
  const auto schema = build_skeleton_stage_schema(connections, points);
  EXPECT_EQ(schema.connections, connections);
  EXPECT_TRUE(schema.draw_boxes);
  EXPECT_EQ(schema.box_color_detected, (tracking::BgrColor{0, 255, 0}));
  EXPECT_EQ(schema.box_color_reused, (tracking::BgrColor{0, 140, 255}));
  const auto& groups = schema.connection_groups;
  // Groups follow the order in which a region first appears, counted separately for lines and
  // points. The points begin with the nose, so there the centre comes first.
  ASSERT_EQ(groups.size(), 6u);  // lines: left, right, centre; points: centre, left, right
  EXPECT_EQ(groups[0].connections,
            (std::vector<tracking::Connection>{{"nose", "left_eye"}, {"left_eye", "left_ear"}}));
  EXPECT_EQ(groups[0].connection_color, (tracking::BgrColor{255, 136, 68}));
  EXPECT_EQ(groups[0].connection_thickness, 2);
  // Line groups leave the keypoint colour unset, so the points take theirs from the point groups
  // that follow.
  EXPECT_FALSE(groups[0].keypoint_color.has_value());
  EXPECT_EQ(groups[2].connections, (std::vector<tracking::Connection>{{"nose", "neck"}}));
  // A point is expressed as a connection from a keypoint to itself, which lets points and lines
  // share one group type.
  EXPECT_EQ(groups[3].connections,
            (std::vector<tracking::Connection>{{"nose", "nose"}, {"neck", "neck"}}));
  EXPECT_EQ(groups[3].keypoint_color, (tracking::BgrColor{0, 170, 0}));
  EXPECT_EQ(groups[3].connection_thickness, 1);
  EXPECT_EQ(groups[4].connections, (std::vector<tracking::Connection>{{"left_eye", "left_eye"},
                                                                      {"left_ear", "left_ear"}}));
}

}  // namespace
}  // namespace quiltra::processing
