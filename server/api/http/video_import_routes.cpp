#include "server/api/http/video_import_routes.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/stage_gate.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"
#include "server/api/http/camera_models.h"
#include "server/api/http/video_import.h"
#include "server/api/http/video_import_models.h"
#include "server/app/quiltra_application.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
auto& video_import_routes_logger = runtime::get_logger("server.api.http.video_import_routes");

// The request's videoPaths; 400 when there are none.
std::vector<std::string> requested_videos(const RouteRequest& request) {
  auto paths = request.body.at("video_paths").get<std::vector<std::string>>();
  if (paths.empty()) throw HTTPException(400, "No video files provided");
  return paths;
}

// A text field that is given and not empty.
std::optional<std::string> given_text(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// The job, once it has finished well: 404 when unknown, 500 with its error, 425 while it runs.
std::shared_ptr<processing::SyncJob> finished_job(const std::string& job_id) {
  auto job = get_quiltra_app().sync_job_manager->get_job(job_id);
  if (!job) throw HTTPException(404, "Sync job not found: " + job_id);
  if (auto error = job->error()) throw HTTPException(500, *error);
  if (!job->finished()) throw HTTPException(425, "Synchronization still in progress");
  return job;
}

// Holds a job for one import; released unless the import succeeded, so a job is imported once.
class ImportClaim {
 public:
  explicit ImportClaim(std::shared_ptr<processing::SyncJob> job) : job_(std::move(job)) {
    if (job_ && !job_->try_begin_import()) {
      throw HTTPException(409, fmt::format("Sync job {} is already being imported", job_->id()));
    }
  }
  ~ImportClaim() {
    if (job_ && !kept_) job_->end_import();
  }
  ImportClaim(const ImportClaim&) = delete;
  ImportClaim& operator=(const ImportClaim&) = delete;
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<processing::SyncJob> job_;
  bool kept_ = false;
};

HttpResponse check_video_sync_route(RouteRequest& request) {
  return json_response(to_json(check_video_sync(requested_videos(request))));
}

HttpResponse synchronize_videos(RouteRequest& request) {
  const auto videos = expanded_video_paths(requested_videos(request));
  require_existing_files(videos);
  // Each copy may take seconds: a client that has gone, or a server that exits, gets no job, and
  // its copies go. A copy that fails (no space for it) names the file.
  std::optional<runtime::TemporaryFolder> work_folder;
  try {
    work_folder.emplace(make_sync_work_folder(videos, [&request] {
      if (request.http.abandoned()) throw ClientGone();
    }));
  } catch (const OSError& error) {
    throw HTTPException(500, error.what());
  }
  const sync::SyncMethod method = sync::sync_method_from_string(request.body.at("method").get<std::string>());
  const sync::SyncRequest sync_request{
      .raw_video_folder_path = work_folder->path() / SYNC_RAW_FOLDER_NAME,
      .synchronized_video_folder_path = work_folder->path() / SYNC_OUTPUT_FOLDER_NAME,
      .method = method,
      .video_handler = sync::VideoBackendKind::FFMPEG,
      .brightness_ratio_threshold = request.body.at("brightness_ratio_threshold").get<double>(),
      .create_debug_artifacts = true};
  // A start that fails leaves no folder: it stays with this handler until the job holds it.
  auto job = get_quiltra_app().create_sync_job(sync_request);
  job->adopt_work_folder(std::move(*work_folder));
  video_import_routes_logger.api("Started sync job [{}] for {} video(s), method={}", job->id(),
                                 videos.size(), sync::to_string(method));
  return json_response({{"job_id", job->id()}}, 201);
}

HttpResponse get_synchronize_result(RouteRequest& request) {
  return json_response(*finished_job(request.path_params.at("job_id"))->result());
}

HttpResponse import_videos(RouteRequest& request) {
  const auto video_paths = requested_videos(request);
  std::shared_ptr<processing::SyncJob> job;
  if (auto job_id = given_text(request.body.at("sync_job_id"))) {
    job = finished_job(*job_id);
  } else {
    auto check = check_video_sync(video_paths);
    if (!check.synchronized) throw HTTPException(400, *check.detail);
  }
  ImportClaim claim(job);

  const auto base_directory = given_text(request.body.at("base_directory"));
  const fs::path base_folder = base_directory ? expand_recording_directory(*base_directory)
                                              : runtime::get_default_quiltra_recordings_path();
  const std::string recording_name = given_text(request.body.at("recording_name"))
                                         .value_or(runtime::default_recording_name(IMPORTED_RECORDING_TAG));
  // A recording's name is one folder name: ValueError (400) otherwise. Nothing is created.
  camera::RecordingInfo::create(recording_name, base_folder.string());
  const fs::path recording_folder = base_folder / recording_name;
  const fs::path videos_folder = recording_folder / camera::SYNCHRONIZED_VIDEOS_FOLDER_NAME;
  const auto copies = job ? plan_job_import(video_paths, *job->result(), videos_folder)
                          : plan_direct_import(video_paths, videos_folder);
  refuse_shared_destinations(copies);
  refuse_existing_destinations(copies, recording_folder);

  // A client that has gone, or a server that exits, stops the copies; a test may hold each copy
  // between its pieces, to act while the import runs.
  const auto gate = processing::StageGate::from_environment();
  const auto between_pieces = [&] {
    if (request.http.abandoned()) throw ClientGone();
    gate.hold(recording_name, "import", [&request] { return request.http.abandoned(); });
    if (request.http.abandoned()) throw ClientGone();
  };
  try {
    import_whole(copies, base_folder, recording_folder, between_pieces);
  } catch (const HTTPException&) {  // another import placed a file of this one meanwhile: 409
    throw;
  } catch (const ClientGone&) {
    video_import_routes_logger.warning("Import into {} stopped: its client has gone",
                                       recording_folder.string());
    throw;
  } catch (const std::exception& error) {  // nothing of the import is left
    video_import_routes_logger.error("Error importing videos into {}: {}",
                                     recording_folder.string(), error.what());
    throw HTTPException(500, error.what());
  }
  if (job) {
    claim.keep();
    get_quiltra_app().sync_job_manager->cleanup_job(job->id());  // removes its work folder too
  }
  video_import_routes_logger.api("Imported {} video(s) into {}", copies.size(),
                                 recording_folder.string());
  return json_response(to_json(ImportVideosResponse{.success = true,
                                                    .recording_name = recording_name,
                                                    .recording_path = recording_folder.string(),
                                                    .video_count = static_cast<std::int64_t>(copies.size())}));
}

Route plain_route(std::string method, std::string path, std::string summary, PlainHandler handler) {
  Route route = make_route(std::move(method), std::move(path), std::move(summary));
  route.plain_handler = std::move(handler);
  return route;
}

}  // namespace

void add_video_import_routes(Router& mocap_router) {
  Route check = plain_route("POST", "/recording/check_sync", "Check whether videos have the same frame count",
                            check_video_sync_route);
  check.body_model = check_video_sync_request_model();
  check.lane = RouteLane::FILES;  // probes every video
  check.response_schema = check_video_sync_response_schema();
  mocap_router.add(std::move(check));

  Route synchronize =
      plain_route("POST", "/recording/synchronize", "Start synchronizing videos", synchronize_videos);
  synchronize.body_model = synchronize_videos_request_model();
  synchronize.response_schema = synchronize_videos_start_response_schema();
  synchronize.success_status = 201;
  synchronize.lane = RouteLane::FILES;  // copies every video before answering
  mocap_router.add(std::move(synchronize));

  Route result = plain_route("GET", "/recording/synchronize/{job_id}", "Get the result of a synchronization job",
                             get_synchronize_result);
  result.response_schema = sync_result_schema();
  mocap_router.add(std::move(result));

  Route import = plain_route("POST", "/recording/import", "Import videos into a recording", import_videos);
  import.body_model = import_videos_request_model();
  import.lane = RouteLane::FILES;  // copies every video
  import.response_schema = import_videos_response_schema();
  mocap_router.add(std::move(import));
}

}  // namespace quiltra::server
