// The fixture of the staged-commit process tests: a take of three cameras rendered with a ChArUco
// board in the base folder's recordings, a calibrations folder, and what the tests read and
// compare of them (the take's files, hidden leftovers of a commit, layouts of the take on other
// disks or behind links).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/testing/rendered_take.h"
#include "processing/testing/tracking_model_server.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"
#include "testing/file_text.h"

namespace quiltra::server::staged_commit_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_helpers::read_file;
using Json = nlohmann::ordered_json;

inline constexpr int kCommitFrames = 30;
inline constexpr std::string_view OLD_MARK = "old ";

class StagedCommitFixture : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    take_ = base_folder_ / "recordings" / "take.1";
    truth_ = processing::test_rig::render_take(
        take_, tracking::CharucoBoardDefinition::create_letter_size_5x3(),
        {.n_frames = kCommitFrames, .size = {640, 360}});
  }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Every file of the take and of the calibrations folder, by path in the base folder, but hidden
  // leftovers and those whose path holds `skipped` (by default the take's videos).
  std::map<std::string, std::string> results(std::string_view skipped = "_videos") const {
    std::map<std::string, std::string> contents;
    for (const fs::path& root : {take_, base_folder_ / "calibrations"}) {
      if (!fs::exists(root)) continue;
      // Hidden entries are leftovers()'s, and not walked into: the server may be removing them.
      for (auto it = fs::recursive_directory_iterator(root);
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().starts_with(".quiltra-")) {
          it.disable_recursion_pending();
          continue;
        }
        const std::string relative = it->path().lexically_relative(base_folder_).string();
        if (relative.find(skipped) != std::string::npos || !it->is_regular_file()) continue;
        contents[relative] = read_file(it->path());
      }
    }
    return contents;
  }

  // Hidden entries a commit makes, anywhere in the base folder, the take's folder or the folder a
  // linked calibrations folder lies in.
  std::vector<std::string> leftovers() const {
    // The server may be removing a commit's entries meanwhile: an entry gone is no leftover, and a
    // walk that lost its way in a removed folder is made again.
    for (int walk = 0;; ++walk) {
      std::set<std::string> found;
      bool whole = true;
      for (const fs::path& folder : {base_folder_, take_.parent_path(), linked_calibrations_}) {
        if (folder.empty() || !fs::exists(folder)) continue;
        std::error_code error;
        fs::recursive_directory_iterator it(folder, error), end;
        for (; !error && it != end; it.increment(error)) {
          if (!it->path().filename().string().starts_with(".quiltra-")) continue;
          std::error_code gone;
          const fs::path canonical = fs::weakly_canonical(it->path(), gone);
          if (!gone) found.insert(canonical.string());
        }
        if (error && walk == 100)
          throw fs::filesystem_error("cannot list leftovers", folder, error);
        if (error) whole = false;
      }
      if (whole) return {found.begin(), found.end()};
    }
  }

  // Whether the take's files of `new_set` are some old and some new, as a crash left them.
  bool take_is_mixed(const std::map<std::string, std::string>& new_set) const {
    std::set<bool> olds;
    for (const auto& [name, content] : new_set) {
      if (!name.starts_with("calibrations/")) {
        olds.insert(read_file(base_folder_ / name) == std::string(OLD_MARK) + name);
      }
    }
    return olds.size() == 2;
  }

  // The old set of `names`: each an earlier version, except those `made_by_commit` names, which
  // are absent before a first commit.
  void write_old_results(const std::map<std::string, std::string>& names,
                         const std::function<bool(const std::string&)>& made_by_commit) {
    for (const auto& [name, content] : names) {
      if (made_by_commit(name)) {
        fs::remove(base_folder_ / name);
      } else {
        write(base_folder_ / name, std::string(OLD_MARK) + name);
      }
    }
  }

  // 'o' when every file of `new_set` is as `write_old_results` left it, 'n' when every one is new;
  // a failure for a missing file or a mix.
  char old_or_new(const std::map<std::string, std::string>& new_set,
                  const std::function<bool(const std::string&)>& made_by_commit) const {
    const auto now = results(skipped_);
    int old_files = 0;
    int new_files = 0;
    for (const auto& [name, content] : new_set) {
      const auto found = now.find(name);
      const bool absent = found == now.end();
      if (made_by_commit(name) ? absent
                               : !absent && found->second == std::string(OLD_MARK) + name) {
        ++old_files;
      } else if (!absent) {
        ++new_files;
      } else {
        ADD_FAILURE() << name << " is missing";
      }
    }
    EXPECT_TRUE(old_files == 0 || new_files == 0)
        << old_files << " old and " << new_files << " new files";
    return new_files > 0 ? 'n' : 'o';
  }

  // After a restart, what the routes serve agrees with the files.
  void expect_routes_serve_the_files(bool has_calibration) const {
    const std::string table = "recordings/take.1/output_data/quiltra_data_by_frame.parquet";
    const auto now = results(skipped_);
    auto status = testing::http_request(PORT, "GET", "/quiltra/playback/take.1/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json()["has_calibration_toml"], has_calibration) << status.body;
    auto served = testing::http_request(PORT, "GET", "/quiltra/playback/take.1/parquet");
    EXPECT_EQ(served.status, now.contains(table) ? 200 : 404);
    if (now.contains(table)) {
      EXPECT_EQ(served.body, now.at(table));
    }
  }

  // Waits until the task's worker has ended, done (`complete` logged) or killed. The pipeline's
  // own staging folder exists from its start, so hidden entries do not tell that the commit began.
  bool task_ended(ServerProcess& server, std::string_view complete) {
    bool seen_working = false;
    return poll_until([&] {
      const bool working = !workers_of(server.pid(), "processing.posthoc.aggregation").empty();
      seen_working = seen_working || working;
      const std::string output = server.output_so_far();
      const bool done = output.find(complete) != std::string::npos;
      const bool died = output.find("exited with code") != std::string::npos;
      return !working && (done || died || seen_working);
    });
  }
  bool calibration_ended(ServerProcess& server) {
    return task_ended(server, "Posthoc calibration complete!");
  }
  bool mocap_ended(ServerProcess& server) { return task_ended(server, "Posthoc mocap complete!"); }

  // A small take for a motion capture, and the calibration in force it is processed with: the
  // rig itself, under the videos' camera ids (the run copies it into the take).
  void use_small_take_for_mocap() {
    for (std::size_t c = 0; c < truth_.size(); ++c) truth_[c].id = std::to_string(c);
    fs::remove_all(take_);
    const auto board = tracking::CharucoBoardDefinition::create_letter_size_5x3();
    processing::test_rig::render_take(take_, board, {.n_frames = 5, .size = {320, 180}});
    fs::create_directories(base_folder_ / "calibrations");
    processing::CalibrationResult{.cameras = truth_, .board = board}.dump_anipose_toml(
        base_folder_ / "calibrations" / "last_successful_camera_calibration.toml");
    skipped_ = "synchronized_videos";  // the annotated videos are results too
  }

  // Where the take lies in the base folder: as it is, or (in a private mount namespace) on a disk
  // of its own mounted on the take's folder, or in a recordings folder that is one.
  struct TakeLayout {
    std::string name;
    fs::path mounted;  // where a tmpfs is mounted; empty: none
  };
  std::vector<TakeLayout> take_layouts(bool mounts) const {
    std::vector<TakeLayout> layouts{{"take in the base folder", {}}};
    if (mounts) {
      layouts.push_back({"take a mount point", take_});
      layouts.push_back({"recordings folder a mount point", take_.parent_path()});
    }
    return layouts;
  }
  // The take, a copy of `pristine`, as `layout` has it; what an earlier one mounted goes.
  void use_layout(const TakeLayout& layout, const fs::path& pristine) {
    for (const fs::path& folder : {take_, take_.parent_path()})
      ::umount2(folder.c_str(), MNT_DETACH);
    fs::remove_all(take_);
    if (!layout.mounted.empty()) {
      fs::create_directories(layout.mounted);
      ASSERT_EQ(::mount("quiltra-disk", layout.mounted.c_str(), "tmpfs", 0, "size=256m"), 0)
          << std::strerror(errno);
    }
    fs::copy(pristine, take_, fs::copy_options::recursive);
  }
  // Runs `sweep` with every layout in a private mount namespace, or with the take as it is where
  // none can be made.
  void with_take_layouts(const std::function<void(const std::vector<TakeLayout>&)>& sweep) {
    if (!in_private_mount_namespace([&] { sweep(take_layouts(true)); })) {
      std::cout << "no mount namespace: the take only as it is\n";
      sweep(take_layouts(false));
    }
  }

  testing::ClientResponse process() const {
    return post("/quiltra/mocap/recording/process",
                {{"mocapRecordingDirectory", take_.string()},
                 {"mocapTaskConfig", {{"exportToBlender", false}}}});
  }

  testing::ClientResponse calibrate() const {
    return post("/quiltra/calibration/recording/calibrate",
                {{"calibrationRecordingDirectory", take_.string()}});
  }

  fs::path take_;
  fs::path linked_calibrations_;  // the folder a linked calibrations folder lies in
  std::vector<processing::CameraModel> truth_;
  std::string skipped_ = "_videos";  // files the tables leave out
};

}  // namespace quiltra::server::staged_commit_test
