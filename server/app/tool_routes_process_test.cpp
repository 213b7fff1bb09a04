// The tool routes of the built `quiltra` program over HTTP: the ONNX Runtime providers, the FFmpeg
// check, and the Blender routes with Debian's Blender and with stand-in "blender" scripts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"
#include "source_dir.h"
#include "testing/process_table.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The stream is a temporary, so the file is closed at the end of its statement, before chmod and
// before a test has it executed. Linux refuses to run a file that is still open for writing. An
// existing file is replaced, and missing parent folders are made first.
void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Shared helpers for the tests below, on top of the base fixture that supplies the server process,
// the temporary base_folder_ and post().
class ToolRoutesTest : public QuiltraProcessTest {
 protected:
  // Asks the server to stop over HTTP, then checks how the process ended. EXPECT rather than
  // ASSERT lets the second check run even when the request is not answered with 200.
  void shut_down(ServerProcess& server) {
    EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
    expect_orderly_end(server);
  }
  // A recording whose output_data holds the given files (their content is not read by the routes).
  fs::path recording(const std::string& name, const std::vector<std::string>& files) {
    // output_data is created even when no files are given, so a recording can exist and still lack
    // all of its inputs.
    const fs::path folder = base_folder_ / "recordings" / name;
    fs::create_directories(folder / "output_data");
    for (const auto& file : files) write_file(folder / "output_data" / file, "x");
    return folder;
  }
  std::vector<std::string> mediapipe_inputs() {
    return {"mediapipe_body_3d_xyz.npy",
            "mediapipe_right_hand_3d_xyz.npy",
            "mediapipe_left_hand_3d_xyz.npy",
            "mediapipe_face_3d_xyz.npy",
            "mediapipe_body_total_body_center_of_mass.npy",
            "mediapipe_body_segment_center_of_mass.npy"};
  }
};

TEST_F(ToolRoutesTest, OnnxProvidersOfThisBuildAndFfmpegWithoutFfprobe) {
  // PATH is reduced to one folder that holds a link to ffmpeg and nothing else. ffprobe therefore
  // stays out of reach even where /usr/bin has it.
  const fs::path bin = base_folder_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
  auto server = start({"PATH=" + bin.string()});
  auto providers = testing::http_request(PORT, "GET", "/quiltra/onnx/execution_providers");
  EXPECT_EQ(providers.status, 200);
  EXPECT_EQ(providers.body, R"({"available":["cpu"]})");
  auto ffmpeg = testing::http_request(PORT, "GET", "/quiltra/ffmpeg/detect");
  ASSERT_EQ(ffmpeg.status, 200);
  // The result is "not found" although ffmpeg_path is set, because both programs are needed. The
  // path expected is that of the link in bin, not its target in /usr/bin.
  EXPECT_EQ(ffmpeg.json(),
            Json({{"found", false},
                  {"ffmpeg_path", (bin / "ffmpeg").string()},
                  {"ffprobe_path", nullptr},
                  {"message",
                   "Could not find ffprobe on your system PATH - install ffmpeg to enable video "
                   "synchronization"}}));
  // The routes and their models in the documentation.
  auto document = testing::http_request(PORT, "GET", "/openapi.json");
  ASSERT_EQ(document.status, 200);
  const Json paths = document.json()["paths"];
  for (const char* path :
       {"/quiltra/blender/detect", "/quiltra/blender/addon/install", "/quiltra/blender/export",
        "/quiltra/blender/open", "/quiltra/ffmpeg/detect", "/quiltra/onnx/execution_providers",
        "/quiltra/telemetry/track"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  const Json schemas = document.json()["components"]["schemas"];
  // In the nested braces, {"fbx", "bvh"} holds two plain strings and becomes an array, while the
  // pair of "formats" and that array becomes an object member: {"formats":["fbx","bvh"]}.
  EXPECT_EQ(schemas["ExportToBlenderRequest"]["example"]["blenderExportConfig"],
            Json({{"formats", {"fbx", "bvh"}}}));
  EXPECT_TRUE(schemas["TelemetryEventRequest"]["properties"].contains("eventType"));
  shut_down(*server);
}

TEST_F(ToolRoutesTest, BlenderIsFoundAndTheAddonInstalledIntoTemporaryUserFolders) {
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "blender is not installed";
  const fs::path scripts = base_folder_ / "blender_scripts";
  // These variables move Blender's scripts, settings and home below base_folder_. The machine's
  // own Blender setup stays untouched, and the add-on can be looked for under scripts.
  auto server = start({"BLENDER_USER_SCRIPTS=" + scripts.string(),
                       "BLENDER_USER_CONFIG=" + (base_folder_ / "blender_config").string(),
                       "HOME=" + (base_folder_ / "home").string()});
  auto detect = testing::http_request(PORT, "GET", "/quiltra/blender/detect");
  ASSERT_EQ(detect.status, 200);
  EXPECT_EQ(detect.json(), Json({{"blender_exe_path", "/usr/bin/blender"},
                                 {"found", true},
                                 {"message", "Found Blender at: /usr/bin/blender"}}));
  // The body names no Blender, so the server has to use the one it finds itself. Json::object()
  // sends {}, where a default Json would send null.
  auto installed = post("/quiltra/blender/addon/install", Json::object());
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json()["message"], "Addon installed successfully");
  EXPECT_TRUE(fs::is_regular_file(scripts / "addons" / "quiltra_blender_addon" / "__init__.py"));

  // A Blender that fails: its failure, never success.
  write_file(base_folder_ / "bin" / "blender", "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n",
             true);
  auto failed = post("/quiltra/blender/addon/install",
                     {{"blenderExePath", (base_folder_ / "bin" / "blender").string()}});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_NE(failed.json()["detail"].get<std::string>().find("exit code 1"), std::string::npos)
      << failed.body;
  shut_down(*server);
}

TEST_F(ToolRoutesTest, ExportOfASyntheticMediapipeRecordingWithRealBlender) {
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "blender is not installed";
  // The script builds the recording take_01 below recordings, so this export works on readable
  // data and not on the one-letter files of recording().
  const auto made = runtime::run_program(std::vector<std::string>{
      "/usr/bin/python3",
      (fs::path(QUILTRA_SOURCE_DIR) / "blender_addon/tests/fixtures/synthetic_recording.py")
          .string(),
      (base_folder_ / "recordings").string(), "take_01"});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const fs::path folder = base_folder_ / "recordings" / "take_01";
  auto server = start({"BLENDER_USER_SCRIPTS=" + (base_folder_ / "bs").string(),
                       "BLENDER_USER_CONFIG=" + (base_folder_ / "bc").string(),
                       "HOME=" + (base_folder_ / "home").string()});
  // Json::array() sends an empty list of formats, where bare braces would give null. Only the
  // .blend file is checked afterwards; it is named after the recording folder and lies directly in
  // it.
  auto exported =
      post("/quiltra/blender/export", {{"recordingFolderPath", folder.string()},
                                       {"autoOpenBlendFile", false},
                                       {"blenderExportConfig", {{"formats", Json::array()}}}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  const fs::path blend = folder / "take_01.blend";
  EXPECT_EQ(exported.json(), Json({{"success", true},
                                   {"message", "Export to Blender completed"},
                                   {"blender_file_path", blend.string()}}));
  ASSERT_TRUE(fs::is_regular_file(blend));
  EXPECT_GT(fs::file_size(blend), 0u);
  shut_down(*server);

  // A second Blender opens the saved scene.
  const fs::path report = base_folder_ / "scene.json";
  // Blender handles its arguments in order, so the scene comes before --python; otherwise the
  // script would look at the startup scene. Blender itself ignores what follows "--", which leaves
  // the report path to the script.
  const auto inspected = runtime::run_program(std::vector<std::string>{
      "/usr/bin/blender", blend.string(), "--background", "--factory-startup", "--python",
      (fs::path(QUILTRA_SOURCE_DIR) / "blender_addon/tests/in_blender/inspect_blend.py").string(),
      "--", report.string()});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.stdout_text << inspected.stderr_text;
  EXPECT_TRUE(Json::parse(read_text(report))["objects"].contains("left_knee"));
}

TEST_F(ToolRoutesTest, ExportRequestsThatMustFailAloneAndConcurrentExports) {
  // A stand-in Blender that writes nothing and takes its time.
  const fs::path slow = base_folder_ / "bin" / "blender";
  // The three seconds have to outlast the 700 ms pause further down plus two requests. Since no
  // scene is written, every export that gets as far as this script ends with 500.
  write_file(slow, "#!/bin/sh\nsleep 3\n", true);
  const fs::path rtmpose = recording("rtmpose_only", {"rtmpose_body_3d_xyz.npy"});
  const fs::path empty = recording("no_body_files", {});
  const fs::path ready = recording("ready", mediapipe_inputs());
  const fs::path other = recording("other", mediapipe_inputs());
  auto server = start();

  const std::string refusal =
      "Blender export skipped: recording was processed with 'rtmpose', but the "
      "quiltra_blender_addon only "
      "supports MediaPipe output so far. Re-process with MediaPipe to export to Blender.";
  // A detail that is given must equal the answer's whole detail, so the table holds complete texts
  // with their paths. The 422 cases are checked by status alone.
  struct Case {
    Json body;
    int status;
    std::string detail;  // its beginning; empty: not checked
  };
  // The first two cases name a usable Blender, so their refusal comes from the recording's files.
  // /bin/sh exists and can be run, yet is refused like a missing path. An empty path is not
  // treated as an absent field: it is refused too, with nothing after the colon.
  const std::vector<Case> cases = {
      {{{"recordingFolderPath", rtmpose.string()}, {"blenderExePath", slow.string()}},
       500,
       refusal},
      {{{"recordingFolderPath", empty.string()}, {"blenderExePath", slow.string()}},
       400,
       "Missing 6 required Blender input file(s) in " + (empty / "output_data").string() +
           ": mediapipe_body_3d_xyz.npy, mediapipe_right_hand_3d_xyz.npy, "
           "mediapipe_left_hand_3d_xyz.npy, "
           "mediapipe_face_3d_xyz.npy, mediapipe_body_total_body_center_of_mass.npy, "
           "mediapipe_body_segment_center_of_mass.npy"},
      {{{"recordingFolderPath", (base_folder_ / "absent").string()}},
       400,
       "Recording folder not found: " + (base_folder_ / "absent").string()},
      {{{"recordingFolderPath", ready.string()},
        {"blenderExePath", (base_folder_ / "nowhere" / "blender").string()}},
       400,
       "Blender executable not found at: " + (base_folder_ / "nowhere" / "blender").string()},
      {{{"recordingFolderPath", ready.string()}, {"blenderExePath", "/bin/sh"}},
       400,
       "Blender executable not found at: /bin/sh"},
      {{{"recordingFolderPath", ready.string()}, {"blenderExePath", ""}},
       400,
       "Blender executable not found at: "},
      {{{"recordingFolderPath", ready.string()}, {"blenderExportConfig", {{"bogus", 1}}}}, 422, ""},
      {{{"recordingFolderPath", ready.string()},
        {"blenderExportConfig", {{"restPose", "sideways"}}}},
       422,
       ""},
  };
  for (const auto& c : cases) {
    auto answer = post("/quiltra/blender/export", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << " -> " << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json()["detail"].get<std::string>(), c.detail) << c.body.dump();
    }
  }

  // Two exports of one recording: the second is refused while the first runs; another recording's
  // export and "/health" are served meanwhile.
  const Json first_body = {{"recordingFolderPath", ready.string()},
                           {"blenderExePath", slow.string()}};
  // std::launch::async makes the request start now on its own thread. With the default policy it
  // could be put off until get(), and nothing would be running during the checks. first_body is
  // captured by reference and is declared earlier, so it outlives the future.
  auto first =
      std::async(std::launch::async, [&] { return post("/quiltra/blender/export", first_body); });
  auto second_recording = std::async(std::launch::async, [&] {
    return post("/quiltra/blender/export",
                {{"recordingFolderPath", other.string()}, {"blenderExePath", slow.string()}});
  });
  // Gives the first export time to reach the server and claim its recording; a repeat that came in
  // earlier could be accepted in its place. The script still has about 2.3 of its 3 seconds left
  // after this.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto health = testing::http_request(PORT, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  auto again = post("/quiltra/blender/export", first_body);
  EXPECT_EQ(again.status, 409) << again.body;
  // The stand-in wrote no scene: the launcher's failure, 500.
  auto first_answer = first.get();
  EXPECT_EQ(first_answer.status, 500) << first_answer.body;
  EXPECT_TRUE(first_answer.json()["detail"].get<std::string>().starts_with(
      "Blender output file not found at: "));
  // 500 and not 409 shows that this export reached its own Blender while the other one was
  // running: the refusal applies to one recording, not to the whole server.
  EXPECT_EQ(second_recording.get().status, 500);
  // Once it ended, the recording may be exported again.
  EXPECT_EQ(post("/quiltra/blender/export", first_body).status, 500);
  shut_down(*server);
}

TEST_F(ToolRoutesTest, OpenStartsBlenderWithTheSceneOnlyAndReapsIt) {
  const fs::path log = base_folder_ / "arguments.txt";
  const fs::path fake = base_folder_ / "bin" / "blender";
  // Each argument is appended on a line of its own, so the log shows how many there were as well
  // as their text. The log path stands in single quotes in the script and must not contain one.
  write_file(fake, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log.string() + "'; done\n",
             true);
  const fs::path with_scene = recording("with_scene", {});
  // The scene is not named after its folder, so the server has to look for a .blend file rather
  // than build the name as the export does.
  write_file(with_scene / "other.blend", "scene");
  const fs::path without_scene = recording("without_scene", {});
  auto server = start();

  auto opened = post("/quiltra/blender/open", {{"recordingFolderPath", with_scene.string()},
                                               {"blenderExePath", fake.string()}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json(), Json({{"success", true},
                                 {"message", "Launched Blender"},
                                 {"blend_file_path", (with_scene / "other.blend").string()}}));
  // The answer may arrive before the script has written its line, so the log is polled for up to
  // 100 times 50 ms, 5 seconds in all.
  for (int i = 0; i < 100 && read_text(log).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_text(log), (with_scene / "other.blend").string() + "\n");
  // Leaves time for the script to exit and for the server to collect it; until then an ended child
  // properly shows as a zombie.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    // A process may vanish between the listing and this read. The text is then empty, no bracket
    // is found and the entry is skipped.
    const std::string text = test_helpers::read_proc_file(entry.path() / "stat").value_or("");
    // The program name stands in brackets and may itself contain spaces or brackets, so the fields
    // are counted from the last one. In "4711 (blender) Z 4700" it is at index 13, the state at
    // 15, and the parent's number is read from 16 on.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') continue;
    int ppid = 0;
    std::sscanf(text.c_str() + close + 3, " %d", &ppid);
    EXPECT_NE(ppid, server->pid()) << "a zombie child of the server: " << text;
  }

  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"recordingFolderPath", without_scene.string()}, {"blenderExePath", fake.string()}},
       "No .blend file found in " + without_scene.string()},
      {{{"recordingFolderPath", with_scene.string()}, {"blenderExePath", "/bin/sh"}},
       "Blender executable not found at: /bin/sh"},
      {{{"recordingFolderPath", (base_folder_ / "absent").string()}},
       "Recording folder not found: " + (base_folder_ / "absent").string()},
  };
  for (const auto& [body, detail] : refused) {
    auto answer = post("/quiltra/blender/open", body);
    EXPECT_EQ(answer.status, 400) << body.dump();
    EXPECT_EQ(answer.json()["detail"], detail);
  }
  EXPECT_EQ(read_text(log), (with_scene / "other.blend").string() + "\n");  // nothing else ran
  shut_down(*server);
}

}  // namespace
}  // namespace quiltra::server
