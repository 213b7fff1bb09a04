/*
 * Tests the pipeline on short generated clips whose start offsets and flash times are known, so
 * the expected lags and frame counts can be worked out by hand. Most tests run a whole request in
 * a scratch folder and inspect the result, the files on disk, or the exact failure text. The trim
 * and verify stages are also driven directly with hand-built contexts. Output files are read back
 * with ffprobe and Python, which gives a view of them independent of the values the run returned.
 */
#include "sync/pipeline/sync_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>

#include "sync/errors.h"
#include "sync/test_support.h"

namespace quiltra::sync {
namespace {

using test::make_video;
using test::ScratchFolder;
using test::TestVideo;

// Returns a fixed text when nothing is thrown, so a run that wrongly succeeds shows up as a plain
// mismatch in the comparison.
std::string failure_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// Lags are looked up by the input's name, such as raw_a, not by the output's synced_a. The
// reference points into the result, which must outlive it; an unknown name throws and fails the
// test.
const LagResult& lag_of(const SyncResult& result, const std::string& name) {
  for (const auto& lag : result.lags) {
    if (lag.video_name == name) return lag;
  }
  throw std::out_of_range(name);
}

// Every output has the same rate and frame count by ffprobe, and the expected sound.
void expect_synchronized_outputs(const SyncResult& result, const std::string& fps,
                                 const std::set<std::string>& silent = {}) {
  // Without this an empty list would pass, since the loop would check nothing. The assertion
  // leaves only this helper; the calling test goes on.
  ASSERT_FALSE(result.videos_after.empty());
  for (const auto& video : result.videos_after) {
    auto probed = test::ffprobe_streams(video.filepath);
    EXPECT_EQ(probed.r_frame_rate, fps) << video.video_name;
    // A missing count becomes -1, which no real file can match.
    EXPECT_EQ(probed.frames, result.synchronized_frame_count.value_or(-1)) << video.video_name;
    // The silent set holds output names. Every other output must have exactly one sound track, so
    // a lost track and a doubled one both fail.
    EXPECT_EQ(probed.audio_streams, silent.contains(video.video_name) ? 0 : 1) << video.video_name;
  }
}

TEST(SyncPipeline, AudioMethodFindsStartOffsetsAndKeepsSound) {
  ScratchFolder scratch;
  const auto raw = scratch.path() / "take" / "raw";
  fs::create_directories(raw);
  // Camera c started 0.8 s after a and 0.4 s after b.
  make_video(raw / "raw_a.mp4", {.start_seconds = 0.0});
  // A lag is the latest start less the video's own start: 0.8 - 0.4 = 0.4 s for b. At 25 fps its
  // 3.2 s are 80 frames.
  make_video(raw / "b.mp4", {.start_seconds = 0.4, .length_seconds = 3.2});
  make_video(raw / "c.mp4", {.start_seconds = 0.8});

  std::mutex mutex;
  std::vector<std::string> progress;
  SyncRequest request{.raw_video_folder_path = raw,
                      .synchronized_video_folder_path = {},
                      .method = SyncMethod::AUDIO};
  SyncResult result = run_pipeline(request, [&](const std::string& name, double fraction) {
    // The lock allows the callback to arrive from several threads at once; the names are sorted
    // before they are compared because their order is not fixed.
    std::lock_guard lock(mutex);
    EXPECT_EQ(fraction, 1.0);
    progress.push_back(name);
  });

  // One frame at 25 fps is 0.04 s, the tolerance for each measured lag.
  const double frame = 1.0 / 25.0;
  EXPECT_NEAR(lag_of(result, "raw_a").lag_seconds, 0.8, frame);
  EXPECT_NEAR(lag_of(result, "b").lag_seconds, 0.4, frame);
  EXPECT_NEAR(lag_of(result, "c").lag_seconds, 0.0, frame);
  EXPECT_GT(lag_of(result, "c").confidence.value_or(0), 1.0);
  EXPECT_EQ(result.synchronized_video_folder_path, scratch.path() / "take" / "synchronized_videos");
  ASSERT_EQ(result.videos_after.size(), 3u);
  // Inputs sort as b, c, raw_a but outputs as synced_a, synced_b, synced_c, so the same index in
  // videos_before and videos_after need not mean the same video.
  EXPECT_EQ(result.videos_after[0].video_name, "synced_a");
  // b keeps 80 - 10 = 70 frames and c all 75, so a's 55 is the smallest number left and becomes
  // the length of every output.
  EXPECT_EQ(result.synchronized_frame_count, 55);  // 75 frames less a's 20-frame cut
  // All rates agree, so the normalization stage returns early and the raw folder gets no
  // subfolder.
  EXPECT_FALSE(fs::exists(raw / "normalized_videos"));
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (std::vector<std::string>{"b", "c", "raw_a"}));
  expect_synchronized_outputs(result, "25/1");
  for (auto name : {"raw_a.wav", "trimmed_audio/raw_a.wav", "trimmed_audio/c.wav"}) {
    EXPECT_TRUE(fs::exists(result.synchronized_video_folder_path / "audio_files" / name)) << name;
  }

  // The order is fixed: the TOML record first, the plot second.
  ASSERT_EQ(result.debug_artifact_paths.size(), 2u);
  const auto toml_path = result.debug_artifact_paths[0];
  EXPECT_EQ(toml_path.filename(), "synchronization_debug.toml");
  EXPECT_FALSE(cv::imread(result.debug_artifact_paths[1].string()).empty());
  // Both of Python's TOML readers see the same records the run returned.
  std::string read = test::python(R"(
import sys, tomllib, toml
a = tomllib.load(open(sys.argv[1], 'rb')); b = toml.load(sys.argv[1])
assert a == b, (a, b)
print(a['synchronized_video_frame_count'], a['synchronized_video_fps'],
      sorted(a['raw_video_information']), a['raw_video_information']['raw_a']['frame_count'],
      round(a['lag_results']['raw_a']['lag_seconds'], 1), 'confidence' in a['lag_results']['c'])
)",
                                  {toml_path.string()});
  // The 55 frames are those of the synchronized videos, while the 75 belong to the raw video as
  // probed before the cut.
  EXPECT_EQ(read, "55 25.0 ['b', 'c', 'raw_a'] 75 0.8 True\n");
}

TEST(SyncPipeline, BrightnessMethodNormalisesFrameRatesToTheLowest) {
  ScratchFolder scratch;
  const auto raw = scratch.path() / "raw";
  const auto out = scratch.path() / "out";
  fs::create_directories(raw / "normalized_videos");
  // One silent video among two with sound: the brightness method must accept the mix and leave a
  // without a track.
  make_video(raw / "a.mp4", {.fps = 30, .start_seconds = 0.0, .audio = false});
  make_video(raw / "b.mp4", {.fps = 30, .start_seconds = 0.4});
  make_video(raw / "c.MP4", {.fps = 25, .start_seconds = 0.8});
  // Left by an earlier run: must not join this one.
  make_video(raw / "normalized_videos" / "stale.mp4", {.length_seconds = 1.0});

  SyncRequest request{.raw_video_folder_path = raw,
                      .synchronized_video_folder_path = out,
                      .method = SyncMethod::BRIGHTNESS,
                      .video_handler = VideoBackendKind::FFMPEG};
  SyncResult result = run_pipeline(request);

  ASSERT_EQ(result.videos_before.size(), 3u);
  // The raw values survive normalization: a is still reported at 30 fps and c at 25, although
  // every output has 25.
  EXPECT_EQ(result.videos_before[0].fps, 30.0);
  EXPECT_EQ(result.videos_before[2].fps, 25.0);
  EXPECT_FALSE(fs::exists(raw / "normalized_videos" / "stale.mp4"));
  ASSERT_EQ(result.videos_after.size(), 3u);
  for (const auto& video : result.videos_after) EXPECT_EQ(video.fps, 25.0);
  const double frame = 1.0 / 25.0;
  EXPECT_NEAR(lag_of(result, "a").lag_seconds, 0.8, frame);
  EXPECT_NEAR(lag_of(result, "b").lag_seconds, 0.4, frame);
  // c started last and is the reference of this run, so its lag is compared exactly; the other two
  // are measured and get a tolerance.
  EXPECT_EQ(lag_of(result, "c").lag_seconds, 0.0);
  EXPECT_FALSE(lag_of(result, "a").confidence.has_value());
  // The ffmpeg cut keeps the sound of the videos that have one.
  expect_synchronized_outputs(result, "25/1", {"synced_a"});

  // The saved series lie beside the normalised videos and numpy reads them.
  const auto npy = raw / "normalized_videos" / "a_brightness.npy";
  std::string read = test::python(R"(
import sys, numpy as np
s = np.load(sys.argv[1])
print(s.dtype, s.ndim, len(s), int(np.argmax(np.diff(s))) + 1)
)",
                                  {npy.string()});
  // The clip lasts 3 s, which is 75 values at 25 fps. The flash is at frame 2.0 * 25 = 50; np.diff
  // puts the jump from frame 49 to 50 at index 49, hence the + 1. At the raw 30 fps the flash
  // would be at frame 60, so this also shows that the normalized copy was measured.
  EXPECT_EQ(read, "float64 1 75 50\n");  // the flash at 2.0 s of a 25 fps video
  EXPECT_EQ(result.debug_artifact_paths.size(), 2u);
  EXPECT_TRUE(fs::exists(out / "debug_plot.png"));

  ordered_json json = result;
  EXPECT_EQ(json["videos_after"][0]["video_name"], "synced_a");
  // The brightness method gives no confidence, and the missing value must appear in the JSON as
  // null, not be left out.
  EXPECT_EQ(json["lags"][0]["confidence"], nullptr);
}

TEST(SyncPipeline, ASingleVideoKeepsAllItsFrames) {
  ScratchFolder scratch;
  // Matroska states no frame count, so this clip also takes the path on which the frames are
  // counted.
  make_video(scratch.path() / "only.mkv", {.length_seconds = 1.0, .flash_at = 0.5});
  SyncRequest request{.raw_video_folder_path = scratch.path(),
                      .synchronized_video_folder_path = scratch.path() / "out",
                      .method = SyncMethod::BRIGHTNESS,
                      .video_handler = VideoBackendKind::FFMPEG,
                      .create_debug_artifacts = false};
  SyncResult result = run_pipeline(request);
  ASSERT_EQ(result.lags.size(), 1u);
  EXPECT_EQ(result.lags[0].lag_seconds, 0.0);
  // The only video is its own reference: its lag is zero and no frame may be lost.
  EXPECT_EQ(result.synchronized_frame_count, result.videos_before[0].frame_count);
  EXPECT_TRUE(result.debug_artifact_paths.empty());

  std::stop_source stop;
  // The stop is requested before the run begins, so the check ahead of the first stage is the one
  // that throws.
  stop.request_stop();
  EXPECT_EQ(failure_text([&] { run_pipeline(request, {}, stop.get_token()); }),
            "Synchronization stopped");
}

TEST(SyncPipeline, DiscoveryMatchesExtensionsInOneCaseOnlyAndSortsByLowerCasePath) {
  ScratchFolder scratch;
  // Each temporary stream creates an empty file and closes it at once. Empty files are enough, as
  // discovery looks at names and file types and never opens a video.
  for (auto name : {"B.mp4", "a.MOV", "c.Mp4", "d.txt", "e.mkv", "._e.mkv"})
    std::ofstream(scratch.path() / name);
  fs::create_directories(scratch.path() / "sub");
  std::ofstream(scratch.path() / "sub" / "f.mp4");
  std::vector<std::string> names;
  for (const auto& path : get_video_file_list(scratch.path())) names.push_back(path.filename());
  // A plain byte order would put "B.mp4" before "a.MOV". The mixed-case "c.Mp4", the text file,
  // the dot file and the file in the subfolder are all left out.
  EXPECT_EQ(names, (std::vector<std::string>{"a.MOV", "B.mp4", "e.mkv"}));
  EXPECT_TRUE(get_video_file_list(scratch.path() / "missing").empty());
  EXPECT_EQ(synced_video_filename("raw_cam1"), "synced_cam1.mp4");
  EXPECT_EQ(synced_video_filename("cam1"), "synced_cam1.mp4");
  // Only one leading "raw_" is removed, so the second one stays part of the name.
  EXPECT_EQ(synced_video_filename("raw_raw_x"), "synced_raw_x.mp4");
}

TEST(SyncPipeline, InputsThatWouldShareAnOutputAreRefusedBeforeAnyWork) {
  ScratchFolder scratch;
  const auto raw = scratch.path() / "raw";
  fs::create_directories(raw);
  // The contents are not video on purpose: if a probe ran before the name check, the failure would
  // be about reading the file and not about the shared output name.
  std::ofstream(raw / "raw_cam1.mp4") << "not a video";
  std::ofstream(raw / "cam1.MP4") << "not a video";
  SyncRequest request{.raw_video_folder_path = raw,
                      .synchronized_video_folder_path = {},
                      .method = SyncMethod::BRIGHTNESS};
  std::string text = failure_text([&] { run_pipeline(request); });
  EXPECT_NE(text.find((raw / "raw_cam1.mp4").string()), std::string::npos) << text;
  EXPECT_NE(text.find((raw / "cam1.MP4").string()), std::string::npos) << text;
  EXPECT_NE(text.find("synced_cam1.mp4"), std::string::npos) << text;
}

TEST(SyncPipeline, FailuresNameTheirCause) {
  ScratchFolder scratch;
  const auto empty = scratch.path() / "empty";
  fs::create_directories(empty);
  const auto silent = scratch.path() / "silent";
  fs::create_directories(silent);
  make_video(silent / "a.mp4", {.length_seconds = 1.0});
  make_video(silent / "b.mp4", {.length_seconds = 1.0, .audio = false});
  const auto dark = scratch.path() / "dark";
  fs::create_directories(dark);
  // No flash and no movement, so the brightness series has no change from which a start could be
  // found.
  make_video(dark / "a.mp4",
             {.length_seconds = 1.0, .audio = false, .flash = false, .moving = false});

  struct Case {
    fs::path raw;
    SyncMethod method;
    std::string message;
  };
  // The empty folder passes discovery, probing and normalization without complaint, so the lag
  // stage is the one to report it, in words that differ by method.
  for (const auto& c : std::vector<Case>{
           {empty, SyncMethod::AUDIO,
            "No sound tracks to compare: no videos found in " + empty.string()},
           {empty, SyncMethod::BRIGHTNESS,
            "No brightness series to compare: no videos found in " + empty.string()},
           {silent, SyncMethod::AUDIO,
            "No audio stream found for video " + (silent / "b.mp4").string() +
                ", ensure video has audio"},
           {dark, SyncMethod::BRIGHTNESS, "No brightness change detected for video a"},
       }) {
    SyncRequest request{.raw_video_folder_path = c.raw,
                        .synchronized_video_folder_path = scratch.path() / "out",
                        .method = c.method};
    // Compared in full, because the message has to name the folder or video at fault.
    EXPECT_EQ(failure_text([&] { run_pipeline(request); }), c.message);
  }
  // The cases share one output folder. Setup has created it, but no failed run may leave a video
  // in it.
  EXPECT_TRUE(get_video_file_list(scratch.path() / "out").empty());
}

// Every entry under `root` (links not followed); files with their size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const bool file = entry.is_regular_file() && !entry.is_symlink();
    // Folders and links get a zero size and time. A folder's own time changes when an entry is
    // added to it, which would make the comparison fail for the parent of a new output folder.
    entries[fs::relative(entry.path(), root).string()] = {
        file ? entry.file_size() : 0, file ? entry.last_write_time() : fs::file_time_type{}};
  }
  return entries;
}

// Entries of `after` not under `folder` (relative to the same root).
auto outside(auto after, const std::string& folder) {
  std::erase_if(after, [&](const auto& entry) {
    // The slash keeps neighbours whose names merely begin alike: filtering "out" must not drop
    // "outer/x".
    return entry.first == folder || entry.first.starts_with(folder + "/");
  });
  return after;
}

TEST(SyncPipeline, ARawFolderWithATrailingSlashGetsItsOutputsBesideIt) {
  const fs::path here = fs::current_path();
  // The absolute cases are worked out from the text of the path alone, so those folders need not
  // exist. The relative ones are resolved against the current folder.
  for (const auto& [raw, expected] : std::vector<std::pair<fs::path, fs::path>>{
           {"/data/take/raw/", "/data/take/synchronized_videos"},
           {"/data/take/raw//", "/data/take/synchronized_videos"},
           {"/data/take/raw/.", "/data/take/synchronized_videos"},
           {"/data/take/raw", "/data/take/synchronized_videos"},
           {"raw/", here / "synchronized_videos"},
           {".", here.parent_path() / "synchronized_videos"},
       }) {
    EXPECT_EQ(default_output_folder(raw), expected) << raw;
  }

  ScratchFolder scratch;
  const auto raw = scratch.path() / "take" / "raw";
  fs::create_directories(raw);
  make_video(raw / "a.mp4", {.length_seconds = 1.0, .flash_at = 0.5});
  make_video(raw / "b.mp4", {.start_seconds = 0.2, .length_seconds = 1.0, .flash_at = 0.5});
  const auto before = tree(scratch.path());
  // The slash is added to the string so that the request really carries a trailing separator.
  SyncRequest request{.raw_video_folder_path = raw.string() + "/",
                      .synchronized_video_folder_path = {},
                      .method = SyncMethod::BRIGHTNESS,
                      .video_handler = VideoBackendKind::FFMPEG,
                      .create_debug_artifacts = false};
  const SyncResult result = run_pipeline(request);
  EXPECT_EQ(result.synchronized_video_folder_path, scratch.path() / "take" / "synchronized_videos");
  EXPECT_TRUE(fs::exists(scratch.path() / "take" / "synchronized_videos" / "synced_a.mp4"));
  // Apart from the output folder, the tree must be the same in names, sizes and times, so the raw
  // folder has gained nothing and no input was rewritten.
  EXPECT_EQ(outside(tree(scratch.path()), "take/synchronized_videos"), before);
}

TEST(SyncPipeline, ALinkedNormalisedFolderIsRefusedAndItsTargetKept) {
  ScratchFolder scratch;
  const auto raw = scratch.path() / "raw";
  const auto elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(raw);
  fs::create_directories(elsewhere);
  // Stands in the link's target, where emptying the folder through the link would delete it.
  std::ofstream(elsewhere / "keep.mp4") << "someone else's file";
  fs::create_directory_symlink(elsewhere, raw / "normalized_videos");
  // Two frame rates, so the run must normalise.
  make_video(raw / "a.mp4", {.fps = 30, .length_seconds = 1.0, .flash_at = 0.5});
  make_video(raw / "b.mp4", {.fps = 25, .length_seconds = 1.0, .flash_at = 0.5});
  const auto before = tree(scratch.path());
  SyncRequest request{.raw_video_folder_path = raw,
                      .synchronized_video_folder_path = scratch.path() / "out",
                      .method = SyncMethod::BRIGHTNESS,
                      .video_handler = VideoBackendKind::FFMPEG};
  EXPECT_EQ(failure_text([&] { run_pipeline(request); }),
            (raw / "normalized_videos").string() +
                " is a symbolic link; the normalized videos are written only into a real folder "
                "inside the raw folder: remove the link and try again");
  // Only the (empty) output folder is new.
  EXPECT_EQ(outside(tree(scratch.path()), "out"), before);
  // Setup runs before normalization, so the output folder exists although the run was refused
  // before any cut.
  EXPECT_TRUE(fs::is_empty(scratch.path() / "out"));
}

// Fills in what the trim tests need, so the stage can run without discovery, probing or lag
// detection before it. The videos and lags are tied together by name.
PipelineContext trim_context(const fs::path& out, std::vector<VideoInfo> videos,
                             std::vector<LagResult> lags) {
  PipelineContext context;
  context.request.video_handler = VideoBackendKind::FFMPEG;
  context.synchronized_folder_path = out;
  context.videos = std::move(videos);
  context.lags = std::move(lags);
  return context;
}

TEST(TrimStage, OneCorruptVideoFailsTheRunAfterTheOthersAreWritten) {
  ScratchFolder scratch;
  make_video(scratch.path() / "a.mp4", {.length_seconds = 1.0});
  make_video(scratch.path() / "b.mp4", {.length_seconds = 1.0});
  std::ofstream(scratch.path() / "bad.mp4") << std::string(4096, 'x');
  std::vector<VideoInfo> videos;
  for (auto name : {"a", "bad", "b"}) {
    // The corrupt file is described exactly like the intact ones, with 25 frames at 25 fps. The
    // frame arithmetic therefore passes, and the failure comes from the cut itself.
    videos.push_back({scratch.path() / (std::string(name) + ".mp4"), name, 1.0, 25.0, 25, 0.0, {}});
  }
  // A lag of 0.2 s at 25 fps cuts 5 frames from b and leaves 20, the fewest of the three.
  auto context = trim_context(scratch.path() / "out", videos,
                              {{"a", 0.0, {}}, {"bad", 0.0, {}}, {"b", 0.2, {}}});
  fs::create_directories(scratch.path() / "out");
  // The context is passed by value, so this run leaves it unchanged and the second run below
  // starts from the same state.
  std::string text = failure_text([&] { TrimStage().run(context, {}); });
  EXPECT_EQ(text, "Trimming failed for video(s): bad");
  try {
    TrimStage().run(context, {});
  } catch (const TamselSyncError& error) {
    // The first failure travels with it, all its details intact.
    try {
      // Does nothing when the error carries no nested exception, in which case the next line is
      // reached and reports the missing cause.
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause attached";
    } catch (const BackendSubprocessError& cause) {
      EXPECT_EQ(cause.message(), "Failed to trim video " + (scratch.path() / "bad.mp4").string());
      EXPECT_NE(cause.returncode().value_or(0), 0);
      EXPECT_FALSE(cause.stderr_text().empty());
    }
  }
  EXPECT_TRUE(fs::exists(scratch.path() / "out" / "synced_a.mp4"));
  // "bad" is listed before b, so b's finished output shows that one failure does not keep the
  // remaining videos from being written.
  EXPECT_EQ(test::ffprobe_streams(scratch.path() / "out" / "synced_b.mp4").frames, 20);
}

TEST(TrimStage, OffsetsLongerThanAVideoFailBeforeAnyCut) {
  ScratchFolder scratch;
  // Neither file exists. The stage must fail on the numbers in the context, before it tries to
  // open a video.
  auto context = trim_context(scratch.path(),
                              {{scratch.path() / "a.mp4", "a", 4.0, 25.0, 100, 0.0, {}},
                               {scratch.path() / "b.mp4", "b", 0.4, 25.0, 10, 0.0, {}}},
                              {{"a", 0.0, {}}, {"b", 0.5, {}}});
  std::string text = failure_text([&] { TrimStage().run(context, {}); });
  // b would lose 0.5 * 25 = 12.5 frames, taken as 12, which leaves 10 - 12 = -2. The message lists
  // a as well, so the video that is too short can be told from the others.
  EXPECT_EQ(text,
            "No frames left to synchronize: the start offsets are longer than a video "
            "(frames left after each cut: {'a': 100, 'b': -2})");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(VerifyStages, DifferingRatesOrCountsAreReportedPerVideo) {
  PipelineContext context;
  // The paths lead nowhere: both verify stages read only the values held in the context.
  context.videos = {{"x/a.mp4", "a", 1.0, 25.0, 30, 0.0, {}},
                    {"x/b.mp4", "b", 1.0, 29.97002997002997, 31, 0.0, {}}};
  EXPECT_EQ(failure_text([&] { VerifySynchronizedFramerateStage().run(context, {}); }),
            "Synchronized videos do not share an identical framerate: "
            "{'a': 25.0, 'b': 29.97002997002997}");
  EXPECT_EQ(failure_text([&] { VerifySynchronizedFrameCountStage().run(context, {}); }),
            "Synchronized videos do not have identical frame counts: {'a': 30, 'b': 31}");
  // With no videos there is nothing to disagree about, so the stage succeeds and leaves the count
  // unset instead of reporting 0.
  context.videos.clear();
  auto verified = VerifySynchronizedFrameCountStage().run(context, {});
  EXPECT_FALSE(verified.synchronized_frame_count.has_value());
}

}  // namespace
}  // namespace quiltra::sync
