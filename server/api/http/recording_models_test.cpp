// The recording routes' bodies: the take a folder path names, and the refusal of a take folder
// that already holds videos.

#include "server/api/http/recording_models.h"

#include "runtime/errors.h"
#include "server/api/http/http_types.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

TEST(RecordingModels, TheFolderPathNamesTheTakeByItsWholeFinalComponent) {
  test_helpers::ScopedEnv home("HOME", "/home/user");
  struct Case {
    std::string folder, name, directory;
  };
  for (const auto& c : std::vector<Case>{{"~/takes/run.1", "run.1", "/home/user/takes"},
                                         {"~/takes/run.1/", "run.1", "/home/user/takes"},
                                         {"/data/cal", "cal", "/data"},
                                         {"/data/take.2.mp4", "take.2.mp4", "/data"}}) {
    SCOPED_TRACE(c.folder);
    const auto info = to_recording_info(c.folder);
    EXPECT_EQ(info.recording_name(), c.name);
    EXPECT_EQ(info.recording_directory(), c.directory);
    EXPECT_EQ(info.mic_device_index(), -1);
  }
  EXPECT_EQ(to_recording_info("relative/take").recording_directory(), (fs::current_path() / "relative").string());
  for (const char* no_name : {"/", "/data/..", "~/."}) EXPECT_THROW(to_recording_info(no_name), ValueError) << no_name;
}

TEST(RecordingModels, OnlyVideosInTheVideosFolderRefuseATakeAndTheCheckCreatesNothing) {
  test_helpers::ScratchFolder scratch("recording_models");
  const fs::path take = scratch.path() / "take";
  reject_if_recording_directory_not_empty(to_recording_info(take.string()), "calibration");
  EXPECT_FALSE(fs::exists(take)) << "the check created the take's folder";

  const fs::path videos = take / "synchronized_videos";
  fs::create_directories(videos / "b.mp4");  // a folder, whatever its name
  std::ofstream(videos / "notes.txt") << "notes";
  std::ofstream(take / "c.mp4") << "beside the videos folder";
  reject_if_recording_directory_not_empty(to_recording_info(take.string()), "calibration");

  std::ofstream(videos / "z.webm") << "video";
  std::ofstream(videos / "a.MP4") << "video";
  try {
    reject_if_recording_directory_not_empty(to_recording_info(take.string()), "mocap");
    FAIL() << "not refused";
  } catch (const HTTPException& refusal) {
    EXPECT_EQ(refusal.status(), 409);
    EXPECT_EQ(refusal.detail(), "Refusing to start a mocap recording in '" + take.string() +
                                    "': its synchronized_videos/ already contains 2 video file(s) (a.MP4, z.webm). "
                                    "Starting a new recording here would mix videos from different sessions. Use a "
                                    "fresh recording directory.");
  }
}

}  // namespace
}  // namespace quiltra::server
