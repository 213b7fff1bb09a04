// Commit folders outside the base folder, on the built server: the start reads its records of them
// only in the base folder's own folder and acts only on what carries a folder's identity; a
// calibrations folder elsewhere (a link the user made) is its own commit root, so a calibration
// needs no right to write beside it, what a failed commit leaves there goes at the next start, and
// a crashed commit moves with the folder.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/staged_commit/staged_commit_fixture.h"

namespace quiltra::server::staged_commit_test {
namespace {

constexpr std::string_view COMPLETE = "Posthoc calibration complete!";

class CommitRootsProcessTest : public StagedCommitFixture {
 protected:
  const char* lock_name() const override { return "commit-process-test.lock"; }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& folder : made_) {
      fs::permissions(folder, fs::perms::owner_all, ignored);
      fs::remove_all(folder, ignored);
    }
    StagedCommitFixture::TearDown();
  }

  // A folder beside the base folder, removed with it.
  fs::path beside(std::string_view name) {
    made_.push_back(base_folder_.string() + "_" + std::string(name));
    fs::create_directories(made_.back());
    return made_.back();
  }
  // `link` (in the base folder) made a link to `target`.
  static void link(const fs::path& link, const fs::path& target) {
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
  }
  static void mount_disk(const fs::path& folder) {
    ASSERT_EQ(::mount("quiltra-disk", folder.c_str(), "tmpfs", 0, "size=64m"), 0)
        << std::strerror(errno);
  }

  // Every file below `folder`, hidden ones too, with its content.
  static std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        files[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
      }
    }
    return files;
  }
  // The commit's hidden entries in `folder` (not below it).
  static std::vector<std::string> hidden_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".quiltra-")) found.push_back(name);
    }
    return found;
  }

  // A first calibration: the files a commit writes, each new.
  std::map<std::string, std::string> calibrate_once(const std::vector<std::string>& launcher = {}) {
    auto server = start({}, launcher);
    EXPECT_EQ(calibrate().status, 200);
    EXPECT_TRUE(calibration_ended(*server));
    EXPECT_NE(server->output_so_far().find(COMPLETE), std::string::npos) << server->output_so_far();
    EXPECT_TRUE(poll_until([&] { return leftovers().empty(); }, std::chrono::seconds(30)))
        << fmt::format("{}", fmt::join(leftovers(), ", "));
    return results();
  }

  std::vector<fs::path> made_;
};

const auto never_made = [](const std::string&) { return false; };

// A user's folder put where the records are read (`commit_roots` a link to it, or
// `logs_info_and_settings` one to the folder holding it), holding a file whose whole content is a
// folder's path: after a start each of its files is as it was. A record naming a folder by its
// path alone, as development versions wrote it, is named in the log and kept, and nothing in the
// folder it names is touched. A calibrations folder that is a link pointing nowhere is refused
// as such.
TEST_F(CommitRootsProcessTest, OnlyRecordsInTheBaseFoldersOwnFolderThatCarryAnIdentityAreActedOn) {
  const fs::path held = beside("held");
  write(held / ".quiltra-backup-1-a" / "keep.txt", "the user's");
  const fs::path user = beside("user");
  write(user / "commit_roots" / "1-a", held.string());
  write(user / "commit_roots" / "notes.txt", "notes");
  const auto user_files = files_below(user);
  const fs::path logs = base_folder_ / "logs_info_and_settings";
  const fs::path record = logs / "commit_roots" / "1-a";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string said;
  };
  const Case cases[] = {
      {"commit_roots a link to a user's folder",
       [&] { link(logs / "commit_roots", user / "commit_roots"); },
       (logs / "commit_roots").string() + " (a link"},
      {"logs_info_and_settings a link to a user's folder", [&] { link(logs, user); },
       logs.string() + " (a link"},
      {"a record without identity", [&] { write(record, held.string()); },
       record.string() + " (it names a folder without its identity)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    c.arrange();
    auto server = start();
    EXPECT_NE(server->output_so_far().find(c.said), std::string::npos) << server->output_so_far();
    if (&c == &cases[2]) {  // and a calibrations folder that is a link pointing nowhere, refused
      link(base_folder_ / "calibrations", base_folder_ / "nowhere");
      ASSERT_EQ(calibrate().status, 200);
      ASSERT_TRUE(calibration_ended(*server));
      EXPECT_NE(server->output_so_far().find(fmt::format("{} is a link that points nowhere",
                                                         (base_folder_ / "calibrations").string())),
                std::string::npos)
          << server->output_so_far();
    }
    server.reset();
    auto now = files_below(user);
    std::erase_if(now, [&](const auto& file) { return !user_files.contains(file.first); });
    EXPECT_EQ(now, user_files);  // the server's own logs may join them, through the link
    EXPECT_EQ(read_file(held / ".quiltra-backup-1-a" / "keep.txt"), "the user's");
  }
  EXPECT_EQ(read_file(record), held.string());
}

// The calibrations folder a link to a folder the server may write, in one it may not (the server
// without the right to override file modes): a calibration completes with every file new and
// nothing beside the folder, and one killed at any step of its commit is all old or all new after
// a restart.
TEST_F(CommitRootsProcessTest, ACalibrationsFolderInAFolderTheServerMayNotWriteCommitsInItself) {
  const std::vector<std::string> no_override = {
      "/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  if (!fs::exists(no_override.front())) GTEST_SKIP() << "no setpriv to drop the server's rights";
  const fs::path parent = beside("parent");
  fs::create_directories(parent / "calibrations");
  fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  link(base_folder_ / "calibrations", parent / "calibrations");
  linked_calibrations_ = parent;
  const auto new_set = calibrate_once(no_override);
  ASSERT_TRUE(new_set.contains("calibrations/last_successful_camera_calibration.toml"));
  ASSERT_FALSE(HasFailure());

  std::string outcomes;  // per step: 'o' all old, 'n' all new
  bool completed = false;
  for (int step = 1, killed_at = 0;; killed_at = step, ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(killed_at));
    ASSERT_LT(step, 200);
    auto server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)}, no_override);
    if (killed_at > 0) {
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      outcomes += old_or_new(new_set, never_made);
      ASSERT_FALSE(HasFailure()) << server->output_so_far();
    }
    if (completed) break;
    write_old_results(new_set, never_made);
    ASSERT_EQ(calibrate().status, 200);
    ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
    completed = server->output_so_far().find(COMPLETE) != std::string::npos;
  }
  std::cout << "after a kill at each step: " << outcomes << "\n";
  EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
  EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
  // Nothing hidden beside the calibrations folder or in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), {}), 1);
  EXPECT_EQ(files_below(parent).size(), std::ranges::count_if(new_set, [](const auto& file) {
              return file.first.starts_with("calibrations/");
            }));
}

// The calibrations folder a link to another disk, the task's worker out of descriptors at a step
// of the commit: what the run could not remove on that disk (a staging folder, a backup folder)
// keeps the folder's record, and one restart removes it.
TEST_F(CommitRootsProcessTest, WhatAFailedCommitLeavesOnAnotherDiskGoesAtTheNextStart) {
  const bool namespaced = in_private_mount_namespace([&] {
    const fs::path disk = beside("disk");
    mount_disk(disk);
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(disk / "calibrations");
    link(base_folder_ / "calibrations", disk / "calibrations");
    linked_calibrations_ = disk;
    const auto new_set = calibrate_once();
    ASSERT_FALSE(HasFailure());
    const fs::path gate = beside("gate");
    std::set<std::string> left_kinds;  // of what runs left on the disk
    std::vector<std::string> left;     // by the last run
    // Each start removes what the run before left, then runs the next.
    for (int step = 1;; ++step) {
      SCOPED_TRACE("out of descriptors at step " + std::to_string(step - 1));
      ASSERT_LT(step, 40);
      fs::remove_all(gate);
      write(gate / fmt::format("step-{}.hold", step), "");
      auto server = start({"QUILTRA_TEST_COMMIT_STEP_GATE=" + gate.string()});
      if (step > 1) {
        EXPECT_EQ(hidden_in(disk / "calibrations"), std::vector<std::string>{}) << fmt::format(
            "left by the run: {}\n{}", fmt::join(left, ", "), server->output_so_far());
        old_or_new(new_set, never_made);
        ASSERT_FALSE(HasFailure());
      }
      if (left_kinds.size() == 2) break;
      write_old_results(new_set, never_made);
      ASSERT_EQ(calibrate().status, 200);
      const auto complete = [&] {
        return server->output_so_far().find(COMPLETE) != std::string::npos;
      };
      const fs::path reached = gate / fmt::format("step-{}.reached", step);
      ASSERT_TRUE(poll_until([&] { return fs::exists(reached) || complete(); }));
      ASSERT_FALSE(complete()) << "the commit has fewer steps";
      const auto workers = workers_of(server->pid(), "processing.posthoc.aggregation");
      ASSERT_EQ(workers.size(), 1u);
      const auto held =
          std::distance(fs::directory_iterator("/proc/" + std::to_string(workers[0]) + "/fd"), {});
      const rlimit none_spare{static_cast<rlim_t>(held), static_cast<rlim_t>(held)};
      ASSERT_EQ(::prlimit(workers[0], RLIMIT_NOFILE, &none_spare, nullptr), 0)
          << std::strerror(errno);
      fs::remove(gate / fmt::format("step-{}.hold", step));
      ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
      left = hidden_in(disk / "calibrations");
      std::cout << fmt::format("out of descriptors at step {}: left {}\n", step,
                               left.empty() ? "nothing" : fmt::format("{}", fmt::join(left, ", ")));
      for (const auto& name : left) {
        for (const std::string kind : {".quiltra-staging-", ".quiltra-backup-"}) {
          if (name.starts_with(kind)) left_kinds.insert(kind);
        }
      }
      // The true cause of what could not be removed is said.
      if (!left.empty()) {
        EXPECT_NE(server->output_so_far().find("Too many open files"), std::string::npos)
            << server->output_so_far();
      }
    }
    EXPECT_EQ(left_kinds.size(), 2u) << fmt::format("{}", fmt::join(left_kinds, ", "));
  });
  if (!namespaced) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

// A calibration killed right after its deciding journal, or right after its first placement, then
// its calibrations folder moved to another disk (mv) and linked there before the restart: the take
// and the calibrations folder are all old or all new, the last successful calibration among them.
// The calibrations folder a link to a disk (its own commit root, its commit moving with it), or a
// folder of the base folder (the base folder's commit turns back while nothing was placed in it).
TEST_F(CommitRootsProcessTest, ACalibrationsFolderMovedAfterACrashLeavesTheCommitWhole) {
  const bool namespaced = in_private_mount_namespace([&] {
    const fs::path calibrations = base_folder_ / "calibrations";
    const fs::path first_disk = beside("first_disk");
    const fs::path second_disk = beside("second_disk");
    for (const auto& disk : {first_disk, second_disk}) mount_disk(disk);
    ASSERT_FALSE(HasFatalFailure());
    const auto new_set = calibrate_once();
    ASSERT_FALSE(HasFailure());
    const auto move = [&](const fs::path& from, const fs::path& to) {
      const std::vector<std::string> argv = {"/bin/mv", from.string(), to.string()};
      ASSERT_EQ(runtime::run_program(argv).exit_code, 0);
      link(calibrations, to);
    };
    const fs::path gate = beside("gate");
    struct KillPoint {
      bool linked;  // the calibrations folder a link to a disk, else a folder of the base folder
      bool placed;  // killed right after the first placement, else right after the journal
      char state;   // after the restart
    };
    // Linked, its commit moves with the folder, past its point of no return; in the base folder,
    // the base folder's commit, which had placed nothing there, turns back.
    for (const auto& [linked, placed, state] :
         {KillPoint{true, false, 'n'}, KillPoint{true, true, 'n'}, KillPoint{false, false, 'o'}}) {
      SCOPED_TRACE(fmt::format("calibrations {}, killed after {}",
                               linked ? "a link to a disk" : "in the base folder",
                               placed ? "the first placement" : "the deciding journal"));
      fs::remove_all(calibrations);
      fs::remove_all(second_disk / "calibrations");
      fs::create_directories(linked ? first_disk / "calibrations" : calibrations);
      if (linked) link(calibrations, first_disk / "calibrations");
      write_old_results(new_set, never_made);
      const auto hidden_before = hidden_in(base_folder_);
      // The run's deciding journal (the base folder may keep an earlier one, emptied).
      const auto journal = [&] {
        return std::ranges::any_of(hidden_in(base_folder_), [&](const auto& name) {
          return name.starts_with(".quiltra-journal-") && !name.ends_with(".tmp") &&
                 std::ranges::find(hidden_before, name) == hidden_before.end();
        });
      };
      const auto any_placed = [&] {
        const auto now = results();
        return std::ranges::any_of(new_set, [&](const auto& file) {
          return now.contains(file.first) && now.at(file.first) == file.second;
        });
      };
      // Held before each step of the commit until the kill point, where its worker is killed.
      fs::remove_all(gate);
      for (int step = 1; step < 60; ++step) write(gate / fmt::format("step-{}.hold", step), "");
      auto server = start({"QUILTRA_TEST_COMMIT_STEP_GATE=" + gate.string()});
      ASSERT_EQ(calibrate().status, 200);
      for (int step = 1;; ++step) {
        ASSERT_LT(step, 60);
        ASSERT_TRUE(poll_until([&] {
          return fs::exists(gate / fmt::format("step-{}.reached", step));
        })) << server->output_so_far();
        if (journal() && any_placed() == placed) break;
        fs::remove(gate / fmt::format("step-{}.hold", step));
      }
      const auto workers = workers_of(server->pid(), "processing.posthoc.aggregation");
      ASSERT_EQ(workers.size(), 1u);
      ::kill(workers[0], SIGKILL);
      server.reset();
      move(linked ? first_disk / "calibrations" : calibrations, second_disk / "calibrations");
      server = start();
      EXPECT_EQ(old_or_new(new_set, never_made), state);
      ASSERT_FALSE(HasFailure()) << server->output_so_far();
    }
  });
  if (!namespaced) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

}  // namespace
}  // namespace quiltra::server::staged_commit_test
