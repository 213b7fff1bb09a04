// A server killed in the middle of a calibration's commit, at each of its file-system steps in
// turn (QUILTRA_TEST_KILL_AT_COMMIT_STEP kills the worker there; the server is then killed too):
// after a restart every calibration and result file is the old one or every one is new, none is
// missing, what the routes serve agrees, and no hidden staging, backup or journal is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "processing/testing/rendered_take.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"
#include "testing/file_text.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_helpers::read_file;

constexpr int kCommitFrames = 30;
constexpr std::string_view OLD_MARK = "old ";

class StagedCommitProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    take_ = base_folder_ / "recordings" / "take.1";
    processing::test_rig::render_take(take_,
                                      tracking::CharucoBoardDefinition::create_letter_size_5x3(),
                                      {.n_frames = kCommitFrames, .size = {640, 360}});
  }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Every file of the take (its videos aside) and of the calibrations folder, by path in the base
  // folder. Hidden staging, backup and journal entries are left to leftovers().
  std::map<std::string, std::string> results() const {
    std::map<std::string, std::string> contents;
    for (const fs::path& root : {take_, base_folder_ / "calibrations"}) {
      if (!fs::exists(root)) continue;
      for (auto it = fs::recursive_directory_iterator(root);
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".quiltra-")) {
          it.disable_recursion_pending();
          continue;
        }
        const std::string relative = it->path().lexically_relative(base_folder_).string();
        if (relative.find("_videos") != std::string::npos || !it->is_regular_file()) continue;
        contents[relative] = read_file(it->path());
      }
    }
    return contents;
  }

  // Hidden entries a commit makes, anywhere in the base folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(base_folder_)) {
      if (entry.path().filename().string().starts_with(".quiltra-")) {
        found.push_back(entry.path().lexically_relative(base_folder_).string());
      }
    }
    return found;
  }

  // The old set of `names`: each an earlier version, except the calibrations folder, which a
  // first calibration creates.
  void write_old_results(const std::map<std::string, std::string>& names) {
    fs::remove_all(base_folder_ / "calibrations");
    for (const auto& [name, content] : names) {
      if (!name.starts_with("calibrations/"))
        write(base_folder_ / name, std::string(OLD_MARK) + name);
    }
  }

  // Waits until the calibration's worker has ended, done or killed. The pipeline's own staging
  // folder exists from its start, so hidden entries do not tell that the commit began.
  bool calibration_ended(ServerProcess& server) {
    bool seen_working = false;
    return poll_until([&] {
      const bool working = !workers_of(server.pid(), "processing.posthoc.aggregation").empty();
      seen_working = seen_working || working;
      const std::string output = server.output_so_far();
      const bool done = output.find("Posthoc calibration complete!") != std::string::npos;
      const bool died = output.find("exited with code") != std::string::npos;
      return !working && (done || died || seen_working);
    });
  }

  testing::ClientResponse calibrate() const {
    return post("/quiltra/calibration/recording/calibrate",
                {{"calibrationRecordingDirectory", take_.string()}});
  }

  fs::path take_;
};

TEST_F(StagedCommitProcessTest, AServerKilledAtAnyStepOfACalibrationCommitKeepsTheOldOrTheNewSet) {
  // A first calibration names the files a commit writes.
  auto server = start();
  ASSERT_EQ(calibrate().status, 200);
  ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
  server.reset();
  const auto new_set = results();
  const std::string table = "recordings/take.1/output_data/quiltra_data_by_frame.parquet";
  ASSERT_TRUE(new_set.contains(table));
  ASSERT_TRUE(new_set.contains("recordings/take.1/take.1_camera_calibration.toml"));
  ASSERT_TRUE(new_set.contains("calibrations/last_successful_camera_calibration.toml"));

  std::string outcomes;  // per step: 'o' all old, 'n' all new
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    ASSERT_LT(step, 200);
    write_old_results(new_set);
    server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
    ASSERT_EQ(calibrate().status, 200);
    ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
    const bool completed =
        server->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
    server.reset();  // SIGKILL

    server = start();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    const auto now = results();
    int old_files = 0;
    int new_files = 0;
    for (const auto& [name, content] : new_set) {
      const auto found = now.find(name);
      const bool absent = found == now.end();
      if (name.starts_with("calibrations/")
              ? absent
              : !absent && found->second == std::string(OLD_MARK) + name) {
        ++old_files;
      } else if (!absent) {
        ++new_files;
      } else {
        ADD_FAILURE() << name << " is missing";
      }
    }
    ASSERT_TRUE(old_files == 0 || new_files == 0)
        << old_files << " old and " << new_files << " new files";
    outcomes += new_files > 0 ? 'n' : 'o';

    auto status = testing::http_request(PORT, "GET", "/quiltra/playback/take.1/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json()["has_calibration_toml"], true) << status.body;
    auto served = testing::http_request(PORT, "GET", "/quiltra/playback/take.1/parquet");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, now.contains(table) ? now.at(table) : "");
    server.reset();
    if (completed) break;
  }
  // The kills reached both sides of the commit's point of no return.
  EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
  EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
}

}  // namespace
}  // namespace quiltra::server
