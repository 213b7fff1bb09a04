// The work behind the video check, synchronisation and import routes, on small clips made by
// ffmpeg: the frame-count check, the synchronisation work folder and the import's copies.

#include "server/api/http/video_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/system/subprocess.h"
#include "sync/test_support.h"
#include "testing/scoped_env.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::test::make_video;
using sync::test::ScratchFolder;

// The status and detail of the HTTPException `work` throws.
template <class Work>
std::pair<int, std::string> refusal_of(Work&& work) {
  try {
    work();
  } catch (const HTTPException& error) {
    return {error.status(), error.detail()};
  }
  return {0, "no refusal"};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Clips of 300 frames at 30 and 60 fps and one of 301 frames, no sound.
class VideoCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    make_video(clip("cam1.mp4"), {.fps = 30, .length_seconds = 10, .audio = false, .flash = false});
    make_video(clip("cam2.mov"), {.fps = 60, .length_seconds = 5, .audio = false, .flash = false});
    make_video(clip("side_view.mp4"), {.fps = 30, .length_seconds = 10.0 + 1.0 / 30, .audio = false, .flash = false});
  }
  static void TearDownTestSuite() { delete scratch_; }
  static std::string clip(const std::string& name) { return (scratch_->path() / name).string(); }
  static ScratchFolder* scratch_;
};
ScratchFolder* VideoCheck::scratch_ = nullptr;

TEST_F(VideoCheck, EqualFrameCountsAreSynchronisedWhateverTheirRates) {
  // Given out of path order; answered in path order.
  const std::vector<std::string> paths{clip("cam2.mov"), clip("cam1.mp4")};
  const auto check = check_video_sync(paths);
  EXPECT_TRUE(check.synchronized);
  EXPECT_EQ(check.detail, std::nullopt);
  ASSERT_EQ(check.videos.size(), 2u);
  EXPECT_EQ(check.videos[0].filename, "cam1.mp4");
  EXPECT_EQ(check.videos[0].camera_id, "cam1");
  EXPECT_EQ(check.videos[0].frame_count, 300);
  EXPECT_DOUBLE_EQ(check.videos[0].fps, 30.0);
  EXPECT_DOUBLE_EQ(check.videos[0].duration_seconds, 10.0);
  EXPECT_EQ(check.videos[1].filename, "cam2.mov");
  EXPECT_EQ(check.videos[1].frame_count, 300);
  EXPECT_DOUBLE_EQ(check.videos[1].fps, 60.0);
  EXPECT_DOUBLE_EQ(check.videos[1].duration_seconds, 5.0);
  EXPECT_EQ(to_json(check)["detail"], nullptr);
}

TEST_F(VideoCheck, DifferentFrameCountsAreListedOneLinePerVideo) {
  const std::vector<std::string> paths{clip("side_view.mp4"), clip("cam1.mp4")};
  const auto check = check_video_sync(paths);
  EXPECT_FALSE(check.synchronized);
  // A name without a camera number keeps its stem as the camera id.
  EXPECT_EQ(check.detail,
            "Selected videos must have the same frame count to be synchronized, but they differ:\n"
            "    cam1: 300 frames  (cam1.mp4)\n"
            "    side_view: 301 frames  (side_view.mp4)");
}

TEST_F(VideoCheck, AMissingFileIsNamedExpanded) {
  const std::string home = std::getenv("HOME");
  const std::vector<std::string> paths{clip("cam1.mp4"), "~/no_such_video_here.mp4"};
  EXPECT_EQ(refusal_of([&] { check_video_sync(paths); }),
            std::pair(400, "Video file not found: " + home + "/no_such_video_here.mp4"));
}

TEST(SyncWorkFolder, HoldsRawCopiesKeepingTimesAndGoesWithItsOwner) {
  ScratchFolder scratch;
  write_file(scratch.path() / "a" / "cam1.mp4", "one");
  write_file(scratch.path() / "b" / "cam2.mp4", "two");
  const auto old_time = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(scratch.path() / "a" / "cam1.mp4", old_time);
  const std::vector<fs::path> videos{scratch.path() / "a" / "cam1.mp4", scratch.path() / "b" / "cam2.mp4"};
  fs::path made;
  {
    auto folder = make_sync_work_folder(videos);
    made = folder.path();
    EXPECT_EQ(made.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(made.filename().string().rfind("quiltra_sync_" + std::to_string(::getpid()) + "_", 0),
              0u)
        << made;
    EXPECT_EQ(fs::last_write_time(made / "raw" / "cam1.mp4"), old_time);
    EXPECT_EQ(fs::file_size(made / "raw" / "cam2.mp4"), 3u);
    auto moved = std::move(folder);
    EXPECT_TRUE(fs::exists(made));
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(SyncWorkFolder, TwoVideosOfOneFileNameAreRefusedBeforeAnyFolderIsMade) {
  ScratchFolder scratch;
  write_file(scratch.path() / "a" / "cam1.mp4", "one");
  write_file(scratch.path() / "b" / "cam1.mp4", "two");
  // A temporary folder of its own: tests running beside this one make folders in the shared one.
  const fs::path temp = scratch.path() / "temp";
  fs::create_directories(temp);
  const test_helpers::ScopedEnv temp_dir("TMPDIR", temp.string());
  const std::vector<fs::path> videos{scratch.path() / "a" / "cam1.mp4", scratch.path() / "b" / "cam1.mp4"};
  EXPECT_EQ(refusal_of([&] { make_sync_work_folder(videos); }),
            std::pair(400, "Videos " + videos[0].string() + " and " + videos[1].string() +
                               " would both be copied as 'cam1.mp4'; rename one of them"));
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(SyncWorkFolder, OnlyFoldersWhoseServerHoldsNoLockAreRemovedAtStart) {
  ScratchFolder scratch;
  // A server's folder is in use while it holds its lock, whatever process id its name carries (a
  // server in another PID namespace may have any): one of a process that has ended, and one of a
  // running process (this one) that holds no lock, go.
  const std::vector<std::string> argv{"/bin/true"};
  auto ended = runtime::Subprocess::spawn(argv);
  ended.wait();
  const std::string gone = std::to_string(ended.pid());
  const std::string running = std::to_string(::getpid());
  for (const std::string& name :
       {"quiltra_sync_" + gone + "_a1b2c3", "quiltra_sync_" + running + "_d4e5f6",
        std::string("quiltra_sync_x1y2z3"), "quiltra_sync_" + gone, "other_" + gone + "_a1b2c3"}) {
    write_file(scratch.path() / name / "raw" / "cam1.mp4", "copy");
  }
  const auto in_use = runtime::TemporaryFolder::locked("quiltra_sync_1_", scratch.path());
  EXPECT_EQ(remove_abandoned_sync_work_folders(scratch.path()), 2);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<std::string>{"other_" + gone + "_a1b2c3", "quiltra_sync_" + gone,
                                   "quiltra_sync_x1y2z3", in_use.path().filename().string()}));
}

sync::SyncResult result_with_outputs(const fs::path& folder, const std::vector<std::string>& names) {
  sync::SyncResult result;
  result.synchronized_video_folder_path = folder;
  for (const auto& name : names) {
    sync::VideoInfo video;
    video.filepath = folder / (name + ".mp4");
    video.video_name = name;
    result.videos_after.push_back(video);
  }
  return result;
}

TEST(ImportPlan, EachSourceTakesTheOutputTheLibraryNamedForIt) {
  const auto result = result_with_outputs("/work/synchronized", {"synced_cam1", "synced_cam2"});
  const std::vector<std::string> sources{"/takes/raw_cam1.mov", "/takes/cam2.MP4"};
  const auto copies = plan_job_import(sources, result, "/rec/synchronized_videos");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].from, "/work/synchronized/synced_cam1.mp4");
  EXPECT_EQ(copies[0].to, "/rec/synchronized_videos/raw_cam1.mp4");
  EXPECT_EQ(copies[1].from, "/work/synchronized/synced_cam2.mp4");
  EXPECT_EQ(copies[1].to, "/rec/synchronized_videos/cam2.mp4");

  const std::vector<std::string> unknown{"/takes/cam1.mov", "/takes/cam3.mov"};
  EXPECT_EQ(refusal_of([&] { plan_job_import(unknown, result, "/rec/synchronized_videos"); }),
            std::pair(500, std::string("No synchronized output found for 'cam3.mov'")));
}

TEST(ImportPlan, CollidingAndExistingDestinationsAreRefused) {
  ScratchFolder scratch;
  const fs::path videos = scratch.path() / "rec" / "synchronized_videos";
  // Two sources of one stem would both arrive as cam1.mp4.
  const auto result = result_with_outputs("/work/synchronized", {"synced_cam1"});
  const std::vector<std::string> sources{"/a/cam1.mov", "/b/cam1.avi"};
  EXPECT_EQ(refusal_of([&] { refuse_shared_destinations(plan_job_import(sources, result, videos)); }).first, 400);

  write_file(scratch.path() / "cam1.mp4", "new");
  write_file(scratch.path() / "cam2.mp4", "new");
  write_file(videos / "cam2.mp4", "old");
  const std::vector<std::string> direct{(scratch.path() / "cam1.mp4").string(), (scratch.path() / "cam2.mp4").string()};
  const auto copies = plan_direct_import(direct, videos);
  EXPECT_NO_THROW(refuse_shared_destinations(copies));
  EXPECT_EQ(refusal_of([&] { refuse_existing_destinations(copies, scratch.path() / "rec"); }),
            std::pair(409, "Refusing to import into '" + (scratch.path() / "rec").string() +
                               "': its synchronized_videos/ already contains a file of that name (cam2.mp4). An "
                               "import never replaces a recording's videos; use another recording name."));
  EXPECT_EQ(refusal_of([&] { plan_direct_import(std::vector<std::string>{"/no/such.mp4"}, videos); }),
            std::pair(400, std::string("Video file not found: /no/such.mp4")));
}

// Every entry of `folder`, hidden ones included; none when it does not exist.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// An import into a folder of its own is placed whole or not at all: a source cut or rewritten
// during its copy (its modification time put back: its change time tells), or a destination another
// import placed meanwhile (refused under the commit's lock), places nothing of it and leaves
// nothing hidden; otherwise the set arrives keeping its modification times. Only while it is in
// flight is it recorded for the next start.
TEST(ImportWhole, ASetIsPlacedWholeOrNotAtAll) {
  ScratchFolder scratch;
  const test_helpers::ScopedEnv base("QUILTRA_BASE_FOLDER", (scratch.path() / "base").string());
  const fs::path records = scratch.path() / "base" / "logs_info_and_settings" / "commit_roots";
  const fs::path imports = scratch.path() / "imports";
  const fs::path recording = imports / "take";
  const fs::path videos = recording / "synchronized_videos";
  const auto old_time = fs::file_time_type::clock::now() - 72h;
  std::vector<std::string> sources;
  for (const std::string name : {"cam1.mp4", "cam2.mp4"}) {
    sources.push_back((scratch.path() / "sources" / name).string());
  }
  const auto write_sources = [&] {
    for (const auto& source : sources) {
      write_file(source, "video " + fs::path(source).stem().string());
      fs::last_write_time(source, old_time);
    }
  };
  write_sources();
  const auto copies = plan_direct_import(sources, videos);

  struct Case {
    std::string name;
    std::function<void()> during_second_copy;
    std::string error;  // its start
    int status;         // 0: not an answer of its own
    std::set<std::string> left_in_videos;
  };
  const std::vector<Case> cases{
      {"a source cut",
       [&] { fs::resize_file(sources[1], 2); },
       sources[1] + " changed while it was copied",
       0,
       {}},
      {"a source rewritten at its size, its modification time put back",
       [&] {
         write_file(sources[1], "video cam3");
         fs::last_write_time(sources[1], old_time);
       },
       sources[1] + " changed while it was copied",
       0,
       {}},
      {"a destination placed meanwhile",
       [&] { write_file(videos / "cam2.mp4", "another import"); },
       "Refusing to import into '" + recording.string() + "'",
       409,
       {"cam2.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_sources();
    int pieces = 0;
    try {
      import_whole(copies, imports, recording, [&] {
        if (++pieces == 2) c.during_second_copy();
      });
      ADD_FAILURE() << "imported";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
      const auto* answer = dynamic_cast<const HTTPException*>(&error);
      EXPECT_EQ(answer ? answer->status() : 0, c.status);
    }
    EXPECT_EQ(entries_of(videos), c.left_in_videos);
    EXPECT_EQ(entries_of(imports),
              (c.left_in_videos.empty() ? std::set<std::string>{} : std::set<std::string>{"take"}));
    EXPECT_EQ(entries_of(records), std::set<std::string>{});
    fs::remove_all(recording);
  }

  write_sources();
  bool recorded_in_flight = false;
  import_whole(copies, imports, recording,
               [&] { recorded_in_flight = entries_of(records).size() == 1; });
  EXPECT_TRUE(recorded_in_flight);
  EXPECT_EQ(entries_of(records), std::set<std::string>{});
  EXPECT_EQ(entries_of(imports), std::set<std::string>{"take"});
  EXPECT_EQ(entries_of(videos), (std::set<std::string>{"cam1.mp4", "cam2.mp4"}));
  EXPECT_EQ(fs::last_write_time(videos / "cam1.mp4"), old_time);
}

}  // namespace
}  // namespace quiltra::server
