/*
 * Runs real synchronisation jobs through the manager, each in a worker process, on small videos
 * generated with ffmpeg. A test usually creates jobs, gathers records until a job's last one
 * appears, and then checks the phases, the result or error, and the worker's exit code. Gathering
 * consumes the records, so the tests collect them in a list of their own and filter it by job id.
 * Other tests stop a job, kill its worker or shut the manager down, and check that neighbouring
 * jobs and the system's stop flag stay untouched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "processing/pipeline/sync_job_manager.h"
#include "processing/testing/shared_memory_check.h"
#include "processing/testing/worker_registry_test.h"
#include "runtime/logs/logging_config.h"
#include "sync/pipeline/sync_pipeline.h"
#include "sync/test_support.h"
#include "testing/process_table.h"
#include "testing/scoped_env.h"

namespace quiltra::processing {
namespace {

using test_support::wait_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Records = std::vector<SyncJobProgressMessage>;
using sync::test::make_video;
using sync::test::ScratchFolder;

using Clock = std::chrono::steady_clock;

// The running processes (other than this one) whose command line mentions `text`, and `also`
// when given.
std::vector<pid_t> processes_mentioning(const std::string& text, const std::string& also = {}) {
  std::vector<pid_t> pids;
  for (const auto& process : test_helpers::running_processes()) {
    const std::string& command = process.command_line;
    // Both texts are matched as plain substrings; an empty `also` leaves `text` as the only
    // condition.
    if (command.find(text) != std::string::npos &&
        (also.empty() || command.find(also) != std::string::npos)) {
      pids.push_back(process.pid);
    }
  }
  return pids;
}

// The method defaults to AUDIO, so clips without sound fail unless a test asks for BRIGHTNESS.
sync::SyncRequest request_for(const fs::path& raw, const fs::path& output,
                              sync::SyncMethod method = sync::SyncMethod::AUDIO) {
  return {.raw_video_folder_path = raw,
          .synchronized_video_folder_path = output,
          .method = method,
          .video_handler = sync::VideoBackendKind::FFMPEG,
          .create_debug_artifacts = true};
}

// Two copies of one 40 s clip of 640 x 360 pictures and sound: each cut takes seconds.
fs::path make_long_take(const fs::path& folder) {
  const fs::path raw = folder / "raw";
  fs::create_directories(raw);
  // The clip has 25 x 40 = 1000 pictures. The ultrafast preset keeps making it short, while its
  // length gives a test time to stop or kill a job during a cut.
  sync::test::run_ok({"ffmpeg",
                      "-nostdin",
                      "-v",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=640x360:rate=25:duration=40",
                      "-f",
                      "lavfi",
                      "-i",
                      sync::test::shared_sound(40),
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      "-ac",
                      "1",
                      (raw / "cam1.mp4").string()});
  // A plain copy saves encoding the same clip a second time.
  fs::copy_file(raw / "cam1.mp4", raw / "cam2.mp4");
  return raw;
}

// Two one-second clips, the second camera started 0.2 s later.
fs::path make_short_take(const fs::path& folder) {
  const fs::path raw = folder / "raw";
  fs::create_directories(raw);
  // Both clips carry a flash, because the jobs run on this take synchronise by brightness.
  make_video(raw / "a.mp4", {.length_seconds = 1.0, .flash_at = 0.5});
  make_video(raw / "b.mp4", {.start_seconds = 0.2, .length_seconds = 1.0, .flash_at = 0.5});
  return raw;
}

// Keeps the gathered order, so the phases of one job can be compared as a sequence even when
// several jobs' records are interleaved.
Records of(const Records& records, const std::string& job_id) {
  Records own;
  std::copy_if(records.begin(), records.end(), std::back_inserter(own),
               [&](const auto& record) { return record.pipeline_id == job_id; });
  return own;
}

std::vector<std::string> phases(const Records& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.phase);
  return names;
}

// A stopped job counts as ended too, since its "Stopped by user" record has the phase "failed".
bool ended(const Records& records, const std::string& job_id) {
  for (const auto& record : of(records, job_id)) {
    if (record.phase == "complete" || record.phase == "failed") return true;
  }
  return false;
}

// The members are destroyed in reverse order: the manager goes first and stops its remaining jobs
// while the registry and the flag still exist. Both base classes are constructed before these
// members and destroyed after them.
class SyncJobs : public test_support::LogQueueFirst, public test_support::SharedMemoryCheckedTest {
 protected:
  // Gathers progress into `records` until `done` holds (at most `limit`).
  bool gather_until(Records& records, const std::function<bool()>& done,
                    std::chrono::seconds limit = 120s) {
    return wait_until(
        [&] {
          // Gathers before asking `done`, so the condition sees the records of this very pass.
          // They are appended because the manager will not hand them out again.
          for (auto& record : manager.get_progress_updates()) records.push_back(std::move(record));
          return done();
        },
        limit);
  }

  // Shared by the registry and the manager. Many tests end by checking that it is still unset,
  // which shows that a job's failure or stop did not reach the rest of the system.
  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
  SyncJobManager manager{flag, registry};
};

// Follows one successful job from creation to cleanup, then runs the library directly on the same
// request and compares the two results.
TEST_F(SyncJobs, AJobOverThreeClipsReportsEachCutAndGivesTheLibrarysResult) {
  ScratchFolder scratch;
  const fs::path raw = scratch.path() / "take" / "raw";
  fs::create_directories(raw);
  // Camera c started 0.8 s after a and 0.4 s after b.
  make_video(raw / "raw_a.mp4", {.start_seconds = 0.0});
  // The three starts are 0.0, 0.4 and 0.8 s, so the footage common to all cameras cannot begin
  // before 0.8 s.
  make_video(raw / "b.mp4", {.start_seconds = 0.4, .length_seconds = 3.2});
  make_video(raw / "c.mp4", {.start_seconds = 0.8});
  const auto request = request_for(raw, scratch.path() / "take" / "synchronized");

  auto job = manager.create_job(request);
  const std::string id = job->id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{6}")));
  EXPECT_EQ(job->worker()->name(), "SyncJob-" + id);
  EXPECT_EQ(manager.get_job(id), job);

  Records records;
  std::vector<Records> gatherings;
  bool alive_when_finished = false;
  const auto deadline = Clock::now() + 120s;
  // The clock's epoch lies far enough back that the first pass of the loop gathers at once.
  auto last_gathering = Clock::time_point{};
  // This loop does not sleep: it has to notice the result while the worker is still alive, which
  // the check below relies on. Gathering is limited to once in about 10 ms so that polling
  // finished() stays frequent.
  while (!job->finished() && Clock::now() < deadline) {
    if (Clock::now() - last_gathering > 10ms) {
      gatherings.push_back(manager.get_progress_updates());
      last_gathering = Clock::now();
    }
  }
  alive_when_finished = job->is_alive();  // the result comes before the worker's end
  ASSERT_TRUE(job->finished());
  // The gatherings were kept apart until now so that the very first one can be checked for
  // starting with "queued".
  for (const auto& gathering : gatherings)
    records.insert(records.end(), gathering.begin(), gathering.end());
  // The result and the progress travel in separate queues, so the last record may still be waiting
  // when the job is already finished.
  ASSERT_TRUE(gather_until(records, [&] { return ended(records, id); }));
  EXPECT_TRUE(alive_when_finished);
  EXPECT_TRUE(manager.get_progress_updates().empty());
  ASSERT_FALSE(gatherings.empty());
  ASSERT_FALSE(gatherings.front().empty());
  EXPECT_EQ(gatherings.front().front().phase, "queued");

  // One "trimming" record for each of the three clips: 1 queued + 1 probing + 3 trimming + 1
  // complete = 6 records.
  EXPECT_EQ(phases(records), (std::vector<std::string>{"queued", "probing", "trimming", "trimming",
                                                       "trimming", "complete"}));
  std::vector<std::string> trimmed;
  for (const auto& record : records) {
    EXPECT_EQ(record.message_type, "sync_progress");
    EXPECT_EQ(record.pipeline_id, id);
    EXPECT_EQ(record.pipeline_type, "sync");
    EXPECT_EQ(record.recording_name, "");
    EXPECT_EQ(record.recording_path, "");
    if (record.phase == "trimming") {
      // Each of the three records says 1.0 although the run is not over, so the fraction belongs
      // to a single cut and not to the whole job.
      EXPECT_EQ(record.progress_fraction, 1.0);
      trimmed.push_back(record.detail);
    }
  }
  // Sorted because the test does not depend on the order in which the cuts are reported.
  std::sort(trimmed.begin(), trimmed.end());
  EXPECT_EQ(trimmed, (std::vector<std::string>{"Trimming b", "Trimming c", "Trimming raw_a"}));
  EXPECT_EQ(records[0].detail, "Synchronization job queued, starting worker...");
  EXPECT_EQ(records[0].progress_fraction, 0.0);
  EXPECT_EQ(records[1].detail, "Probing and analyzing videos...");
  EXPECT_EQ(records.back().detail, "Synchronization complete");
  EXPECT_EQ(records.back().progress_fraction, 1.0);

  ASSERT_TRUE(job->result().has_value());
  EXPECT_FALSE(job->error().has_value());
  // The result arrives before the worker has ended, so its exit code is only there to check after
  // the join.
  ASSERT_TRUE(job->worker()->join(30.0));
  EXPECT_EQ(job->worker()->exitcode(), 0);
  EXPECT_FALSE(runtime::is_set(flag));

  // The same request run here gives the same result (it rewrites the same files).
  const sync::SyncResult result = *job->result();
  nlohmann::ordered_json from_job = result;
  nlohmann::ordered_json from_library = sync::run_pipeline(request);
  // The elapsed time differs from run to run; everything else in the two results must match.
  from_job.erase("elapsed_seconds");
  from_library.erase("elapsed_seconds");
  EXPECT_EQ(from_job, from_library);
  ASSERT_EQ(result.videos_after.size(), 3u);
  for (const auto& video : result.videos_after) {
    // Counts the frames in the written files instead of relying on the reported number. A missing
    // count becomes -1, which no file can match, so it fails the test.
    EXPECT_EQ(sync::test::ffprobe_streams(video.filepath).frames,
              result.synchronized_frame_count.value_or(-1))
        << video.video_name;
  }

  EXPECT_EQ(manager.get_job(id), job);  // a finished job stays until it is cleaned up
  manager.cleanup_job(id);
  EXPECT_EQ(manager.get_job(id), nullptr);
  EXPECT_TRUE(manager.jobs().empty());
}

// Runs three failing requests side by side, one for each kind of error text, and checks that each
// job's error and its single "failed" record agree.
TEST_F(SyncJobs, AFailedRunIsTheJobsErrorAndOneFailedRecord) {
  ScratchFolder scratch;
  const fs::path silent = scratch.path() / "silent";
  fs::create_directories(silent);
  make_video(silent / "a.mp4", {.length_seconds = 1.0});
  // Only b lacks sound, so the expected message must name b and not a.
  make_video(silent / "b.mp4", {.length_seconds = 1.0, .audio = false});
  const fs::path broken = scratch.path() / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "a.mp4") << "not a video";
  // An output folder below a regular file cannot be created, which gives an error that does not
  // come from the library itself.
  const fs::path plain_file = scratch.path() / "plain_file";
  std::ofstream(plain_file) << "a file where the output folder should go";

  // The job's error is `error_kind` followed by the record's detail. For OtherError, the detail
  // "filesystem error: cannot create directories..." becomes "RuntimeError: filesystem error:
  // cannot create directories..."; for the library's own errors the prefix is empty and both texts
  // are equal.
  struct Case {
    std::string name;
    sync::SyncRequest request;
    std::string detail_begins;  // the record's detail: the error's bare text
    std::string error_kind;     // what the job's error puts before it
  };
  const std::vector<Case> cases{
      {"LibraryError", request_for(silent, scratch.path() / "out1"),
       "No audio stream found for video " + (silent / "b.mp4").string() +
           ", ensure video has audio",
       ""},
      {"ToolFailure", request_for(broken, scratch.path() / "out2"),
       "Failed to extract duration for video " + (broken / "a.mp4").string() +
           " (returncode=1, timed_out=False, stderr=",
       ""},
      {"OtherError", request_for(silent, plain_file / "out"),
       "filesystem error: cannot create directories", "RuntimeError: "},
  };
  std::vector<std::shared_ptr<SyncJob>> jobs;
  for (const auto& c : cases) jobs.push_back(manager.create_job(c.request));
  Records records;
  // The jobs run at the same time and their records mix in one list, so the wait goes on until
  // each job has its own last record.
  ASSERT_TRUE(gather_until(records, [&] {
    return std::all_of(jobs.begin(), jobs.end(),
                       [&](auto& job) { return ended(records, job->id()); });
  }));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto own = of(records, jobs[i]->id());
    ASSERT_EQ(phases(own), (std::vector<std::string>{"queued", "probing", "failed"}));
    const auto& failed = own.back();
    EXPECT_EQ(failed.progress_fraction, 0.0);
    // Only the beginning is compared, because the rest of a message may hold the tool's or the
    // system's own wording.
    EXPECT_TRUE(failed.detail.starts_with(cases[i].detail_begins)) << failed.detail;
    EXPECT_EQ(jobs[i]->error(), cases[i].error_kind + failed.detail);
    EXPECT_TRUE(jobs[i]->finished());
    EXPECT_FALSE(jobs[i]->result().has_value());
    ASSERT_TRUE(jobs[i]->worker()->join(30.0));
    // A failed run still exits with 0: the failure travels in the result message and not in the
    // exit code.
    EXPECT_EQ(jobs[i]->worker()->exitcode(), 0);
  }
  EXPECT_TRUE(manager.get_progress_updates().empty());
  EXPECT_FALSE(runtime::is_set(flag));
}

// Stops one job in the middle of a cut while a second one runs, and checks that the first ends
// with its ffmpeg processes and the second completes.
TEST_F(SyncJobs, StoppingAJobWhileItCutsEndsItAndItsFfmpegAlone) {
  ScratchFolder scratch;
  const fs::path long_folder = scratch.path() / "long";
  const fs::path long_raw = make_long_take(long_folder);
  const fs::path short_raw = make_short_take(scratch.path() / "short");

  auto stopped = manager.create_job(request_for(long_raw, long_folder / "out"));
  Records before;
  ASSERT_TRUE(gather_until(before, [&] {
    // Needs a process whose command line has both the take's path and "-frames:v", so that the
    // stop arrives during a cut and not during probing.
    return !processes_mentioning(long_raw.string(), "-frames:v").empty();  // a cut runs
  }));
  auto other = manager.create_job(
      request_for(short_raw, scratch.path() / "short" / "out", sync::SyncMethod::BRIGHTNESS));

  EXPECT_TRUE(manager.stop_job(stopped->id()));
  const auto stopped_at = Clock::now();
  // Pending stop records come before any job's queue, so the stopped job is at the front even if
  // the other job has records waiting.
  Records after = manager.get_progress_updates();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().pipeline_id, stopped->id());
  EXPECT_EQ(after.front().phase, "failed");
  EXPECT_EQ(after.front().detail, "Stopped by user");
  EXPECT_EQ(after.front().progress_fraction, 0.0);
  EXPECT_EQ(manager.get_job(stopped->id()), nullptr);
  EXPECT_FALSE(stopped->is_alive());
  EXPECT_EQ(stopped->worker()->exitcode(), 0);  // it stopped its run itself, not killed
  // A stop is not a result: the caller's pointer stays usable, but the job never becomes finished.
  EXPECT_FALSE(stopped->finished());
  // The folder's path appears in the command lines of the ffmpeg processes that read or write
  // there, so an empty list means that none is left.
  EXPECT_TRUE(wait_until([&] { return processes_mentioning(long_folder.string()).empty(); }, 5s));
  EXPECT_LT(Clock::now() - stopped_at, 5s);

  ASSERT_TRUE(gather_until(after, [&] { return ended(after, other->id()); }));
  // `after` begins with the first gathering since the stop; the job's earlier records are in
  // `before`. The one record counted here is therefore the stop record.
  EXPECT_EQ(of(after, stopped->id()).size(), 1u);  // nothing more of the stopped job
  EXPECT_EQ(of(after, other->id()).back().phase, "complete");
  ASSERT_TRUE(other->result().has_value());
  EXPECT_FALSE(runtime::is_set(flag));
  // The first stop removed the job from the table, so its id is now unknown.
  EXPECT_FALSE(manager.stop_job(stopped->id()));
}

// Kills a worker from outside, so it has no chance to send a result, and checks that the job
// itself reports how its worker ended.
TEST_F(SyncJobs, AJobWhoseWorkerIsKilledFailsAloneNamingTheSignal) {
  registry.start_heartbeat();  // the child monitor watches every worker
  ScratchFolder scratch;
  const fs::path victim_folder = scratch.path() / "victim";
  const fs::path victim_raw = make_long_take(victim_folder);
  const fs::path short_raw = make_short_take(scratch.path() / "short");

  auto victim = manager.create_job(request_for(victim_raw, victim_folder / "out"));
  auto other = manager.create_job(
      request_for(short_raw, scratch.path() / "short" / "out", sync::SyncMethod::BRIGHTNESS));
  Records records;
  // Two records are "queued" and "probing": the second comes from the worker, which proves that it
  // is running before it is killed.
  ASSERT_TRUE(gather_until(records, [&] { return of(records, victim->id()).size() >= 2; }));
  ASSERT_FALSE(ended(records, victim->id()));
  ::kill(static_cast<pid_t>(*victim->worker()->pid()), SIGKILL);

  ASSERT_TRUE(gather_until(
      records, [&] { return ended(records, victim->id()) && ended(records, other->id()); }));
  // The job builds this text in the server's process, since the worker could send nothing. The
  // same text serves as the job's error and as the detail of its "failed" record.
  const std::string expected_error = "SyncJob worker 'SyncJob-" + victim->id() +
                                     "' ended without a result (killed by signal SIGKILL)";
  EXPECT_TRUE(victim->finished());
  EXPECT_EQ(victim->error(), expected_error);
  EXPECT_FALSE(victim->result().has_value());
  // Without this wait the flag check below could pass merely because the child monitor had not
  // looked yet.
  std::this_thread::sleep_for(1500ms);  // more than one pass of the child monitor
  for (auto& record : manager.get_progress_updates()) records.push_back(std::move(record));
  const auto own = of(records, victim->id());
  // Includes the records gathered after the wait, so a second "failed" record would show up here.
  EXPECT_EQ(phases(own), (std::vector<std::string>{"queued", "probing", "failed"}));
  EXPECT_EQ(own.back().detail, expected_error);
  EXPECT_EQ(of(records, other->id()).back().phase, "complete");
  EXPECT_TRUE(other->result().has_value());
  EXPECT_FALSE(runtime::is_set(flag));
  // The killed worker's children end on their own.
  EXPECT_TRUE(
      wait_until([&] { return processes_mentioning(victim_folder.string()).empty(); }, 60s));
}

// Covers unknown ids, finished jobs that stay listed, the cleanup of one job beside another, and a
// shutdown with nothing left to stop.
TEST_F(SyncJobs, TheManagerForgetsAJobOnlyWhenAsked) {
  EXPECT_FALSE(manager.stop_job("abcdef"));
  manager.cleanup_job("abcdef");
  EXPECT_TRUE(manager.get_progress_updates().empty());

  ScratchFolder scratch;
  // A folder without videos makes the run fail quickly, which is enough here: a failed job is a
  // finished one.
  const fs::path empty = scratch.path() / "empty";
  fs::create_directories(empty);
  const auto request = request_for(empty, scratch.path() / "out");
  auto first = manager.create_job(request);
  auto second = manager.create_job(request);
  EXPECT_NE(first->id(), second->id());
  for (auto* job : {first.get(), second.get()}) {
    // finished() polls for the result only, so the progress records stay in the queue for the
    // gathering below.
    ASSERT_TRUE(wait_until([&] { return job->finished(); }, 60s));
    EXPECT_EQ(job->error(), "No sound tracks to compare: no videos found in " + empty.string());
    ASSERT_TRUE(job->worker()->join(30.0));
  }
  Records records = manager.get_progress_updates();
  EXPECT_EQ(phases(of(records, first->id())),
            (std::vector<std::string>{"queued", "probing", "failed"}));
  // Gathering has reaped the ended workers, yet both jobs are still listed, in the order they were
  // created.
  EXPECT_EQ(manager.jobs(), (std::vector<std::shared_ptr<SyncJob>>{first, second}));

  manager.cleanup_job(first->id());
  EXPECT_EQ(manager.get_job(first->id()), nullptr);
  EXPECT_EQ(manager.get_job(second->id()), second);
  auto third = manager.create_job(request);
  ASSERT_TRUE(wait_until([&] { return third->finished(); }, 60s));  // ended: nothing to stop
  manager.shutdown();
  EXPECT_TRUE(manager.jobs().empty());
  EXPECT_EQ(manager.get_job(second->id()), nullptr);
  EXPECT_EQ(manager.get_job(third->id()), nullptr);
  // The third job's records were never gathered. shutdown() collects records only from unfinished
  // jobs, so those of a finished one go with its queue and nothing is pending.
  EXPECT_TRUE(manager.get_progress_updates().empty());
  EXPECT_FALSE(third->is_alive());
  EXPECT_FALSE(runtime::is_set(flag));
}

// A job the manager's shutdown ends (the front end closing every pipeline) says so: after the
// records it had sent, its last one is "Stopped by user". The test's gate holds it at its probing
// stage, so it surely runs when the shutdown comes.
TEST_F(SyncJobs, AJobEndedByTheShutdownSaysItWasStopped) {
  ScratchFolder scratch;
  const fs::path gate = scratch.path() / "gate";
  fs::create_directories(gate);
  // The hold file has to be there before the job starts, or the run could pass the probing stage.
  std::ofstream(gate / "probing.hold").put('\n');
  // Set before create_job() so that the worker process starts with the variable in its
  // environment.
  const test_helpers::ScopedEnv gated("QUILTRA_TASK_STAGE_GATE", gate.string());
  auto job = manager.create_job(request_for(scratch.path() / "raw", scratch.path() / "out"));
  // The marker's name contains the job id; once it exists, the worker has reached the gate and is
  // held there.
  ASSERT_TRUE(wait_until([&] { return fs::exists(gate / (job->id() + ".probing.reached")); }, 60s));

  manager.shutdown();
  // shutdown() took the "queued" record and the sent records before closing the queues, so one
  // gathering returns the whole sequence although the job is already forgotten.
  const Records records = manager.get_progress_updates();
  EXPECT_EQ(phases(of(records, job->id())),
            (std::vector<std::string>{"queued", "probing", "failed"}));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().detail, "Stopped by user");
  EXPECT_FALSE(job->is_alive());
  EXPECT_TRUE(manager.get_progress_updates().empty());
  EXPECT_FALSE(runtime::is_set(flag));
}

// Gives three jobs a folder each and drops each job in a different way; the folder must vanish
// every time, with the file in it.
TEST_F(SyncJobs, AJobsWorkFolderGoesWhenTheJobIsDropped) {
  ScratchFolder scratch;
  const fs::path empty = scratch.path() / "empty";
  fs::create_directories(empty);
  const auto request = request_for(empty, scratch.path() / "out");
  // Cleaned up (an import), stopped, or left to the manager's shutdown (the server's end).
  std::vector<fs::path> folders;
  std::vector<std::shared_ptr<SyncJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    runtime::TemporaryFolder folder("quiltra_sync_", scratch.path());
    // The path is noted first, because the folder object is moved into the job below.
    folders.push_back(folder.path());
    std::ofstream(folder.path() / "video.mp4") << "x";
    jobs.push_back(manager.create_job(request));
    jobs.back()->adopt_work_folder(std::move(folder));
  }
  EXPECT_TRUE(fs::exists(folders[0] / "video.mp4"));
  manager.cleanup_job(jobs[0]->id());
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_TRUE(manager.stop_job(jobs[1]->id()));
  EXPECT_FALSE(fs::exists(folders[1]));
  // The third folder outlives the removal of the other two jobs, so each job removes its own
  // folder only.
  EXPECT_TRUE(fs::exists(folders[2]));
  manager.shutdown();
  EXPECT_FALSE(fs::exists(folders[2]));
}

// The outcome of the run does not matter here; only the job's import mark is tested.
TEST_F(SyncJobs, AJobIsImportedByOneImportAtATime) {
  ScratchFolder scratch;
  auto job = manager.create_job(request_for(scratch.path(), scratch.path() / "out"));
  EXPECT_TRUE(job->try_begin_import());
  EXPECT_FALSE(job->try_begin_import());
  job->end_import();
  // Ending an import frees the job for the next one, so an import that failed can be tried again.
  EXPECT_TRUE(job->try_begin_import());
  manager.shutdown();
}

}  // namespace
}  // namespace quiltra::processing
