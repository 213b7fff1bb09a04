// The built `quiltra` program as the front end starts it: the port line, "/health", and the three
// ways to end it ("/shutdown", SIGINT, SIGTERM), each with "Done!" last and exit code 0; then the
// camera routes over HTTP with synthetic cameras, including requests that must fail alone. The
// program always serves port 53117: the test program first moves into a network namespace of its
// own (loopback only), so it never meets a server the user runs; where that is not allowed the
// tests skip and say why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/ipc/worker_entries.h"
#include "runtime/system/subprocess.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"


namespace quiltra::server {
namespace {

// Runs the server as a separate process and judges it from outside: by HTTP answers on PORT,
// printed output, files under base_folder_ and child processes. Apart from the test where another
// program holds the port, the tests start a server, send requests, end it by "/shutdown" or a
// signal and pass it to expect_orderly_end. They share one fixed port, so a server must be gone
// before the next test starts its own. The two camera tests pass each stopped take to
// expect_finished_take, which compares the JSON answer with the files on disk. main sets the order
// that this needs: worker dispatch, then the namespace, then the tests.
TEST_F(QuiltraProcessTest, HealthThenShutdownEndsWithDone) {
  auto server = start();
  auto health = testing::http_request(PORT, "GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), nlohmann::ordered_json({{"alive", true}, {"pid", server->pid()}}));
  EXPECT_TRUE(std::filesystem::is_directory(base_folder_ / "logs_info_and_settings" / "logs"));

  auto answer = testing::http_request(PORT, "GET", "/shutdown");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["status"], "shutdown_initiated");
  EXPECT_EQ(answer.json()["message"], "Server shutting down. Goodbye! 👋");
  expect_orderly_end(*server);
}

TEST_F(QuiltraProcessTest, AStaleServerOnThePortIsReplaced) {
  // Both servers get the same port and base folder. The first is still serving when the second
  // starts, so the second has to take the port from it.
  auto stale = start();
  ServerProcess fresh(base_folder_);
  // Waiting for the old process first means that a connection accepted afterwards cannot come from
  // it. The expected -1 sets a killed process apart from one that ended in order with 0.
  EXPECT_EQ(stale->wait_for_exit(), -1) << "the stale server is killed";
  ASSERT_TRUE(fresh.wait_until_accepting()) << fresh.output_so_far();
  EXPECT_NE(fresh.output_so_far().find("QUILTRA_PORT=53117"), std::string::npos);
  auto health = testing::http_request(PORT, "GET", "/health");
  // The pid in the answer tells which of the two processes is serving, which a status of 200 alone
  // would not.
  EXPECT_EQ(health.json()["pid"], fresh.pid());
  ::kill(fresh.pid(), SIGTERM);
  expect_orderly_end(fresh);
}

TEST_F(QuiltraProcessTest, AnotherProgramOnThePortIsReportedNotKilled) {
  // The test process itself plays the other program. It listens but never accepts: the kernel
  // completes connections, yet no HTTP answer ever comes back, so the server must reach its
  // verdict without one.
  int listener = bind_port(INADDR_LOOPBACK);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ServerProcess server(base_folder_);
  // The listener stays open until the server has exited. Closing it earlier would free the port
  // and could let the server start after all.
  EXPECT_EQ(server.wait_for_exit(), 1);
  ::close(listener);
  const std::string output = server.output_so_far();
  // The port line stands for a server that is ready and "Done!" for an orderly end, so a failed
  // start must print neither.
  EXPECT_EQ(output.find("QUILTRA_PORT="), std::string::npos);
  EXPECT_NE(output.find("Port 53117 is in use by another program"), std::string::npos) << output;
  EXPECT_EQ(output.find("Done!\n"), std::string::npos);
}

// Adds a signal number as parameter to the process fixture, because TEST_P needs a fixture that
// also offers GetParam.
class QuiltraSignalTest : public QuiltraProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuiltraSignalTest, SignalEndsWithDone) {
  auto server = start();
  // An answered request proves that the server is serving before the signal arrives, so the test
  // covers a running server and not one still starting.
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  ::kill(server->pid(), GetParam());
  expect_orderly_end(*server);
  const std::string name = GetParam() == SIGINT ? "signal.SIGINT" : "signal.SIGTERM";
  // The log line holds both number and name. On Linux, SIGINT gives "Received signal
  // 2(signal.SIGINT), initiating shutdown..." and SIGTERM gives 15 with its own name.
  EXPECT_NE(server->output_so_far().find("Received signal " + std::to_string(GetParam()) + "(" + name +
                                         "), initiating shutdown..."),
            std::string::npos);
}

// The lambda supplies the last part of each test's name, so a failure reads as SIGINT or SIGTERM
// instead of an index. GoogleTest requires these names to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Signals, QuiltraSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// True when value has at most the given number of decimals. With 2 decimals, 30.02 scales to about
// 3002 and passes, while 30.025 scales to about 3002.5 and fails. The tolerance absorbs the binary
// error of the scaling, and it applies to the scaled value, not to the original.
bool rounded_to(double value, int decimals) {
  const double scaled = value * std::pow(10.0, decimals);
  return std::abs(scaled - std::round(scaled)) < 1e-6;
}

using Json = nlohmann::ordered_json;

// A stopped take as the answer describes it: three videos of equal frame counts (ffprobe), the
// multi-frame and per-camera timestamp tables, and figures rounded as the answer promises.
void expect_finished_take(const Json& take, const std::vector<std::string>& camera_ids) {
  const std::string name = take["recording_name"];
  const std::filesystem::path folder = take["recording_path"].get<std::string>();
  EXPECT_EQ(folder.filename(), name);
  // The count is fixed at three here and for the videos below, whatever the size of camera_ids, so
  // this helper fits only groups of three cameras.
  EXPECT_EQ(take["number_of_cameras"], 3);
  EXPECT_GT(take["number_of_frames"].get<int>(), 0);
  EXPECT_TRUE(rounded_to(take["total_duration_sec"], 3)) << take.dump();
  EXPECT_TRUE(rounded_to(take["mean_framerate"], 2)) << take.dump();
  EXPECT_TRUE(rounded_to(take["mean_inter_camera_sync_ms"], 2)) << take.dump();
  // Rounding to two decimals moves a value by at most 0.005, as from 29.987 to 29.99 with a shift
  // of 0.003. The extra 0.0001 leaves room for floating-point error.
  EXPECT_NEAR(take["mean_framerate"].get<double>(), take["framerate_stats"]["mean"].get<double>(), 0.0051);
  for (const char* key : {"framerate_stats", "frame_duration_stats", "inter_camera_grab_range_ms_stats"}) {
    for (const char* figure : {"median", "mean", "std", "min", "max"}) EXPECT_TRUE(take[key].contains(figure)) << key;
  }

  const auto videos_folder = folder / "synchronized_videos";
  // A set keeps each distinct count once: videos of 21, 21 and 21 frames leave one element, while
  // 21, 21 and 20 leave two.
  std::set<int> frame_counts;
  int videos = 0;
  for (const auto& entry : std::filesystem::directory_iterator(videos_folder)) {
    // The iterator does not descend, but it does list the "timestamps" folder that lies beside the
    // videos, so entries of other kinds are passed over.
    if (entry.path().extension() != ".mp4") continue;
    ++videos;
    frame_counts.insert(video_frame_count(entry.path()));
  }
  EXPECT_EQ(videos, 3);
  // This must be fatal, because the next check dereferences begin(), which is invalid for the
  // empty set left when no video was found. It leaves only this helper; the calling test goes on.
  ASSERT_EQ(frame_counts.size(), 1u) << "the videos of one take hold different frame counts";
  EXPECT_EQ(*frame_counts.begin(), take["number_of_frames"].get<int>());

  const auto timestamps = videos_folder / "timestamps";
  EXPECT_TRUE(std::filesystem::is_regular_file(timestamps / (name + "_timestamps.csv")));
  EXPECT_TRUE(std::filesystem::is_regular_file(timestamps / (name + "_stats.json")));
  for (const auto& id : camera_ids) {
    // The id follows "camera" with no separator: take "after_0" and an id of "1" would give
    // "after_0.camera1.timestamps.csv".
    EXPECT_TRUE(std::filesystem::is_regular_file(timestamps / "camera_timestamps" / (name + ".camera" + id + ".timestamps.csv")))
        << id;
  }
}

std::string apply_body(const Json& configs) { return Json{{"camera_configs", configs}}.dump(); }

// Requests that must fail alone (or succeed side by side), each followed by the proof that the
// server still works: "/health" answers and the group records a take whose three videos have
// equal frame counts.
TEST_F(QuiltraProcessTest, NoCameraRequestStopsOrHangsTheServer) {
  // The home folder given to the server lies below the test's base folder, so "~/takes" resolves
  // there and not in the home of whoever runs the tests.
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});
  const Json configs = synthetic_camera_configs();
  // Fatal because front() below needs at least one camera.
  ASSERT_EQ(configs.size(), 3u);
  std::vector<std::string> camera_ids;
  for (const auto& [id, config] : configs.items()) camera_ids.push_back(id);
  const std::string first_camera = camera_ids.front();

  auto post_apply = [](const Json& body_configs) {
    return testing::http_request(PORT, "POST", "/tamselcam/camera/group/apply",
                                 apply_body(body_configs));
  };
  // Builds a fresh set of configs with one key changed for the first camera only. The shared
  // configs stay untouched, so the loop below can always apply them to restore the normal
  // settings.
  auto with = [&](const std::string& key, const Json& value) {
    return synthetic_camera_configs([&](Json& edited) { edited[first_camera][key] = value; });
  };
  // Searches the raw body, so the check does not depend on which JSON field carries the message.
  auto expect_answer = [](const testing::ClientResponse& answer, int status,
                          const std::string& detail) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_NE(answer.body.find(detail), std::string::npos)
        << "detail should name '" << detail << "': " << answer.body;
  };
  // Two requests sent together, the second `delay` after the first.
  auto side_by_side = [](std::function<testing::ClientResponse()> first,
                         std::function<testing::ClientResponse()> second,
                         std::chrono::milliseconds delay) {
    testing::ClientResponse first_answer;
    std::thread sender([&] { first_answer = first(); });
    // The delay counts from the creation of the thread, not from the sending of its request. With
    // a delay of 0 either request may reach the server first.
    std::this_thread::sleep_for(delay);
    auto second_answer = second();
    // The thread writes first_answer, so it may be read only after the join. That order is what
    // makes a lock unnecessary.
    sender.join();
    return std::pair{first_answer, second_answer};
  };

  ASSERT_EQ(post_apply(configs).status, 200);
  // Numbers the takes so that each gets a new name, since a used name is refused with 409. One
  // take before the loop and one after each of the eight rows give "after_0" to "after_8".
  int takes = 0;
  auto record_a_take = [&] {
    const std::string name = "after_" + std::to_string(takes++);
    auto started = testing::http_request(
        PORT, "POST", "/tamselcam/camera/group/all/record/start",
        Json{{"recording_name", name}, {"recording_directory", "~/takes"}}.dump());
    // A fatal check inside a lambda returns from the lambda only, so the test itself continues
    // with its next statement.
    ASSERT_EQ(started.status, 200) << started.body;
    // Leaves time for frames to arrive, since expect_finished_take requires more than zero of
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    auto stopped = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(stopped.json().size(), 1u) << stopped.body;
    EXPECT_EQ(stopped.json()[0]["recording_name"], name);
    expect_finished_take(stopped.json()[0], camera_ids);
  };
  record_a_take();  // "after_0", the take the first row tries to record again

  // One case of the table: the name labels failures, and requests sends the calls and checks their
  // answers. The closures hold references to locals of this test, so the rows must not outlive it.
  struct Row {
    std::string name;
    std::function<void()> requests;
  };
  const std::vector<Row> rows = {
      {"a take name used before",
       [&] {
         auto again = testing::http_request(
             PORT, "POST", "/tamselcam/camera/group/all/record/start",
             R"({"recording_name": "after_0", "recording_directory": "~/takes"})");
         // The message must show the full path, with "~" already replaced by the home folder given
         // at the start.
         expect_answer(again, 409, (home / "takes" / "after_0").string());
         EXPECT_NE(again.body.find("already holds an earlier take"), std::string::npos)
             << again.body;
       }},
      {"a writer FourCC no writer knows",
       [&] {
         expect_answer(post_apply(with("writer_fourcc", "ZZZZ")), 422,
                       "unknown writer_fourcc 'ZZZZ'");
       }},
      {"a capture FourCC of two characters",
       [&] {
         expect_answer(post_apply(with("capture_fourcc", "AB")), 422,
                       "capture_fourcc must be empty or exactly 4");
       }},
      {"one colour channel",
       [&] {
         expect_answer(post_apply(with("color_channels", 1)), 422, "color_channels must be 3");
       }},
      {"a live capture FourCC the device refuses",
       [&] {
         // "H264" has the required four characters, so it gets past the check that answers 422 and
         // fails only at the camera. That is why this row expects 500.
         expect_answer(post_apply(with("capture_fourcc", "H264")), 500,
                       "Camera " + first_camera + " refused the requested settings");
       }},
      {"two overlapping applies",
       [&] {
         auto [first, second] = side_by_side([&] { return post_apply(with("rotation", 1)); },
                                             [&] { return post_apply(with("rotation", -1)); },
                                             std::chrono::milliseconds(0));
         EXPECT_EQ(first.status, 200) << first.body;
         EXPECT_EQ(second.status, 200) << second.body;
         // The ids are read only from two successful answers, since a failed one need not carry a
         // group_id. Equal ids show that both applies ended on the same group instead of opening a
         // second one.
         if (first.status == 200 && second.status == 200) {
           EXPECT_EQ(first.json()["group_id"], second.json()["group_id"]);
         }
       }},
      {"a record start with no group",
       [&] {
         ASSERT_EQ(
             testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all").status,
             200);
         auto started =
             testing::http_request(PORT, "POST", "/tamselcam/camera/group/all/record/start");
         expect_answer(started, 500, "No camera group to record with");
       }},
      {"close all during a group's start",
       [&] {
         // The group is new (the row before closed every group), so its start takes a while.
         auto [applied, closed] = side_by_side(
             [&] { return post_apply(configs); },
             [] {
               return testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all");
             },
             std::chrono::milliseconds(200));
         // Both calls must succeed, whichever finishes first. Whether a group is left open is not
         // checked, and the apply after each row makes that irrelevant.
         EXPECT_EQ(applied.status, 200) << applied.body;
         EXPECT_EQ(closed.status, 200) << closed.body;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    row.requests();
    // The limit covers the row's own requests, not the take recorded afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
        << "the requests took too long";
    // Fatal in the test body itself, so a server that no longer answers ends the test here and the
    // remaining rows do not fail for the same cause.
    ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200) << server->output_so_far();
    ASSERT_EQ(post_apply(configs).status, 200);  // the group as before (made anew after a close)
    record_a_take();
  }
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// One long session whose order matters: the child processes are listed before any group exists,
// the takes need the group from the first successful apply, and the second group is left open on
// purpose for the shutdown.
TEST_F(QuiltraProcessTest, CameraGroupRecordsThreeSyntheticCamerasOverHttp) {
  const auto home = base_folder_ / "home";
  std::filesystem::create_directories(home);
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});

  auto detected = testing::http_request(PORT, "POST", "/tamselcam/camera/detect");
  ASSERT_EQ(detected.status, 200) << detected.body;
  const Json cameras = detected.json()["cameras"];
  ASSERT_EQ(cameras.size(), 3u);
  Json configs = Json::object();
  std::vector<std::string> camera_ids;
  for (const auto& camera : cameras) {
    const std::string id = camera["camera_id"];
    camera_ids.push_back(id);
    // The configs are keyed by camera id and repeat that id inside. Detection calls the device
    // number "index", while the apply request expects "camera_index".
    configs[id] = {{"camera_id", id},
                   {"camera_index", camera["index"]},
                   {"resolution", {{"height", 240}, {"width", 320}}},
                   {"framerate", 30.0}};
  }
  // Kept as text because the same body is sent again for the second group. Within this test the
  // name hides the function apply_body.
  const std::string apply_body = Json{{"camera_configs", configs}}.dump();
  // The baseline for new_children: children that already run here are not counted as workers of a
  // group. If the server had child 10 before and has 10, 11, 12 and 13 later, new_children returns
  // 11, 12 and 13.
  const auto other_children = children_of(server->pid());
  auto new_children = [&] {
    std::vector<pid_t> found;
    for (pid_t child : children_of(server->pid())) {
      if (std::find(other_children.begin(), other_children.end(), child) == other_children.end()) found.push_back(child);
    }
    return found;
  };
  // A camera that cannot be opened fails its group's start, and the server goes on.
  auto missing = testing::http_request(PORT, "POST", "/tamselcam/camera/group/apply",
                                       R"({"camera_configs": {"gone": {"camera_id": "gone", "camera_index": 9}}})");
  EXPECT_EQ(missing.status, 500) << missing.body;
  EXPECT_NE(missing.json()["detail"].get<std::string>().find("gone"), std::string::npos) << missing.body;
  ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  auto applied = testing::http_request(PORT, "POST", "/tamselcam/camera/group/apply", apply_body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  const std::string group_id = applied.json()["group_id"];
  EXPECT_EQ(group_id.size(), 6u);
  ASSERT_EQ(applied.json()["camera_configs"].size(), 3u);
  for (const auto& id : camera_ids) EXPECT_EQ(applied.json()["camera_configs"][id]["resolution"]["width"], 320);
  // These pids are saved while the group is open, because after the close they could no longer be
  // found among the server's children. The bound is a minimum, so helper processes beyond one per
  // camera are allowed.
  const auto workers = new_children();
  EXPECT_GE(workers.size(), 3u);

  // A state-changing GET from another site is refused.
  auto foreign = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop", "",
                                       {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);

  // A take with the defaults, started at once after the apply, lands below the home folder.
  auto started = testing::http_request(PORT, "POST", "/tamselcam/camera/group/all/record/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "true");
  auto again = testing::http_request(PORT, "POST", "/tamselcam/camera/group/all/record/start");
  // The refusal must leave the running take alone: the stop below still has to deliver it
  // complete.
  EXPECT_EQ(again.status, 500) << "a second take while one records is refused: " << again.body;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto stopped = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_EQ(stopped.json().size(), 1u);
  const std::string default_path = stopped.json()[0]["recording_path"];
  // rfind with position 0 can match only at the very start, so a result of 0 means that the path
  // begins with this folder. The rest of the path is not known here, as the request gave no name.
  EXPECT_EQ(default_path.rfind((home / "tamselcam_data" / "recordings").string(), 0), 0u) << default_path;
  expect_finished_take(stopped.json()[0], camera_ids);

  // The same request switches both ways and answers "true" each time. An even number of calls
  // leaves the group running, which the next take needs.
  for (int toggle = 0; toggle < 2; ++toggle) {  // pause, then unpause
    auto paused = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/pause_unpause");
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(paused.body, "true");
  }

  // A named take in a folder under the home folder, which the request creates.
  auto named = testing::http_request(PORT, "POST", "/tamselcam/camera/group/all/record/start",
                                     R"({"recording_name": "take_two", "recording_directory": "~/takes"})");
  ASSERT_EQ(named.status, 200) << named.body;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stopped = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_EQ(stopped.json().size(), 1u);
  EXPECT_EQ(stopped.json()[0]["recording_path"], (home / "takes" / "take_two").string());
  expect_finished_take(stopped.json()[0], camera_ids);

  auto nothing = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
  // Stopping when nothing records is no error: the answer is 200 with an empty list.
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.json(), Json::array());

  auto closed = testing::http_request(PORT, "DELETE", "/tamselcam/camera/group/close/all");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, "true");
  for (pid_t worker : workers) EXPECT_FALSE(still_running_after_wait(worker)) << "capture worker " << worker;

  // A group still open when the server ends: its workers and frame rings end with it.
  applied = testing::http_request(PORT, "POST", "/tamselcam/camera/group/apply", apply_body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // A group opened after the close gets a new id and does not take over the old one.
  EXPECT_NE(applied.json()["group_id"], group_id);
  // The first group's workers have ended by now, so this list holds processes started for the
  // second group. They are checked after the shutdown, which nothing but the server's own end
  // precedes.
  const auto open_workers = new_children();
  EXPECT_GE(open_workers.size(), 3u);
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
  for (pid_t worker : open_workers) EXPECT_FALSE(still_running_after_wait(worker)) << "worker " << worker;
}

// Splits at newlines and drops them. "a\n\nb\n" gives "a", "" and "b": an empty line in the middle
// is kept, but a final newline adds none. Text without a final newline still yields its last line,
// and empty text yields nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Bodies nested 100000 levels deep, to a route that takes no body, to an unknown path and to a
// route with a request model: each is answered, the server goes on, and no log line grows with
// the body.
TEST_F(QuiltraProcessTest, DeeplyNestedBodiesAreAnsweredAndLoggedBounded) {
  auto server = start();
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string objects;
  // Each level adds five characters and later one closing brace, so the finished body has 500000 +
  // 1 + 100000 = 600001 bytes, against 200000 for the arrays.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"/health", arrays, 405},
      {"/no/such/path", arrays, 404},
      {"/tamselcam/camera/group/apply", arrays, 422},
      {"/tamselcam/camera/group/apply", objects, 422},
  };
  for (const auto& [path, body, status] : cases) {
    SCOPED_TRACE(path);
    auto answer = testing::http_request(PORT, "POST", path, body);
    // Only the start of the answer is printed, so that an answer echoing the body cannot flood the
    // test log.
    EXPECT_EQ(answer.status, status) << answer.body.substr(0, 300);
    ASSERT_EQ(testing::http_request(PORT, "GET", "/health").status, 200) << "the server survives";
  }
  ASSERT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);

  // Read after the server has ended, so the output and the log files include what it wrote while
  // shutting down.
  const std::string output = server->output_so_far();
  // The four bodies add up to 3 * 200000 + 600001 = 1200001 bytes, more than the limit of 1048576,
  // so output that held each of them in full would fail.
  EXPECT_LT(output.size(), 1u << 20);
  std::string log_text;
  // Joins every ".log" file below the base folder, so the check does not depend on the name or
  // place of the log.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base_folder_)) {
    if (entry.path().extension() == ".log") {
      std::ifstream file(entry.path());
      log_text.append(std::istreambuf_iterator<char>(file), {});
    }
  }
  EXPECT_FALSE(log_text.empty()) << "the log file";
  for (const std::string* text : std::array<const std::string*, 2>{&output, &log_text}) {
    // The smallest body has 200000 characters, ten times this limit, so a line holding a whole
    // body fails.
    for (const auto& line : lines_of(*text)) EXPECT_LT(line.size(), 20000u) << line.substr(0, 200);
    EXPECT_NE(text->find("Request FAILED: POST http://localhost:53117/no/such/path [404]"),
              std::string::npos);
    std::size_t truncated = 0;
    // Counts the truncation notes, resuming one character past each hit so that the same note is
    // not found twice. At least four are needed, one for each case.
    for (auto at = text->find("... [truncated: "); at != std::string::npos;
         at = text->find("... [truncated: ", at + 1)) {
      ++truncated;
    }
    EXPECT_GE(truncated, cases.size()) << "each received body is logged cut, with a note";
  }
}

}  // namespace
}  // namespace quiltra::server

// The worker check comes first because a process started as a worker must do its work and return
// that code without running the tests. In a normal run the result is empty and main goes on.
int main(int argc, char** argv) {
  // The in-process tests of this program start workers that run this program again.
  if (auto code = quiltra::runtime::run_worker_if_requested(argc, argv)) return *code;
  // Child processes inherit the network namespace, so the servers started by the tests and the
  // requests sent from here share one loopback.
  quiltra::server::enter_private_network_namespace();  // before any thread starts
  // Line by line: what a test printed reaches the log even when the test is killed at its time
  // limit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
