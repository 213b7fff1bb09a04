// Hostile or careless requests to the built `quiltra` program, one table row each, while another
// thread polls "/health" all along: no row may hold the health answer up, and afterwards the
// server still serves a listing and a camera detection on a fresh connection.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/health_poller.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// {"k0":0,"k1":0,...}: distinct keys, about 11 bytes each.
std::string wide_object(int keys, const std::string& first_members = "") {
  // `first_members` goes in as it stands, so it must be valid JSON members without a trailing
  // comma.
  std::string text = "{" + first_members;
  // Only the very first member goes without a comma. Two keys alone give {"k0":0,"k1":0}; after
  // "a":1 they give {"a":1,"k0":0,"k1":0}.
  for (int i = 0; i < keys; ++i)
    text += (i || !first_members.empty() ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// The error_code overload does not throw: a file that cannot be read counts as 0 bytes. Callers
// use the difference of two readings as the growth of the log.
long log_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<long>(size);
}

// "VmRSS" or "VmHWM" of the process, in bytes.
long memory_of(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon belongs to the match, so a longer field name with the same beginning is not taken.
    // stol skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 =
    // 2,097,152 bytes.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// User and system CPU time of the process, in seconds.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The second field is the program name in parentheses and may itself hold spaces or brackets.
  // Reading therefore starts two characters after the last ')', which makes the first word read
  // field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks, hence the division by _SC_CLK_TCK:
  // 150 and 50 ticks at 100 ticks a second are 2.0 s. The count starts at 3 to match the numbering
  // of the whole line.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Adds the files the load rows need to the process fixture: fake programs, a small recording and
// the path of the server's log. All of them lie under `base_folder_`.
class ServerLoadTest : public QuiltraProcessTest {
 protected:
  // Gives the first ".log" entry found, or an empty path when there is none. The directory must
  // exist already, because the iterator throws otherwise; the test therefore calls this after
  // start().
  fs::path log_file() {
    for (const auto& entry :
         fs::directory_iterator(base_folder_ / "logs_info_and_settings" / "logs")) {
      if (entry.path().extension() == ".log") return entry.path();
    }
    return {};
  }
  // The stream is a temporary that closes at the end of its statement. The script is thus complete
  // and no longer open for writing before it is made executable and run; Linux refuses to execute
  // a file that is still open for writing.
  void write_program(const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << script;
    ::chmod(path.c_str(), 0755);
  }
  // Makes "take_1" with three videos, cam_0 to cam_2, of 30 frames at 30 frames a second, so one
  // second each. The bundle row relies on the 30, and the check after the rows on there being one
  // recording.
  void make_recording() {
    const fs::path videos = base_folder_ / "recordings" / "take_1" / "synchronized_videos";
    fs::create_directories(videos);
    for (int camera = 0; camera < 3; ++camera) {
      auto out = runtime::run_program(
          std::vector<std::string>{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=30", "-frames:v", "30", "-c:v", "mpeg4",
                                   (videos / ("cam_" + std::to_string(camera) + ".mp4")).string()},
          {.time_limit = std::chrono::seconds(120)});
      ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    }
  }
};

// Runs `count` requests at once, each on its own connection; their answers.
std::vector<testing::ClientResponse> concurrently(
    int count, const std::function<testing::ClientResponse()>& request) {
  // launch::async gives each request a thread of its own. The default policy could defer a call
  // until get(), and the requests would then run one after another.
  std::vector<std::future<testing::ClientResponse>> pending;
  for (int i = 0; i < count; ++i) pending.push_back(std::async(std::launch::async, request));
  std::vector<testing::ClientResponse> answers;
  // get() waits, so the function returns only when each request has ended, with the answers in
  // starting order. An exception from a request is thrown again here.
  for (auto& answer : pending) answers.push_back(answer.get());
  return answers;
}

// Each row is a closure over the locals of this test, so the server, the log path and the folders
// must outlive run_rows(). An ASSERT inside a row leaves only that row's closure, not the test.
TEST_F(ServerLoadTest, NoRequestHoldsUpTheHealthAnswerOrTheRoutesAfterIt) {
  make_recording();
  const fs::path bin = base_folder_ / "bin";
  // The two synthetic cameras are the two that the detection after the rows must find.
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=2", "QUILTRA_SYNTHETIC_MICROPHONES=0"});
  const pid_t pid = server->pid();
  const fs::path log = log_file();
  ASSERT_FALSE(log.empty());

  HealthPoller poller;
  // Taken before the first row, so that the health answers under load can be compared with those
  // of this machine at rest.
  const auto idle = idle_window(poller);
  const std::vector<LoadRow> rows = {
      {"150,000-key object to a missing path, text/plain, foreign Origin",
       [&] {
         // The body is about 1.7 MB. text/plain is a type that a browser may send to another
         // origin without a preflight request, so the size reaches the server with no question
         // asked first.
         auto answer = testing::http_request(
             PORT, "POST", "/no/such/path", wide_object(150000),
             {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}});
         EXPECT_EQ(answer.status, 404);
       }},
      {"150,000-key object to a route with a body model",
       [&] {
         auto answer = testing::http_request(
             PORT, "POST", "/quiltra/blender/export",
             wide_object(150000, "\"recordingFolderPath\":\"/no/such/take\""));
         // The detail names the folder, which shows that the body with its 150,000 undeclared keys
         // was read and got as far as the folder check. The ASSERT guards the look into the JSON
         // below.
         ASSERT_EQ(answer.status, 400) << answer.body.substr(0, 300);
         EXPECT_EQ(answer.json()["detail"], "Recording folder not found: /no/such/take");
       }},
      {"120,000-key object as a websocket text message (the most that fits its 1 MiB limit)",
       [&] {
         if (!websocket_client_available()) {
           std::cout << "node with ws is not installed: the websocket row is left out\n";
           return;
         }
         // The ping follows the large message on the same connection, so a pong within 60 s shows
         // that the connection survived the message and is still being read.
         const Json report = run_websocket_client(
             {{"mode", "script"},
              {"steps", Json::array({{{"sendWideObject", 120000}},
                                     {{"send", "ping"}},
                                     {{"waitFor", "pong"}, {"timeout", 60000}}})}});
         // The script has a single waitFor step. Without a "waited" event the flag stays false and
         // the row fails.
         bool answered = false;
         for (const auto& event : events_of(report)) {
           if (event.value("kind", "") == "waited") answered = event["found"].get<bool>();
         }
         EXPECT_TRUE(answered) << report.dump().substr(0, 500);
       }},
      {"six concurrent installs with a 'blender' that runs 8 s",
       [&] {
         // Run one after another, six installs would take at least 48 s; the poller asks for the
         // health answer all the while.
         write_program(bin / "slow" / "blender", "#!/bin/sh\nsleep 8\n");
         const std::string body =
             Json{{"blenderExePath", (bin / "slow" / "blender").string()}}.dump();
         for (const auto& answer : concurrently(6, [&] {
                return testing::http_request(PORT, "POST", "/quiltra/blender/addon/install", body);
              })) {
           EXPECT_EQ(answer.status, 200) << answer.body;
         }
       }},
      {"a 'blender' that prints 100 MB",
       [&] {
         // head stops after exactly 100,000,000 bytes, and yes then ends on the closed pipe, so
         // the program finishes by itself.
         write_program(bin / "loud" / "blender",
                       "#!/bin/sh\nyes 'Blender says hello' | head -c 100000000\n");
         // VmHWM is the peak since the process started and does not fall when memory is given
         // back. Comparing it with the resident size before the row also catches a buffer that was
         // freed before the reading; a peak from an earlier row counts too.
         const long rss_before = memory_of(pid, "VmRSS");
         const long log_before = log_size(log);
         auto answer = testing::http_request(
             PORT, "POST", "/quiltra/blender/addon/install",
             Json{{"blenderExePath", (bin / "loud" / "blender").string()}}.dump());
         EXPECT_EQ(answer.status, 200) << answer.body;
         std::cout << "  100 MB of output: peak memory +"
                   << (memory_of(pid, "VmHWM") - rss_before) / 1e6 << " MB, log +"
                   << log_size(log) - log_before << " bytes\n";
         EXPECT_LT(memory_of(pid, "VmHWM") - rss_before, 150L << 20)
             << "the server kept the output";
         // 5 << 20 is 5,242,880 bytes, about a nineteenth of the output: the log may hold an
         // extract, but not the whole.
         EXPECT_LT(log_size(log) - log_before, 5L << 20) << "the log holds the output";
       }},
      {"340 idle connections with the descriptor limit at 300",
       [&] {
         // With no new limit given, prlimit only reads the server's present one, which is kept to
         // be put back at the end of the row.
         rlimit old{};
         ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
         rlimit lower = old;
         // Only the soft limit goes down. The hard limit stays, so the soft one can be raised
         // again without privileges. 300 is below the 340 connections, so the server must run out
         // of descriptors while some still wait to be accepted.
         lower.rlim_cur = 300;
         ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0);
         std::vector<int> idle_connections;
         for (int i = 0; i < 340; ++i) idle_connections.push_back(testing::connect_loopback(PORT));
         // The readings start once the connections are open, so the cost of opening them is not
         // counted.
         const long log_before = log_size(log);
         const double cpu_before = cpu_seconds_of(pid);
         const auto start = Clock::now();
         // This row sends nothing during these 3 s, so the server should be nearly idle although
         // connections are still waiting.
         std::this_thread::sleep_for(std::chrono::seconds(3));
         const double wall = std::chrono::duration<double>(Clock::now() - start).count();
         const double cpu = cpu_seconds_of(pid) - cpu_before;
         std::cout << "  descriptors used up: " << cpu / wall * 100 << " % of a core, log +"
                   << log_size(log) - log_before << " bytes\n";
         // The limit is 0.6 s of processor time in 3 s. A loop that retries a failing accept
         // without a pause would come close to 1.0, a whole core.
         EXPECT_LT(cpu / wall, 0.2) << "the accept loop spins";
         EXPECT_LT(log_size(log) - log_before, 1L << 20) << "the accept loop floods the log";
         // The connections are closed before the limit goes back up, so the rows that follow start
         // with neither held descriptors nor a low limit. A negative value is a connection that
         // was never opened.
         for (int fd : idle_connections) {
           if (fd >= 0) ::close(fd);
         }
         ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
       }},
      {"a foreign Host on the detect routes and the document; loopback hosts",
       [&] {
         for (const char* path :
              {"/quiltra/blender/detect", "/quiltra/ffmpeg/detect", "/openapi.json"}) {
           // The connection itself goes to loopback as before and only the Host header differs, so
           // the refusal must come from the header.
           auto refused = testing::http_request(PORT, "GET", path, "", {{"Host", "evil.example"}});
           ASSERT_EQ(refused.status, 403) << path;
           EXPECT_EQ(refused.json()["detail"], "Request for host evil.example refused") << path;
           // A loopback name is accepted with or without a port, and the IPv6 address in its
           // brackets.
           for (const char* host :
                {"localhost:53117", "127.0.0.1:53117", "[::1]:53117", "localhost"}) {
             EXPECT_EQ(testing::http_request(PORT, "GET", path, "", {{"Host", host}}).status, 200)
                 << path << host;
           }
         }
       }},
      {"64 concurrent bundles",
       [&] {
         // How many of the 64 get a place depends on timing, so the row fixes no number: each
         // answer must be a full bundle or a proper refusal, and at least one must be a bundle.
         int served = 0;
         for (const auto& answer : concurrently(64, [] {
                return testing::http_request(PORT, "GET", "/quiltra/playback/take_1/bundle");
              })) {
           if (answer.status == 200) {
             ++served;
             EXPECT_EQ(answer.json()["total_frames"], 30);
           } else {
             // Beyond the bound of its lane: refused at once, with the reason.
             EXPECT_EQ(answer.status, 503) << answer.body;
             EXPECT_NE(answer.body.find("The server is busy"), std::string::npos) << answer.body;
             // Looking with count() first keeps at() from throwing. A missing header reads as ""
             // and fails the comparison instead of ending the row.
             EXPECT_EQ(answer.headers.count("retry-after") ? answer.headers.at("retry-after") : "",
                       "1");
           }
         }
         std::cout << "  bundles served: " << served << " of 64\n";
         EXPECT_GE(served, 1);
       }},
  };

  // Asks for things that need the file and camera routes, not just "/health", to show that the
  // rows left them working. The sizes are checked only after a 200, since an error body has
  // another shape.
  run_rows(poller, idle, rows, [] {
    auto listing = testing::http_request(PORT, "GET", "/quiltra/playback/recordings");
    EXPECT_EQ(listing.status, 200) << listing.body;
    if (listing.status == 200) {
      EXPECT_EQ(listing.json().size(), 1u);
    }
    auto cameras = testing::http_request(PORT, "POST", "/tamselcam/camera/detect");
    EXPECT_EQ(cameras.status, 200) << cameras.body;
    if (cameras.status == 200) {
      EXPECT_EQ(cameras.json()["cameras"].size(), 2u);
    }
  });
  // This test ends the server through its own route; the other test in this file ends it with a
  // signal.
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// "frame,timestamp" and `rows` rows: about 20 bytes a row.
void write_timestamp_table(const fs::path& path, int rows) {
  fs::create_directories(path.parent_path());
  std::string text = "frame,timestamp\n";
  // Reserving about 72 MB for 3,000,000 rows spares most of the repeated copying while the text
  // grows.
  text.reserve(static_cast<std::size_t>(rows) * 24);
  // The rows are 1/30 s apart and to_string prints six decimals, so row 30 reads
  // "30,1700000001.000000".
  for (int i = 0; i < rows; ++i)
    text += std::to_string(i) + "," + std::to_string(1'700'000'000.0 + i / 30.0) + "\n";
  std::ofstream(path, std::ios::binary) << text;
}

// Sends each request on a connection of its own and closes it at once, before any answer.
void abandon_requests(int count, const std::string& target) {
  // HTTP/1.1 requires the Host header, and the empty line completes the request: the server gets a
  // whole request to work on, not a broken one.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:53117\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = testing::connect_loopback(PORT);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send. Without
    // it, SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::close(fd);
  }
}

// A served answer, or the lane's refusal with its reason and Retry-After.
bool served_or_busy(const testing::ClientResponse& answer) {
  // Some of the routes may answer 201. A status other than these and 503 is recorded as a failure
  // and still returns false, so the caller skips the body and goes on with the next answer.
  if (answer.status == 200 || answer.status == 201) return true;
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_NE(answer.body.find("The server is busy"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.headers.count("retry-after") ? answer.headers.at("retry-after") : "", "1");
  return false;
}

// Clock is the steady clock, so a change of the system time during a test does not distort the
// result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Work that grows with files runs in its own bounded lane: listings, timestamp summaries over a
// 3,000,000-row table and copies of large videos never hold up "/health"; requests whose client
// has gone are dropped before they run and do not delay the answers after them or the exit.
TEST_F(ServerLoadTest, FileWorkAndAbandonedRequestsNeverHoldUpTheHealthAnswer) {
  make_recording();
  constexpr int ROWS = 3'000'000;
  // Only cam_0 gets a table. The listing row expects its 3,000,000 rows as total_frames, not the
  // 30 frames of the videos.
  write_timestamp_table(base_folder_ / "recordings" / "take_1" / "synchronized_videos" /
                            "timestamps" / "cam_0_timestamps.csv",
                        ROWS);
  // Two videos whose copies take a while (their content does not matter to the copy).
  const fs::path large = base_folder_ / "large";
  fs::create_directories(large);
  std::vector<std::string> large_videos;
  for (const char* name : {"cam_a.mp4", "cam_b.mp4"}) {
    // 200 << 20 is 209,715,200 bytes a file. The stream closes with the statement, so both files
    // are complete before the server starts.
    std::ofstream(large / name, std::ios::binary) << std::string(200 << 20, '\1');
    large_videos.push_back((large / name).string());
  }
  // Synchronisation work folders go inside the test's folder.
  auto server = start({"QUILTRA_SYNTHETIC_CAMERAS=0", "QUILTRA_SYNTHETIC_MICROPHONES=0",
                       "TMPDIR=" + base_folder_.string()});
  HealthPoller poller;
  const auto idle = idle_window(poller);
  // cam_0 is the camera with the large table, so each of these requests is an expensive one.
  const std::string summary = "/quiltra/playback/take_1/videos/cam_0/timestamps";

  const std::vector<LoadRow> rows = {
      {"16 concurrent listings over a 3,000,000-row timestamp table",
       [&] {
         int served = 0;
         for (const auto& answer : concurrently(16, [] {
                return testing::http_request(PORT, "GET", "/quiltra/playback/recordings");
              })) {
           if (!served_or_busy(answer)) continue;
           ++served;
           EXPECT_EQ(answer.json()[0]["total_frames"], ROWS);
         }
         EXPECT_GE(served, 1);
       }},
      {"12 concurrent timestamp summaries of that table",
       [&] {
         int served = 0;
         for (const auto& answer :
              concurrently(12, [&] { return testing::http_request(PORT, "GET", summary); })) {
           if (!served_or_busy(answer)) continue;
           ++served;
           EXPECT_EQ(answer.json()["row_count"], ROWS);
         }
         EXPECT_GE(served, 1);
       }},
      {"6 concurrent synchronize requests over two 200 MB videos",
       [&] {
         // If all six were served, they would copy 6 * 2 * 209,715,200 bytes, about 2.5 GB.
         // Refusals are allowed here too, as long as one request gets through.
         const std::string body = Json{{"videoPaths", large_videos}}.dump();
         int served = 0;
         for (const auto& answer : concurrently(6, [&] {
                return testing::http_request(PORT, "POST", "/quiltra/mocap/recording/synchronize",
                                             body);
              })) {
           if (served_or_busy(answer)) ++served;
         }
         EXPECT_GE(served, 1);
       }},
      {"60 abandoned timestamp summaries, then /health at once and a summary soon",
       [&] {
         abandon_requests(60, summary);
         const auto start = Clock::now();
         EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
         // The limit comes from the idle measurement, so a slow machine gets a correspondingly
         // longer one.
         EXPECT_LT(seconds_since(start), health_deadline(idle));
         // The abandoned work gives its places up as the lane comes to it: a live client is served
         // within the time of a few summaries, not after all of them.
         testing::ClientResponse answer;
         const auto asked = Clock::now();
         // Only a 503 is asked again, every 50 ms; another status ends the loop at once. The
         // assignment in the condition keeps the last answer for the checks below.
         while ((answer = testing::http_request(PORT, "GET", summary)).status == 503 &&
                seconds_since(asked) < 30) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         EXPECT_EQ(answer.status, 200) << answer.body;
         std::cout << "  a live summary was served " << seconds_since(asked)
                   << " s after 60 abandoned ones\n";
         // The loop may go on for 30 s, longer than the 10 s allowed, so a late answer is still
         // received and its time printed before this check fails.
         EXPECT_LT(seconds_since(asked), 10.0);
       }},
      {"the Host header: loopback names, none, two",
       [&] {
         // The heads are written out by hand so that Host can be missing or doubled. A missing
         // Host is refused in HTTP/1.1 but not in 1.0; two are refused in either order, even when
         // equal. A trailing dot is accepted after localhost, in either case, but not after
         // 127.0.0.1.
         const struct {
           std::string head;  // request line and headers
           int status;
         } cases[] = {
             {"GET /health HTTP/1.1\r\nHost: localhost.:53117\r\n", 200},
             {"GET /health HTTP/1.1\r\nHost: LOCALHOST.\r\n", 200},
             {"GET /health HTTP/1.1\r\nHost: 127.0.0.1.:53117\r\n", 403},
             {"GET /health HTTP/1.1\r\nHost: localhost.evil.example\r\n", 403},
             {"GET /health HTTP/1.1\r\n", 400},
             {"GET /health HTTP/1.0\r\n", 200},
             {"GET /health HTTP/1.1\r\nHost: localhost:53117\r\nHost: evil.example\r\n", 400},
             {"GET /health HTTP/1.1\r\nHost: evil.example\r\nHost: localhost:53117\r\n", 400},
             {"GET /health HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n", 400},
             {"GET /websocket/connect HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
              400},
         };
         // Each head ends after its last header. The loop adds the request to close the connection
         // after the answer and the empty line that ends the head.
         for (const auto& c : cases) {
           const auto answer = testing::parse_answer(
               testing::exchange_raw(PORT, c.head + "Connection: close\r\n\r\n"));
           EXPECT_EQ(answer.status, c.status) << c.head;
         }
       }},
  };
  // These rows leave no camera or listing to check, so a healthy answer is enough between them.
  run_rows(poller, idle, rows,
           [] { EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200); });

  // The exit does not wait for the work of clients that have gone.
  abandon_requests(40, summary);
  // The clock starts after the 40 requests were sent, so it covers only the exit.
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  // An exit code of 0 means the server went through its orderly shutdown and was not ended by the
  // signal itself.
  EXPECT_EQ(server->wait_for_exit(), 0);
  std::cout << "exit " << seconds_since(signalled)
            << " s after SIGTERM with 40 abandoned requests\n";
  // With no take being recorded, the server waits at most its EXIT_GRACE of 3 s for running
  // requests, which leaves 2 s for the rest of the shutdown.
  EXPECT_LT(seconds_since(signalled), 5.0);
}

}  // namespace
}  // namespace quiltra::server
