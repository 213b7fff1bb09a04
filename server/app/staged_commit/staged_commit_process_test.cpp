// A server killed in the middle of a calibration's, a motion capture's or an import's commit, at
// each of its file-system steps in turn (QUILTRA_TEST_KILL_AT_COMMIT_STEP kills the worker there;
// the server is then killed too), with the take in the base folder, on a disk of its own or in a
// recordings folder that is one: after a restart every calibration, result, annotated-video and
// imported file is the old one or every one is new, none is missing, what the routes serve agrees,
// and no hidden staging, backup or journal is left.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "server/app/staged_commit/staged_commit_fixture.h"

namespace quiltra::server::staged_commit_test {
namespace {

// Their servers have no cameras and nothing here is timed: they take turns among themselves only,
// beside the other process tests.
class StagedCommitProcessTest : public StagedCommitFixture {
 protected:
  const char* lock_name() const override { return "commit-process-test.lock"; }
};

// Where the take lies: in the base folder, in a recordings folder that is a link to another file
// system, outside the base folder (calibrated by its own path), a disk of its own or in a
// recordings folder that is one. All but the first commit the take's files and the calibrations
// folder's copies in two folders, as one.
TEST_F(StagedCommitProcessTest, AServerKilledAtAnyStepOfACalibrationCommitKeepsTheOldOrTheNewSet) {
  const fs::path in_base = take_;
  // Another file system where there is one (/dev/shm), else another folder of this one.
  struct stat shm {};
  struct stat temp {};
  const bool shm_differs = ::stat("/dev/shm", &shm) == 0 && ::access("/dev/shm", W_OK) == 0 &&
                           ::stat(base_folder_.c_str(), &temp) == 0 && shm.st_dev != temp.st_dev;
  const fs::path disk = shm_differs ? fs::path("/dev/shm") / base_folder_.filename()
                                    : fs::path(base_folder_.string() + "_disk");
  const fs::path elsewhere = base_folder_.string() + "_elsewhere";
  struct Layout {
    std::string name;
    std::function<void()> make;  // from the take in the base folder
    fs::path take;
    std::function<void()> undo;
    int stride;                                  // kills after the fourth step: at every `stride`th
    std::function<void(int step)> at_step = {};  // before the calibration killed at `step`
  };
  std::vector<Layout> layouts = {
      {"take in the base folder", [] {}, in_base, [] {}, 1},
      {"recordings folder linked to another file system",
       [&] {
         fs::create_directories(disk);
         fs::copy(base_folder_ / "recordings", disk / "recordings", fs::copy_options::recursive);
         fs::remove_all(base_folder_ / "recordings");
         fs::create_directory_symlink(disk / "recordings", base_folder_ / "recordings");
       },
       in_base,
       [&] {
         fs::remove(base_folder_ / "recordings");
         fs::copy(disk / "recordings", base_folder_ / "recordings", fs::copy_options::recursive);
         fs::remove_all(disk);
       },
       4},
      {"take outside the base folder",
       [&] {
         fs::create_directories(elsewhere);
         fs::rename(in_base, elsewhere / "take.1");
       },
       elsewhere / "take.1",
       [&] {
         fs::rename(elsewhere / "take.1", in_base);
         fs::remove_all(elsewhere);
       },
       4},
  };
  // A take that is a disk of its own, or in a recordings folder that is one: every sixteenth step
  // (the mocap and import sweeps kill these layouts at every step by turns).
  const fs::path pristine = base_folder_.string() + "_pristine";
  with_take_layouts([&](const std::vector<TakeLayout>& take_layouts) {
    for (const auto& mounted : take_layouts) {
      if (mounted.mounted.empty()) continue;
      layouts.push_back({mounted.name,
                         [&, mounted] {
                           fs::remove_all(pristine);
                           fs::copy(in_base, pristine, fs::copy_options::recursive);
                           use_layout(mounted, pristine);
                         },
                         in_base,
                         [&] {
                           use_layout(take_layouts.front(), pristine);
                           fs::remove_all(pristine);
                         },
                         16});
    }
    // A first calibration names the files a commit writes.
    auto server = start();
    ASSERT_EQ(calibrate().status, 200);
    ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
    server.reset();
    const auto first_set = results();
    ASSERT_TRUE(first_set.contains("recordings/take.1/output_data/quiltra_data_by_frame.parquet"));
    ASSERT_TRUE(first_set.contains("recordings/take.1/take.1_camera_calibration.toml"));
    ASSERT_TRUE(first_set.contains("calibrations/last_successful_camera_calibration.toml"));

    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      layout.make();
      take_ = layout.take;
      const bool served = take_ == in_base;  // the playback routes look in the recordings folder
      if (layout.name.starts_with("recordings") && !shm_differs) {
        std::cout << "no other file system: the linked recordings folder is on this one\n";
      }
      // The same files, the take's by its path here.
      std::map<std::string, std::string> new_set;
      const std::string in_take = "recordings/take.1/";
      for (const auto& [name, content] : first_set) {
        new_set[name.starts_with(in_take) ? (take_ / name.substr(in_take.size()))
                                                .lexically_relative(base_folder_)
                                                .string()
                                          : name] = content;
      }

      const auto made = [](const std::string& name) { return name.starts_with("calibrations/"); };
      std::string outcomes;  // per step: 'o' all old, 'n' all new
      bool away_done = false;
      bool completed = false;
      // Each start recovers the step before and runs the next. In two folders, every step up to
      // the renames (both journals, the first backups), then every fourth (the commit loops over
      // the files, each step alike; the unit tests kill at every one).
      for (int step = 1, killed_at = 0;; killed_at = step, step += step < 4 ? 1 : layout.stride) {
        SCOPED_TRACE("killed at step " + std::to_string(killed_at));
        ASSERT_LT(step, 200);
        server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
        if (killed_at > 0) {
          EXPECT_EQ(leftovers(), std::vector<std::string>{});
          outcomes += old_or_new(new_set, made);
          ASSERT_FALSE(HasFailure());
          if (served) expect_routes_serve_the_files(true);
        }
        if (completed) break;
        fs::remove_all(base_folder_ / "calibrations");  // a first calibration makes the folder
        write_old_results(new_set, made);
        ASSERT_EQ(calibrate().status, 200);
        ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
        completed =
            server->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
        server.reset();  // SIGKILL

        // The first crash that leaves the take outside the base folder mixed: a start with its
        // folder out of reach names it and keeps its commit for the start with the folder back.
        if (take_ == elsewhere / "take.1" && !away_done && take_is_mixed(new_set)) {
          away_done = true;
          const fs::path unmounted = elsewhere.string() + "_unmounted";
          fs::rename(elsewhere, unmounted);
          server = start();
          const std::string output = server->output_so_far();
          const auto line = output.find("kept until");
          EXPECT_NE(line, std::string::npos) << output;
          EXPECT_NE(output.substr(line, output.find('\n', line) - line).find(elsewhere.string()),
                    std::string::npos)
              << output;
          server.reset();
          fs::rename(unmounted, elsewhere);
        }
      }
      server.reset();
      // The kills reached both sides of the commit's point of no return.
      EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
      EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
      EXPECT_TRUE(take_ != elsewhere / "take.1" || away_done) << "no step left the take mixed";
      layout.undo();
      take_ = in_base;
    }
  });
}

// The calibrations folder a mount point of another disk, a bind mount of a folder of this disk or
// a link to a folder on another disk, each step in one of them by turns: the take and the
// calibrations folder, each committed on its own disk as one commit, are all old or all new after
// a restart, and a calibration completes in each with every file new.
TEST_F(StagedCommitProcessTest,
       ACalibrationKilledAtAnyStepWithItsCalibrationsFolderElsewhereIsWhole) {
  const fs::path calibrations = base_folder_ / "calibrations";
  const fs::path bound = base_folder_.string() + "_bound";
  struct stat shm {};
  struct stat temp {};
  const bool shm_differs = ::stat("/dev/shm", &shm) == 0 && ::access("/dev/shm", W_OK) == 0 &&
                           ::stat(base_folder_.c_str(), &temp) == 0 && shm.st_dev != temp.st_dev;
  const fs::path disk =
      shm_differs ? fs::path("/dev/shm") / (base_folder_.filename().string() + "_calibrations")
                  : fs::path(base_folder_.string() + "_disk");
  const auto plain = [&] {
    ::umount2(calibrations.c_str(), MNT_DETACH);
    fs::remove_all(calibrations);  // a link itself, or the folder left by the unmount
    for (const fs::path& folder : {bound, disk}) fs::remove_all(folder);
    linked_calibrations_.clear();
  };
  const std::string names[] = {"a mount point of another disk", "a bind mount of this disk",
                               "a link to another disk"};
  // The calibrations folder as layout `layout` has it, empty.
  const auto arrange = [&](int layout) {
    plain();
    if (layout == 2) {
      fs::create_directories(disk / "calibrations");
      fs::create_directory_symlink(disk / "calibrations", calibrations);
      linked_calibrations_ = disk;
      return;
    }
    fs::create_directories(calibrations);
    fs::create_directories(bound);
    const int mounted =
        layout == 0 ? ::mount("quiltra-disk", calibrations.c_str(), "tmpfs", 0, "size=16m")
                    : ::mount(bound.c_str(), calibrations.c_str(), nullptr, MS_BIND, nullptr);
    ASSERT_EQ(mounted, 0) << std::strerror(errno);
  };
  const auto made = [](const std::string& name) { return name.starts_with("calibrations/"); };
  const bool namespaced = in_private_mount_namespace([&] {
    // A first calibration names the files a commit writes.
    auto server = start();
    ASSERT_EQ(calibrate().status, 200);
    ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
    server.reset();
    const auto new_set = results();
    ASSERT_TRUE(new_set.contains("calibrations/last_successful_camera_calibration.toml"));

    for (int layout = 0; layout < 3; ++layout) {
      SCOPED_TRACE(names[layout]);
      arrange(layout);
      ASSERT_FALSE(HasFatalFailure());
      write_old_results(new_set, made);
      server = start();
      ASSERT_EQ(calibrate().status, 200);
      ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
      EXPECT_NE(server->output_so_far().find("Posthoc calibration complete!"), std::string::npos)
          << server->output_so_far();
      EXPECT_EQ(old_or_new(new_set, made), 'n');
      // The pipeline's own staging goes once the server has seen it end.
      EXPECT_TRUE(poll_until([&] { return leftovers().empty(); }, std::chrono::seconds(30)))
          << fmt::format("{}", fmt::join(leftovers(), ", "));
      server.reset();
    }

    std::string outcomes;  // per step: 'o' all old, 'n' all new
    bool completed = false;
    for (int step = 1, killed_at = 0;; killed_at = step, ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(killed_at) + ", the calibrations folder " +
                   names[killed_at % 3]);
      ASSERT_LT(step, 200);
      server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
      if (killed_at > 0) {
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        outcomes += old_or_new(new_set, made);
        ASSERT_FALSE(HasFailure());
        expect_routes_serve_the_files(true);
      }
      if (completed) break;
      arrange(step % 3);
      ASSERT_FALSE(HasFatalFailure());
      write_old_results(new_set, made);
      ASSERT_EQ(calibrate().status, 200);
      ASSERT_TRUE(calibration_ended(*server)) << server->output_so_far();
      completed =
          server->output_so_far().find("Posthoc calibration complete!") != std::string::npos;
      server.reset();  // SIGKILL
    }
    server.reset();
    plain();
    // The kills reached both sides of the commit's point of no return.
    EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
    EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
  });
  if (!namespaced) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

// Each step in one of the take's layouts by turns: in the base folder, a disk of its own, or in a
// recordings folder that is one.
TEST_F(StagedCommitProcessTest, AServerKilledAtAnyStepOfAMocapCommitKeepsTheOldOrTheNewSet) {
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's stand-ins
  use_small_take_for_mocap();                            // a row per commit step

  // A first run names the files a commit writes.
  auto server = start();
  ASSERT_EQ(process().status, 200);
  ASSERT_TRUE(mocap_ended(*server)) << server->output_so_far();
  const std::string first_output = server->output_so_far();
  server.reset();
  auto new_set = results(skipped_);
  std::erase_if(new_set,
                [](const auto& entry) { return entry.first.starts_with("calibrations/"); });
  const std::string own_calibration = "recordings/take.1/last_successful_camera_calibration.toml";
  for (const std::string& name :
       {own_calibration, std::string("recordings/take.1/tracker_schema.json"),
        std::string("recordings/take.1/output_data/quiltra_data_by_frame.parquet")}) {
    ASSERT_TRUE(new_set.contains(name)) << name << "\n" << first_output;
  }

  ASSERT_EQ(std::count_if(new_set.begin(), new_set.end(),
                          [](const auto& entry) {
                            return entry.first.starts_with("recordings/take.1/annotated_videos/");
                          }),
            3);

  const auto made = [&](const std::string& name) { return name == own_calibration; };
  const fs::path pristine = base_folder_.string() + "_pristine";
  fs::remove_all(pristine);
  fs::copy(take_, pristine, fs::copy_options::recursive);
  with_take_layouts([&](const std::vector<TakeLayout>& layouts) {
    std::string outcomes;  // per step: 'o' all old, 'n' all new
    for (int step = 1;; ++step) {
      const auto& layout = layouts[step % layouts.size()];
      SCOPED_TRACE("killed at step " + std::to_string(step) + ", " + layout.name);
      ASSERT_LT(step, 400);
      use_layout(layout, pristine);
      if (HasFatalFailure()) return;
      write_old_results(new_set, made);
      server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
      ASSERT_EQ(process().status, 200);
      ASSERT_TRUE(mocap_ended(*server)) << server->output_so_far();
      const bool completed =
          server->output_so_far().find("Posthoc mocap complete!") != std::string::npos;
      server.reset();  // SIGKILL

      server = start();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      outcomes += old_or_new(new_set, made);
      ASSERT_FALSE(HasFailure());
      expect_routes_serve_the_files(outcomes.back() == 'n');
      server.reset();
      if (completed) break;
    }
    EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
    EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
    use_layout(layouts.front(), pristine);
  });
  fs::remove_all(pristine);
}

// An import of videos into the take, killed at each step of its commit, each step in one of the
// take's layouts by turns: after a restart the take holds every imported video or none, and
// nothing hidden is left.
TEST_F(StagedCommitProcessTest, AServerKilledAtAnyStepOfAnImportCommitKeepsAllOrNoneOfItsVideos) {
  const fs::path sources = base_folder_.string() + "_sources";
  const fs::path pristine = base_folder_.string() + "_pristine";
  for (const fs::path& folder : {sources, pristine}) fs::remove_all(folder);
  fs::create_directories(sources);
  std::vector<std::string> imported;
  std::map<std::string, std::string> new_set;  // the imported videos, absent before
  for (const auto& entry : fs::directory_iterator(take_ / "synchronized_videos")) {
    const fs::path source = sources / ("imported_" + entry.path().filename().string());
    fs::copy_file(entry.path(), source);
    imported.push_back(source.string());
    new_set[(take_ / "synchronized_videos" / source.filename())
                .lexically_relative(base_folder_)
                .string()] = read_file(source);
  }
  fs::copy(take_, pristine, fs::copy_options::recursive);
  skipped_ = "\n";  // every file counts
  const auto made = [](const std::string&) { return true; };
  const Json body = {{"videoPaths", imported}, {"recordingName", "take.1"}};
  with_take_layouts([&](const std::vector<TakeLayout>& layouts) {
    std::string outcomes;
    for (int step = 1;; ++step) {
      const auto& layout = layouts[step % layouts.size()];
      SCOPED_TRACE("killed at step " + std::to_string(step) + ", " + layout.name);
      ASSERT_LT(step, 100);
      use_layout(layout, pristine);
      if (HasFatalFailure()) return;
      auto server = start({"QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step)});
      const bool completed = post("/quiltra/mocap/recording/import", body).status == 200;
      server.reset();  // SIGKILL, if the commit has not killed it
      server = start();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      outcomes += old_or_new(new_set, made);
      ASSERT_FALSE(HasFailure());
      if (completed) {
        for (const auto& [name, content] : new_set)
          EXPECT_EQ(read_file(base_folder_ / name), content);
        break;
      }
    }
    EXPECT_NE(outcomes.find('o'), std::string::npos) << outcomes;
    EXPECT_NE(outcomes.find('n'), std::string::npos) << outcomes;
    use_layout(layouts.front(), pristine);
  });
  for (const fs::path& folder : {sources, pristine}) fs::remove_all(folder);
}

// A take renamed or removed while its motion capture runs (held once its videos are read): the task
// fails saying so, whichever file it would have read next, and nothing appears at the old name.
TEST_F(StagedCommitProcessTest, AMocapOfATakeRenamedOrRemovedMidwayFailsAndMakesNothing) {
  processing::test_support::TrackingModelServer models;
  for (std::size_t c = 0; c < truth_.size(); ++c) truth_[c].id = std::to_string(c);
  const fs::path gate = base_folder_.string() + "_gate";
  fs::create_directories(gate);
  const fs::path renamed = take_.parent_path() / "take.2";
  auto server = start({"QUILTRA_TASK_STAGE_GATE=" + gate.string()});
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "renamed");
    fs::remove_all(take_);
    processing::test_rig::render_take(take_,
                                      tracking::CharucoBoardDefinition::create_letter_size_5x3(),
                                      {.n_frames = 5, .size = {320, 180}});
    // The take's own calibration, named by the request.
    const fs::path calibration = take_ / "take.1_camera_calibration.toml";
    processing::CalibrationResult{
        .cameras = truth_, .board = tracking::CharucoBoardDefinition::create_letter_size_5x3()}
        .dump_anipose_toml(calibration);
    for (const auto& entry : fs::directory_iterator(gate)) fs::remove(entry.path());
    write(gate / "building_recorders.hold", "");
    const std::size_t output_before = server->output_so_far().size();
    ASSERT_EQ(post("/quiltra/mocap/recording/process",
                   {{"mocapRecordingDirectory", take_.string()},
                    {"mocapTaskConfig",
                     {{"exportToBlender", false}, {"calibrationTomlPath", calibration.string()}}}})
                  .status,
              200);
    ASSERT_TRUE(poll_until(
        [&] {
          for (const auto& entry : fs::directory_iterator(gate)) {
            if (entry.path().filename().string().ends_with(".building_recorders.reached"))
              return true;
          }
          return false;
        },
        std::chrono::seconds(180)))
        << server->output_so_far();
    if (removed) {
      fs::remove_all(take_);
    } else {
      fs::remove_all(renamed);
      fs::rename(take_, renamed);
    }
    fs::remove(gate / "building_recorders.hold");
    ASSERT_TRUE(mocap_ended(*server)) << server->output_so_far();
    const std::string output = server->output_so_far().substr(output_before);
    EXPECT_NE(output.find("The take " + take_.string() +
                          " was moved or removed while it was processed: nothing was saved"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Specified calibration TOML not found"), std::string::npos) << output;
    EXPECT_EQ(output.find("Posthoc mocap complete!"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(take_)) << "a folder appeared at the take's old name";
  }
  server.reset();
  fs::remove_all(gate);
}

// The task's worker at its limit of open files, with none to five descriptors to spare, once the
// commit has placed its first file in the take: as the run leaves them and after a restart, the
// take and the calibrations folder hold every old file or every new one, none missing (so no
// previous version was dropped while its commit was undecided), and nothing hidden is left.
TEST_F(StagedCommitProcessTest, AWorkerOutOfDescriptorsMidCommitLeavesTheOldOrTheNewSet) {
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's stand-ins
  const fs::path gate = base_folder_.string() + "_gate";
  for (const bool mocap : {false, true}) {
    SCOPED_TRACE(mocap ? "mocap" : "calibration");
    if (mocap) use_small_take_for_mocap();
    const std::string complete =
        mocap ? "Posthoc mocap complete!" : "Posthoc calibration complete!";
    // A first run names the files a commit writes.
    auto server = start();
    ASSERT_EQ((mocap ? process() : calibrate()).status, 200);
    ASSERT_TRUE(task_ended(*server, complete)) << server->output_so_far();
    server.reset();
    auto new_set = results(skipped_);
    const std::string own_calibration = "recordings/take.1/last_successful_camera_calibration.toml";
    if (mocap)
      std::erase_if(new_set, [](const auto& entry) {
        return entry.first.starts_with("calibrations/");  // read, not written
      });
    const auto made = [&](const std::string& name) {
      return mocap ? name == own_calibration : name.starts_with("calibrations/");
    };
    for (int spare = 0; spare <= 5; ++spare) {
      SCOPED_TRACE(std::to_string(spare) + " descriptors to spare");
      if (!mocap) fs::remove_all(base_folder_ / "calibrations");
      write_old_results(new_set, made);
      const auto take_before = results(skipped_);
      fs::remove_all(gate);
      fs::create_directories(gate);
      constexpr int HELD_STEPS = 80;
      for (int step = 1; step <= HELD_STEPS; ++step) {
        write(gate / ("step-" + std::to_string(step) + ".hold"), "");
      }
      server = start({"QUILTRA_TEST_COMMIT_STEP_GATE=" + gate.string()});
      ASSERT_EQ((mocap ? process() : calibrate()).status, 200);
      // Step by step until the take holds a file of the run, then the worker's limit comes down.
      bool limited = false;
      for (int step = 1; step <= HELD_STEPS && !limited; ++step) {
        ASSERT_TRUE(poll_until(
            [&] { return fs::exists(gate / ("step-" + std::to_string(step) + ".reached")); },
            std::chrono::seconds(180), std::chrono::milliseconds(5)))
            << "step " << step << "\n"
            << server->output_so_far();
        for (const auto& [name, content] : results(skipped_)) {
          const auto found = take_before.find(name);
          if (!name.starts_with("recordings/") ||
              (found != take_before.end() && found->second == content)) {
            continue;
          }
          const auto workers = workers_of(server->pid(), "processing.posthoc.aggregation");
          ASSERT_EQ(workers.size(), 1u);
          const auto held = std::distance(
              fs::directory_iterator("/proc/" + std::to_string(workers[0]) + "/fd"), {});
          const rlimit low{static_cast<rlim_t>(held + spare), static_cast<rlim_t>(held + spare)};
          ASSERT_EQ(::prlimit(workers[0], RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
          limited = true;
          break;
        }
        fs::remove(gate / ("step-" + std::to_string(step) + ".hold"));
      }
      for (const auto& entry : fs::directory_iterator(gate)) fs::remove(entry.path());
      ASSERT_TRUE(limited) << "no file of the run was placed in the take";
      ASSERT_TRUE(task_ended(*server, complete)) << server->output_so_far();
      old_or_new(new_set, made);
      // A staging or backup folder the run left is named in its log, or kept with its commit's
      // journal for the next start (the server drops the pipeline's own once it has seen it end).
      const auto unnamed = [&] {
        const std::string output = server->output_so_far();
        std::vector<std::string> found;
        for (const auto& left : leftovers()) {
          const std::string name = fs::path(left).filename().string();
          const auto id = name.find('-', std::string_view(".quiltra-").size());
          if (name.starts_with(".quiltra-journal-") || id == std::string::npos) continue;
          const fs::path journal =
              fs::path(left).parent_path() / (".quiltra-journal" + name.substr(id));
          if (output.find(left) == std::string::npos && !fs::exists(journal)) {
            found.push_back(left);
          }
        }
        return found;
      };
      EXPECT_TRUE(poll_until([&] { return unnamed().empty(); }, std::chrono::seconds(30)))
          << fmt::format("left unnamed: {}", fmt::join(unnamed(), ", "));
      ASSERT_FALSE(HasFailure()) << server->output_so_far();
      server.reset();  // SIGKILL: whatever the run kept is the next start's
      server = start();
      old_or_new(new_set, made);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      ASSERT_FALSE(HasFailure()) << server->output_so_far();
      server.reset();
    }
  }
  fs::remove_all(gate);
}

// Every entry below `folder` but hidden ones, with a file's content or a folder's mark.
std::map<std::string, std::string> visible_tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(folder)) return entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with(".quiltra-")) {
      it.disable_recursion_pending();
      continue;
    }
    entries[it->path().lexically_relative(folder).string()] =
        it->is_directory() ? "(folder)" : read_file(it->path());
  }
  return entries;
}

bool holds_hidden_entries(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".quiltra-")) return true;
  }
  return false;
}

// The take moved out of its folder, exchanged with another take or replaced by a link to where it
// went, right after a calibration's or a motion capture's commit placed its first file in it: the
// run fails, and the take, wherever it is, holds nothing of the run, before and after a restart;
// the calibrations folder and the other take are as they were.
TEST_F(StagedCommitProcessTest, ATakeMovedRightAfterTheFirstFileIsPlacedHoldsNothingOfTheRun) {
  const fs::path pristine = base_folder_.string() + "_pristine";
  const fs::path gate = base_folder_.string() + "_gate";
  const fs::path moved = base_folder_.string() + "_moved";
  const fs::path other = take_.parent_path() / "other";
  struct Move {
    std::string name;
    std::function<fs::path()> move;  // where the take now is
  };
  const Move moves[] = {
      {"moved out of the recordings folder",
       [&] {
         fs::create_directories(moved);
         fs::rename(take_, moved / "take.1");
         return moved / "take.1";
       }},
      {"exchanged with another take",
       [&] {
         EXPECT_EQ(::renameat2(AT_FDCWD, take_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE),
                   0);
         return other;
       }},
      {"replaced by a link to where it went",
       [&] {
         fs::rename(take_, take_.parent_path() / "take.moved");
         fs::create_directory_symlink(take_.parent_path() / "take.moved", take_);
         return take_.parent_path() / "take.moved";
       }},
  };
  processing::test_support::TrackingModelServer models;  // the skeleton tracker's stand-ins
  const bool mocap_runs[] = {false, true};
  for (const bool mocap : mocap_runs) {
    if (mocap) use_small_take_for_mocap();
    fs::remove_all(pristine);
    fs::copy(take_, pristine, fs::copy_options::recursive);
    for (const auto& move : moves) {
      SCOPED_TRACE(std::string(mocap ? "mocap, " : "calibration, ") + move.name);
      for (const fs::path& folder : {take_, other, moved, gate}) fs::remove_all(folder);
      fs::remove_all(take_.parent_path() / "take.moved");
      fs::copy(pristine, take_, fs::copy_options::recursive);
      fs::copy(pristine, other, fs::copy_options::recursive);
      const auto take_before = visible_tree(take_);
      const auto calibrations_before = visible_tree(base_folder_ / "calibrations");
      fs::create_directories(gate);
      constexpr int HELD_STEPS = 80;
      for (int step = 1; step <= HELD_STEPS; ++step) {
        write(gate / ("step-" + std::to_string(step) + ".hold"), "");
      }
      auto server = start({"QUILTRA_TEST_COMMIT_STEP_GATE=" + gate.string()});
      ASSERT_EQ((mocap ? process() : calibrate()).status, 200);
      // Step by step until the take holds a file of the run, then the take goes.
      fs::path now;
      for (int step = 1; step <= HELD_STEPS && now.empty(); ++step) {
        ASSERT_TRUE(poll_until(
            [&] { return fs::exists(gate / ("step-" + std::to_string(step) + ".reached")); },
            std::chrono::seconds(180), std::chrono::milliseconds(5)))
            << "step " << step << "\n"
            << server->output_so_far();
        for (const auto& [path, content] : visible_tree(take_)) {
          const auto found = take_before.find(path);
          if (content != "(folder)" && (found == take_before.end() || found->second != content)) {
            now = move.move();
            break;
          }
        }
        fs::remove(gate / ("step-" + std::to_string(step) + ".hold"));
      }
      for (const auto& entry : fs::directory_iterator(gate)) fs::remove(entry.path());
      ASSERT_FALSE(now.empty()) << "no file of the run was placed in the take";
      ASSERT_TRUE(
          task_ended(*server, mocap ? "Posthoc mocap complete!" : "Posthoc calibration complete!"))
          << server->output_so_far();
      const std::string output = server->output_so_far();
      EXPECT_EQ(output.find(mocap ? "Posthoc mocap complete!" : "Posthoc calibration complete!"),
                std::string::npos)
          << output;
      // The commit names the move; an annotated video placed before it names the file it lost.
      EXPECT_TRUE(output.find("was moved or") != std::string::npos ||
                  output.find("Cannot put in place") != std::string::npos)
          << output;

      for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "as the run left it" : "after a restart");
        if (start == 1) server = this->start();
        EXPECT_EQ(visible_tree(now), take_before);
        // The pipeline's own staging goes with the pipeline, shortly after its task.
        EXPECT_TRUE(
            poll_until([&] { return !holds_hidden_entries(now); }, std::chrono::seconds(30)));
        EXPECT_EQ(visible_tree(base_folder_ / "calibrations"), calibrations_before);
        if (now == other) {
          EXPECT_EQ(visible_tree(take_), take_before);
        }
        server.reset();
      }
    }
  }
  for (const fs::path& folder : {pristine, gate, moved}) fs::remove_all(folder);
}

}  // namespace
}  // namespace quiltra::server::staged_commit_test

int main(int argc, char** argv) {
  quiltra::server::enter_private_network_namespace();  // before any thread starts
  // Line by line: what a test printed reaches the log even when the test is killed at its time
  // limit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
