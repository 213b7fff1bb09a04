/*
 * Checks grouping of camera videos, frame reading and the frame cache, mostly against small MJPG
 * clips written into a scratch folder. The group tests build a VideoGroupHelper from a folder, a
 * recording or a manifest map and compare camera ids, kept files, flags, log lines and error
 * texts. The reading test decodes a clip straight through with OpenCV and takes those frames as
 * the reference for VideoHelper's reads out of order. FrameCacheEviction needs no files. Steps
 * within a test build on one another: cache contents, read position and manifest files carry over.
 */
#include "processing/pipeline/posthoc/video_group_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "runtime/errors.h"
#include "testing/log_capture.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A small MJPG video whose frame i shows the number i (so frames differ).
void write_video(const fs::path& path, int frames, cv::Size size = {64, 48}) {
  fs::create_directories(path.parent_path());
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size);
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) {
    // The background repeats after ten frames, so frames 0 and 10 share a colour; the number drawn
    // below is what tells them apart.
    cv::Mat frame(size, CV_8UC3, cv::Scalar(20 * (i % 10), 40, 200 - 10 * (i % 10)));
    cv::putText(frame, std::to_string(i), {4, size.height - 8}, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                {255, 255, 255}, 2);
    writer.write(frame);
  }
}

class VideoGroups : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) { return scratch.path() / name; }
  test_helpers::ScratchFolder scratch{"video_groups"};
};

// Each case writes its files into a fresh folder, scans it and compares the ids, the file kept for
// each id and whether the indices were re-assigned. The first case lists b before a to show that
// path order decides, not the order of writing.
TEST_F(VideoGroups, NamesKeyTheGroupAndUnclearIndicesAreReassignedInPathOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> camera_ids;
    std::vector<std::string> kept_files;  // per camera id
    bool reindexed;
  };
  const std::vector<Case> cases{
      {{"b.mp4", "a.mp4"}, {"a", "b"}, {"a.mp4", "b.mp4"}, true},
      {{"rec.id-7.idx-1.avi", "rec.id-3.idx-0.avi"},
       {"3", "7"},
       {"rec.id-3.idx-0.avi", "rec.id-7.idx-1.avi"},
       false},
      // Two takes of "cam1": the indices collide, and the later file keeps the id.
      {{"take1_cam1.mp4", "take2_cam1.mp4"}, {"cam1"}, {"take2_cam1.mp4"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0]);
    // A capture per case, so that a warning logged for one case cannot count for the next.
    test_helpers::LogCapture logs;
    // The counter gives each case its own folder; the check after the loop scans names0 again, so
    // the first case must stay first.
    const fs::path videos = folder("names" + std::to_string(n++));
    for (const auto& file : c.files) write_video(videos / file, 3);
    const auto group = VideoGroupHelper::from_video_folder_path(videos);
    EXPECT_EQ(group.camera_ids(), c.camera_ids);
    std::vector<std::string> kept;
    for (const auto& [id, metadata] : group.video_metadata_by_id()) {
      kept.push_back(metadata.file_path.filename().string());
    }
    EXPECT_EQ(kept, c.kept_files);
    EXPECT_EQ(group.filename_reindex_applied(), c.reindexed);
    EXPECT_FALSE(group.keyed_from_manifest());
    EXPECT_EQ(group.frame_count(), 3);
    bool warned = false;
    for (const auto& line : logs.lines()) {
      warned |= line.starts_with("WARNING Camera indices are ambiguous or colliding");
    }
    // The warning and filename_reindex_applied() have to agree: both appear when indices are
    // re-assigned, and neither does for canonical names with distinct indices.
    EXPECT_EQ(warned, c.reindexed);
  }
  // The warning's lists, for the first case.
  test_helpers::LogCapture logs;
  VideoGroupHelper::from_video_folder_path(folder("names0"));
  EXPECT_TRUE(logs.contains(
      "WARNING Camera indices are ambiguous or colliding ([-1, -1]); re-assigning by alphabetical "
      "filename order. This usually means the folder contains videos from more than one recording "
      "(stale/leftover files). Files: a.mp4 (idx=-1, id=a), b.mp4 (idx=-1, id=b). Verify the "
      "camera_id → video mapping is correct."))
      << ::testing::PrintToString(logs.lines());
}

TEST_F(VideoGroups, FolderScanTakesVideoSuffixesInAnyCaseButNoSubFolders) {
  const fs::path videos = folder("scan");
  write_video(videos / "clip.MP4", 2);
  write_video(videos / "nested" / "other.mp4", 2);
  std::ofstream(videos / "notes.txt") << "not a video";
  // Only clip.MP4 may remain: other.mp4 lies one level down and notes.txt has no video suffix.
  const auto group = VideoGroupHelper::from_video_folder_path(videos);
  ASSERT_EQ(group.video_metadata_by_id().size(), 1u);
  EXPECT_EQ(group.video_metadata_by_id().begin()->second.file_path.filename(), "clip.MP4");

  const fs::path only_nested = folder("only_nested");
  write_video(only_nested / "sub" / "cam0.mp4", 2);
  try {
    VideoGroupHelper::from_video_folder_path(only_nested);
    // Reached only when nothing was thrown. FAIL records the failure and leaves the test; it is
    // not an exception that the catch below could take.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No video files found in " + only_nested.string());
  }
}

TEST_F(VideoGroups, RefusesUnequalFrameCountsAndEmptyHeaders) {
  const fs::path videos = folder("mismatch");
  // Canonical names with distinct ids and indices keep re-assignment out of play, so the frame
  // counts 3 and 2 are the only cause of the refusal.
  write_video(videos / "rec.id-0.idx-0.avi", 3);
  write_video(videos / "rec.id-1.idx-1.avi", 2);
  try {
    VideoGroupHelper::from_video_folder_path(videos);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "All videos in a VideoGroup must have the same frame count, but they differ:\n"
        "    0: 3 frames  (" +
            (videos / "rec.id-0.idx-0.avi").string() +
            ")\n"
            "    1: 2 frames  (" +
            (videos / "rec.id-1.idx-1.avi").string() +
            ")\n"
            "This usually means the synchronized_videos/ folder contains videos from more than "
            "one recording (stale or leftover files). Check for and remove videos that do not "
            "belong to this recording.");
  }

  const fs::path empty = folder("empty") / "rec.id-0.idx-0.avi";
  // With no frame written the header gives a count of 0, so end_frame defaults to 0 and
  // VideoMetadata::create refuses the range 0 to 0.
  write_video(empty, 0);
  try {
    VideoHelper::from_video_path(empty);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid frame range: start_frame=0, end_frame=0");
  }
  try {
    VideoHelper::from_video_path(folder("none.mp4"));
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Video file not found: " + folder("none.mp4").string());
  }
  // This file exists, so it passes the existence check and fails only when the reader opens it,
  // which is why a different error type is expected.
  std::ofstream(folder("garbage.mp4")) << "no video here";
  EXPECT_THROW(VideoHelper::from_video_path(folder("garbage.mp4")), RuntimeError);
}

TEST_F(VideoGroups, ManifestsKeyTheGroupInTheirOrderAndStayInsideTheVideosFolder) {
  const fs::path recording = folder("take_1");
  const fs::path videos = recording / "synchronized_videos";
  // Writing the videos first also creates the recording folder; std::ofstream creates no folders,
  // so the manifests could not be written before this.
  write_video(videos / "left.avi", 2);
  write_video(videos / "right.avi", 2);
  test_helpers::LogCapture logs;
  // Opening the stream truncates the file, so writing the same name again replaces the earlier
  // manifest.
  auto write_manifest = [&](const std::string& name, const std::string& text) {
    std::ofstream(recording / name) << text;
  };

  // An empty "videos" map is ignored; the folder scan decides.
  write_manifest("take_1_recording_info.json", R"({"videos": {}})");
  // cam_r comes before cam_l, the reverse of sorting by id or by file name, so the expected order
  // can only come from the manifest.
  write_manifest("take_1_info.json", R"({"videos": {"cam_r": "right.avi", "cam_l": "left.avi"}})");
  auto group = VideoGroupHelper::from_recording_path(recording);
  EXPECT_EQ(group.camera_ids(), (std::vector<std::string>{"cam_r", "cam_l"}));
  EXPECT_TRUE(group.keyed_from_manifest());

  // An unreadable manifest is a warning; the next one is tried.
  write_manifest("take_1_recording_info.json", "{not json");
  group = VideoGroupHelper::from_recording_path(recording);
  EXPECT_EQ(group.camera_ids(), (std::vector<std::string>{"cam_r", "cam_l"}));
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned |= line.starts_with("WARNING Failed to read recording manifest at " +
                               (recording / "take_1_recording_info.json").string() + ": ");
  }
  EXPECT_TRUE(warned);

  // Only the manifest that cannot be parsed is left, so the folder scan takes over and the ids
  // come from the file names, left before right.
  fs::remove(recording / "take_1_info.json");
  group = VideoGroupHelper::from_recording_path(recording);
  EXPECT_FALSE(group.keyed_from_manifest());
  EXPECT_EQ(group.camera_ids(), (std::vector<std::string>{"left", "right"}));

  try {
    VideoGroupHelper::from_manifest_videos({{"cam_x", "gone.avi"}}, videos);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Manifest references video 'gone.avi' for camera 'cam_x' but the file does not exist "
              "at " +
                  (videos / "gone.avi").string());
  }
  // The outside video really exists, so its refusal is about where it lies and not about a missing
  // file.
  write_video(recording / "outside.avi", 2);
  for (const std::string& entry :
       std::vector<std::string>{"../outside.avi", (recording / "outside.avi").string(), "."}) {
    SCOPED_TRACE(entry);
    try {
      // The first entry is valid, so the error has to name the second one. The three values cover
      // climbing out with "..", an absolute path and the videos folder itself.
      VideoGroupHelper::from_manifest_videos({{"cam_l", "left.avi"}, {"cam_x", entry}}, videos);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Manifest entry '" + entry + "' for camera 'cam_x'"));
    }
  }
  // The link lies inside the videos folder but leads out of it, so comparing the entry's text
  // alone would let it through; the "./left.avi" entry below shows that a harmless detour in the
  // text is still accepted.
  fs::create_symlink(recording / "outside.avi", videos / "link.avi");
  EXPECT_THROW(VideoGroupHelper::from_manifest_videos({{"cam_x", "link.avi"}}, videos), ValueError);
  EXPECT_EQ(VideoGroupHelper::from_manifest_videos({{"cam_l", "./left.avi"}}, videos).camera_ids(),
            std::vector<std::string>{"cam_l"});
}

TEST(FrameCacheEviction, KeepsTheMostRecentlyUsedFramesWithinItsBytes) {
  FrameCache cache(1);
  // One frame takes 409600 bytes and the limit is 1048576: two frames need 819200 and fit, a third
  // would make 1228800 and forces an eviction. With one byte per pixel, total() is also the byte
  // count.
  const cv::Mat frame(400 * 1024, 1, CV_8UC1, cv::Scalar(7));  // 0.4 MB
  cache.put(0, frame);
  cache.put(1, frame);
  ASSERT_TRUE(cache.get(0).has_value());  // 0 becomes the most recent
  // The order is now 1, 0, so frame 1 is evicted and 0 and 2 remain.
  cache.put(2, frame);
  EXPECT_EQ(cache.frame_numbers(), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(cache.current_bytes(), 2 * frame.total());

  // Copies in and out: nobody alters what the cache holds.
  cv::Mat source = frame.clone();
  // Evicts frame 0 and leaves 2 and 3. The source is overwritten after the put and the returned
  // image after the get, yet the stored value must still be 7.
  cache.put(3, source);
  source.setTo(0);
  cv::Mat out = *cache.get(3);
  out.setTo(1);
  EXPECT_EQ(cache.get(3)->at<std::uint8_t>(0), 7);

  // Replacing a frame counts its bytes once; a frame above the limit is stored alone.
  cache.put(3, frame);
  EXPECT_EQ(cache.current_bytes(), 2 * frame.total());
  // 2 MB exceeds the 1 MB limit, so both held frames go and frame 9 stays alone. The pixels are
  // left unset because only the size matters here.
  cache.put(9, cv::Mat(2 * 1024 * 1024, 1, CV_8UC1));
  EXPECT_EQ(cache.frame_numbers(), std::vector<std::int64_t>{9});
  cache.clear();
  EXPECT_EQ(cache.current_bytes(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(VideoGroups, RandomReadsGiveTheFramesOfSequentialDecoding) {
  const fs::path path = folder("reads") / "rec.id-0.idx-0.avi";
  write_video(path, 12);
  std::vector<cv::Mat> sequential;
  {
    cv::VideoCapture capture(path.string());
    cv::Mat frame;
    while (capture.read(frame)) sequential.push_back(frame.clone());
  }
  ASSERT_EQ(sequential.size(), 12u);
  auto same = [&](const cv::Mat& frame, int n) {
    // The infinity norm is the largest difference of any channel value, so 0 means identical
    // images. The reference is the decoded clip because MJPG is lossy and the drawn frames would
    // not match exactly.
    return cv::norm(frame, sequential[n], cv::NORM_INF) == 0;
  };

  // A cache of one frame: reads behind the position are decoded again.
  auto video = VideoHelper::from_video_path(path, 0);
  EXPECT_EQ(video.metadata().frame_count, 12);
  EXPECT_EQ(video.metadata().fourcc, "MJPG");
  EXPECT_DOUBLE_EQ(video.metadata().duration_seconds, 12 / 30.0);
  // Frames 2 and 0 lie behind the position and reopen the video; 11, the second 5 and 6 are
  // reached by moving forward.
  for (const int n : {5, 2, 11, 0, 5, 6}) EXPECT_TRUE(same(video.read_frame_number(n), n)) << n;
  EXPECT_EQ(video.last_read_frame(), 6);
  EXPECT_TRUE(same(*video.read_next_frame(), 7));
  // Unsorted and with 9 twice: the result must keep this order and the repetition, although
  // reading runs 1, 3, 9.
  const std::vector<std::int64_t> batch{9, 1, 9, 3};
  const auto frames = video.read_frame_batch(batch);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_TRUE(same(frames[i], batch[i]));
  // The end is excluded, so the frames are 2, 6 and 10.
  const auto every_fourth = video.extract_frames_interval(2, 12, 4);
  ASSERT_EQ(every_fourth.size(), 3u);
  EXPECT_TRUE(same(every_fourth[2], 10));
  EXPECT_DOUBLE_EQ(video.get_frame_timestamp(15), 0.5);
  // 0.299 s at 30 fps is 8.97, which is cut down to frame 8 and not rounded to 9.
  EXPECT_TRUE(same(video.get_frame_at_timestamp(0.299), 8));
  EXPECT_TRUE(same(video.read_frame_number(11), 11));
  EXPECT_FALSE(video.has_frames());
  EXPECT_FALSE(video.read_next_frame().has_value());
  try {
    video.read_frame_number(12);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_EQ(std::string(e.what()), "Frame 12 out of bounds [0, 12)");
  }

  // A truncated file: the header promises frames that cannot be decoded.
  const fs::path cut = folder("reads") / "cut.avi";
  {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  auto truncated = VideoHelper::from_video_path(cut);
  // The loop runs until a read fails, since the number of frames that survive the cut is not
  // fixed.
  EXPECT_THROW(
      {
        for (std::int64_t n = 0; n < truncated.metadata().frame_count; ++n)
          truncated.read_frame_number(n);
      },
      RuntimeError);
}

}  // namespace
}  // namespace quiltra::processing
