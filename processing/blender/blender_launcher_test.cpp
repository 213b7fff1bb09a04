/*
 * Tests the Blender launcher, the export options it passes on, and the ffmpeg lookup. The export
 * tests replace Blender with a small shell script that writes down its arguments and then acts out
 * a chosen outcome, so a test can check both what was passed and how the result was judged. The
 * argument file also shows whether the program ran at all. The search tests build pretend
 * installations below a scratch root, while the install tests need a real /usr/bin/blender and are
 * skipped without one.
 */
#include "processing/blender/blender_launcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "processing/blender/blender_export_config.h"
#include "processing/ffmpeg/ffmpeg_check.h"
#include "processing/recording_status/recording_status.h"
#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "testing/file_text.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::HasSubstr;

// Creates the parent folders first, so callers can name a file in a folder that does not exist
// yet. The stream is a temporary, so the content is flushed and the file closed before the mode
// changes and before a test runs it as a script.
void write_file(const fs::path& path, std::string_view content, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  if (executable) ::chmod(path.c_str(), 0755);
}

using test_helpers::read_file;

// Returns the text of the exception, or "no failure" when the call returns normally, so a missing
// exception shows up as a readable mismatch in the comparison. The exception's type is lost; tests
// that care about it catch or expect it themselves.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

// --- Configuration and payload ------------------------------------------------------------------

struct PayloadCase {
  std::string name;
  std::optional<Json> plain;
  Json payload;
};
// Makes GoogleTest print the case name in failure output instead of the raw bytes of the struct.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class AddonPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(AddonPayload, HoldsOnlyThePresentSectionsInOrder) {
  const Json payload = blender_addon_payload(GetParam().plain);
  // Comparing the dumped text checks the order of the keys as well as their values, since
  // ordered_json keeps insertion order.
  EXPECT_EQ(payload.dump(), GetParam().payload.dump());
}

// PartialCleanupAndRig gives the cleanup option before the pose, yet add_rig comes first in the
// payload: the section order is fixed and does not follow the input. It also shows that an option
// left out is not filled in with its default, and EmptyFormats that an empty list still counts as
// present.
INSTANTIATE_TEST_SUITE_P(
    Plain, AddonPayload,
    ::testing::Values(PayloadCase{"Default", BlenderExportConfig{}.to_plain(),
                                  Json::parse(R"({"export_3d_model": {"formats": ["fbx", "bvh"]},
                                    "add_rig": {"rest_pose": "tpose"},
                                    "motion_cleanup": {"apply_foot_locking": false,
                                      "limit_hand_markers_range_of_motion": false}})")},
                      PayloadCase{"Absent", std::nullopt, Json::object()},
                      PayloadCase{"EmptyFormats", Json::parse(R"({"formats": []})"),
                                  Json::parse(R"({"export_3d_model": {"formats": []}})")},
                      PayloadCase{"PartialCleanupAndRig",
                                  Json::parse(R"({"limit_hand_markers_range_of_motion": true,
                                    "rest_pose": "apose"})"),
                                  Json::parse(R"({"add_rig": {"rest_pose": "apose"},
                                    "motion_cleanup": {"limit_hand_markers_range_of_motion": true}})")}),
    [](const auto& info) { return info.param.name; });

// Mixes snake_case and camelCase keys in one object, as both spellings are accepted side by side.
TEST(BlenderExportConfig, AcceptsBothNamesAndRefusesOthers) {
  const auto config = BlenderExportConfig::from_json(Json::parse(
      R"({"formats": ["bvh"], "restPose": "apose", "apply_foot_locking": true,
          "limitHandMarkersRangeOfMotion": true})"));
  EXPECT_EQ(config.formats, std::vector<std::string>{"bvh"});
  EXPECT_EQ(config.rest_pose, "apose");
  EXPECT_TRUE(config.apply_foot_locking);
  EXPECT_TRUE(config.limit_hand_markers_range_of_motion);
  // Both written forms must read back to an equal configuration, so a field added to one direction
  // only breaks here.
  EXPECT_EQ(BlenderExportConfig::from_json(config.to_json()), config);
  EXPECT_EQ(BlenderExportConfig::from_json(config.to_plain()), config);
  // In order: an unknown key, an unsupported format, an unknown pose, a number where a boolean is
  // needed, a string where a list is needed, and a document that is not an object.
  for (const char* bad :
       {R"({"format": ["fbx"]})", R"({"formats": ["gltf"]})", R"({"restPose": "ipose"})",
        R"({"applyFootLocking": 1})", R"({"formats": "fbx"})", "[]"}) {
    EXPECT_THROW(BlenderExportConfig::from_json(Json::parse(bad)), ValueError) << bad;
  }
}

TEST(BlenderLauncher, DefaultBlendPathUsesTheFolderNameWithoutItsLastSuffix) {
  EXPECT_EQ(default_blend_file_path("/data/rec_a"), fs::path("/data/rec_a/rec_a.blend"));
  // Only the file name loses the suffix: ".01" is dropped from "take.01", while the folder keeps
  // its full name.
  EXPECT_EQ(default_blend_file_path("/data/take.01"), fs::path("/data/take.01/take.blend"));
  // With a trailing slash, std::filesystem reports an empty filename, so the folder name cannot
  // simply be read from the path as given.
  EXPECT_EQ(default_blend_file_path("/data/rec_a/"), fs::path("/data/rec_a/rec_a.blend"));
}

// --- Exports with a stand-in Blender
// --------------------------------------------------------------

// A recording ready for the add-on and a stand-in "blender" shell script that records its
// arguments, then runs `body` (with the .blend path as $7).
class StandInExport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : BLENDER_INPUT_FILES_BY_DETECTOR("mediapipe")) {
      write_file(recording_ / "output_data" / name, "x");
    }
  }
  // The file name has to begin with "blender" to pass the executable check. The script prints one
  // argument per line, replacing the file of an earlier run, and its "working" line gives the log
  // tests some standard output to look for. `body` is inserted as a format argument, so braces
  // inside it are left alone.
  fs::path stand_in(std::string_view body) {
    const fs::path script = scratch_.path() / "bin" / "blender-standin";
    write_file(script,
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\necho working\n{}\n",
                           arguments_file().string(), body),
               true);
    return script;
  }
  fs::path arguments_file() const { return scratch_.path() / "arguments.txt"; }
  // Reads the arguments back in order, one per line. This holds as long as no argument contains a
  // line break, which is why the payload has to be dumped in its compact form.
  std::vector<std::string> arguments() const {
    std::istringstream lines(read_file(arguments_file()));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
  }
  fs::path blend() const { return recording_ / "rec.blend"; }

  // Must stay declared before recording_, whose initializer calls scratch_.path(); members are
  // initialized in declaration order.
  test_helpers::ScratchFolder scratch_{"blender_launcher"};
  fs::path recording_ = scratch_.path() / "rec";
  test_helpers::LogCapture logs_;
};

// The body writes a scene, prints to standard error and then exits with 1. The export must still
// succeed, since the fresh file decides the outcome and not the exit code.
TEST_F(StandInExport, ExitOneAfterAFreshBlendIsLoggedNotFailed) {
  const fs::path blender = stand_in("echo scene > \"$7\"\necho oops >&2\nexit 1");
  export_to_blender(recording_, "mediapipe", std::nullopt, blender, false,
                    BlenderExportConfig{}.to_plain());

  EXPECT_TRUE(fs::file_size(blend()) > 0);
  const std::vector<std::string> expected = {
      "--background",
      "--python",
      RUN_BLENDER_EXPORT_SCRIPT_PATH().string(),
      "--",
      blender_addon_containing_folder().string(),
      recording_.string(),
      blend().string(),
      blender_addon_payload(BlenderExportConfig{}.to_plain()).dump()};
  EXPECT_EQ(arguments(), expected);
  EXPECT_TRUE(fs::is_regular_file(RUN_BLENDER_EXPORT_SCRIPT_PATH()));
  EXPECT_TRUE(fs::is_directory(blender_addon_containing_folder() / "quiltra_blender_addon"));
  // Output from both streams is expected at debug level, while the exit code is logged as an
  // error.
  const auto messages = logs_.lines();
  EXPECT_THAT(messages, Contains("ERROR Blender subprocess exited with non-zero return code: 1"));
  EXPECT_THAT(messages, Contains("DEBUG working"));
  EXPECT_THAT(messages, Contains("DEBUG oops"));
}

TEST_F(StandInExport, StaleBlendIsNotFoundAndStays) {
  write_file(blend(), "old scene");
  // Moves the file an hour into the past, so it is clearly older than the start of the run
  // whatever the resolution of the file system's timestamps.
  fs::last_write_time(blend(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const fs::path blender = stand_in("exit 0");
  EXPECT_EQ(
      message_of([&] { export_to_blender(recording_, "mediapipe", blend(), blender, false); }),
      "Blender output file not found at: " + blend().string());
  // The failed export must neither delete nor change the user's earlier scene.
  EXPECT_EQ(read_file(blend()), "old scene");
  EXPECT_EQ(arguments().back(), "{}");  // no options: the empty payload
}

TEST_F(StandInExport, MissingAndEmptyBlendFail) {
  // This first run writes nothing, so the second one starts without a scene as well.
  EXPECT_THROW(export_to_blender(recording_, "mediapipe", blend(), stand_in("exit 0"), false),
               FileNotFoundError);
  EXPECT_EQ(message_of([&] {
              // The shell's ":" does nothing, but its redirection creates a file of zero bytes:
              // fresh, yet empty. That gives a message of its own, apart from the one for a
              // missing file.
              export_to_blender(recording_, "mediapipe", blend(), stand_in(": > \"$7\""), false);
            }),
            "Blender file was created but is empty at: " + blend().string());
}

TEST_F(StandInExport, FailingToOpenTheSceneIsOnlyAWarning) {
  const fs::path blender = stand_in("echo scene > \"$7\"");
  test_helpers::ScopedEnv no_programs("PATH", (scratch_.path() / "empty").string());
  EXPECT_NO_THROW(export_to_blender(recording_, "mediapipe", std::nullopt, blender, true));
  bool warned = false;
  for (const auto& message : logs_.lines()) {
    // Checks only the start of the message, as the rest gives a reason that this test does not
    // fix.
    warned |= message.starts_with("WARNING Could not open " + blend().string());
  }
  EXPECT_TRUE(warned);
}

TEST_F(StandInExport, RtmposeIsRefusedBeforeBlenderStarts) {
  const fs::path blender = stand_in("echo scene > \"$7\"");
  // Catches ValueError by type because message_of would accept any standard exception; a different
  // one leaves the test body and fails it.
  try {
    export_to_blender(recording_, "rtmpose", std::nullopt, blender, false);
    FAIL() << "no failure";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Blender export skipped: recording was processed with 'rtmpose', but the "
              "quiltra_blender_addon only supports MediaPipe output so far. Re-process with "
              "MediaPipe to export to Blender.");
  }
  EXPECT_FALSE(fs::exists(arguments_file()));
  EXPECT_FALSE(fs::exists(blend()));
}

TEST_F(StandInExport, EveryMissingInputIsNamedBeforeBlenderStarts) {
  // Removes what SetUp wrote, so all six inputs are missing at once and the message has to list
  // them together instead of stopping at the first.
  fs::remove_all(recording_ / "output_data");
  const fs::path blender = stand_in("echo scene > \"$7\"");
  const std::string message =
      message_of([&] { export_to_blender(recording_, "mediapipe", std::nullopt, blender, false); });
  EXPECT_THAT(message, HasSubstr("Missing 6 required Blender input file(s) in "));
  for (const auto& name : BLENDER_INPUT_FILES_BY_DETECTOR("mediapipe")) {
    EXPECT_THAT(message, HasSubstr(name));
  }
  EXPECT_FALSE(fs::exists(arguments_file()));
}

// Each refused path breaks the rule in its own way: no such file, a name that does not begin with
// "blender", no execute permission, and a folder. "Blender-4.2" passes despite its capital letter.
TEST_F(StandInExport, ExecutableMustBeAnExecutableFileNamedBlender) {
  const fs::path bin = scratch_.path() / "bin";
  write_file(bin / "Blender-4.2", "#!/bin/sh\necho scene > \"$7\"\n", true);
  write_file(bin / "notblender", "#!/bin/sh\necho scene > \"$7\"\n", true);
  write_file(bin / "blender-plain", "#!/bin/sh\n", false);
  fs::create_directories(bin / "blender-folder");
  for (const fs::path& bad : {bin / "absent-blender", bin / "notblender", bin / "blender-plain",
                              bin / "blender-folder"}) {
    EXPECT_EQ(message_of([&] { export_to_blender(recording_, "mediapipe", blend(), bad, false); }),
              "Blender executable not found at: " + bad.string());
  }
  // Has to come before the accepted run below, which does write the scene.
  EXPECT_FALSE(fs::exists(blend()));
  EXPECT_NO_THROW(export_to_blender(recording_, "mediapipe", blend(), bin / "Blender-4.2", false));
}

// --- Finding Blender
// ------------------------------------------------------------------------------

struct GuessCase {
  std::string name;
  std::string system;
  std::vector<std::string> files;  // under the search root; "~/" is the home folder
  // Written like the entries of `files` and resolved the same way; empty when the search must find
  // nothing.
  std::optional<std::string> expected;
};
void PrintTo(const GuessCase& c, std::ostream* os) { *os << c.name; }

class BlenderGuess : public ::testing::TestWithParam<GuessCase> {};

TEST_P(BlenderGuess, FindsTheExpectedProgram) {
  const GuessCase& c = GetParam();
  test_helpers::ScratchFolder scratch("blender_guess");
  // Both search folders lie in the scratch folder, so a Blender installed on the test machine
  // cannot affect the result.
  const BlenderSearchPlatform platform{
      .system = c.system, .root = scratch.path() / "root", .home = scratch.path() / "home"};
  // relative_path drops the leading slash, because joining an absolute path with "/" would discard
  // the root. So "/usr/bin/blender" becomes "{root}/usr/bin/blender", and "~/Blender Foundation"
  // loses its first two characters and lands under home.
  auto resolve = [&](const std::string& file) {
    return file.starts_with("~/") ? platform.home / file.substr(2)
                                  : platform.root / fs::path(file).relative_path();
  };
  for (const auto& file : c.files) write_file(resolve(file), "", true);
  const auto guess = get_best_guess_of_blender_path(platform);
  if (c.expected) {
    ASSERT_TRUE(guess);
    EXPECT_EQ(fs::path(*guess), resolve(*c.expected));
  } else {
    EXPECT_FALSE(guess);
  }
}

// The Linux and Windows order cases list the losing file first, so the winner comes from the
// search order and not from the order of creation. "blenderx" shows that the name must match in
// full. The macOS case creates only Info.plist: the bundle folder is enough for the guess, which
// names the program inside it without that file existing. An unknown system finds nothing even
// with a Blender in /usr/bin.
INSTANTIATE_TEST_SUITE_P(
    Systems, BlenderGuess,
    ::testing::Values(GuessCase{"LinuxFirstFolderInOrder",
                                "Linux",
                                {"/snap/bin/blender", "/usr/local/bin/blender"},
                                "/usr/local/bin/blender"},
                      GuessCase{"LinuxNone", "Linux", {"/usr/bin/blenderx"}, std::nullopt},
                      GuessCase{"WindowsDriveCBeforeD",
                                "Windows",
                                {"D:/Program Files/Blender Foundation/Blender 4.1/blender.exe",
                                 "C:/Program Files/Blender Foundation/Blender 3.6/blender.exe"},
                                "C:/Program Files/Blender Foundation/Blender 3.6/blender.exe"},
                      GuessCase{"WindowsHomeFolder",
                                "Windows",
                                {"~/Blender Foundation/Blender/blender.exe"},
                                "~/Blender Foundation/Blender/blender.exe"},
                      GuessCase{"WindowsNone", "Windows", {}, std::nullopt},
                      GuessCase{"MacApplicationsFolder",
                                "Darwin",
                                {"/Applications/Blender.app/Info.plist"},
                                "/Applications/Blender.app/Contents/MacOS/Blender"},
                      GuessCase{"MacNone", "Darwin", {}, std::nullopt},
                      GuessCase{"OtherSystem", "Plan9", {"/usr/bin/blender"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// --- Installing into a real Blender
// ---------------------------------------------------------------

class RealBlender : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "blender is not installed";
  }
  test_helpers::ScratchFolder scratch_{"blender_install"};
  // Blender's user folders in the scratch folder, never the real user's.
  test_helpers::ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
  // These two folders are set apart from HOME so the tests know exactly where to look: add-ons
  // arrive below "scripts" and the saved preferences in "config".
  test_helpers::ScopedEnv config_{"BLENDER_USER_CONFIG", (scratch_.path() / "config").string()};
  test_helpers::ScopedEnv scripts_{"BLENDER_USER_SCRIPTS", (scratch_.path() / "scripts").string()};
};

TEST_F(RealBlender, InstalledAddonIsListedByBlender) {
  install_quiltra_blender_addon("/usr/bin/blender", quiltra_blender_addon_main_file_path());
  EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "scripts" / "addons" / "quiltra_blender_addon" /
                                  "__init__.py"));
  EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "config" / "userpref.blend"));
  // No archive of the add-on may stay behind in its source folder after installing.
  EXPECT_FALSE(fs::exists(blender_addon_containing_folder() / "quiltra_blender_addon.zip"));

  // Asks a new Blender process, so the add-on must have been found on disk and not merely loaded
  // by the installing one. addon_utils.modules() lists add-ons whether or not they are enabled.
  const std::vector<std::string> list = {
      "/usr/bin/blender", "--background", "--python-expr",
      "import addon_utils; print('ADDONS', sorted(m.__name__ for m in addon_utils.modules()))"};
  const auto output = runtime::run_program(list);
  // The single quotes come from Python's list output and make the match cover the whole module
  // name.
  EXPECT_THAT(output.stdout_text, HasSubstr("'quiltra_blender_addon'"));
}

TEST_F(RealBlender, MissingAddonFolderFails) {
  // The parent of the main file is taken as the add-on folder, so this path leads to a folder that
  // does not exist.
  const fs::path missing = scratch_.path() / "nowhere" / "quiltra_blender_addon";
  const std::string message = message_of(
      [&] { install_quiltra_blender_addon("/usr/bin/blender", missing / "__init__.py"); });
  EXPECT_THAT(message, HasSubstr("Blender add-on installation failed (exit code 1)"));
  // This text comes from the output of the install run, so it also checks that the end of that
  // output reaches the exception.
  EXPECT_THAT(message,
              HasSubstr("Addon root directory `" + missing.string() + "` does not exist!"));
}

// --- FFmpeg
// ---------------------------------------------------------------------------------------

TEST(FfmpegCheck, OnlyFfmpegOnPath) {
  test_helpers::ScratchFolder scratch("ffmpeg_check");
  write_file(scratch.path() / "ffmpeg", "#!/bin/sh\n", true);
  test_helpers::LogCapture logs;
  // PATH holds the scratch folder alone, which hides an ffmpeg installed on the machine.
  test_helpers::ScopedEnv path("PATH", scratch.string());
  const auto result = check_ffmpeg_available();
  // One program is not enough: `found` stays false although ffmpeg_path is filled in.
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.ffmpeg_path, (scratch.path() / "ffmpeg").string());
  EXPECT_FALSE(result.ffprobe_path);
  const std::string message =
      "Could not find ffprobe on your system PATH - install ffmpeg to enable video synchronization";
  EXPECT_EQ(result.message, message);
  EXPECT_THAT(logs.lines(), Contains("WARNING " + message));
  // The missing path must appear as null rather than be left out, and the text comparison also
  // fixes the order of the four keys.
  EXPECT_EQ(result.to_json().dump(), Json({{"found", false},
                                           {"ffmpeg_path", (scratch.path() / "ffmpeg").string()},
                                           {"ffprobe_path", nullptr},
                                           {"message", message}})
                                         .dump());
}

TEST(FfmpegCheck, NeitherOrBoth) {
  test_helpers::ScratchFolder scratch("ffmpeg_check");
  {
    test_helpers::ScopedEnv path("PATH", scratch.string());
    EXPECT_EQ(check_ffmpeg_available().message,
              "Could not find ffmpeg and ffprobe on your system PATH - install ffmpeg to enable "
              "video synchronization");
  }
  // Stubs with execute permission are enough, since the lookup only has to find them.
  write_file(scratch.path() / "ffmpeg", "#!/bin/sh\n", true);
  write_file(scratch.path() / "ffprobe", "#!/bin/sh\n", true);
  test_helpers::ScopedEnv path("PATH", scratch.string());
  const auto result = check_ffmpeg_available();
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.message, "Found ffmpeg at: " + (scratch.path() / "ffmpeg").string());
}

}  // namespace
}  // namespace quiltra::processing
