// The recording library on the built `quiltra` program, over recordings made in a temporary
// recordings folder (ffmpeg clips, timestamp tables, calibration, schema, Parquet): the listing,
// recording ids that lead outside, video sources, statistics, calibration, schema, timestamps,
// Parquet by path, streamed videos with byte ranges read back by curl and ffprobe, a 2 GB file
// streamed in bounded memory, and the refusal of foreign origins and hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/api/http/http_test_client.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Builds a tree of recordings with known frame counts, timestamps and deliberate defects, asks a
// running server about it over HTTP, and compares the answers with values that follow from that
// tree. The fixture writes the tree before each test, so a number changed there, such as 10 frames
// or 9.95 seconds, must change in the expectations too. One test sends its requests mostly from a
// table of targets, statuses and checks; the other drives curl and ffprobe while a second thread
// samples the server's memory. Requests need the server started first, and files are read and
// written as raw bytes so that bodies compare exactly.
const std::string MAY = "2024-05-01T10_00_00_gmt+2";
const std::string JUNE = "2024-06-01T09_00_00_gmt+2";
const std::string PLAYBACK = "/quiltra/playback/";

// HTTP header names may come in any case, so header text is lowered before it is searched. The
// cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The limit applies to every external program here, from a short ffmpeg call to the 2 GB download,
// so a stuck one ends the wait after two minutes.
runtime::ProgramOutput run(std::vector<std::string> argv) {
  return runtime::run_program(argv, {.time_limit = std::chrono::seconds(120)});
}

// Makes a 64x48 test pattern at 30 frames per second, so `frames` also sets the length: 10 frames
// last 0.33 s. It returns void because ASSERT_EQ can only be used in such a function.
void make_clip(const fs::path& path, int frames) {
  fs::create_directories(path.parent_path());
  auto out = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30",
                  "-frames:v", std::to_string(frames), "-c:v", "mpeg4", path.string()});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller goes on to copy or serve it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Loads the whole file and then cuts out the part, so it suits the small clips, not the 2 GB one.
// A count beyond the end is shortened; an offset beyond the end makes substr throw.
std::string read_bytes(const fs::path& path, std::size_t offset = 0,
                       std::size_t count = std::string::npos) {
  std::ifstream file(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return all.substr(offset, count);
}

// Spreads the rows evenly from 0 to last_seconds: 300 rows up to 9.95 lie about 0.0333 s apart,
// close to a 30 fps camera.
std::string timestamp_table(int rows, double last_seconds) {
  std::string text =
      "recording_frame_number,connection_frame_number,timestamp.from_recording_start.sec\n";
  for (int i = 0; i < rows; ++i) {
    // With a single row the divisor would be 0 and the result not a number, so that row gets time
    // 0.
    const double t = rows > 1 ? last_seconds * i / (rows - 1) : 0.0;
    text += std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(t) + "\n";
  }
  return text;
}

// Each camera lacks something different: cam_1 has a matrix but no world_position, cam_0 the
// reverse. The calibration case expects cam_0 alone, with a null matrix.
const char* CALIBRATION = R"(
[cam_1]
name = "cam_1"
size = [ 64, 48 ]
matrix = [ [ 100.0, 0.0, 32.0 ], [ 0.0, 100.0, 24.0 ], [ 0.0, 0.0, 1.0 ] ]
distortions = [ 0.0, 0.0, 0.0, 0.0, 0.0 ]
rotation = [ 0.0, 0.0, 0.0 ]
translation = [ 0.0, 0.0, 0.0 ]
world_orientation = [ [ 1.0, 0.0, 0.0 ], [ 0.0, 1.0, 0.0 ], [ 0.0, 0.0, 1.0 ] ]

[cam_0]
name = "cam_0"
size = [ 64, 48 ]
world_position = [ 1.0, 2.0, 3.0 ]
world_orientation = [ [ 1.0, 0.0, 0.0 ], [ 0.0, 1.0, 0.0 ], [ 0.0, 0.0, 1.0 ] ]

[metadata]
groundplane_applied = true
)";

// Recordings made once for the whole suite; each test starts its own server over them.
class PlaybackProcessTest : public QuiltraProcessTest {
 protected:
  // googletest calls this before each test. The fs::copy_file calls throw if their target exists,
  // so the tree needs a fresh base folder every time.
  void SetUp() override {
    QuiltraProcessTest::SetUp();
    // A skip in the base class only returns from the base SetUp; without this check the recordings
    // would be made for a test that is not going to run.
    if (IsSkipped()) return;
    recordings_ = base_folder_ / "recordings";
    outside_ = base_folder_ / "outside";
    const fs::path may = recordings_ / MAY;
    make_clip(may / "synchronized_videos" / "cam_0.mp4", 10);
    fs::copy_file(may / "synchronized_videos" / "cam_0.mp4",
                  may / "synchronized_videos" / "cam_1.mp4");
    // 300 rows beside a clip of 10 frames: an answer of 300 total frames can only come from the
    // table, not from the video.
    write_text(
        may / "synchronized_videos" / "timestamps" / "camera_timestamps" / "cam_0_timestamps.csv",
        timestamp_table(300, 9.95));
    write_text(
        may / "synchronized_videos" / "timestamps" / "camera_timestamps" / "cam_1_timestamps.csv",
        timestamp_table(1, 0));
    // First in path order, but one data row: the statistics skip it.
    write_text(may / "synchronized_videos" / "timestamps" / "camera_timestamps" / "a_short.csv",
               timestamp_table(1, 0));
    // This file carries the recording's name, while June's bad_calibration.toml does not; the
    // calibration route is expected to find both.
    write_text(may / (MAY + "_camera_calibration.toml"), CALIBRATION);
    // Not a readable table on purpose: the route has to hand out the bytes as they are, so their
    // meaning plays no part.
    write_text(may / "output_data" / "quiltra_data_by_frame.parquet",
               "PAR1 not really a table PAR1");
    write_text(may / "output_data" / "table.csv", "a,b\n1,2\n");
    make_clip(outside_ / "secret.mp4", 5);
    // The link has a video's extension and sits among the real clips, so only following it to its
    // target shows that it leads out of the recordings folder.
    fs::create_symlink(outside_ / "secret.mp4", may / "synchronized_videos" / "evil.mp4");

    const fs::path june = recordings_ / JUNE;
    fs::create_directories(june / "synchronized_videos");
    fs::copy_file(may / "synchronized_videos" / "cam_0.mp4",
                  june / "synchronized_videos" / "cam_0.mp4");
    // Both June files are present but cannot be parsed. Their own routes must answer 500, while
    // the bundle must still answer 200 without them.
    write_text(june / "tracker_schema.json", "{not json");
    write_text(june / "bad_calibration.toml", "[cam_0\nsize = ");

    // An empty video folder is not enough: the recording is left out of the listing and its videos
    // route gives 404.
    fs::create_directories(recordings_ / "no_videos" / "synchronized_videos");
    // The clips differ in length, 10 and 12 frames; the source is expected to be available but not
    // valid.
    make_clip(recordings_ / "annotated_only" / "annotated_videos" / "cam_0_annotated.mp4", 10);
    make_clip(recordings_ / "annotated_only" / "annotated_videos" / "cam_1_annotated.mp4", 12);
    fs::create_directories(recordings_ / "root_videos");
    // The clip lies directly in the recording's folder, with no synchronized_videos folder around
    // it.
    fs::copy_file(may / "synchronized_videos" / "cam_0.mp4",
                  recordings_ / "root_videos" / "cam_0.mp4");
    // A blank, '#' and '&' all have to be escaped in a link: a bare '#' would end the URL's path
    // and '&' separates query values.
    fs::create_directories(recordings_ / "take #1" / "synchronized_videos");
    fs::copy_file(may / "synchronized_videos" / "cam_0.mp4",
                  recordings_ / "take #1" / "synchronized_videos" / "cam 1&2.mp4");
    write_text(recordings_ / "notes.txt", "a file");
    // The linked folder looks like a proper recording, so its absence from the listing is due to
    // where it lies and not to missing videos.
    fs::create_directories(outside_ / "stolen" / "synchronized_videos");
    fs::copy_file(outside_ / "secret.mp4",
                  outside_ / "stolen" / "synchronized_videos" / "cam_0.mp4");
    fs::create_directory_symlink(outside_ / "stolen", recordings_ / "escape");
  }

  testing::ClientResponse get(const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::http_request(PORT, "GET", target, "", headers);
  }

  // A path as a query value ('+' would read as a blank).
  static std::string query_path(const fs::path& path) {
    std::string text;
    // Turns "gmt+2" into "gmt%2B2". No other character is escaped, so a path containing '&', '#'
    // or a blank needs more than this.
    for (char c : path.string()) text += c == '+' ? std::string("%2B") : std::string(1, c);
    return text;
  }

  fs::path recordings_;
  fs::path outside_;
};

TEST_F(PlaybackProcessTest, TheLibraryAnswersEachCase) {
  auto server = start();
  const std::string may_id = MAY;  // '+' is a plain path character

  // The listing: June before May, folders without videos left out.
  auto list = get(PLAYBACK + "recordings");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  for (const auto& entry : list.json()) names.push_back(entry["name"]);
  // Left out: "no_videos", "annotated_only" (no synchronized or root videos), "escape" (a link
  // leading out of the recordings folder) and the plain file.
  const std::vector<std::string> expected_names = {"take #1", "root_videos", JUNE, MAY};
  EXPECT_EQ(names, expected_names);
  // The last entry is May because the expected order descends by name: 't', 'r', then "2024-06"
  // before "2024-05".
  const Json may = list.json().back();
  EXPECT_EQ(may["video_count"], 2);  // the link leading outside is not one of them
  EXPECT_EQ(may["total_frames"], 300);
  EXPECT_EQ(may["duration_seconds"], 9.95);
  // 300 frames over 9.95 s is 30.15, given to one decimal as 30.2.
  EXPECT_EQ(may["fps"], 30.2);
  EXPECT_EQ(may["status_summary"]["stages_total"], 5);
  EXPECT_EQ(may["status_summary"]["has_calibration_toml"], true);
  EXPECT_EQ(may["layout_validation"]["is_legacy_layout"], true);
  // Nineteen characters fit a date and time to the second with no fraction or zone; the value
  // itself is not compared.
  EXPECT_EQ(may["created_timestamp"].get<std::string>().size(), 19u);
  EXPECT_EQ(may["status"]["stages"].size(), 5u);

  // `check` may be null where the status says enough or the body is not JSON, as with a video.
  struct Case {
    std::string target;
    int status;
    std::function<void(const Json&)> check;
  };
  // Error messages name the resolved path, so the expected one is resolved too; otherwise a link
  // in the temporary folder's own path would make them differ.
  const fs::path may_path = fs::canonical(recordings_ / MAY);
  // Ids that lead outside, written plainly, percent-encoded or through a link, give 400; notes.txt
  // lies inside but is no folder and gives 404. An unknown source name still plays May's cam_0,
  // but is a 404 for root_videos.
  const std::vector<Case> cases = {
      {PLAYBACK + "../videos", 400,
       [](const Json& j) { EXPECT_EQ(j["detail"], "Invalid recording_id"); }},
      {PLAYBACK + "%2E%2E/videos", 400,
       [](const Json& j) { EXPECT_EQ(j["detail"], "Invalid recording_id"); }},
      {PLAYBACK + "escape/videos", 400,
       [](const Json& j) { EXPECT_EQ(j["detail"], "Invalid recording_id"); }},
      {PLAYBACK + "notes.txt/videos", 404,
       [](const Json& j) {
         // rfind with position 0 tests for a prefix; the rest of the message is a path that
         // depends on the temporary folder.
         EXPECT_EQ(j["detail"].get<std::string>().rfind("Recording directory not found: ", 0), 0u);
       }},
      {PLAYBACK + "annotated_only/videos", 200,
       [](const Json& j) {
         EXPECT_EQ(j["preferred_source"], "annotated");
         EXPECT_EQ(j["sources"]["annotated"]["available"], true);
         EXPECT_EQ(j["sources"]["annotated"]["valid"], false);
         EXPECT_EQ(j["sources"]["annotated"]["video_count"], 2);
         EXPECT_EQ(j["sources"]["synchronized"]["available"], false);
       }},
      {PLAYBACK + "root_videos/videos", 200,
       [](const Json& j) {
         // Root videos are reported under "synchronized" though never valid here, and their
         // stream_url carries no source parameter.
         EXPECT_EQ(j["preferred_source"], "synchronized");
         EXPECT_EQ(j["sources"]["synchronized"]["valid"], false);
         EXPECT_EQ(j["sources"]["synchronized"]["videos"][0]["stream_url"],
                   "/quiltra/playback/root_videos/videos/cam_0");
       }},
      {PLAYBACK + may_id + "/videos", 200,
       [](const Json& j) {
         EXPECT_EQ(j["preferred_source"], "synchronized");
         EXPECT_EQ(j["sources"]["synchronized"]["valid"], true);
         EXPECT_EQ(j["sources"]["synchronized"]["video_count"], 2);
         EXPECT_EQ(
             j["sources"]["synchronized"]["videos"][1]["stream_url"],
             "/quiltra/playback/2024-05-01T10_00_00_gmt%2B2/videos/cam_1?source=synchronized");
       }},
      {PLAYBACK + "no_videos/videos", 404, nullptr},
      {PLAYBACK + may_id + "/videos/cam_0?source=foo", 200, nullptr},
      {PLAYBACK + "root_videos/videos/cam_0?source=foo", 404,
       [](const Json& j) { EXPECT_EQ(j["detail"], "Video source 'foo' not found in recording"); }},
      {PLAYBACK + may_id + "/videos/evil", 404,
       [&](const Json& j) {
         EXPECT_EQ(j["detail"], "Video 'evil' not found in recording '" + MAY + "'");
       }},
      {PLAYBACK + may_id + "/calibration", 200,
       [](const Json& j) {
         // An ASSERT, because the lines below index the first camera. It leaves only this lambda,
         // so the remaining cases still run.
         ASSERT_EQ(j["cameras"].size(), 1u);
         EXPECT_EQ(j["cameras"][0]["id"], "cam_0");
         EXPECT_EQ(j["cameras"][0]["world_position"], Json::parse("[1.0, 2.0, 3.0]"));
         EXPECT_TRUE(j["cameras"][0]["matrix"].is_null());
         EXPECT_EQ(j["metadata"]["groundplane_applied"], true);
         // Checks the unit: a modification time in seconds would be a thousand times smaller and
         // fail.
         EXPECT_GT(j["mtimeMs"].get<double>(), 1.6e12);
       }},
      {PLAYBACK + JUNE + "/calibration", 500,
       [](const Json& j) {
         EXPECT_EQ(j["detail"].get<std::string>().rfind("Failed to parse calibration TOML: ", 0),
                   0u);
       }},
      {PLAYBACK + "root_videos/calibration", 404, nullptr},
      {PLAYBACK + may_id + "/tracker-schema", 200,
       [](const Json& j) { EXPECT_EQ(j["name"], "fallback"); }},
      {PLAYBACK + JUNE + "/tracker-schema", 500, nullptr},
      {PLAYBACK + may_id + "/bundle", 200,
       [](const Json& j) {
         EXPECT_EQ(j["recording_fps"], 30.2);
         EXPECT_EQ(j["total_frames"], 300);
         EXPECT_EQ(j["tracker_schema"]["name"], "fallback");
         EXPECT_EQ(j["calibration"]["cameras"].size(), 1u);
         EXPECT_EQ(j["timestamps"]["timestamps"]["cam_0"].size(), 300u);
         // The table of cam_1 exists, but its single data row counts as no data.
         EXPECT_EQ(j["timestamps"]["warnings"][0], "No timestamp data found for video 'cam_1'");
         EXPECT_EQ(j["status_summary"]["stages_total"], 5);
       }},
      {PLAYBACK + JUNE + "/bundle", 200,
       [](const Json& j) {
         // The broken schema gives way to the fallback and the broken calibration to null, so one
         // bad file does not cost the client the whole bundle.
         EXPECT_EQ(j["tracker_schema"]["name"], "fallback");
         EXPECT_TRUE(j["calibration"].is_null());
         EXPECT_EQ(j["total_frames"], 10);  // probed: no timestamp table
         EXPECT_EQ(j["recording_fps"], 30.0);
         // 10 frames at 30 fps last 0.333 s, given to two decimals.
         EXPECT_EQ(j["duration_seconds"], 0.33);
       }},
      {PLAYBACK + JUNE + "/videos/cam_0/timestamps", 200,
       [](const Json& j) {
         // A missing table is answered with 200, a warning and no rows, not as an error.
         EXPECT_EQ(j["warning"], "No timestamp data found for video 'cam_0'");
         EXPECT_EQ(j["row_count"], 0);
       }},
      {PLAYBACK + may_id + "/videos/cam_0/timestamps", 200,
       [](const Json& j) {
         EXPECT_EQ(j["row_count"], 300);
         EXPECT_EQ(j["headers"][2], "timestamp.from_recording_start.sec");
         EXPECT_EQ(j["file"], "cam_0_timestamps.csv");
       }},
      {PLAYBACK + "annotated_only/timestamps", 404, nullptr},
      {PLAYBACK + may_id + "/status", 200,
       [](const Json& j) { EXPECT_EQ(j["has_calibration_toml"], true); }},
      {PLAYBACK + "parquet?path=" + (outside_ / "secret.mp4").string(), 404, nullptr},
      {PLAYBACK + "parquet?path=" + query_path(recordings_ / MAY / "output_data" / "table.csv"),
       404,
       [&](const Json& j) {
         // The CSV file exists and lies inside the recordings folder; it is refused for not being
         // a Parquet file, with the same message as a missing one.
         EXPECT_EQ(j["detail"],
                   "Parquet file not found: " + (may_path / "output_data" / "table.csv").string());
       }},
      {PLAYBACK + "viewer", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << "\n" << answer.body.substr(0, 500);
    // The body is parsed only after the expected status, since an unexpected answer may not be
    // JSON at all.
    if (c.check && answer.status == c.status) {
      SCOPED_TRACE(c.target);
      c.check(answer.json());
    }
  }

  // The results table, by recording and by path, unchanged.
  const std::string table =
      read_bytes(recordings_ / MAY / "output_data" / "quiltra_data_by_frame.parquet");
  auto by_recording = get(PLAYBACK + may_id + "/parquet");
  EXPECT_EQ(by_recording.status, 200);
  EXPECT_EQ(by_recording.body, table);
  EXPECT_EQ(by_recording.headers["content-type"], "application/octet-stream");
  auto by_path =
      get(PLAYBACK + "parquet?path=" +
          query_path(recordings_ / MAY / "output_data" / "quiltra_data_by_frame.parquet"));
  EXPECT_EQ(by_path.body, table);
  EXPECT_EQ(get(PLAYBACK + "annotated_only/parquet").status, 404);

  // A recording and a video with URL-special names play through their stream_url.
  auto take = get(PLAYBACK + "take%20%231/videos");
  ASSERT_EQ(take.status, 200) << take.body;
  // The link is requested exactly as the server gave it, which shows that a client needs no
  // escaping of its own.
  const std::string url = take.json()["sources"]["synchronized"]["videos"][0]["stream_url"];
  // The blank becomes %20, '#' %23 and '&' %26, so "1&2" reads "1%262".
  EXPECT_EQ(url, "/quiltra/playback/take%20%231/videos/cam%201%262?source=synchronized");
  auto video = get(url);
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.headers["content-type"], "video/mp4");
  EXPECT_EQ(video.headers["content-disposition"], "attachment; filename*=utf-8''cam%201%262.mp4");
  EXPECT_EQ(video.body,
            read_bytes(recordings_ / "take #1" / "synchronized_videos" / "cam 1&2.mp4"));

  // Foreign origins and rebound host names are refused; a plain request without Origin is served.
  EXPECT_EQ(get(PLAYBACK + "recordings", {{"Origin", "http://evil.example"}}).status, 403);
  // The Host header alone is enough for a refusal, even with no Origin sent.
  EXPECT_EQ(get(PLAYBACK + may_id + "/videos/cam_0", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(get(PLAYBACK + may_id + "/videos/cam_0", {{"Origin", "http://localhost:5173"}}).status,
            200);
  EXPECT_EQ(get(PLAYBACK + may_id + "/videos/cam_0").status, 200);
  // The outside folder serves as the parent here: "stolen" is now an ordinary recording and
  // counts, while secret.mp4 beside it is a plain file and does not.
  EXPECT_EQ(
      get(PLAYBACK + "recordings?recording_parent_directory=" + outside_.string()).json().size(),
      1u);
}

// Reads the resident size that Linux reports in /proc, in KiB. substr(6) drops "VmRSS:", and stol
// skips the blanks and stops before the unit. The result is -1 if the process is gone or the line
// is absent.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(PlaybackProcessTest, VideosStreamWithByteRangesInBoundedMemory) {
  auto server = start();
  const fs::path clip = recordings_ / MAY / "synchronized_videos" / "cam_0.mp4";
  const std::string size = std::to_string(fs::file_size(clip));
  const std::string url =
      "http://localhost:" + std::to_string(PORT) + PLAYBACK + MAY + "/videos/cam_0";
  const fs::path got = base_folder_ / "range.bin";

  // "-D -" sends the headers to stdout while the body goes to the file, so stdout_text holds
  // headers only. Both ends of a range count: 100-199 is 100 bytes.
  auto range = run({"curl", "-s", "-D", "-", "-r", "100-199", "-o", got.string(), url});
  ASSERT_EQ(range.exit_code, 0) << range.stderr_text;
  EXPECT_NE(range.stdout_text.find("HTTP/1.1 206"), std::string::npos) << range.stdout_text;
  EXPECT_NE(lower(range.stdout_text).find("content-range: bytes 100-199/" + size),
            std::string::npos)
      << range.stdout_text;
  EXPECT_NE(lower(range.stdout_text).find("accept-ranges: bytes"), std::string::npos);
  write_text(base_folder_ / "expected.bin", read_bytes(clip, 100, 100));
  EXPECT_EQ(run({"cmp", got.string(), (base_folder_ / "expected.bin").string()}).exit_code, 0);

  // A range without a start asks for the last 100 bytes; for a file of 5000 bytes that is
  // 4900-4999/5000.
  auto tail = run({"curl", "-s", "-D", "-", "-r", "-100", "-o", got.string(), url});
  const auto total = std::stoul(size);
  EXPECT_NE(lower(tail.stdout_text)
                .find("content-range: bytes " + std::to_string(total - 100) + "-" +
                      std::to_string(total - 1) + "/" + size),
            std::string::npos)
      << tail.stdout_text;
  EXPECT_EQ(read_bytes(got), read_bytes(clip, total - 100));

  auto past = run({"curl", "-s", "-D", "-", "-o", "/dev/null", "-r", size + "-", url});
  EXPECT_NE(past.stdout_text.find("HTTP/1.1 416"), std::string::npos) << past.stdout_text;
  EXPECT_NE(lower(past.stdout_text).find("content-range: bytes */" + size), std::string::npos)
      << past.stdout_text;

  // Counting frames makes ffprobe decode the clip over HTTP, so the 10 frames made in SetUp must
  // all arrive intact.
  auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", url});
  EXPECT_EQ(probe.exit_code, 0) << probe.stderr_text;
  EXPECT_EQ(probe.stdout_text, "10\n");

  // A sparse 2 GB "video" streams whole while "/health" keeps answering and memory stays flat.
  const fs::path big = recordings_ / MAY / "synchronized_videos" / "big.mp4";
  { std::ofstream(big, std::ios::binary).close(); }
  // Resizing needs an existing file, hence the empty one above. The wide type matters, as 2 << 30
  // is 2147483648, one more than a 32-bit int can hold.
  fs::resize_file(big, std::uintmax_t{2} << 30);
  // Measured after the smaller requests, so memory the server took for them is not counted as
  // growth.
  const long before = resident_kib(server->pid());
  std::atomic<long> peak = before;
  std::atomic<bool> streaming = true;
  std::atomic<int> health_answers = 0;
  // Runs beside the blocking curl call below. Nothing between here and join() may return early,
  // such as a failed ASSERT: destroying a thread that is still joinable ends the program.
  std::thread watcher([&] {
    while (streaming) {
      // Taking the maximum also drops the -1 of a failed reading.
      peak = std::max(peak.load(), resident_kib(server->pid()));
      if (get("/health").status == 200) ++health_answers;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The last five characters, "cam_0", are cut from the URL to put "big" in their place. The body
  // is discarded, and -w prints the status and the byte count.
  auto whole = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                    url.substr(0, url.size() - 5) + "big"});
  // Must come before join(), or the watcher would loop forever.
  streaming = false;
  watcher.join();
  EXPECT_EQ(whole.stdout_text, "200 " + std::to_string(std::uintmax_t{2} << 30));
  EXPECT_GT(health_answers.load(), 0);
  // The bound is 50 MiB against a file of 2048 MiB, so holding even a small part of the video in
  // memory would exceed it.
  EXPECT_LT(peak.load() - before, 50 * 1024)
      << "resident memory grew by " << (peak.load() - before) << " KiB";
}

}  // namespace
}  // namespace quiltra::server
