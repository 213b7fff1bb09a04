// What the built server's start-up recovery and its tasks do with the hidden commit entries of a
// base folder: a journal that names anything outside its own folder is refused and nothing
// outside changes; a base folder moved or copied after a crash is recovered where it now is; a
// commit that cannot be finished is rolled back; what a live server owns (even one in another
// PID namespace) is never taken for a leftover; a take moved or removed while its task runs fails
// the task; and a pipeline's own staging goes when it ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processing/tasks/calibration/posthoc_calibration_task.h"
#include "processing/testing/rendered_take.h"
#include "processing/testing/tracking_model_server.h"
#include "runtime/system/subprocess.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"
#include "testing/file_text.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_helpers::read_file;

constexpr std::string_view OLD_MARK = "old ";
constexpr std::string_view HIDDEN_PREFIX = ".quiltra-";

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below `folder` (links not followed) with a file's content or its kind.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto status = it->symlink_status();
    std::string content = fs::is_symlink(status) ? "(link) " + fs::read_symlink(it->path()).string()
                          : fs::is_directory(status)  ? "(folder)"
                          : !fs::is_regular_file(status) ? "(other)"  // a FIFO is never read
                                                         : read_file(it->path());
    entries[it->path().lexically_relative(folder).string()] = content;
  }
  return entries;
}

// Hidden commit entries anywhere below `folder`.
std::vector<std::string> hidden_entries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& [path, content] : snapshot(folder)) {
    if (fs::path(path).filename().string().starts_with(HIDDEN_PREFIX)) found.push_back(path);
  }
  return found;
}

class CommitRecoveryProcessTest : public QuiltraProcessTest {
 protected:
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    // Canaries outside the base folder, which a hostile journal names.
    outside_ = base_folder_.string() + "_outside";
    fs::remove_all(outside_);
    write(outside_ / "document.txt", "a user's document");
    write(outside_ / "folder" / "inside.txt", "a user's folder");
    gate_ = base_folder_.string() + "_gate";
    fs::create_directories(gate_);
  }
  void TearDown() override {
    std::error_code ignored;
    for (const fs::path& folder : {outside_, gate_, moved_}) fs::remove_all(folder, ignored);
    QuiltraProcessTest::TearDown();
  }

  fs::path take() const { return base_folder_ / "recordings" / "take.1"; }

  std::unique_ptr<ServerProcess> start_server(std::vector<std::string> env = {}) {
    env.push_back("QUILTRA_TASK_STAGE_GATE=" + gate_.string());
    return start(env);
  }
  static void stop(std::unique_ptr<ServerProcess>& server) {
    ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    server->wait_for_exit();
    server.reset();
  }

  testing::ClientResponse calibrate(const fs::path& folder) const {
    return post("/quiltra/calibration/recording/calibrate",
                {{"calibrationRecordingDirectory", folder.string()}});
  }

  // Waits until every worker of the server's calibration pipeline has ended: done, failed or
  // killed, so that the pipeline no longer holds its take. `running`: it is known to have started
  // (it may have ended before the first look).
  static bool calibration_ended(ServerProcess& server, bool running = false) {
    bool seen = running;
    return poll_until([&] {
      const bool working = !workers_of(server.pid(), "processing.posthoc.").empty();
      seen = seen || working;
      return seen && !working;
    });
  }

  void hold(const std::string& stage) const { write(gate_ / (stage + ".hold"), ""); }
  void release(const std::string& stage) const { fs::remove(gate_ / (stage + ".hold")); }
  bool reached(const std::string& stage) const {
    return poll_until([&] {
      for (const auto& entry : fs::directory_iterator(gate_)) {
        if (entry.path().filename().string().ends_with("." + stage + ".reached")) return true;
      }
      return false;
    });
  }

  fs::path outside_;
  fs::path gate_;
  fs::path moved_;
};

// ---------------------------------------------------------------------------------------------
// Hostile journals

struct HostileCase {
  std::string name;
  // Writes the hostile entries into the take; `outside` holds the canaries.
  std::function<void(const fs::path& take, const fs::path& outside)> plant;
  std::string refusal;             // what the log says of it; empty: not refused
  bool hold_take_lock = false;     // another process holds the lock of the take folder
  bool hold_journal_lock = false;  // another process holds the journal's own lock
};

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
}

constexpr std::string_view JOURNAL = ".quiltra-journal-1-hostile";
constexpr std::string_view HEADER = "quiltra-commit-journal 2\n";

TEST_F(CommitRecoveryProcessTest, AHostileJournalInATakeChangesNothingOutsideItsFolder) {
  const auto journal_in = [](const fs::path& take, const std::string& text) {
    write(take / JOURNAL, text);
  };
  // A staged file of the hostile commit, so that a forward entry has something to move.
  const auto staged = [](const fs::path& take) {
    write(take / ".quiltra-staging-1-hostile" / "files" / "new.txt", "replaced by a journal");
  };
  // A backup entry `sub` that is a link to the outside folder, and the back entry (the last,
  // undone first) that puts it in place.
  const auto backup_link = [](const fs::path& take, const fs::path& outside) {
    const fs::path files = take / ".quiltra-backup-1-hostile" / "files";
    fs::create_directories(files);
    fs::create_directory_symlink(outside, files / "sub");
  };
  constexpr std::string_view LINK_PUT_BACK =
      "file\t1\t.quiltra-staging-1-hostile/files/sub\tsub\t.quiltra-backup-1-hostile/files/sub\n"
      "backup\t.quiltra-backup-1-hostile\nend\n";
  // A journal of one file entry `name` of the take, staged and backed up under that name.
  const auto one_file = [&](const fs::path& take, std::string_view direction, bool replaces,
                            std::string_view name) {
    journal_in(take, fmt::format("{}{}\nfile\t{:d}\t.quiltra-staging-1-hostile/files/{}\t{}\t"
                                 ".quiltra-backup-1-hostile/files/{}\n"
                                 "staging\t.quiltra-staging-1-hostile\n"
                                 "backup\t.quiltra-backup-1-hostile\nend\n",
                                 HEADER, direction, replaces, name, name, name));
  };
  const auto up_to = [](const fs::path& take, const fs::path& outside) {
    return fs::relative(outside, take).string();  // "../../../<outside>"
  };
  const std::vector<HostileCase> cases = {
      {"absolute paths",
       [&](const fs::path& take, const fs::path& outside) {
         staged(take);
         journal_in(take, std::string(HEADER) + "back\nfile\t0\t" + (outside / "gone").string() +
                              "\t" + (outside / "document.txt").string() + "\t" +
                              (outside / "none").string() + "\nstaging\t" +
                              (outside / "folder").string() + "\nend\n");
       },
       "names a path outside its folder"},
      {"absolute paths of an older version",
       [&](const fs::path& take, const fs::path& outside) {
         journal_in(take, "quiltra-commit-journal 1\nback\nfile\t0\t" +
                              (outside / "gone").string() + "\t" +
                              (outside / "document.txt").string() + "\t" +
                              (outside / "none").string() + "\nstaging\t" +
                              (outside / "folder").string() + "\nend\n");
       },
       "not a commit journal of this version"},
      {"paths that climb out",
       [&](const fs::path& take, const fs::path& outside) {
         const std::string out = up_to(take, outside);
         journal_in(take, std::string(HEADER) +
                              "back\nfile\t0\t.quiltra-staging-1-hostile/files/x\t" + out +
                              "/document.txt\t.quiltra-backup-1-hostile/files/x\nstaging\t" +
                              ".quiltra-staging-1-hostile/../" + out + "/folder\nend\n");
       },
       "names a path outside its folder"},
      {"paths relative to the server's working folder",
       [&](const fs::path& take, const fs::path&) {
         staged(take);  // acted on inside the take, never in the working folder
         journal_in(take,
                    std::string(HEADER) +
                        "forward\nfolder\tfolder\nfile\t1\t.quiltra-staging-1-hostile/files/"
                        "new.txt\tdocument.txt\t.quiltra-backup-1-hostile/files/document.txt\n"
                        "staging\t.quiltra-staging-1-hostile\nend\n");
       },
       ""},
      {"a pointer to a journal outside",
       [&](const fs::path& take, const fs::path& outside) {
         // The outside journal, as an older version wrote them, would remove the document.
         write(outside / ".quiltra-journal-1-outside",
               "quiltra-commit-journal 1\nback\nfile\t0\t" + (outside / "gone").string() + "\t" +
                   (outside / "document.txt").string() + "\t" + (outside / "none").string() +
                   "\nend\n");
         write(take / ".quiltra-staging-1-pointer" / "journal",
               (outside / ".quiltra-journal-1-outside").string());
       },
       "left by an older version"},
      {"a folder to create outside",
       [&](const fs::path& take, const fs::path& outside) {
         journal_in(take, std::string(HEADER) + "forward\nfolder\t" + up_to(take, outside) +
                              "/made\nfolder\t" + (outside / "made too").string() + "\nend\n");
       },
       "names a path outside its folder"},
      {"a forward file entry through a link to outside",
       [&](const fs::path& take, const fs::path& outside) {
         staged(take);
         fs::create_directory_symlink(outside, take / "link");
         journal_in(take, std::string(HEADER) +
                              "forward\nfile\t1\t.quiltra-staging-1-hostile/files/new.txt\t"
                              "link/document.txt\t.quiltra-backup-1-hostile/files/document.txt\n"
                              "staging\t.quiltra-staging-1-hostile\nend\n");
       },
       "through the link link"},
      {"a back file entry through a link to outside",
       [&](const fs::path& take, const fs::path& outside) {
         write(take / ".quiltra-backup-1-hostile" / "files" / "document.txt",
               "replaced by a journal");
         fs::create_directory_symlink(outside, take / "link");
         journal_in(take, std::string(HEADER) +
                              "back\nfile\t1\t.quiltra-staging-1-hostile/files/new.txt\t"
                              "link/document.txt\t.quiltra-backup-1-hostile/files/document.txt\n"
                              "backup\t.quiltra-backup-1-hostile\nend\n");
       },
       "through the link link"},
      // Links that the journal's own steps would put in place: a staged or backup entry that is a
      // link, then an entry through it.
      {"a forward overwrite through a staged link",
       [&](const fs::path& take, const fs::path& outside) {
         staged(take);
         fs::create_directory_symlink(outside, take / ".quiltra-staging-1-hostile" / "files" / "sub");
         journal_in(take, std::string(HEADER) +
                              "forward\nfile\t0\t.quiltra-staging-1-hostile/files/sub\tsub\t"
                              ".quiltra-backup-1-hostile/files/sub\n"
                              "file\t0\t.quiltra-staging-1-hostile/files/new.txt\t"
                              "sub/document.txt\t.quiltra-backup-1-hostile/files/document.txt\n"
                              "staging\t.quiltra-staging-1-hostile\nend\n");
       },
       "files/sub is not a regular file"},
      {"a back removal through a backup link",
       [&](const fs::path& take, const fs::path& outside) {
         backup_link(take, outside);
         // The link is put back, then the "new" file through it removed.
         journal_in(take, std::string(HEADER) +
                              "back\nfile\t0\t.quiltra-staging-1-hostile/files/document.txt\t"
                              "sub/document.txt\t.quiltra-backup-1-hostile/files/document.txt\n" +
                              std::string(LINK_PUT_BACK));
       },
       "files/sub is not a regular file"},
      {"a folder removal through a backup link",
       [&](const fs::path& take, const fs::path& outside) {
         fs::create_directories(outside / "made");
         backup_link(take, outside);
         journal_in(take, std::string(HEADER) +
                              "back\nfolder\tsub/made\n" +
                              std::string(LINK_PUT_BACK));
       },
       "files/sub is not a regular file"},
      {"a staged FIFO",
       [&](const fs::path& take, const fs::path&) {
         make_fifo(take / ".quiltra-staging-1-hostile" / "files" / "new.txt");
         one_file(take, "forward", false, "new.txt");
       },
       "files/new.txt is not a regular file"},
      {"a backup FIFO",
       [&](const fs::path& take, const fs::path&) {
         write(take / "document.txt", "the take's");
         make_fifo(take / ".quiltra-backup-1-hostile" / "files" / "document.txt");
         one_file(take, "back", true, "document.txt");
       },
       "files/document.txt is not a regular file"},
      {"a journal that is a link",
       [&](const fs::path& take, const fs::path& outside) {
         write(outside / "journal.txt", std::string(HEADER) + "forward\nfolder\tmade\nend\n");
         fs::create_symlink(outside / "journal.txt", take / JOURNAL);
       },
       "it is a link"},
      {"a FIFO named like a journal",
       [&](const fs::path& take, const fs::path&) { make_fifo(take / JOURNAL); },
       "it is not a regular file"},
      {"a FIFO named like a journal's temporary",
       [&](const fs::path& take, const fs::path&) {
         make_fifo(take / (std::string(JOURNAL) + ".tmp"));
       },
       "it is not a regular file"},
      {"a journal whose lock another process holds",
       [&](const fs::path& take, const fs::path&) {
         staged(take);
         one_file(take, "forward", false, "new.txt");
       },
       "", false, true},
      {"a take whose lock another process holds",
       [&](const fs::path& take, const fs::path&) {
         staged(take);
         one_file(take, "forward", false, "new.txt");
       },
       "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_folder_);
    fs::create_directories(take() / "synchronized_videos");
    c.plant(take(), outside_);
    const auto outside_before = snapshot(outside_);
    const auto take_before = snapshot(take());
    std::optional<runtime::Subprocess> holder;
    if (c.hold_take_lock || c.hold_journal_lock) {
      const fs::path locked = c.hold_take_lock ? take() : take() / JOURNAL;
      const std::vector<std::string> argv = {"/usr/bin/flock", locked.string(), "sleep", "600"};
      holder = runtime::Subprocess::spawn(argv);
      ASSERT_TRUE(poll_until([&] {
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
      }));
    }

    // The server's working folder is the outside folder: a relative path must not reach it.
    const fs::path working = fs::current_path();
    fs::current_path(outside_);
    const auto started = std::chrono::steady_clock::now();
    auto server = start_server();
    fs::current_path(working);
    const auto health = testing::http_request(PORT, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // blocked for good before
    if (!c.refusal.empty()) {
      EXPECT_TRUE(poll_until([&] {
        return server->output_so_far().find(c.refusal) != std::string::npos;
      }, 30s)) << server->output_so_far();
      EXPECT_NE(server->output_so_far().find("Refused 1 interrupted commit entry"),
                std::string::npos);
    }
    stop(server);

    EXPECT_EQ(snapshot(outside_), outside_before);
    if (!c.refusal.empty()) {
      EXPECT_EQ(snapshot(take()), take_before) << "a refused journal was acted on";
    }
    if (c.hold_take_lock || c.hold_journal_lock) {
      EXPECT_TRUE(fs::exists(take() / JOURNAL)) << "a journal in use was taken";
      EXPECT_FALSE(fs::exists(take() / "new.txt"));
      holder->kill();
    }
  }
}

// However many there are, the refusals of one start are one line: their count and a few names.
TEST_F(CommitRecoveryProcessTest, TheRefusalsOfOneStartAreLoggedAsOneLine) {
  constexpr int REFUSED = 1000;
  for (int i = 0; i < REFUSED; ++i) make_fifo(take() / fmt::format(".quiltra-journal-{}-fifo", i));
  auto server = start_server();
  EXPECT_TRUE(poll_until([&] {
    return server->output_so_far().find(fmt::format("Refused {} interrupted commit entries",
                                                    REFUSED)) != std::string::npos;
  }, 30s)) << server->output_so_far();
  const std::string output = server->output_so_far();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = output.find(".quiltra-journal-", at)) != std::string::npos;
       at = output.find('\n', at)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << output;
  EXPECT_NE(output.find("and more"), std::string::npos);
  stop(server);
}

// ---------------------------------------------------------------------------------------------
// Calibrations killed in the middle of their commit, and servers that share a base folder

class CalibrationCommitTest : public CommitRecoveryProcessTest {
 protected:
  void SetUp() override {
    CommitRecoveryProcessTest::SetUp();
    if (IsSkipped()) return;
    processing::test_rig::render_take(take(),
                                      tracking::CharucoBoardDefinition::create_letter_size_5x3(),
                                      {.n_frames = 30, .size = {640, 360}});
  }

  // Every file of the take (by its path as "take.1", wherever `take_name` says it now is) and of
  // the calibrations folder in `base`, by path in it, but the source videos and hidden entries.
  static std::map<std::string, std::string> results(const fs::path& base,
                                                    const std::string& take_name = "take.1") {
    const std::string take_folder = "recordings/" + take_name + "/";
    std::map<std::string, std::string> contents;
    for (const auto& [found, content] : snapshot(base)) {
      std::string path = found;
      if (path.starts_with(take_folder)) {
        path = "recordings/take.1/" + path.substr(take_folder.size());
      } else if (path.starts_with("recordings/")) {
        continue;
      }
      if (!(path.starts_with("recordings/take.1/") || path.starts_with("calibrations/")) ||
          path.find("synchronized_videos") != std::string::npos ||
          path.find("/.quiltra-") != std::string::npos || content == "(folder)") {
        continue;
      }
      contents[path] = content;
    }
    return contents;
  }

  // The files a calibration's commit writes, from a first calibration.
  std::map<std::string, std::string> calibrate_once() {
    auto server = start_server();
    EXPECT_EQ(calibrate(take()).status, 200);
    EXPECT_TRUE(calibration_ended(*server));
    EXPECT_NE(server->output_so_far().find("Posthoc calibration complete!"), std::string::npos)
        << server->output_so_far();
    stop(server);
    return results(base_folder_);
  }

  void write_old_results(const std::map<std::string, std::string>& new_set) const {
    for (const auto& [name, content] : new_set) {
      write(base_folder_ / name, std::string(OLD_MARK) + name);
    }
  }

  // 'o' when every file of `new_set` in `base` is as write_old_results() left it, 'n' when every
  // one is new, 'm' for a mix and 'x' when one is missing.
  static char old_or_new(const fs::path& base, const std::map<std::string, std::string>& new_set,
                         const std::string& take_name = "take.1") {
    const auto now = results(base, take_name);
    int old_files = 0;
    int new_files = 0;
    for (const auto& [name, content] : new_set) {
      const auto found = now.find(name);
      if (found == now.end()) return 'x';
      (found->second == std::string(OLD_MARK) + name ? old_files : new_files) += 1;
    }
    return old_files > 0 && new_files > 0 ? 'm' : new_files > 0 ? 'n' : 'o';
  }

  // 'o', 'n', 'm' or 'x' as old_or_new() for the files of `set` by their path in `base`.
  static char old_or_new_in(const fs::path& base, const std::map<std::string, std::string>& set) {
    int old_files = 0;
    int new_files = 0;
    for (const auto& [name, content] : set) {
      if (!fs::is_regular_file(base / name)) return 'x';
      (read_file(base / name) == std::string(OLD_MARK) + name ? old_files : new_files) += 1;
    }
    return old_files > 0 && new_files > 0 ? 'm' : new_files > 0 ? 'n' : 'o';
  }

  // Runs a calibration (of the take, or of `take_folder`) whose worker kills itself at commit
  // step `step`, then kills the server; false when the calibration completed first.
  bool killed_calibration(long step, const fs::path& take_folder = {}) {
    auto server = start_server({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
    EXPECT_EQ(calibrate(take_folder.empty() ? take() : take_folder).status, 200);
    EXPECT_TRUE(calibration_ended(*server));
    return server->output_so_far().find("Posthoc calibration complete!") == std::string::npos;
  }

  // Kills a calibration of `take_folder` at a step in the middle of its renames: some of the
  // files of `new_set` (by their path in `base`) new, some old.
  void kill_in_the_middle(const std::map<std::string, std::string>& new_set,
                          const fs::path& base = {}, const fs::path& take_folder = {}) {
    const fs::path in = base.empty() ? base_folder_ : base;
    std::set<fs::path> folders;
    for (const auto& [name, content] : new_set) folders.insert(fs::path(name).parent_path());
    const long files = static_cast<long>(new_set.size());
    // The journal, a backup (and its folder) of each file, then a rename of each.
    long step = 1 + static_cast<long>(folders.size()) + files + files / 2 + 1;
    for (int attempt = 0; attempt < 8; ++attempt) {
      for (const auto& [name, content] : new_set) write(in / name, std::string(OLD_MARK) + name);
      ASSERT_TRUE(killed_calibration(step, take_folder)) << "step " << step;
      const char state = old_or_new_in(in, new_set);
      if (state == 'm') return;
      ASSERT_NE(state, 'x') << "step " << step;
      step += state == 'o' ? 1 : -1;
      fs::remove_all(base_folder_ / "logs_info_and_settings");
      // What the kill left is recovered before the next try.
      auto server = start_server();
      stop(server);
    }
    FAIL() << "no step left the take mixed";
  }

  std::unique_ptr<ServerProcess> start_on(const fs::path& base) {
    auto server = std::make_unique<ServerProcess>(
        base, std::vector<std::string>{"QUILTRA_TASK_STAGE_GATE=" + gate_.string()});
    EXPECT_TRUE(server->wait_until_accepting()) << server->output_so_far();
    return server;
  }
};

TEST_F(CalibrationCommitTest, ACommitKilledMidwayIsFinishedWhereItsMovedOrCopiedFolderNowIs) {
  const auto new_set = calibrate_once();
  ASSERT_TRUE(new_set.contains("recordings/take.1/take.1_camera_calibration.toml"));
  ASSERT_TRUE(new_set.contains("calibrations/last_successful_camera_calibration.toml"));

  // Moved with mv: the server on the new place finishes (or rolls back) there.
  kill_in_the_middle(new_set);
  if (HasFatalFailure()) return;
  moved_ = base_folder_.string() + "_moved";
  fs::remove_all(moved_);
  fs::rename(base_folder_, moved_);
  {
    auto server = start_on(moved_);
    const char state = old_or_new(moved_, new_set);
    EXPECT_TRUE(state == 'o' || state == 'n') << state;
    EXPECT_EQ(hidden_entries(moved_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(base_folder_)) << "the place it came from was written";
    stop(server);
  }
  fs::rename(moved_, base_folder_);

  // Copied with cp -a: the copy is recovered, the original stays as the crash left it.
  kill_in_the_middle(new_set);
  if (HasFatalFailure()) return;
  const auto original = snapshot(base_folder_);
  const std::vector<std::string> copy = {"/bin/cp", "-a", base_folder_.string(), moved_.string()};
  const auto copied = runtime::run_program(copy, {.time_limit = 60s});
  ASSERT_EQ(copied.exit_code, 0) << copied.stderr_text;
  {
    auto server = start_on(moved_);
    const char state = old_or_new(moved_, new_set);
    EXPECT_TRUE(state == 'o' || state == 'n') << state;
    EXPECT_EQ(hidden_entries(moved_), std::vector<std::string>{});
    stop(server);
  }
  EXPECT_EQ(snapshot(base_folder_), original);
}

// The take renamed, or moved into a session folder of the recordings folder, after the crash, and
// a new take made under its old name: the commit is finished (or rolled back) in the take where
// it now is together with the calibrations folder, and the new take is never touched.
TEST_F(CalibrationCommitTest, ACommitKilledMidwayIsFinishedInItsTakeRenamedOrMovedAfterTheCrash) {
  const auto new_set = calibrate_once();
  for (const std::string moved_to : {"take.2", "session/take.1"}) {
    SCOPED_TRACE(moved_to);
    kill_in_the_middle(new_set);
    if (HasFatalFailure()) return;
    const fs::path now = take().parent_path() / moved_to;
    fs::create_directories(now.parent_path());
    fs::rename(take(), now);
    write(take() / "take.1_camera_calibration.toml", "a new take's");
    write(take() / "output_data" / "charuco_observations.json", "a new take's");
    const auto new_take = snapshot(take());

    for (int start = 0; start < 2; ++start) {
      auto server = start_server();
      stop(server);
    }
    const char state = old_or_new(base_folder_, new_set, moved_to);
    EXPECT_TRUE(state == 'o' || state == 'n') << state;
    EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
    EXPECT_EQ(snapshot(take()), new_take);

    const auto settled = snapshot(base_folder_ / "recordings");
    auto server = start_server();
    stop(server);
    EXPECT_EQ(snapshot(base_folder_ / "recordings"), settled);
    fs::remove_all(take());
    fs::rename(now, take());
  }
}

// A crash leaves a take mixed; then the take is deleted and a new one made under its name, and
// the base folder is copied (cp -a) for a server there. Whatever the journal's format, the
// recovery cannot prove the new take's files its own: it writes nothing and names the journal.
TEST_F(CalibrationCommitTest, ANewTakeAtACrashedTakesNameInACopiedBaseFolderIsLeftAsItIs) {
  const auto new_set = calibrate_once();
  kill_in_the_middle(new_set);
  if (HasFatalFailure()) return;
  fs::remove_all(take());
  for (const auto& [name, content] : new_set) {
    if (name.starts_with("recordings/")) write(base_folder_ / name, "a new take's " + name);
  }
  struct Case {
    std::string name;
    std::string header;  // the journal rewritten as its format's version wrote it; empty: as is
  };
  const Case cases[] = {{"current journal", ""}, {"journal of the previous format", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    moved_ = base_folder_.string() + "_copy";
    fs::remove_all(moved_);
    const std::vector<std::string> copy = {"/bin/cp", "-a", base_folder_.string(), moved_.string()};
    ASSERT_EQ(runtime::run_program(copy, {.time_limit = 60s}).exit_code, 0);
    std::string journal;
    for (const auto& entry : fs::directory_iterator(moved_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".quiltra-journal-") && !name.ends_with(".tmp")) journal = name;
    }
    ASSERT_FALSE(journal.empty());
    if (!c.header.empty()) {  // without identities: only the paths, as that version wrote them
      std::istringstream lines(read_file(moved_ / journal));
      std::string text;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("quiltra-commit-journal")) line = "quiltra-commit-journal " + c.header;
        if (line.starts_with("root\t") || line.starts_with("place\t")) continue;
        if (line.starts_with("file\t")) line = line.substr(0, line.rfind('\t'));
        if (line.starts_with("file\t")) line = line.substr(0, line.rfind('\t'));
        text += line + "\n";
      }
      write(moved_ / journal, text);
    }
    const auto new_take = snapshot(moved_ / "recordings" / "take.1");
    auto server = start_on(moved_);
    EXPECT_EQ(snapshot(moved_ / "recordings" / "take.1"), new_take);
    const std::string output = server->output_so_far();
    EXPECT_NE(output.find("Refused 1 interrupted commit entry"), std::string::npos) << output;
    EXPECT_NE(output.find(journal), std::string::npos) << output;
    stop(server);
    EXPECT_EQ(snapshot(moved_ / "recordings" / "take.1"), new_take);
  }
}

// A take kept outside the base folder, its calibration killed in the middle of its commit: the
// next start finishes (or rolls back) the commit there, and leaves nothing hidden behind.
TEST_F(CalibrationCommitTest, ACommitKilledMidwayInATakeOutsideTheBaseFolderIsFinishedAtTheNextStart) {
  moved_ = base_folder_.string() + "_elsewhere";
  fs::remove_all(moved_);
  fs::create_directories(moved_);
  const fs::path outside_take = moved_ / "take.1";
  fs::rename(take(), outside_take);
  std::map<std::string, std::string> take_set;
  {
    auto server = start_server();
    EXPECT_EQ(calibrate(outside_take).status, 200);
    EXPECT_TRUE(calibration_ended(*server));
    stop(server);
    for (const auto& [path, content] : snapshot(moved_)) {
      if (content != "(folder)" && path.find("synchronized_videos") == std::string::npos) {
        take_set[path] = content;
      }
    }
  }
  ASSERT_TRUE(take_set.contains("take.1/take.1_camera_calibration.toml"));
  kill_in_the_middle(take_set, moved_, outside_take);
  if (HasFatalFailure()) return;

  for (int start = 0; start < 2; ++start) {
    auto server = start_server();
    stop(server);
    const char state = old_or_new_in(moved_, take_set);
    EXPECT_TRUE(state == 'o' || state == 'n') << state;
    EXPECT_EQ(hidden_entries(moved_), std::vector<std::string>{});
    EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::is_empty(base_folder_ / "logs_info_and_settings" / "commit_roots"));
}

// Links the user made above a take (a recordings folder on another disk, a take that is itself a
// link) are followed: the calibration saves in the take's real folder.
TEST_F(CalibrationCommitTest, ACalibrationSavesThroughALinkedRecordingsFolderOrALinkedTake) {
  moved_ = base_folder_.string() + "_disk";
  fs::remove_all(moved_);
  fs::create_directories(moved_ / "linked");
  fs::rename(base_folder_ / "recordings", moved_ / "recordings");
  fs::create_directory_symlink(moved_ / "recordings", base_folder_ / "recordings");
  fs::copy(moved_ / "recordings" / "take.1", moved_ / "linked" / "take.2",
           fs::copy_options::recursive);
  fs::create_directory_symlink(moved_ / "linked" / "take.2", moved_ / "recordings" / "take.2");

  auto server = start_server();
  int completed = 0;
  for (const std::string name : {"take.1", "take.2"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(calibrate(base_folder_ / "recordings" / name).status, 200);
    ASSERT_TRUE(poll_until([&] {
      const std::string output = server->output_so_far();
      int count = 0;
      for (auto at = output.find("Posthoc calibration complete!"); at != std::string::npos;
           at = output.find("Posthoc calibration complete!", at + 1)) {
        ++count;
      }
      return count > completed || output.find("Cannot create") != std::string::npos;
    })) << server->output_so_far();
    ++completed;
    ASSERT_TRUE(calibration_ended(*server, true));
    const fs::path real = name == "take.1" ? moved_ / "recordings" / name : moved_ / "linked" / name;
    for (const fs::path& file :
         {real / (name + "_camera_calibration.toml"), real / "output_data" / "charuco_observations.json",
          base_folder_ / "calibrations" / (name + "_camera_calibration.toml")}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    }
  }
  EXPECT_TRUE(fs::is_symlink(base_folder_ / "recordings"));
  EXPECT_TRUE(fs::is_symlink(moved_ / "recordings" / "take.2"));
  EXPECT_EQ(server->output_so_far().find("Cannot create"), std::string::npos)
      << server->output_so_far();
  stop(server);
}

TEST_F(CalibrationCommitTest, ACommitThatCannotBeFinishedIsRolledBackOnceAfterACrash) {
  auto new_set = calibrate_once();
  // The take's own copy cannot be placed: a folder of the user's is where it goes.
  const std::string occupied = "recordings/take.1/take.1_camera_calibration.toml";
  ASSERT_TRUE(new_set.erase(occupied));
  write_old_results(new_set);
  fs::remove(base_folder_ / occupied);
  write(base_folder_ / occupied / "keep.txt", "the user's");

  // Killed after the journal and a few backups, before the step that cannot be done.
  ASSERT_TRUE(killed_calibration(3));
  auto server = start_server();
  EXPECT_EQ(old_or_new(base_folder_, new_set), 'o');
  EXPECT_EQ(read_file(base_folder_ / occupied / "keep.txt"), "the user's");
  EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
  EXPECT_NE(server->output_so_far().find("cannot be finished"), std::string::npos)
      << server->output_so_far();
  stop(server);
  // Done with: the next start has nothing to say about it.
  server = start_server();
  EXPECT_EQ(server->output_so_far().find("cannot be finished"), std::string::npos);
  EXPECT_EQ(server->output_so_far().find("interrupted"), std::string::npos);
  stop(server);
}

TEST_F(CalibrationCommitTest, AServerInAnotherPidNamespaceLeavesARunningCalibrationsStaging) {
  const std::vector<std::string> outputs = {
      "recordings/take.1/take.1_camera_calibration.toml",
      "recordings/take.1/output_data/charuco_observations.json",
      "calibrations/take.1_camera_calibration.toml",
      "calibrations/last_successful_camera_calibration.toml"};
  for (const auto& name : outputs) write(base_folder_ / name, std::string(OLD_MARK) + name);
  hold("saving_calibration");
  auto first = start_server();
  ASSERT_EQ(calibrate(take()).status, 200);
  ASSERT_TRUE(reached("saving_calibration")) << first->output_so_far();
  const auto staging = hidden_entries(base_folder_);
  ASSERT_FALSE(staging.empty());

  // The second sees none of the first's processes: its own PID namespace (and network, for its
  // own port), the same base folder.
  {
    ServerProcess second(base_folder_, {"QUILTRA_TASK_STAGE_GATE=" + gate_.string()},
                         {"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc",
                          "--kill-child", "/bin/sh", "-c", "ip link set lo up; exec \"$0\""});
    ASSERT_TRUE(poll_until([&] {
      return second.output_so_far().find("started successfully") != std::string::npos;
    })) << second.output_so_far();
    EXPECT_EQ(hidden_entries(base_folder_), staging);
  }

  release("saving_calibration");
  ASSERT_TRUE(poll_until([&] {
    return first->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
  })) << first->output_so_far();
  ASSERT_TRUE(calibration_ended(*first, true));
  for (const auto& name : outputs) {
    EXPECT_NE(read_file(base_folder_ / name), std::string(OLD_MARK) + name) << name;
  }
  stop(first);
}

// Runs `request` on a thread of this process that has entered the network namespace of the
// process `pid` (a server started by `unshare --net`, on the same port).
testing::ClientResponse in_network_of(pid_t pid,
                                      const std::function<testing::ClientResponse()>& request) {
  testing::ClientResponse response;
  std::thread([&] {
    const int ns = ::open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (entered) response = request();
  }).join();
  return response;
}

// Two servers on one base folder save a calibration of one take, each with its own board size:
// the second, whose steps are fast, starts while the first, slowed, is in the middle of its
// renames. It waits for the first's folder locks, so the take and the calibrations folder end
// with the files of one run (the second's), never the second's overwritten in part by the first.
TEST_F(CalibrationCommitTest, TwoServersCommittingOneTakeAtOnceLeaveTheFilesOfOneRun) {
  const auto calibrate_with = [&](double square_mm) {
    processing::PosthocCalibrationPipelineConfig config;
    config.charuco_board = tracking::CharucoBoardDefinition(5, 3, square_mm);
    return post("/quiltra/calibration/recording/calibrate",
                {{"calibrationRecordingDirectory", take().string()},
                 {"calibrationTaskConfig", config.to_json()}});
  };
  const fs::path last = base_folder_ / "calibrations" / "last_successful_camera_calibration.toml";
  write(last, OLD_MARK);
  const fs::path second_gate = gate_ / "second";
  fs::create_directories(second_gate);
  hold("saving_calibration");
  write(second_gate / "saving_calibration.hold", "");
  auto first = std::make_unique<ServerProcess>(
      base_folder_, std::vector<std::string>{"QUILTRA_TASK_STAGE_GATE=" + gate_.string(),
                                             "QUILTRA_TEST_COMMIT_STEP_DELAY_MS=1000"});
  ASSERT_TRUE(first->wait_until_accepting()) << first->output_so_far();
  ServerProcess second(base_folder_,
                       {"QUILTRA_TASK_STAGE_GATE=" + second_gate.string(),
                        "QUILTRA_TEST_COMMIT_STEP_DELAY_MS=10"},
                       {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up; exec \"$0\""});
  ASSERT_TRUE(poll_until([&] {
    return second.output_so_far().find("started successfully") != std::string::npos;
  })) << second.output_so_far();

  ASSERT_EQ(calibrate_with(54.0).status, 200);
  ASSERT_EQ(in_network_of(second.pid(), [&] { return calibrate_with(108.0); }).status, 200);
  const auto reached_in = [](const fs::path& gate) {
    return poll_until([&] {
      for (const auto& entry : fs::directory_iterator(gate)) {
        if (entry.path().filename().string().ends_with(".saving_calibration.reached")) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(reached_in(gate_)) << first->output_so_far();
  ASSERT_TRUE(reached_in(second_gate)) << second.output_so_far();
  release("saving_calibration");
  // The first has placed its first file and has more to place.
  ASSERT_TRUE(poll_until([&] { return read_file(last) != OLD_MARK; }, 180s, 20ms));
  fs::remove(second_gate / "saving_calibration.hold");
  for (ServerProcess* server : {first.get(), &second}) {
    EXPECT_TRUE(poll_until([&] {
      return server->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
    })) << server->output_so_far();
  }

  // The three copies of the calibration are the second run's, the last to commit.
  const auto board_of = [](const fs::path& file) {
    const std::string text = read_file(file);
    const auto at = text.find("square_length_mm");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  };
  for (const fs::path& copy : {take() / "take.1_camera_calibration.toml",
                               base_folder_ / "calibrations" / "take.1_camera_calibration.toml",
                               last}) {
    EXPECT_EQ(board_of(copy), "square_length_mm = 108.0") << copy;
  }
  EXPECT_TRUE(poll_until([&] { return hidden_entries(base_folder_).empty(); }, 30s))
      << ::testing::PrintToString(hidden_entries(base_folder_));
  EXPECT_EQ(in_network_of(second.pid(),
                          [] { return testing::http_request(PORT, "GET", "/shutdown"); })
                .status,
            200);
  stop(first);
}

// ---------------------------------------------------------------------------------------------
// A take that goes away, and a pipeline's own staging

TEST_F(CalibrationCommitTest, ATakeRenamedOrDeletedWhileItsCalibrationSavesFailsTheTask) {
  const fs::path calibrations = base_folder_ / "calibrations";
  write(calibrations / "last_successful_camera_calibration.toml", "in force before");
  write(calibrations / "take.1_camera_calibration.toml", "earlier copy");
  const fs::path renamed = take().parent_path() / "take.2";
  auto server = start_server();
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "renamed");
    for (const auto& entry : fs::directory_iterator(gate_)) fs::remove(entry.path());
    hold("saving_calibration");
    // The previous run's pipeline holds the take until the server has seen its workers end.
    testing::ClientResponse started;
    ASSERT_TRUE(poll_until([&] {
      started = calibrate(take());
      return started.status != 409;
    }));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(reached("saving_calibration")) << server->output_so_far();
    if (deleted) {
      fs::remove_all(take());
    } else {
      fs::rename(take(), renamed);
    }
    release("saving_calibration");
    ASSERT_TRUE(calibration_ended(*server, true));
    const std::string output = server->output_so_far();
    EXPECT_NE(output.find("was moved or removed while it was processed"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Posthoc calibration complete!"), std::string::npos);
    EXPECT_FALSE(fs::exists(take()))
        << "a folder appeared at the old name: " << ::testing::PrintToString(snapshot(take()));
    EXPECT_EQ(read_file(calibrations / "last_successful_camera_calibration.toml"),
              "in force before");
    EXPECT_EQ(read_file(calibrations / "take.1_camera_calibration.toml"), "earlier copy");
    for (const fs::path& folder : {base_folder_, base_folder_ / "recordings", calibrations}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(HIDDEN_PREFIX)) << entry.path();
      }
    }
    if (!deleted) fs::rename(renamed, take());
  }
  stop(server);
}

TEST_F(CalibrationCommitTest, AFinishedPipelineLeavesNoHiddenEntryWithoutAClientOrAfterShutdown) {
  auto server = start_server();
  ASSERT_EQ(calibrate(take()).status, 200);
  ASSERT_TRUE(poll_until([&] {
    return server->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
  })) << server->output_so_far();
  // No websocket client ever asks for the pipeline's progress.
  EXPECT_TRUE(poll_until([&] { return hidden_entries(base_folder_).empty(); }, 30s))
      << ::testing::PrintToString(hidden_entries(base_folder_));

  // An orderly shutdown right after the next one completes.
  const auto completions = [&] {
    const std::string output = server->output_so_far();
    std::size_t count = 0;
    for (auto at = output.find("Posthoc calibration complete!"); at != std::string::npos;
         at = output.find("Posthoc calibration complete!", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(calibrate(take()).status, 200);
  ASSERT_TRUE(poll_until([&] { return completions() == 2; }, 180s, 5ms)) << server->output_so_far();
  stop(server);
  EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A disk that is away at a start

// A take on a second disk (a tmpfs bind-mounted on a folder), its calibration killed in the middle
// of its commit; the next start finds the disk unmounted, its empty mount point in its place: it
// names the commit and acts in no folder for it. The starts with the disk back leave every file of
// the take and of the calibrations folder old, or every one new.
TEST_F(CalibrationCommitTest, ACommitOnADiskThatIsAwayIsKeptUntilTheDiskIsBack) {
  const fs::path store = base_folder_.string() + "_store";       // the disk's own mount
  const fs::path mount_point = base_folder_.string() + "_disk";  // where the user sees it
  struct Layout {
    std::string name;
    std::function<void()> make;  // from the take in the base folder's recordings
    fs::path take;               // as calibrated
  };
  const Layout layouts[] = {
      {"recordings folder a link to the disk",
       [&] {
         fs::copy(take(), mount_point / "take.1", fs::copy_options::recursive);
         fs::remove_all(base_folder_ / "recordings");
         fs::create_directory_symlink(mount_point, base_folder_ / "recordings");
       },
       take()},
      {"take at the top of the disk",
       [&] { fs::copy(take(), mount_point / "take.1", fs::copy_options::recursive); },
       mount_point / "take.1"},
  };
  const auto pristine = snapshot(take());
  const bool made = in_private_mount_namespace([&] {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      fs::remove_all(base_folder_);
      for (const auto& [path, content] : pristine) {
        if (content == "(folder)") {
          fs::create_directories(take() / path);
        } else {
          write(take() / path, content);
        }
      }
      for (const fs::path& folder : {store, mount_point}) fs::create_directories(folder);
      ASSERT_EQ(::mount("quiltra-disk", store.c_str(), "tmpfs", 0, "size=256m"), 0)
          << std::strerror(errno);
      ASSERT_EQ(::mount(store.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr), 0);
      layout.make();

      // The files a commit writes, by their path from "/": in the take and in calibrations/.
      {
        auto server = start_server();
        EXPECT_EQ(calibrate(layout.take).status, 200);
        EXPECT_TRUE(calibration_ended(*server));
        stop(server);
      }
      std::map<std::string, std::string> new_set;
      for (const fs::path& folder : {fs::canonical(layout.take), base_folder_ / "calibrations"}) {
        for (const auto& [path, content] : snapshot(folder)) {
          if (content != "(folder)" && path.find("synchronized_videos") == std::string::npos &&
              path.find(".quiltra-") == std::string::npos) {
            new_set[(folder / path).lexically_relative("/").string()] = content;
          }
        }
      }
      const fs::path own_copy = fs::canonical(layout.take) / "take.1_camera_calibration.toml";
      ASSERT_TRUE(new_set.contains(own_copy.lexically_relative("/").string()));
      ASSERT_TRUE(
          new_set.contains((base_folder_ / "calibrations" / "take.1_camera_calibration.toml")
                               .lexically_relative("/")
                               .string()));
      kill_in_the_middle(new_set, "/", layout.take);
      if (HasFatalFailure()) return;

      ASSERT_EQ(::umount2(mount_point.c_str(), 0), 0) << std::strerror(errno);
      const auto disk_before = snapshot(store);
      {
        auto server = start_server();
        const std::string output = server->output_so_far();
        const auto line = output.find("kept until");
        ASSERT_NE(line, std::string::npos) << output;
        EXPECT_NE(output.substr(line, output.find('\n', line) - line).find(mount_point.string()),
                  std::string::npos)
            << output;
        stop(server);
      }
      EXPECT_TRUE(fs::is_empty(mount_point)) << "a start wrote in the empty mount point";
      EXPECT_EQ(snapshot(store), disk_before) << "the take was acted on while away";

      ASSERT_EQ(::mount(store.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr), 0);
      for (int start = 0; start < 2; ++start) {
        auto server = start_server();
        stop(server);
      }
      const char state = old_or_new_in("/", new_set);
      EXPECT_TRUE(state == 'o' || state == 'n') << state;
      EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
      EXPECT_EQ(hidden_entries(mount_point), std::vector<std::string>{});
      const fs::path records = base_folder_ / "logs_info_and_settings" / "commit_roots";
      EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
      ::umount2(mount_point.c_str(), 0);
      ::umount2(store.c_str(), 0);
    }
  });
  for (const fs::path& folder : {store, mount_point}) fs::remove_all(folder);
  if (!made) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

// A take that is a disk of its own (a tmpfs mounted on its folder), and a recordings folder that is
// one: a calibration commits on the take's disk together with the calibrations folder's copies and
// completes, as do a motion capture of the take and an import into it; a calibration killed in
// the middle of its commit is then finished or rolled back whole by the next starts.
TEST_F(CalibrationCommitTest, ATakeOrARecordingsFolderThatIsAMountPointIsCommittedWhole) {
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's stand-ins
  const fs::path pristine = base_folder_.string() + "_pristine";
  const fs::path sources = base_folder_.string() + "_sources";  // videos to import
  fs::remove_all(pristine);
  fs::copy(take(), pristine, fs::copy_options::recursive);
  fs::remove_all(sources);
  fs::create_directories(sources);
  for (const auto& entry : fs::directory_iterator(take() / "synchronized_videos")) {
    fs::copy_file(entry.path(), sources / ("imported_" + entry.path().filename().string()));
  }
  std::vector<std::string> imported;
  for (const auto& entry : fs::directory_iterator(sources))
    imported.push_back(entry.path().string());
  struct Layout {
    std::string name;
    fs::path mounted;  // the folder a tmpfs is mounted on
  };
  const Layout layouts[] = {{"take a mount point", take()},
                            {"recordings folder a mount point", base_folder_ / "recordings"}};
  const bool made = in_private_mount_namespace([&] {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      fs::remove_all(base_folder_);
      fs::create_directories(layout.mounted);
      ASSERT_EQ(::mount("quiltra-disk", layout.mounted.c_str(), "tmpfs", 0, "size=256m"), 0)
          << std::strerror(errno);
      fs::copy(pristine, take(), fs::copy_options::recursive);

      const auto new_set = calibrate_once();
      ASSERT_TRUE(new_set.contains("recordings/take.1/take.1_camera_calibration.toml"));
      ASSERT_TRUE(new_set.contains("calibrations/last_successful_camera_calibration.toml"));
      {
        auto server = start_server();
        ASSERT_EQ(post("/quiltra/mocap/recording/process",
                       {{"mocapRecordingDirectory", take().string()},
                        {"mocapTaskConfig", {{"exportToBlender", false}}}})
                      .status,
                  200);
        EXPECT_TRUE(poll_until([&] {
          const std::string output = server->output_so_far();
          return output.find("Posthoc mocap complete!") != std::string::npos ||
                 output.find("exited with code") != std::string::npos;
        })) << server->output_so_far();
        EXPECT_NE(server->output_so_far().find("Posthoc mocap complete!"), std::string::npos)
            << server->output_so_far();
        EXPECT_TRUE(fs::is_regular_file(take() / "output_data" / "quiltra_data_by_frame.parquet"));
        EXPECT_TRUE(calibration_ended(*server, true));
        const auto answer = post("/quiltra/mocap/recording/import",
                                 {{"videoPaths", imported}, {"recordingName", "take.1"}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        for (const auto& source : imported) {
          EXPECT_TRUE(
              fs::is_regular_file(take() / "synchronized_videos" / fs::path(source).filename()));
        }
        stop(server);
      }
      EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});

      kill_in_the_middle(new_set);
      if (HasFatalFailure()) return;
      for (int start = 0; start < 2; ++start) {
        auto server = start_server();
        stop(server);
      }
      const char state = old_or_new(base_folder_, new_set);
      EXPECT_TRUE(state == 'o' || state == 'n') << state;
      EXPECT_EQ(hidden_entries(base_folder_), std::vector<std::string>{});
      ASSERT_EQ(::umount2(layout.mounted.c_str(), 0), 0) << std::strerror(errno);
    }
  });
  for (const fs::path& folder : {pristine, sources}) fs::remove_all(folder);
  if (!made) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

}  // namespace
}  // namespace quiltra::server
