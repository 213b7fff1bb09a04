/*
 * Serves four routes whose handlers share one pattern: the body is turned into checked paths, the
 * work goes to the processing library, and answer_or_500 turns failures into HTTP answers. Install
 * and export run in the PROGRAMS lane because they wait for Blender, while open starts it detached
 * and answers at once. Exports also pass through a RunningExports table, held jointly by the
 * export handler, which admits one export per recording folder at a time.
 */
#include "server/api/http/blender_router.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "processing/blender/blender_export_config.h"
#include "processing/blender/blender_launcher.h"
#include "processing/recording_status/recording_status.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "runtime/system/subprocess.h"
#include "server/api/http/camera_models.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
auto& blender_router_logger = runtime::get_logger("server.api.http.blender_router");

// The address offered when no Blender is found; a setting.
std::string blender_download_url() {
  // A variable that is set but empty counts as unset, so the default address is used.
  const char* url = std::getenv("QUILTRA_BLENDER_DOWNLOAD_URL");
  return url != nullptr && *url != '\0' ? url : "https://www.blender.org/download/";
}

// The request's path when given, else the one found on this system; checked as the launcher
// checks it before anything runs.
fs::path blender_executable(const Json& given) {
  std::string path;
  // Any string counts as given, even an empty one, and stops the search of the system; null starts
  // it.
  if (given.is_string()) {
    path = given.get<std::string>();
  } else if (auto found = processing::get_best_guess_of_blender_path()) {
    path = *found;
  } else {
    throw HTTPException(400, "Could not find a Blender executable on this system - install from " +
                                 blender_download_url());
  }
  try {
    // Run on a found path as well as on a given one. The check reports by throwing, and whatever
    // it throws becomes a 400 naming the path.
    processing::check_blender_executable(path);
  } catch (const std::exception&) {
    throw HTTPException(400, "Blender executable not found at: " + path);
  }
  return path;
}

fs::path recording_folder(const Json& given) {
  const fs::path folder = given.get<std::string>();
  // False for a missing path and for a plain file alike, so both get the 400.
  if (!fs::is_directory(folder))
    throw HTTPException(400, "Recording folder not found: " + folder.string());
  return folder;
}

// 400 answers pass unchanged; any other failure is logged with `what` and answered 500.
template <class Work>
HttpResponse answer_or_500(const char* what, Work&& work) {
  try {
    return work();
  } catch (const HTTPException&) {
    // Must come before the general handler: it lets a status chosen further in, such as the 409 of
    // a second export, reach the client instead of becoming a 500.
    throw;
  } catch (const std::exception& error) {
    blender_router_logger.exception("{}{}", what, error.what());
    throw HTTPException(500, error.what());
  }
}

// Recordings whose export runs now, by their absolute path.
class RunningExports {
 public:
  // Holds one folder's entry in the table for as long as the object lives. It refers to its owner,
  // so the table must outlive it.
  class Claim {
   public:
    // Expects the key to be in the set already; claim() inserts it, and this object only takes
    // over its removal.
    Claim(RunningExports& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ~Claim() {
      // Exports end on different worker threads, so the removal takes the same lock as the
      // insertion.
      std::lock_guard guard(owner_.lock_);
      owner_.folders_.erase(key_);
    }
    // A copy would erase the key when the first of the two is destroyed, freeing the folder while
    // its export still runs.
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    RunningExports& owner_;
    std::string key_;
  };

  // 409 when an export of the folder runs already.
  std::unique_ptr<Claim> claim(const fs::path& folder) {
    std::error_code ignored;
    // Brings different spellings of one folder to one key: /data/a/../b and /data/b both give
    // /data/b, and symbolic links are resolved.
    std::string key = fs::weakly_canonical(fs::absolute(folder), ignored).string();
    std::lock_guard guard(lock_);
    // Test and insertion are one step under the lock, so of two requests arriving together just
    // one passes. The refused one throws before a Claim exists, and so leaves the running export's
    // entry in place.
    if (!folders_.insert(key).second) {
      throw HTTPException(409,
                          "An export of this recording is already running: " + folder.string());
    }
    return std::make_unique<Claim>(*this, std::move(key));
  }

 private:
  std::mutex lock_;
  std::set<std::string> folders_;
};

// Null is both the default and an accepted value, so a request may leave the field out or send
// null to have Blender searched for.
ModelField blender_exe_path_field() {
  ModelField field =
      make_field("blender_exe_path", FieldType::STRING, Json(nullptr), "blenderExePath");
  field.nullable = true;
  return field;
}

// The export route passes a default folder; the open route passes nullopt and so offers none.
ModelField recording_folder_field(std::optional<Json> default_value) {
  ModelField field = make_field("recording_folder_path", FieldType::STRING, std::move(default_value),
                                "recordingFolderPath");
  field.check = absolute_folder_check("recording_folder_path");
  return field;
}

// Schema of an answer field that may be null, such as blender_exe_path when detection finds
// nothing.
const Json TEXT_OR_NULL = {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "null"}}})}};

Json response_schema(const std::string& title, Json properties) {
  return {{"title", title}, {"type", "object"}, {"properties", std::move(properties)}};
}

Route detect_route() {
  Route route = make_route("GET", "/detect", "Detect Blender");
  route.plain_handler = [](RouteRequest&) {
    return answer_or_500("Error detecting Blender: ", [] {
      const auto path = processing::get_best_guess_of_blender_path();
      // Finding no Blender is a normal result here, answered with found = false; the routes that
      // need Blender answer 400 in that case.
      if (!path) {
        return json_response({{"blender_exe_path", nullptr},
                              {"found", false},
                              {"message", "Could not find a Blender installation on this system"}});
      }
      return json_response({{"blender_exe_path", *path},
                            {"found", true},
                            {"message", "Found Blender at: " + *path}});
    });
  };
  route.response_schema =
      response_schema("DetectBlenderResponse", {{"blender_exe_path", TEXT_OR_NULL},
                                                {"found", {{"type", "boolean"}}},
                                                {"message", TEXT_OR_NULL}});
  return route;
}

Route install_route() {
  Route route = make_route("POST", "/addon/install", "Install Addon");
  route.body_model = RequestModel{"InstallAddonRequest", {blender_exe_path_field()}};
  route.lane = RouteLane::PROGRAMS;  // waits for Blender to end
  route.body_model->example = {{"blenderExePath", nullptr}};
  route.plain_handler = [](RouteRequest& request) {
    return answer_or_500("Error installing addon: ", [&] {
      const fs::path blender = blender_executable(request.body["blender_exe_path"]);
      processing::install_quiltra_blender_addon(blender,
                                                processing::quiltra_blender_addon_main_file_path());
      // Reached only when the installation did not throw, so success needs no further test.
      return json_response({{"success", true}, {"message", "Addon installed successfully"}});
    });
  };
  route.response_schema = response_schema(
      "InstallAddonResponse", {{"success", {{"type", "boolean"}}}, {"message", TEXT_OR_NULL}});
  return route;
}

// The handler copies the shared pointer, which keeps the table alive as long as the route and
// makes all export requests consult the same one.
Route export_route(std::shared_ptr<RunningExports> running) {
  Route route = make_route("POST", "/export", "Export To Blender Endpoint");
  route.lane = RouteLane::PROGRAMS;  // waits for Blender to end, minutes for a long recording
  ModelField export_config =
      make_field("blender_export_config", FieldType::OBJECT,
                 processing::BlenderExportConfig{}.to_json(), "blenderExportConfig");
  // Parses the value only for the errors this raises and discards the result; the handler parses
  // it again when it needs the configuration.
  export_config.check = [](const Json& value) {
    processing::BlenderExportConfig::from_json(value);
  };
  route.body_model = RequestModel{
      "ExportToBlenderRequest",
      {recording_folder_field(Json(runtime::quiltra_test_data_path())),
       blender_exe_path_field(),
       make_field("auto_open_blend_file", FieldType::BOOLEAN, Json(true), "autoOpenBlendFile"),
       export_config}};
  route.body_model->example = {{"recordingFolderPath", runtime::quiltra_test_data_path()},
                               {"blenderExePath", nullptr},
                               {"autoOpenBlendFile", true},
                               {"blenderExportConfig", {{"formats", {"fbx", "bvh"}}}}};
  route.plain_handler = [running](RouteRequest& request) {
    return answer_or_500("Error exporting to Blender: ", [&] {
      // Folder, executable and detector are settled before the claim, so a request failing on one
      // of them never occupies the recording.
      const fs::path folder = recording_folder(request.body["recording_folder_path"]);
      const fs::path blender = blender_executable(request.body["blender_exe_path"]);
      const std::string detector =
          processing::detect_blender_input_detector(folder / "output_data");
      // Has to be a named variable: it holds the folder until the handler returns or throws, which
      // covers the whole Blender run. An unnamed result would release it at the end of this
      // statement.
      const auto claim = running->claim(folder);
      if (detector == "mediapipe") {  // any other detector is refused by the launcher itself
        try {
          // Missing input files are something the client can act on, so they are answered 400;
          // without this inner handler answer_or_500 would make them a 500.
          processing::raise_if_not_blender_ready(folder, detector);
        } catch (const FileNotFoundError& error) {
          blender_router_logger.exception("Missing required files for export: {}", error.what());
          throw HTTPException(400, error.what());
        }
      }
      // Computed once, so the path handed to Blender and the path in the answer are the same.
      const fs::path blend_file = processing::default_blend_file_path(folder);
      processing::export_to_blender(
          folder, detector, blend_file, blender, request.body["auto_open_blend_file"].get<bool>(),
          processing::BlenderExportConfig::from_json(request.body["blender_export_config"])
              .to_plain());
      return json_response({{"success", true},
                            {"message", "Export to Blender completed"},
                            {"blender_file_path", blend_file.string()}});
    });
  };
  route.response_schema =
      response_schema("ExportToBlenderResponse", {{"success", {{"type", "boolean"}}},
                                                  {"message", TEXT_OR_NULL},
                                                  {"blender_file_path", TEXT_OR_NULL}});
  return route;
}

Route open_route() {
  Route route = make_route("POST", "/open", "Open In Blender Endpoint");
  route.body_model = RequestModel{
      "OpenInBlenderRequest",
      {recording_folder_field(std::nullopt),
       blender_exe_path_field()}};
  route.body_model->example = {{"recordingFolderPath", runtime::quiltra_test_data_path()},
                               {"blenderExePath", nullptr}};
  route.plain_handler = [](RouteRequest& request) {
    return answer_or_500("Error opening .blend in Blender: ", [&] {
      const fs::path folder = recording_folder(request.body["recording_folder_path"]);
      Json given = request.body["blender_exe_path"];
      if (given.is_string() && given.get<std::string>().empty())
        given = nullptr;  // empty: not given
      const fs::path blender = blender_executable(given);
      const auto status = processing::compute_recording_status(folder);
      // The scene comes from the recording's computed status, not from the request, and a
      // recording not yet exported may have none.
      if (!status.blend_file_path)
        throw HTTPException(400, "No .blend file found in " + folder.string());
      // Absolute, so that no scene name is read as one of Blender's options.
      const fs::path scene = fs::absolute(*status.blend_file_path);
      blender_router_logger.info("Launching Blender ({}) with {}", blender.string(),
                                 scene.string());
      // Does not wait for Blender, so success means that it was launched, not that the scene
      // opened. The arguments go as a list, so spaces in a path need no quoting.
      runtime::start_detached(std::vector<std::string>{blender.string(), scene.string()});
      return json_response({{"success", true},
                            {"message", "Launched Blender"},
                            {"blend_file_path", *status.blend_file_path}});
    });
  };
  route.response_schema =
      response_schema("OpenInBlenderResponse", {{"success", {{"type", "boolean"}}},
                                                {"message", TEXT_OR_NULL},
                                                {"blend_file_path", TEXT_OR_NULL}});
  return route;
}

}  // namespace

// Creates a new table of running exports on each call, so the limit of one export per recording
// holds within one router.
Router make_blender_router() {
  Router router("/blender", {"Blender"});
  router.add(detect_route());
  router.add(install_route());
  router.add(export_route(std::make_shared<RunningExports>()));
  router.add(open_route());
  return router;
}

}  // namespace quiltra::server
