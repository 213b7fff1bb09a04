// The video check, synchronisation and import routes of the built `quiltra` program over HTTP,
// on small clips made by ffmpeg (a test picture and noise bursts on a timeline each camera joins
// at a known offset): the check, a synchronisation job from start to import, a failed job, direct
// imports and their refusals, sparse videos of 1 and 50 GB copied by their data (the first held
// mid-copy at the test's gate while "/health" and a second import answer), and a copy that does
// not fit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "server/app/process_test_support.h"
#include "sync/test_support.h"
#include "testing/file_text.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using sync::test::make_video;
using sync::test::ScratchFolder;

constexpr double FPS = 30.0;
const std::string MOCAP = "/quiltra/mocap/recording";

// The clips, made once: three cameras of one take joining its timeline 0, 0.5 and 1 s in (cam1 is
// a .mov, the third keeps a "raw_" prefix), two silent clips of 300 frames at 30 and 60 fps, and
// one of 301 frames; copies of the first silent clip as other/cam1.mp4 and extra/cam4.mp4, and of
// cam2 and raw_cam3 as twin/cam1.mp4 and twin/cam2.mp4.
class Clips {
 public:
  Clips() {
    make_video(path("cam1.mov"), {.fps = FPS, .start_seconds = 0.0, .length_seconds = 6});
    make_video(path("cam2.mp4"), {.fps = FPS, .start_seconds = 0.5, .length_seconds = 6});
    make_video(path("raw_cam3.mp4"), {.fps = FPS, .start_seconds = 1.0, .length_seconds = 6});
    make_video(path("silent/cam1.mp4"), {.fps = 30, .length_seconds = 10, .audio = false, .flash = false});
    make_video(path("silent/cam2.mp4"), {.fps = 60, .length_seconds = 5, .audio = false, .flash = false});
    make_video(path("silent/cam3.mp4"), {.fps = 30, .length_seconds = 10.0 + 1.0 / 30, .audio = false, .flash = false});
    for (const auto& name : {"cam1.mov", "cam2.mp4", "raw_cam3.mp4", "silent/cam1.mp4", "silent/cam2.mp4"}) {
      fs::last_write_time(path(name), OLD_TIME);
    }
    // The first silent clip again, under the same name elsewhere and under another name.
    fs::copy_file(path("silent/cam1.mp4"), path("other/cam1.mp4"));
    fs::copy_file(path("silent/cam1.mp4"), path("extra/cam4.mp4"));
    // Other videos of one frame count under the silent clips' names.
    fs::copy_file(path("cam2.mp4"), path("twin/cam1.mp4"));
    fs::copy_file(path("raw_cam3.mp4"), path("twin/cam2.mp4"));
  }
  std::string path(const std::string& name) const {
    fs::create_directories((scratch_.path() / name).parent_path());
    return (scratch_.path() / name).string();
  }
  std::vector<std::string> take() const { return {path("cam1.mov"), path("cam2.mp4"), path("raw_cam3.mp4")}; }
  inline static const fs::file_time_type OLD_TIME = fs::file_time_type::clock::now() - 240h;

 private:
  ScratchFolder scratch_;
};

long long frames_of(const fs::path& video) { return sync::test::ffprobe_streams(video).frames; }

std::vector<fs::path> sync_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  if (!fs::exists(temp)) return found;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("quiltra_sync_")) {
      found.push_back(entry.path());  // not the server's lock file beside them
    }
  }
  return found;
}

// What a file holds on disk, its holes left out.
std::uintmax_t disk_bytes(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_blocks) * 512 : 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class VideoImportRoutes : public QuiltraProcessTest {
 protected:
  static void SetUpTestSuite() { clips_ = new Clips; }
  static void TearDownTestSuite() { delete clips_; }

  void SetUp() override {
    QuiltraProcessTest::SetUp();
    if (IsSkipped()) return;
    home_ = base_folder_ / "home";
    temp_ = base_folder_ / "tmp";
    gate_ = base_folder_ / "gate";  // holds nothing until a test puts a hold file there
    fs::create_directories(home_);
    fs::create_directories(temp_);
    fs::create_directories(gate_);
    server_ = start({"HOME=" + home_.string(), "TMPDIR=" + temp_.string(), "QUILTRA_SYNTHETIC_CAMERAS=3",
                     "QUILTRA_TASK_STAGE_GATE=" + gate_.string()});
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
      expect_orderly_end(*server_);
    }
    QuiltraProcessTest::TearDown();
  }

  static testing::ClientResponse result_of(const std::string& job_id) {
    return testing::http_request(PORT, "GET", MOCAP + "/synchronize/" + job_id);
  }
  // Polls the job until it answers other than 425; the statuses seen, in order, without repeats.
  static std::pair<testing::ClientResponse, std::vector<int>> await_job(const std::string& job_id) {
    std::vector<int> statuses;
    testing::ClientResponse answer;
    const auto deadline = Clock::now() + 180s;
    do {
      answer = result_of(job_id);
      if (statuses.empty() || statuses.back() != answer.status) statuses.push_back(answer.status);
      if (answer.status == 425) std::this_thread::sleep_for(100ms);
    } while (answer.status == 425 && Clock::now() < deadline);
    return {answer, statuses};
  }
  std::string start_job(const std::vector<std::string>& videos) {
    auto started = post(MOCAP + "/synchronize", {{"videoPaths", videos}});
    EXPECT_EQ(started.status, 201) << started.body;
    return started.json().value("job_id", "");
  }

  inline static Clips* clips_ = nullptr;
  fs::path home_;
  fs::path temp_;
  fs::path gate_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(VideoImportRoutes, TheCheckComparesFrameCountsOnly) {
  const auto same = post(MOCAP + "/check_sync",
                         {{"videoPaths", {clips_->path("silent/cam2.mp4"), clips_->path("silent/cam1.mp4")}}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json(),
            Json::parse(R"({"synchronized":true,"videos":[
              {"filename":"cam1.mp4","camera_id":"cam1","frame_count":300,"fps":30.0,"duration_seconds":10.0},
              {"filename":"cam2.mp4","camera_id":"cam2","frame_count":300,"fps":60.0,"duration_seconds":5.0}],
              "detail":null})"));

  const auto differ = post(MOCAP + "/check_sync",
                           {{"videoPaths", {clips_->path("silent/cam3.mp4"), clips_->path("silent/cam1.mp4")}}});
  ASSERT_EQ(differ.status, 200);
  EXPECT_FALSE(differ.json()["synchronized"]);
  EXPECT_EQ(differ.json()["detail"],
            "Selected videos must have the same frame count to be synchronized, but they differ:\n"
            "    cam1: 300 frames  (cam1.mp4)\n"
            "    cam3: 301 frames  (cam3.mp4)");

  struct Case {
    std::string route;
    Json body;
    int status;
    std::string detail;  // empty: not compared
  };
  const std::string same_name = clips_->path("other/cam1.mp4");
  const std::string not_a_video = clips_->path("text/notes.mp4");
  std::ofstream(not_a_video) << "not a video";
  const std::string fifo = clips_->path("text/pipe.mp4");
  if (!fs::exists(fifo)) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  const std::vector<Case> cases{
      {"/check_sync", {{"videoPaths", Json::array()}}, 400, "No video files provided"},
      // A file that cannot be opened as a video is refused naming it and the cause.
      {"/check_sync", {{"videoPaths", {not_a_video}}}, 400,
       "Failed to open video file: " + not_a_video + " (is not a video FFmpeg recognises: Invalid data found when processing input)"},
      {"/synchronize", {{"videoPaths", Json::array()}}, 400, "No video files provided"},
      {"/import", {{"videoPaths", Json::array()}}, 400, "No video files provided"},
      {"/check_sync", {{"videoPaths", {"~/missing.mp4"}}}, 400, "Video file not found: " + (home_ / "missing.mp4").string()},
      {"/synchronize", {{"videoPaths", {"~/missing.mp4"}}}, 400, "Video file not found: " + (home_ / "missing.mp4").string()},
      // A FIFO or a device, which a read could wait on for ever, is said to be one.
      {"/check_sync", {{"videoPaths", {fifo}}}, 400, "Video file is not a plain file: " + fifo},
      {"/synchronize", {{"videoPaths", {"/dev/null"}}}, 400, "Video file is not a plain file: /dev/null"},
      {"/synchronize", {{"videoPaths", {clips_->path("silent/cam1.mp4"), same_name}}}, 400,
       "Videos " + clips_->path("silent/cam1.mp4") + " and " + same_name +
           " would both be copied as 'cam1.mp4'; rename one of them"},
      // The field names alone are not accepted, nor a method the library does not know.
      {"/check_sync", {{"video_paths", {clips_->path("silent/cam1.mp4")}}}, 422, ""},
      {"/synchronize", {{"videoPaths", {clips_->path("silent/cam1.mp4")}}, {"method", "guess"}}, 422, ""},
      {"/check_sync", {{"videoPaths", {1, 2}}}, 422, ""},
  };
  for (const auto& c : cases) {
    const auto answer = post(MOCAP + c.route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.route << " " << c.body.dump() << ": " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"], c.detail) << c.route;
    }
  }
  EXPECT_TRUE(sync_folders(temp_).empty()) << "a refused start creates no work folder";
}

TEST_F(VideoImportRoutes, ASynchronisationJobFromStartToImport) {
  const auto take = clips_->take();
  const std::string job_id = start_job(take);
  EXPECT_TRUE(std::regex_match(job_id, std::regex("[0-9a-f]{6}"))) << job_id;
  EXPECT_EQ(result_of(job_id).status, 425);
  const Json documented = testing::http_request(PORT, "GET", "/openapi.json").json();
  EXPECT_TRUE(documented["paths"]["/quiltra/mocap/recording/synchronize"]["post"]["responses"].contains("201"));

  // The work folder holds copies of the videos under their own names, keeping their times.
  const auto folders = sync_folders(temp_);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(names_in(folders[0] / "raw"), (std::vector<std::string>{"cam1.mov", "cam2.mp4", "raw_cam3.mp4"}));
  for (const auto& video : take) {
    EXPECT_EQ(fs::last_write_time(folders[0] / "raw" / fs::path(video).filename()), Clips::OLD_TIME) << video;
  }

  auto [result, statuses] = await_job(job_id);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(statuses.front(), 425);
  const Json body = result.json();
  EXPECT_EQ(result_of(job_id).json(), body) << "asking again gives the same answer";
  // cam1 joined the timeline first: 1 s of it is cut, 0.5 s of cam2, nothing of raw_cam3.
  const std::map<std::string, double> expected_lags{{"cam1", 1.0}, {"cam2", 0.5}, {"raw_cam3", 0.0}};
  ASSERT_EQ(body["lags"].size(), 3u) << body.dump();
  for (const auto& lag : body["lags"]) {
    EXPECT_NEAR(lag["lag_seconds"].get<double>(), expected_lags.at(lag["video_name"]), 1.0 / FPS) << lag.dump();
  }
  EXPECT_EQ(fs::path(body["synchronized_video_folder_path"].get<std::string>()), folders[0] / "synchronized");
  const std::string log = server_->output_so_far();
  EXPECT_EQ(log.find("[425]"), std::string::npos) << "answers 425 are not logged";
  EXPECT_NE(log.find("Started sync job [" + job_id + "] for 3 video(s), method=audio cross-correlation"),
            std::string::npos);

  if (websocket_client_available()) {
    // The job's progress waits for the front end: a client connecting now receives all of it.
    const Json report =
        run_websocket_client({{"steps", {{{"waitFor", "sync_progress"}, {"timeout", 20000}}, {{"wait", 1000}}}}});
    std::vector<std::string> phases;
    for (const auto& event : events_of(report)) {
      if (event.value("message_type", "") == "sync_progress" && event["json"]["pipeline_id"] == job_id) {
        phases.push_back(event["json"]["phase"]);
      }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"queued", "probing", "trimming", "trimming", "trimming", "complete"}));
  }

  const auto imported = post(MOCAP + "/import", {{"videoPaths", take},
                                                  {"syncJobId", job_id},
                                                  {"recordingName", "take.1"},
                                                  {"baseDirectory", "~/imports"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const fs::path recording = home_ / "imports" / "take.1";
  EXPECT_EQ(imported.json(), Json({{"success", true},
                                   {"recording_name", "take.1"},
                                   {"recording_path", recording.string()},
                                   {"video_count", 3}}));
  // Each source arrives under its own stem as .mp4, all of one frame count.
  const fs::path videos = recording / "synchronized_videos";
  EXPECT_EQ(names_in(videos), (std::vector<std::string>{"cam1.mp4", "cam2.mp4", "raw_cam3.mp4"}));
  const long long frames = frames_of(videos / "cam1.mp4");
  EXPECT_GT(frames, 100);
  EXPECT_EQ(frames_of(videos / "cam2.mp4"), frames);
  EXPECT_EQ(frames_of(videos / "raw_cam3.mp4"), frames);
  EXPECT_EQ(body["synchronized_frame_count"], frames);
  EXPECT_FALSE(fs::exists(folders[0])) << "the work folder goes with the import";
  EXPECT_EQ(result_of(job_id).status, 404);
  EXPECT_EQ(result_of(job_id).json()["detail"], "Sync job not found: " + job_id);
  EXPECT_NE(server_->output_so_far().find("Imported 3 video(s) into " + recording.string()), std::string::npos);
}

TEST_F(VideoImportRoutes, AFailedJobAnswersItsErrorAndItsImportCopiesNothing) {
  // Without sound the audio method has nothing to compare.
  const std::vector<std::string> silent{clips_->path("silent/cam1.mp4"), clips_->path("silent/cam2.mp4")};
  const std::string job_id = start_job(silent);
  auto [result, statuses] = await_job(job_id);
  ASSERT_EQ(result.status, 500) << result.body;
  const std::string error = result.json()["detail"];
  EXPECT_FALSE(error.empty());
  const auto imported =
      post(MOCAP + "/import", {{"videoPaths", silent}, {"syncJobId", job_id}, {"recordingName", "failed"}});
  EXPECT_EQ(imported.status, 500);
  EXPECT_EQ(imported.json()["detail"], error);
  EXPECT_FALSE(fs::exists(base_folder_ / "recordings" / "failed"));
  EXPECT_EQ(post(MOCAP + "/import", {{"videoPaths", silent}, {"syncJobId", "abcdef"}}).json()["detail"],
            "Sync job not found: abcdef");
}

TEST_F(VideoImportRoutes, DirectImportsAndTheirRefusals) {
  const std::vector<std::string> silent{clips_->path("silent/cam2.mp4"), clips_->path("silent/cam1.mp4")};
  const auto unnamed = post(MOCAP + "/import", {{"videoPaths", silent}});
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  const std::string name = unnamed.json()["recording_name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d_gmt[+-]\d+_imported)"))) << name;
  const fs::path videos = base_folder_ / "recordings" / name / "synchronized_videos";
  EXPECT_EQ(unnamed.json()["recording_path"], (base_folder_ / "recordings" / name).string());
  EXPECT_EQ(names_in(videos), (std::vector<std::string>{"cam1.mp4", "cam2.mp4"}));
  EXPECT_EQ(fs::last_write_time(videos / "cam1.mp4"), Clips::OLD_TIME);

  const auto disk_before = names_in(videos);
  struct Case {
    Json body;
    int status;
    std::string detail_start;
  };
  const std::string other_cam1 = clips_->path("other/cam1.mp4");
  const std::vector<Case> cases{
      // Importing the same videos into that recording again would replace them.
      {{{"videoPaths", silent}, {"recordingName", name}}, 409, "Refusing to import into '"},
      {{{"videoPaths", {clips_->path("silent/cam1.mp4"), other_cam1}}, {"recordingName", "dupes"}},
       400,
       "Videos " + clips_->path("silent/cam1.mp4") + " and " + other_cam1 + " would both be copied as 'cam1.mp4'"},
      {{{"videoPaths", silent}, {"recordingName", "../escape"}}, 400, "Invalid recording name '../escape'"},
      {{{"videoPaths", {clips_->path("silent/cam1.mp4"), clips_->path("silent/cam3.mp4")}}, {"recordingName", "differ"}},
       400,
       "Selected videos must have the same frame count to be synchronized, but they differ:"},
      {{{"videoPaths", silent}, {"syncJobId", "abcdef"}, {"recordingName", "nojob"}}, 404, "Sync job not found: abcdef"},
  };
  for (const auto& c : cases) {
    const auto answer = post(MOCAP + "/import", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << ": " << answer.body;
    EXPECT_EQ(answer.json().value("detail", "").rfind(c.detail_start, 0), 0u) << answer.body;
  }
  EXPECT_EQ(names_in(videos), disk_before);
  EXPECT_EQ(names_in(base_folder_ / "recordings"), (std::vector<std::string>{name}))
      << "a refused import creates no folder";

  // Another camera added to the recording joins the videos already there.
  const auto added = post(MOCAP + "/import", {{"videoPaths", {clips_->path("cam2.mp4")}}, {"recordingName", name}});
  EXPECT_EQ(added.status, 409) << "cam2.mp4 is already there";
  const auto renamed = clips_->path("extra/cam4.mp4");
  const auto joined = post(MOCAP + "/import", {{"videoPaths", {renamed}}, {"recordingName", name}});
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["video_count"], 1);
  EXPECT_EQ(names_in(videos), (std::vector<std::string>{"cam1.mp4", "cam2.mp4", "cam4.mp4"}));

  // Two imports under one new name, held at the gate mid-copy and let go together: one places its
  // whole set, the other is refused under the commit's lock and places nothing.
  const std::vector<std::string> twins{clips_->path("twin/cam1.mp4"),
                                       clips_->path("twin/cam2.mp4")};
  const fs::path recordings = base_folder_ / "recordings";
  const auto staging_folders = [&] {
    return std::ranges::count_if(names_in(recordings), [](const std::string& name) {
      return name.starts_with(".quiltra-staging-");
    });
  };
  std::ofstream(gate_ / "import.hold").flush();
  auto first = std::async(std::launch::async, [&] {
    return post(MOCAP + "/import", {{"videoPaths", silent}, {"recordingName", "twice"}});
  });
  auto second = std::async(std::launch::async, [&] {
    return post(MOCAP + "/import", {{"videoPaths", twins}, {"recordingName", "twice"}});
  });
  const bool both_held = poll_until(
      [&] { return fs::exists(gate_ / "twice.import.reached") && staging_folders() == 2; }, 60s);
  fs::remove(gate_ / "import.hold");
  const auto answers = std::array{first.get(), second.get()};
  ASSERT_TRUE(both_held) << server_->output_so_far();
  EXPECT_EQ(std::multiset<int>({answers[0].status, answers[1].status}),
            std::multiset<int>({200, 409}))
      << answers[0].body << "\n"
      << answers[1].body;
  const auto& placed_set = answers[0].status == 200 ? silent : twins;
  const fs::path twice = recordings / "twice" / "synchronized_videos";
  ASSERT_EQ(names_in(twice), (std::vector<std::string>{"cam1.mp4", "cam2.mp4"}));
  for (const auto& source : placed_set) {
    EXPECT_EQ(test_helpers::read_file(twice / fs::path(source).filename()),
              test_helpers::read_file(source))
        << source;
  }
  EXPECT_EQ(staging_folders(), 0);
}

// A video the check cannot open (damaged after its header, cut before its index, empty) is a
// refusal naming the file and the cause, as a missing one is.
TEST_F(VideoImportRoutes, ACheckOfAVideoItCannotOpenNamesIt) {
  std::ifstream clip(clips_->path("silent/cam1.mp4"), std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(clip), std::istreambuf_iterator<char>()};
  const std::string ftyp = whole.substr(0, static_cast<unsigned char>(whole[3]));
  const std::map<std::string, std::string> damaged = {
      {"damaged.mp4", ftyp + std::string(4096, '\x5a')},
      {"cut.mp4", whole.substr(0, whole.size() / 2)},
      {"empty.mp4", ""}};
  for (const auto& [name, bytes] : damaged) {
    const fs::path path = base_folder_ / "damaged" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    const auto answer =
        post(MOCAP + "/check_sync", {{"videoPaths", {clips_->path("silent/cam2.mp4"), path.string()}}});
    EXPECT_EQ(answer.status, 400) << name << ": " << answer.body;
    EXPECT_EQ(answer.json().value("detail", "").rfind("Failed to open video file: " + path.string() + " (", 0), 0u)
        << answer.body;
  }
}

// A job's output that has grown to 1 GB (sparse) is imported by its data alone: the same size, its
// holes kept. Held mid-copy, the import leaves "/health" answering and refuses a second import of
// the job; the job is imported once.
TEST_F(VideoImportRoutes, AOneGigabyteSparseImportKeepsItsHolesAndIsImportedOnce) {
  const auto take = clips_->take();
  const std::string job_id = start_job(take);
  ASSERT_EQ(await_job(job_id).first.status, 200);
  const fs::path output = sync_folders(temp_).at(0) / "synchronized" / "synced_cam1.mp4";
  ASSERT_TRUE(fs::exists(output));
  fs::resize_file(output, 1ull << 30);

  const Json body = {{"videoPaths", take}, {"syncJobId", job_id}, {"recordingName", "big"}};
  const fs::path copied = base_folder_ / "recordings" / "big" / "synchronized_videos" / "cam1.mp4";
  std::ofstream(gate_ / "import.hold").flush();
  auto import = std::async(std::launch::async, [&] { return post(MOCAP + "/import", body); });
  const bool held = poll_until([&] { return fs::exists(gate_ / "big.import.reached"); }, 60s);
  // No assertion ends the test before the hold goes: the import's answer is awaited below.
  const auto health = testing::http_request(PORT, "GET", "/health");
  const auto during = post(MOCAP + "/import", body);
  const bool answered_while_held = import.wait_for(0s) != std::future_status::ready;
  fs::remove(gate_ / "import.hold");
  const auto first = import.get();

  EXPECT_TRUE(held) << server_->output_so_far();
  EXPECT_TRUE(answered_while_held) << "the import was not held: " << first.body;
  EXPECT_EQ(health.status, 200) << "/health waited for the copy";
  EXPECT_EQ(during.status, 409) << during.body;
  EXPECT_EQ(during.json()["detail"], "Sync job " + job_id + " is already being imported");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(fs::file_size(copied), 1ull << 30);
  EXPECT_LT(disk_bytes(copied), 16ull << 20) << "the copy wrote its holes";
  const auto after = post(MOCAP + "/import", body);
  EXPECT_EQ(after.status, 404) << after.body;
  EXPECT_EQ(after.json()["detail"], "Sync job not found: " + job_id);
}

// A 50 GB video of a header and zeros (16 KB on disk): its synchronisation starts at once with a
// copy as small on disk as the original, the job fails naming the video, and after a stop and a
// restart no work folder is left.
TEST_F(VideoImportRoutes, AFiftyGigabyteSparseVideoIsCopiedByItsDataAndItsJobFailsNamingIt) {
  const fs::path sparse = base_folder_ / "sparse" / "cam1.mp4";
  fs::create_directories(sparse.parent_path());
  {
    std::ifstream clip(clips_->path("silent/cam1.mp4"), std::ios::binary);
    std::string header(16 * 1024, '\0');
    clip.read(header.data(), static_cast<std::streamsize>(header.size()));
    std::ofstream(sparse, std::ios::binary) << header.substr(0, static_cast<unsigned char>(header[3]));
  }
  fs::resize_file(sparse, 50ull << 30);
  const auto asked = Clock::now();
  const std::string job_id = start_job({sparse.string(), clips_->path("silent/cam2.mp4")});
  EXPECT_LT(Clock::now() - asked, 30s) << "the copy took the answer's time";
  ASSERT_EQ(sync_folders(temp_).size(), 1u);
  const fs::path copy = sync_folders(temp_).at(0) / "raw" / "cam1.mp4";
  EXPECT_EQ(fs::file_size(copy), 50ull << 30);
  EXPECT_LT(disk_bytes(copy), 1ull << 20);

  const auto [result, statuses] = await_job(job_id);
  ASSERT_EQ(result.status, 500) << result.body;
  EXPECT_NE(result.json()["detail"].get<std::string>().find("cam1.mp4"), std::string::npos)
      << result.body;

  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  server_->wait_for_exit();
  server_ = start({"HOME=" + home_.string(), "TMPDIR=" + temp_.string(), "QUILTRA_SYNTHETIC_CAMERAS=3"});
  EXPECT_TRUE(sync_folders(temp_).empty());
}

// The work folder on a file system of 1 MiB (a tmpfs in the server's own mount namespace): a video
// with 2 MiB of data is refused before any byte is copied, naming the shortfall.
TEST_F(VideoImportRoutes, ACopyThatCannotFitIsRefusedNamingTheFile) {
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server_);
  const fs::path data = base_folder_ / "data" / "cam1.mp4";
  fs::create_directories(data.parent_path());
  std::ofstream(data, std::ios::binary) << std::string(2 << 20, 'v');
  server_ = start({"HOME=" + home_.string(), "TMPDIR=" + temp_.string(), "QUILTRA_SYNTHETIC_CAMERAS=3"},
                  {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                   "mount -t tmpfs -o size=1m tmpfs \"$TMPDIR\" && exec \"$0\""});
  const auto refused = post(MOCAP + "/synchronize", {{"videoPaths", {data.string(), clips_->path("silent/cam2.mp4")}}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json().value("detail", "").rfind("Not enough free space in ", 0), 0u) << refused.body;
  EXPECT_NE(refused.json().value("detail", "").find(" to copy 2 file(s): "), std::string::npos)
      << refused.body;
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
}

// An import stopped while its copy is held (the server ended by SIGTERM or killed), and one into a
// recordings folder with room for each video but not for both (a 6 MiB tmpfs half filled, in the
// server's own mount namespace): after a restart no recording has the name and nothing hidden is
// left; the same import then succeeds (once the filler is gone). The server is killed by a third
// import, into a folder of its own, midway through its commit's renames, while the held one and
// its twin into that folder copy: that one start finishes the third (all its videos, whole) and
// clears the others, and both are then imported.
TEST_F(VideoImportRoutes, AnImportStoppedOrShortOfRoomLeavesNothingAndCanBeRetried) {
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server_);
  server_.reset();
  const fs::path recordings = base_folder_ / "recordings";
  const fs::path own = home_ / "imports";  // a baseDirectory, outside the recordings folder
  fs::create_directories(recordings);
  std::vector<std::string> noisy;  // 2 MiB of data each, one frame count
  for (const std::string name : {"cam1.avi", "cam2.avi"}) {
    noisy.push_back(clips_->path("noisy/" + name));
    if (fs::exists(noisy.back())) continue;
    const std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "color=s=320x240:r=30:d=1,noise=alls=100:allf=t",
                                        "-c:v", "mjpeg", "-q:v", "2", noisy.back()};
    const auto made = runtime::run_program(argv, {.time_limit = 120s});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  }
  const std::vector<std::string> env{"HOME=" + home_.string(), "TMPDIR=" + temp_.string(),
                                     "QUILTRA_SYNTHETIC_CAMERAS=3", "QUILTRA_TASK_STAGE_GATE=" + gate_.string()};
  const std::vector<std::string> small_recordings{
      "/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
      "mount -t tmpfs -o size=6m tmpfs '" + recordings.string() + "' && head -c 3145728 /dev/zero > '" +
          recordings.string() + "/filler' && exec \"$0\""};
  const Json body = {{"videoPaths", noisy}, {"recordingName", "cut"}};
  Json own_body = body;
  own_body["baseDirectory"] = "~/imports";
  const std::vector<std::string> silent{clips_->path("silent/cam1.mp4"),
                                        clips_->path("silent/cam2.mp4")};
  const auto hidden_in = [](const fs::path& folder) {  // none while the folder is not there
    std::vector<std::string> hidden;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with(".")) hidden.push_back(it->path().filename());
    }
    return hidden;
  };

  struct Case {
    std::string name;
    int signal;  // ends the server while the copy is held; 0: no room for the set
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}, Case{"no room", 0}}) {
    SCOPED_TRACE(c.name);
    fs::path seen = recordings;  // the recordings folder as the server sees it
    const bool killed_by_commit = c.signal == SIGKILL;
    if (c.signal != 0) {
      // The third import's commit makes its folder and that of its videos, records them in its
      // journal, then renames each: it is killed before its second rename.
      auto started_env = env;
      if (killed_by_commit) started_env.push_back("QUILTRA_TEST_KILL_AT_COMMIT_STEP=6");
      server_ = start(started_env);
      std::ofstream(gate_ / "cut.import.hold").flush();
      auto import = std::async(std::launch::async, [&] { return post(MOCAP + "/import", body); });
      std::future<testing::ClientResponse> twin;
      if (killed_by_commit)
        twin = std::async(std::launch::async, [&] { return post(MOCAP + "/import", own_body); });
      const bool held = poll_until(
          [&] {
            return fs::exists(gate_ / "cut.import.reached") &&
                   (!killed_by_commit ||
                    (hidden_in(recordings).size() == 1 && hidden_in(own).size() == 1));
          },
          60s);
      if (killed_by_commit) {
        const auto placing = post(
            MOCAP + "/import",
            {{"videoPaths", silent}, {"recordingName", "placed"}, {"baseDirectory", "~/imports"}});
        EXPECT_EQ(placing.status, 0) << "the server outlived the commit: " << placing.body;
      } else {
        ::kill(server_->pid(), c.signal);
      }
      server_->wait_for_exit();
      EXPECT_NE(import.get().status, 200) << "the import succeeded";
      if (killed_by_commit) {
        EXPECT_NE(twin.get().status, 200) << "the import succeeded";
      }
      fs::remove(gate_ / "cut.import.hold");
      fs::remove(gate_ / "cut.import.reached");
      ASSERT_TRUE(held) << server_->output_so_far();
      if (killed_by_commit) {
        ASSERT_EQ(names_in(own / "placed" / "synchronized_videos"),
                  (std::vector<std::string>{"cam1.mp4"}))
            << "not killed midway through its renames";
      }
      server_ = start(env);
    } else {
      server_ = start(env, small_recordings);
      seen = fs::path("/proc") / std::to_string(server_->pid()) / "root" / recordings.relative_path();
      const auto refused = post(MOCAP + "/import", body);
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_EQ(refused.json().value("detail", "").rfind(
                    "Not enough free space in " + recordings.string() + " to copy 2 file(s): ", 0),
                0u)
          << refused.body;
    }
    EXPECT_FALSE(fs::exists(seen / "cut")) << "a recording is left at the name";
    EXPECT_EQ(hidden_in(seen), std::vector<std::string>{});
    if (c.signal == 0) fs::remove(seen / "filler");
    const auto retried = post(MOCAP + "/import", body);
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(names_in(seen / "cut" / "synchronized_videos"), (std::vector<std::string>{"cam1.avi", "cam2.avi"}));
    EXPECT_EQ(fs::file_size(seen / "cut" / "synchronized_videos" / "cam1.avi"), fs::file_size(noisy[0]));
    fs::remove_all(seen / "cut");
    if (killed_by_commit) {
      // The start finished the commit it cut short and cleared the copy, in a folder of its own.
      EXPECT_EQ(hidden_in(own), std::vector<std::string>{});
      EXPECT_EQ(names_in(own), (std::vector<std::string>{"placed"}));
      for (const auto& source : silent) {
        EXPECT_EQ(test_helpers::read_file(own / "placed" / "synchronized_videos" /
                                          fs::path(source).filename()),
                  test_helpers::read_file(source))
            << source;
      }
      EXPECT_TRUE(fs::is_empty(base_folder_ / "logs_info_and_settings" / "commit_roots"))
          << "a record of a commit is left";
      const auto own_retried = post(MOCAP + "/import", own_body);
      ASSERT_EQ(own_retried.status, 200) << own_retried.body;
      EXPECT_EQ(names_in(own / "cut" / "synchronized_videos"),
                (std::vector<std::string>{"cam1.avi", "cam2.avi"}));
      EXPECT_EQ(test_helpers::read_file(own / "cut" / "synchronized_videos" / "cam2.avi"),
                test_helpers::read_file(noisy[1]));
      fs::remove_all(own);
    }
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    expect_orderly_end(*server_);
    server_.reset();
  }
}

// An import killed once its commit has placed the first of its videos, its new recording then
// renamed or moved into a session folder by the user: the two starts after it leave every video
// in the recording where it now is, or none, and nothing hidden or at the old name.
TEST_F(VideoImportRoutes, AnImportKilledMidCommitWhoseRecordingIsThenMovedIsWholeOrAbsent) {
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server_);
  server_.reset();
  const fs::path recordings = base_folder_ / "recordings";
  const std::vector<std::string> env{"HOME=" + home_.string(), "TMPDIR=" + temp_.string(),
                                     "QUILTRA_SYNTHETIC_CAMERAS=3"};
  const std::vector<std::string> silent{clips_->path("silent/cam1.mp4"),
                                        clips_->path("silent/cam2.mp4")};
  const Json body = {{"videoPaths", silent}, {"recordingName", "placed"}};
  const auto restart = [&] {
    server_ = start(env);
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    expect_orderly_end(*server_);
    server_.reset();
  };
  for (const std::string moved_to : {"renamed", "session/placed"}) {
    SCOPED_TRACE(moved_to);
    // The step after the first rename: each tried in turn from the first folder's.
    bool one_placed = false;
    for (int step = 2; step < 12 && !one_placed; ++step) {
      auto killed_env = env;
      killed_env.push_back("QUILTRA_TEST_KILL_AT_COMMIT_STEP=" + std::to_string(step));
      server_ = start(killed_env);
      EXPECT_NE(post(MOCAP + "/import", body).status, 200) << "not killed at step " << step;
      server_->wait_for_exit();
      server_.reset();
      const fs::path videos = recordings / "placed" / "synchronized_videos";
      one_placed = fs::exists(videos) && names_in(videos).size() == 1;
      if (!one_placed) {
        restart();
        fs::remove_all(recordings / "placed");
      }
    }
    ASSERT_TRUE(one_placed) << "no step left one video placed";
    fs::create_directories((recordings / moved_to).parent_path());
    fs::rename(recordings / "placed", recordings / moved_to);

    for (int start = 0; start < 2; ++start) restart();
    const fs::path videos = recordings / moved_to / "synchronized_videos";
    const auto names = fs::exists(videos) ? names_in(videos) : std::vector<std::string>{};
    EXPECT_TRUE(names.empty() || names == (std::vector<std::string>{"cam1.mp4", "cam2.mp4"}))
        << ::testing::PrintToString(names);
    for (const auto& name : names) {
      EXPECT_EQ(test_helpers::read_file(videos / name),
                test_helpers::read_file(clips_->path("silent/" + name)));
    }
    EXPECT_FALSE(fs::exists(recordings / "placed")) << "a folder at the old name";
    for (const auto& entry : fs::recursive_directory_iterator(recordings)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    fs::remove_all(recordings);
  }
  server_ = start(env);
}

TEST_F(VideoImportRoutes, WorkFoldersOfJobsNeverImportedGoOnCloseAndAtTheEnd) {
  const std::string closed = start_job(clips_->take());
  ASSERT_EQ(await_job(closed).first.status, 200);
  ASSERT_EQ(sync_folders(temp_).size(), 1u);
  EXPECT_EQ(testing::http_request(PORT, "DELETE", "/quiltra/realtime/all/close").status, 200);
  EXPECT_TRUE(sync_folders(temp_).empty());
  EXPECT_EQ(result_of(closed).status, 404);

  const std::string left = start_job(clips_->take());
  ASSERT_EQ(await_job(left).first.status, 200);
  ASSERT_EQ(sync_folders(temp_).size(), 1u);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server_);
  server_.reset();
  EXPECT_TRUE(sync_folders(temp_).empty());
}

TEST_F(VideoImportRoutes, AKilledServersWorkFolderGoesAtTheNextStart) {
  const std::string job = start_job(clips_->take());
  ASSERT_EQ(await_job(job).first.status, 200);
  ASSERT_EQ(sync_folders(temp_).size(), 1u);
  ::kill(server_->pid(), SIGKILL);
  server_->wait_for_exit();
  ASSERT_EQ(sync_folders(temp_).size(), 1u);  // nothing removed it
  server_ = start({"HOME=" + home_.string(), "TMPDIR=" + temp_.string(), "QUILTRA_SYNTHETIC_CAMERAS=3"});
  EXPECT_TRUE(sync_folders(temp_).empty());
}

}  // namespace
}  // namespace quiltra::server
