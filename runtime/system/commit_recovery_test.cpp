// Recovery after a crash that left a commit half done: it finishes (or rolls back) the commit
// wherever its take now is, and never acts on a file it cannot prove one of the journal's own.

#include "runtime/system/commit_recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/system/atomic_file.h"
#include "runtime/system/commit_roots.h"
#include "runtime/system/staged_files.h"
#include "runtime/system/subprocess.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Every entry below `folder` with the content of each file, hidden entries included.
std::map<std::string, std::string> tree_contents(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries[entry.path().lexically_relative(folder).string()] =
        entry.is_regular_file() ? file_text(entry.path()) : "(folder)";
  }
  return entries;
}

bool holds_hidden_entries(const fs::path& folder) {
  for (const auto& [path, content] : tree_contents(folder)) {
    if (path.find(".quiltra-") != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string> RESULTS = {"result.toml", "output_data/a.npy", "output_data/b.npy"};

class CommitRecoveryTest : public ::testing::Test {
 protected:
  CommitRecoveryTest() : scratch("commit_recovery") {}

  fs::path root() const { return scratch.path() / "base"; }
  fs::path take() const { return root() / "recordings" / "take"; }

  void write_results(const fs::path& take_folder, const std::string& mark) const {
    for (const auto& name : RESULTS) write_file_atomically(take_folder / name, mark + name);
  }

  // 'o' every result old, 'n' every one new, 'm' a mix, 'x' one missing or of another take.
  static char old_or_new(const fs::path& take_folder) {
    int old_files = 0;
    int new_files = 0;
    for (const auto& name : RESULTS) {
      const std::string text = fs::exists(take_folder / name) ? file_text(take_folder / name) : "";
      if (text == "old " + name) {
        ++old_files;
      } else if (text == "new " + name) {
        ++new_files;
      } else {
        return 'x';
      }
    }
    return old_files > 0 && new_files > 0 ? 'm' : new_files > 0 ? 'n' : 'o';
  }

  // Commits `staged` on a thread, held at each step (QUILTRA_TEST_COMMIT_STEP_GATE=`gate`, set
  // before `staged` was made) until `placed` is there (or says so), then runs `act` and lets it go
  // on; returns the commit's failure ("" when it completed).
  static std::string commit_acting_after(StagedFiles& staged, const fs::path& gate,
                                         const fs::path& placed, const std::function<void()>& act) {
    return commit_acting_after(
        staged, gate, [&] { return fs::exists(placed); }, act);
  }
  static std::string commit_acting_after(StagedFiles& staged, const fs::path& gate,
                                         const std::function<bool()>& placed,
                                         const std::function<void()>& act) {
    constexpr int HELD_STEPS = 30;
    for (int step = 1; step <= HELD_STEPS; ++step) {
      std::ofstream(gate / fmt::format("step-{}.hold", step)).flush();
    }
    std::string failure;
    std::thread commit([&] {
      try {
        staged.commit();
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    bool acted = false;
    for (int step = 1; step <= HELD_STEPS && !acted; ++step) {
      const fs::path reached = gate / fmt::format("step-{}.reached", step);
      for (int wait = 0; wait < 10000 && !fs::exists(reached); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(fs::exists(reached)) << "step " << step;
      if (placed()) {
        act();
        acted = true;
      }
      fs::remove(gate / fmt::format("step-{}.hold", step));
    }
    for (const auto& entry : fs::directory_iterator(gate)) fs::remove(entry.path());
    commit.join();
    EXPECT_TRUE(acted) << "no file was placed";
    return failure;
  }

  // New results for the take staged in its recordings folder, and a new file `extra` (empty:
  // none); each step of their commit is held at `gate` (see commit_acting_after).
  std::unique_ptr<StagedFiles> staged_results(const fs::path& gate, const fs::path& extra = {},
                                              bool record = false) const {
    fs::create_directories(gate);
    const test_helpers::ScopedEnv gate_env("QUILTRA_TEST_COMMIT_STEP_GATE", gate.string());
    auto staged = std::make_unique<StagedFiles>(take().parent_path());
    if (record) staged->record_root();
    for (const auto& name : RESULTS) {
      write_file_atomically(staged->stage(take() / name), "new " + name);
    }
    if (!extra.empty()) write_file_atomically(staged->stage(take() / extra), "new");
    return staged;
  }

  // A commit of new results into the take, in `commit_root`, killed at its step `step`; true
  // when it was killed.
  bool commit_killed_at(long step, const fs::path& commit_root, bool record = false) const {
    return killed_at(step, [&] {
      StagedFiles staged(commit_root);
      if (record) staged.record_root();
      for (const auto& name : RESULTS) {
        write_file_atomically(staged.stage(take() / name), "new " + name);
      }
      staged.commit();
      staged.finish();
    });
  }

  // Runs `work` in a child process that kills itself at commit step `step`; true when it was
  // killed (a failure when it ended otherwise than done).
  static bool killed_at(long step, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP", std::to_string(step).c_str(), 1);
      try {
        work();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return false;
  }

  // Leaves the take with some results new and some old (`state` 'm'), or every one old with its
  // commit's journal written ('o'), the journal in `commit_root`.
  void crash_mid_commit(const fs::path& commit_root = {}, bool record = false,
                        char state = 'm') const {
    const fs::path in = commit_root.empty() ? root() : commit_root;
    for (long step = 1; step < 100; ++step) {
      fs::remove_all(scratch.path());
      write_results(take(), "old ");
      fs::create_directories(take() / "synchronized_videos");
      ASSERT_TRUE(commit_killed_at(step, in, record));
      if (old_or_new(take()) == state && (state == 'm' || journal_in(in))) return;
    }
    FAIL() << "no step left the take as wanted: " << state;
  }

  static bool journal_in(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(JOURNAL_FILE_PREFIX) && !name.ends_with(".tmp")) return true;
    }
    return false;
  }

  // New results for the take in `disk` and new `copies` in `base`, committed as one.
  static void commit_with_copies(const fs::path& disk, const fs::path& base,
                                 const std::vector<std::string>& copies) {
    StagedFiles take_files(disk);
    take_files.record_root();
    StagedFiles copy_files(base);
    for (const auto& name : RESULTS) {
      write_file_atomically(take_files.stage(disk / "take" / name), "new " + name);
    }
    for (const auto& name : copies) write_file_atomically(copy_files.stage(base / name), "new");
    take_files.commit_with(copy_files);
    take_files.finish();
    copy_files.finish();
  }

  test_helpers::ScratchFolder scratch;
};

// The journal of the commit in `folder`, rewritten as a previous version wrote it.
void write_as_previous_format(const fs::path& folder, int version) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(JOURNAL_FILE_PREFIX)) continue;
    std::istringstream lines(file_text(entry.path()));
    std::string text;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("quiltra-commit-journal")) {
        line = "quiltra-commit-journal " + std::to_string(version);
      } else if (line.starts_with("file\t")) {  // without the versions of the file
        line = line.substr(0, line.rfind('\t'));
        line = line.substr(0, line.rfind('\t'));
      } else if (version < 3 && (line.starts_with("root\t") || line.starts_with("place\t"))) {
        continue;
      }
      text += line + "\n";
    }
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << text;
  }
}

// While it lives, this thread reads and searches folders as their permissions allow, were it
// privileged to pass them by (root in a container, say).
class FolderPermissionsApply {
 public:
  FolderPermissionsApply() { effective(false); }
  ~FolderPermissionsApply() { effective(true); }

 private:
  static void effective(bool raised) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      auto& set = data[cap / 32];
      const unsigned bit = 1u << (cap % 32);
      set.effective = raised ? set.effective | (set.permitted & bit) : set.effective & ~bit;
    }
    ::syscall(SYS_capset, &header, data);
  }
};

// What `work` logs.
std::string logged_by(const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  work();
  return ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
}

void copy_keeping_everything(const fs::path& from, const fs::path& to) {
  const std::vector<std::string> argv = {"/bin/cp", "-a", from.string(), to.string()};
  ASSERT_EQ(run_program(argv).exit_code, 0);
}

TEST_F(CommitRecoveryTest, ANewTakeAtTheOldNameIsNeverOverwrittenWhateverTheJournalsVersion) {
  struct Case {
    std::string name;
    int version;  // the journal's format
    bool copied;  // recovered in a copy (cp -a) of the base folder
  };
  const Case cases[] = {
      {"current journal, base folder copied", 4, true},
      {"journal with folder identities only, base folder copied", 3, true},
      {"journal with paths only", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crash_mid_commit();
    if (HasFatalFailure()) return;
    write_as_previous_format(root(), c.version);
    // The take deleted, and a new one made under its name with results of its own.
    fs::remove_all(take());
    write_results(take(), "another take's ");
    fs::path base = root();
    if (c.copied) {
      base = scratch.path() / "copy";
      copy_keeping_everything(root(), base);
    }
    const auto new_take = tree_contents(base / "recordings" / "take");
    RecoveryRefusals refusals;
    recover_staged_files_below(base, refusals);
    EXPECT_EQ(tree_contents(base / "recordings" / "take"), new_take);
    EXPECT_EQ(refusals.count(), 1u);
  }
}

TEST_F(CommitRecoveryTest, ACommitIsFinishedInACopyOrWhereverItsTakeWasMovedBelowTheRoot) {
  // Each gives the base folder to recover and where the take now is.
  const std::map<std::string, std::function<std::pair<fs::path, fs::path>()>> moves = {
      {"base folder copied",
       [&] {
         copy_keeping_everything(root(), scratch.path() / "copy");
         return std::pair(scratch.path() / "copy", scratch.path() / "copy" / "recordings" / "take");
       }},
      {"take moved into a session folder",
       [&] {
         const fs::path session = root() / "recordings" / "session" / "day";
         fs::create_directories(session);
         fs::rename(take(), session / "take");
         return std::pair(root(), session / "take");
       }},
      // Neither times nor links kept: the staged and backup copies' bytes prove each file.
      {"base folder copied without times (cp -r)",
       [&] {
         const std::vector<std::string> argv = {"/bin/cp", "-r", root().string(),
                                                (scratch.path() / "copy").string()};
         EXPECT_EQ(run_program(argv).exit_code, 0);
         return std::pair(scratch.path() / "copy", scratch.path() / "copy" / "recordings" / "take");
       }},
      {"journal of an older format",
       [&] {
         write_as_previous_format(root(), 3);
         return std::pair(root(), take());
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    crash_mid_commit();
    if (HasFatalFailure()) return;
    const auto [base, now] = move();
    RecoveryRefusals refusals;
    recover_staged_files_below(base, refusals);
    EXPECT_EQ(refusals.count(), 0u);
    const char state = old_or_new(now);
    EXPECT_TRUE(state == 'o' || state == 'n') << state;
    EXPECT_FALSE(holds_hidden_entries(base));
  }
}

TEST_F(CommitRecoveryTest, ACommitRootedOutsideTheBaseFolderIsRecordedUntilItIsRecovered) {
  const fs::path base = scratch.path() / "server_base";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
  crash_mid_commit(take().parent_path(), true);
  if (HasFatalFailure()) return;
  fs::create_directories(base);
  ASSERT_FALSE(fs::is_empty(records));

  RecoveryRefusals refusals;
  recover_recorded_commit_roots(refusals);
  EXPECT_EQ(refusals.count(), 0u);
  const char state = old_or_new(take());
  EXPECT_TRUE(state == 'o' || state == 'n') << state;
  EXPECT_FALSE(holds_hidden_entries(take().parent_path()));
  EXPECT_TRUE(fs::is_empty(records));

  // A commit that ends leaves no record; one rooted in the base folder never makes one.
  for (const fs::path& commit_root : {take().parent_path(), base}) {
    StagedFiles staged(commit_root);
    staged.record_root();
    write_file_atomically(staged.stage(commit_root / "file.txt"), "new");
    staged.commit();
    staged.finish();
    EXPECT_TRUE(fs::is_empty(records));
  }

  // A base folder that is a link, retargeted once the task began: the record goes where the base
  // folder was, and nothing is made in the new target.
  const fs::path link = scratch.path() / "base_link";
  const fs::path other = scratch.path() / "other_base";
  fs::create_directories(other);
  fs::create_directory_symlink(base, link);
  const test_helpers::ScopedEnv link_env("QUILTRA_BASE_FOLDER", link.string());
  StagedFiles staged(take().parent_path());
  staged.record_root();
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  write_file_atomically(staged.stage(take().parent_path() / "file.txt"), "new");
  EXPECT_FALSE(fs::is_empty(records));
  staged.commit();
  staged.finish();
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_TRUE(fs::is_empty(other));
}

// A take's results on one disk and the calibrations they go with in the base folder, committed
// as one and killed at each step: the next recovery leaves both old or both new, whether the
// take's folder is there at once or out of reach at a first start and back at the next one.
TEST_F(CommitRecoveryTest, ACommitMadeWithOneInTheBaseFolderIsWholeAfterACrashAtAnyStep) {
  const fs::path base = scratch.path() / "server_base";
  const fs::path disk = scratch.path() / "disk";  // the take's folder, outside the base folder
  const fs::path away = scratch.path() / "unmounted";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
  const std::vector<std::string> copies = {"calibrations/take.toml", "calibrations/last.toml"};
  const auto copies_state = [&] {  // as old_or_new()
    std::string marks;
    for (const auto& name : copies) {
      const std::string text = fs::exists(base / name) ? file_text(base / name) : "";
      marks += text == "old " + name ? 'o' : text == "new " + name ? 'n' : 'x';
    }
    return marks == "oo" ? 'o' : marks == "nn" ? 'n' : marks.find('x') == marks.npos ? 'm' : 'x';
  };
  const auto recover = [&] {  // as the server's start does
    RecoveryRefusals refusals;
    recover_recorded_commit_roots(refusals);
    recover_staged_files(base, refusals);
    return refusals.count();
  };
  for (const bool out_of_reach : {false, true}) {
    SCOPED_TRACE(out_of_reach ? "the take's folder out of reach at the first start" : "");
    std::string outcomes;
    for (long step = 1;; ++step) {
      ASSERT_LT(step, 100);
      fs::remove_all(scratch.path());
      write_results(disk / "take", "old ");
      for (const auto& name : copies) write_file_atomically(base / name, "old " + name);
      const bool killed = killed_at(step, [&] {
        StagedFiles take_files(disk);
        take_files.record_root();
        StagedFiles copy_files(base);
        for (const auto& name : RESULTS) {
          write_file_atomically(take_files.stage(disk / "take" / name), "new " + name);
        }
        for (const auto& name : copies) {
          write_file_atomically(copy_files.stage(base / name), "new " + name);
        }
        take_files.commit_with(copy_files);
        take_files.finish();
        copy_files.finish();
      });
      ASSERT_FALSE(HasFailure());
      if (out_of_reach) {
        fs::rename(disk, away);
        EXPECT_EQ(recover(), 0u);
        fs::rename(away, disk);
      }
      EXPECT_EQ(recover(), 0u);
      const char take_state = old_or_new(disk / "take");
      EXPECT_TRUE(take_state == 'o' || take_state == 'n') << "step " << step << ": " << take_state;
      EXPECT_EQ(copies_state(), take_state) << "step " << step;
      EXPECT_FALSE(holds_hidden_entries(disk)) << "step " << step;
      EXPECT_FALSE(holds_hidden_entries(base)) << "step " << step;
      EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records)) << "step " << step;
      ASSERT_FALSE(HasFailure());
      outcomes += take_state;
      if (!killed) break;
    }
    EXPECT_TRUE(std::regex_match(outcomes, std::regex("o+n+"))) << outcomes;
  }
}

// One start reads each folder's journals once, however many records name the folder, and counts
// each refused entry once; a record whose folder is out of reach stays for the next start.
TEST_F(CommitRecoveryTest, AFolderManyRecordsNameIsReadOnceAndARecordOutOfReachIsKept) {
  const fs::path base = scratch.path() / "server_base";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(records);
  write_file_atomically(elsewhere / ".quiltra-journal-1-damaged", "not a journal\n");
  const auto identity = identity_at(AT_FDCWD, elsewhere.c_str());
  ASSERT_TRUE(identity);
  for (const std::string name : {"1-a", "1-b", "1-c"}) {
    CommitRootRecord::of(elsewhere, name, *identity, base);
  }
  CommitRootRecord::of(scratch.path() / "unmounted", "1-away", *identity, base);
  RecoveryRefusals refusals;
  recover_recorded_commit_roots(refusals);
  recover_staged_files(elsewhere, refusals);  // the walk meets the folder again
  EXPECT_EQ(refusals.count(), 1u);
  EXPECT_TRUE(fs::exists(records / "1-away"));
  EXPECT_TRUE(fs::exists(elsewhere / ".quiltra-journal-1-damaged"));
}

// The take renamed, moved out of its commit's folder, exchanged with another take or replaced by a
// link right after the commit placed its first file, which fails the commit: every file placed is
// taken back in the take wherever it now is, the folders the commit made go, and nothing is left
// for a later recovery to do.
TEST_F(CommitRecoveryTest, ATakeMovedAfterTheFirstPlacementGetsEveryPlacementTakenBack) {
  const fs::path gate = scratch.path() / "gate";
  const fs::path elsewhere = scratch.path() / "elsewhere";
  const fs::path other = root() / "recordings" / "other";
  const fs::path made = fs::path("annotated") / "new.txt";  // in a folder the commit makes
  struct Move {
    std::string name;
    std::function<fs::path()> move;  // where the take now is
  };
  const Move moves[] = {
      {"renamed",
       [&] {
         fs::rename(take(), root() / "recordings" / "take.2");
         return root() / "recordings" / "take.2";
       }},
      {"moved out of the commit's folder",
       [&] {
         fs::create_directories(elsewhere);
         fs::rename(take(), elsewhere / "take");
         return elsewhere / "take";
       }},
      {"exchanged with another take",
       [&] {
         EXPECT_EQ(::renameat2(AT_FDCWD, take().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                   0);
         return other;
       }},
      {"replaced by a link to it",
       [&] {
         fs::rename(take(), root() / "recordings" / "take.moved");
         fs::create_directory_symlink(root() / "recordings" / "take.moved", take());
         return root() / "recordings" / "take.moved";
       }},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    fs::remove_all(scratch.path());
    write_results(take(), "old ");
    write_results(other, "other take's ");
    const auto commit = staged_results(gate, made);
    StagedFiles& staged = *commit;
    fs::path now;
    const std::string failure =
        commit_acting_after(staged, gate, take() / made, [&] { now = move.move(); });
    if (HasFatalFailure()) return;
    ASSERT_FALSE(now.empty()) << "no file was placed";
    EXPECT_NE(failure.find("Cannot put in place"), std::string::npos) << failure;
    EXPECT_TRUE(staged.taken_back());
    staged.finish();

    for (int start = 0; start < 2; ++start) {  // as it is, then after a recovery
      EXPECT_EQ(old_or_new(now), 'o');
      EXPECT_FALSE(fs::exists(now / "annotated")) << "a folder the commit made is left";
      EXPECT_FALSE(holds_hidden_entries(scratch.path()));
      RecoveryRefusals refusals;
      recover_staged_files_below(root(), refusals);
      recover_staged_files(elsewhere, refusals);
      EXPECT_EQ(refusals.count(), 0u);
    }
    if (now != other) {
      for (const auto& name : RESULTS) {
        EXPECT_EQ(file_text(other / name), "other take's " + name);
      }
    } else {
      for (const auto& name : RESULTS) {
        EXPECT_EQ(file_text(take() / name), "other take's " + name);
      }
      EXPECT_FALSE(fs::exists(take() / "annotated"));
    }
  }
}

// The descriptors this process holds.
int open_descriptors() {
  int count = -1;  // the one reading the list
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A commit whose process reaches its limit of open files right after its first placement (with
// none to a few to spare) fails, and takes every placement back by the folders it has held since
// before it; should it not manage, its journal and backups stay for the next recovery. Old once
// recovered either way, or wholly new where the spare descriptors let it complete.
TEST_F(CommitRecoveryTest, ACommitOutOfDescriptorsAfterItsFirstPlacementIsTakenBackWhole) {
  const fs::path gate = scratch.path() / "gate";
  const fs::path made = fs::path("annotated") / "new.txt";  // placed first, in a folder it makes
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  std::string outcomes;
  for (int spare = 0; spare <= 5; ++spare) {
    SCOPED_TRACE(fmt::format("{} descriptors to spare", spare));
    fs::remove_all(scratch.path());
    write_results(take(), "old ");
    const auto commit = staged_results(gate, made);
    StagedFiles& staged = *commit;
    const std::string failure = commit_acting_after(staged, gate, take() / made, [&] {
      const rlimit low{static_cast<rlim_t>(open_descriptors() + spare), limit.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (HasFatalFailure()) return;
    outcomes += failure.empty() ? 'n' : staged.taken_back() ? 'o' : 'k';
    if (failure.empty()) {
      EXPECT_EQ(old_or_new(take()), 'n');
    } else if (staged.taken_back()) {
      EXPECT_EQ(old_or_new(take()), 'o') << failure;
      EXPECT_FALSE(fs::exists(take() / "annotated")) << failure;
    } else {  // kept for the next start, with what it still needs
      EXPECT_NE(failure.find("the next start tries again"), std::string::npos) << failure;
      EXPECT_TRUE(journal_in(take().parent_path()));
    }
    staged.finish();
    RecoveryRefusals refusals;
    recover_staged_files_below(root(), refusals);
    EXPECT_EQ(refusals.count(), 0u);
    EXPECT_EQ(old_or_new(take()), failure.empty() ? 'n' : 'o') << failure;
    EXPECT_FALSE(holds_hidden_entries(scratch.path()));
  }
  // The lowest limits leave too few descriptors to place the next file.
  EXPECT_EQ(outcomes.front(), 'o') << outcomes;
}

// A crash at any step of a commit made with one in the base folder, then a start that finds
// another folder at the take's folder's path: an empty one (the mount point of a disk that is
// away) or a link to a folder of the user's. That start names the commit and acts in neither;
// the start with the real folder back leaves the take and the base folder's files both old or both
// new.
TEST_F(CommitRecoveryTest, AnotherFolderAtACommitsFolderPathIsOutOfReachUntilTheFolderIsBack) {
  const fs::path base = scratch.path() / "server_base";
  const fs::path disk = scratch.path() / "disk";  // the take's folder, outside the base folder
  const fs::path away = scratch.path() / "unmounted";
  const fs::path users = scratch.path() / "users";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  const std::string copy = "calibrations/take.toml";
  // The user's folder holds what a recovery acting in it would take for its own leftovers.
  const fs::path leftover = users / ".quiltra-staging-1-users" / "files" / "keep.txt";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to another folder in its place" : "an empty folder in its place");
    std::string outcomes;
    for (long step = 1;; ++step) {
      ASSERT_LT(step, 100);
      fs::remove_all(scratch.path());
      write_results(disk / "take", "old ");
      write_file_atomically(base / copy, "old");
      write_file_atomically(leftover, "the user's");
      const bool killed = killed_at(step, [&] { commit_with_copies(disk, base, {copy}); });
      ASSERT_FALSE(HasFailure());
      // What names the commit: its record, or the journal deciding it (which names the take's).
      const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
      bool journal_left = fs::exists(records) && !fs::is_empty(records);
      for (const auto& entry : fs::directory_iterator(base)) {
        const std::string name = entry.path().filename().string();
        journal_left |= name.starts_with(JOURNAL_FILE_PREFIX) && !name.ends_with(".tmp");
      }
      fs::rename(disk, away);
      if (link) {
        fs::create_directory_symlink(users, disk);
      } else {
        fs::create_directories(disk);
      }
      const auto users_before = tree_contents(users);
      {
        RecoveryRefusals refusals;
        recover_recorded_commit_roots(refusals);
        recover_staged_files(base, refusals);
        EXPECT_EQ(refusals.count(), 0u) << "step " << step;
        EXPECT_EQ(refusals.away_count(), journal_left ? 1u : 0u) << "step " << step;
      }
      EXPECT_EQ(tree_contents(users), users_before) << "step " << step;
      if (!link) {
        EXPECT_TRUE(fs::is_empty(disk)) << "step " << step;
      }
      fs::remove(disk);
      fs::rename(away, disk);
      RecoveryRefusals refusals;
      recover_recorded_commit_roots(refusals);
      recover_staged_files(base, refusals);
      EXPECT_EQ(refusals.count() + refusals.away_count(), 0u) << "step " << step;
      const char take_state = old_or_new(disk / "take");
      EXPECT_TRUE(take_state == 'o' || take_state == 'n') << "step " << step << ": " << take_state;
      EXPECT_EQ(file_text(base / copy), take_state == 'n' ? "new" : "old") << "step " << step;
      EXPECT_FALSE(holds_hidden_entries(disk)) << "step " << step;
      EXPECT_FALSE(holds_hidden_entries(base)) << "step " << step;
      ASSERT_FALSE(HasFailure());
      outcomes += take_state;
      if (!killed) break;
    }
    EXPECT_TRUE(std::regex_match(outcomes, std::regex("o+n+"))) << outcomes;
  }
}

// A commit made with one in another folder outside the base folder (a take and a calibrations
// folder each on a disk of its own), killed at each step: the start-up recovery, whichever
// recorded folder it reaches first, leaves both old or both new and nothing hidden.
TEST_F(CommitRecoveryTest, ACommitDecidedOutsideTheBaseFolderIsRecoveredWholeAfterACrash) {
  const fs::path base = scratch.path() / "server_base";
  const fs::path disk = scratch.path() / "disk";
  const fs::path other = scratch.path() / "other_disk";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  std::string outcomes;
  for (long step = 1;; ++step) {
    ASSERT_LT(step, 100);
    fs::remove_all(scratch.path());
    fs::create_directories(base);
    write_results(disk / "take", "old ");
    write_file_atomically(other / "calibrations" / "take.toml", "old");
    const bool killed = killed_at(step, [&] {
      StagedFiles take_files(disk);
      take_files.record_root();
      StagedFiles copy_files(other);
      copy_files.record_root();
      for (const auto& name : RESULTS) {
        write_file_atomically(take_files.stage(disk / "take" / name), "new " + name);
      }
      write_file_atomically(copy_files.stage(other / "calibrations" / "take.toml"), "new");
      copy_files.commit_with(take_files);
      copy_files.finish();
      take_files.finish();
    });
    ASSERT_FALSE(HasFailure());
    RecoveryRefusals refusals;
    recover_recorded_commit_roots(refusals);
    recover_staged_files(base, refusals);
    EXPECT_EQ(refusals.count() + refusals.away_count(), 0u) << "step " << step;
    RecoveryRefusals again;  // as the server's start does: a decider reached first goes now
    recover_recorded_commit_roots(again);
    const char take_state = old_or_new(disk / "take");
    EXPECT_TRUE(take_state == 'o' || take_state == 'n') << "step " << step << ": " << take_state;
    EXPECT_EQ(file_text(other / "calibrations" / "take.toml"), take_state == 'n' ? "new" : "old")
        << "step " << step;
    for (const fs::path& folder : {disk, other, base}) {
      EXPECT_FALSE(holds_hidden_entries(folder)) << folder << " at step " << step;
    }
    const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
    EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records)) << "step " << step;
    ASSERT_FALSE(HasFailure());
    outcomes += take_state;
    if (!killed) break;
  }
  EXPECT_TRUE(std::regex_match(outcomes, std::regex("o+n+"))) << outcomes;
}

// A deciding journal that is not a regular file refuses the journal it decides with its own
// reason, and the take stays as the crash left it.
TEST_F(CommitRecoveryTest, ADecidingJournalThatIsAFifoRefusesTheTakesJournalWithItsOwnReason) {
  const fs::path base = scratch.path() / "server_base";
  const fs::path disk = scratch.path() / "disk";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  for (long step = 1;; ++step) {
    ASSERT_LT(step, 100);
    fs::remove_all(scratch.path());
    write_results(disk / "take", "old ");
    ASSERT_TRUE(
        killed_at(step, [&] { commit_with_copies(disk, base, {"calibrations/take.toml"}); }));
    if (old_or_new(disk / "take") == 'm') break;
  }
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename().string().starts_with(JOURNAL_FILE_PREFIX)) {
      fs::remove(entry.path());
      ASSERT_EQ(::mkfifo(entry.path().c_str(), 0666), 0);
    }
  }
  const auto take_before = tree_contents(disk);
  RecoveryRefusals refusals;
  recover_recorded_commit_roots(refusals);
  EXPECT_EQ(refusals.count(), 1u);
  EXPECT_EQ(tree_contents(disk), take_before);
  const std::string logged = logged_by([&] { refusals.log(); });
  EXPECT_NE(logged.find("is not a regular file"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not a commit journal"), std::string::npos) << logged;
}

// A take removed, or moved to another disk by copying it and removing it, in the middle of its
// commit: a crash, or the commit's own run, leaves a journal whose folder is gone for good. A start
// says so once and lets go of the commit's staging and backups, unless a copy the user may have
// made needs them to be whole: then it keeps them and says what to do, and the start after the user
// has done it lets go of the rest. A folder that is only out of reach (its disk away, a folder that
// cannot be read on the way) is not gone: its commit is kept whole for a later start.
TEST_F(CommitRecoveryTest, ACommitWhoseTakeIsGoneForGoodIsLetGoOfOnceNothingDependsOnIt) {
  const fs::path base = scratch.path() / "server_base";
  const fs::path disk = scratch.path() / "other_disk";
  const fs::path locked = root() / "recordings" / "locked";
  const test_helpers::ScopedEnv base_env("QUILTRA_BASE_FOLDER", base.string());
  const fs::path records = base / "logs_info_and_settings" / COMMIT_ROOTS_FOLDER_NAME;
  const fs::path gate = scratch.path() / "gate";
  const auto move_to_disk = [&] {
    fs::create_directories(disk);
    fs::copy(take(), disk / "take", fs::copy_options::recursive);
    fs::remove_all(take());
  };
  // The hidden folder of the commit whose name starts with `prefix`.
  const auto hidden = [&](std::string_view prefix) {
    for (const auto& entry : fs::directory_iterator(take().parent_path())) {
      if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    }
    return fs::path();
  };
  struct Case {
    std::string name;
    // How the commit is cut short: killed with every result old and its journal written ('o'),
    // killed with a mix ('m'), or its run failing as the take goes after its first placement,
    // replacing previous results ('r') or writing first ones ('f').
    char cut;
    std::function<void()> act;   // after the crash, or during the run
    std::string said;            // by the first start ("" nothing of the take)
    bool kept;                   // the first start leaves the commit's hidden entries
    std::function<void()> then;  // before the second start: the user acting, a disk back
    fs::path take;               // where the take is in the end
    char state;                  // its results then
  };
  const Case cases[] = {
      {"removed after a crash before any placement",
       'o',
       [&] { fs::remove_all(take()); },
       "was removed, or moved where",
       false,
       [] {},
       {},
       0},
      {"moved to another disk after a crash that placed some results", 'm', move_to_disk,
       "copy them into it where it now is", true,
       [&] {  // as the start said: the new versions copied into the take, their folder removed
         const fs::path staged = hidden(STAGING_FOLDER_PREFIX) / "files" / "take";
         fs::copy(staged, disk / "take",
                  fs::copy_options::recursive | fs::copy_options::overwrite_existing);
         fs::remove_all(staged);
       },
       disk / "take", 'n'},
      // Only the one file placed needs its previous version back.
      {"moved to another disk right after the run placed over previous results", 'r', move_to_disk,
       "the previous versions of 1 of its 3 files are kept", true,
       [&] {
         const fs::path previous = hidden(BACKUP_FOLDER_PREFIX) / "files" / "take";
         fs::copy(previous, disk / "take",
                  fs::copy_options::recursive | fs::copy_options::overwrite_existing);
         fs::remove_all(previous);
       },
       disk / "take", 'o'},
      {"removed right after the run placed first results",
       'f',
       [&] { fs::remove_all(take()); },
       "",
       false,
       [] {},
       {},
       0},
      {"its disk away", 'm', [&] { fs::rename(root() / "recordings", disk); },
       "kept until its folder is back", true, [&] { fs::rename(disk, root() / "recordings"); },
       take(), '?'},
      {"moved into a folder that cannot be read", 'm',
       [&] {
         fs::create_directories(locked);
         fs::rename(take(), locked / "take");
         fs::permissions(locked, fs::perms::none);
       },
       "cannot be read", true, [&] { fs::permissions(locked, fs::perms::owner_all); },
       locked / "take", '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool run = c.cut == 'r' || c.cut == 'f';
    if (run) {
      fs::remove_all(scratch.path());
      fs::create_directories(take());
      if (c.cut == 'r') write_results(take(), "old ");
      const auto commit = staged_results(gate, {}, true);
      StagedFiles& staged = *commit;
      const fs::path first = take() / RESULTS[1];  // output_data/a.npy, placed first
      const std::string failure = commit_acting_after(
          staged, gate,
          [&] { return fs::exists(first) && file_text(first) == "new " + RESULTS[1]; }, c.act);
      if (HasFatalFailure()) return;
      EXPECT_NE(failure, "");
      // Only a previous version kept for the user keeps the commit for the next start.
      EXPECT_EQ(staged.taken_back(), c.cut == 'f') << failure;
      EXPECT_EQ(failure.find("the next start tries again") != std::string::npos, c.cut == 'r')
          << failure;
      staged.finish();
    } else {
      crash_mid_commit(take().parent_path(), true, c.cut);
      if (HasFatalFailure()) return;
      c.act();
    }
    const auto recover = [&] {
      RecoveryRefusals refusals;
      recover_recorded_commit_roots(refusals);
      recover_staged_files_below(root(), refusals);
      refusals.log();
    };
    std::string first_start;
    {
      const FolderPermissionsApply as_a_user;  // root too cannot read a folder without permissions
      first_start = logged_by(recover);
    }
    if (c.said.empty()) {
      EXPECT_EQ(first_start.find(take().string()), std::string::npos) << first_start;
    } else {
      EXPECT_NE(first_start.find(c.said), std::string::npos) << first_start;
    }
    EXPECT_EQ(!fs::is_empty(records), c.kept);
    c.then();
    recover();
    if (!c.take.empty()) {
      const char state = old_or_new(c.take);
      if (c.state == '?') {
        EXPECT_TRUE(state == 'o' || state == 'n') << state;
      } else {
        EXPECT_EQ(state, c.state);
      }
    }
    EXPECT_FALSE(holds_hidden_entries(scratch.path()));
    EXPECT_TRUE(fs::is_empty(records));
    EXPECT_EQ(logged_by(recover), "");  // nothing left to say
  }
}

}  // namespace
}  // namespace quiltra::runtime
