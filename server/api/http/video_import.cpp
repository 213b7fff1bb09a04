/*
 * Checks, plans and copies videos for the synchronisation and import routes. An import goes in two
 * stages: plan_direct_import or plan_job_import turns the request into FileCopy pairs without
 * copying anything, then import_whole stages those pairs and commits them as a set. The refuse
 * functions work on the same pairs, before copying or, for existing destinations, again inside the
 * commit. A synchronisation instead copies its sources into a locked work folder, whose name
 * remove_abandoned_sync_work_folders later recognises.
 */
#include "server/api/http/video_import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "camera/recorders/recording_info.h"
#include "processing/pipeline/posthoc/video_helper.h"
#include "runtime/system/commit_journal.h"
#include "runtime/system/sparse_copy.h"
#include "runtime/system/staged_files.h"
#include "server/api/http/camera_models.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {

namespace fs = std::filesystem;

std::vector<fs::path> expanded_video_paths(std::span<const std::string> video_paths) {
  std::vector<fs::path> paths;
  // The same "~" expansion as recording folders.
  for (const auto& path : video_paths) paths.emplace_back(expand_recording_directory(path));
  return paths;
}

namespace {

// 400 for a path that names no file, or a FIFO, device or folder (which a read could wait on for
// ever), each said as it is; `shown` is the path as the answer names it.
void require_plain_file(const fs::path& path, const std::string& shown) {
  std::error_code error;
  // The error_code form does not throw: a path that cannot be examined fails one of the two tests
  // below and becomes a 400. Links are followed, so a link to a plain file passes.
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw HTTPException(400, "Video file not found: " + shown);
  if (!fs::is_regular_file(status)) throw HTTPException(400, "Video file is not a plain file: " + shown);
}

}  // namespace

void require_existing_files(std::span<const fs::path> paths) {
  for (const auto& path : paths) require_plain_file(path, path.string());
}

CheckVideoSyncResponse check_video_sync(std::span<const std::string> video_paths) {
  std::vector<fs::path> paths = expanded_video_paths(video_paths);
  std::sort(paths.begin(), paths.end());
  // Runs over the whole list before the loop opens the first video, so that no open can hang on a
  // FIFO.
  require_existing_files(paths);
  CheckVideoSyncResponse response;
  std::set<std::int64_t> frame_counts;
  for (const auto& path : paths) {
    const std::string camera_id = camera::ParsedVideoFilename::from_path(path).camera_id;
    std::optional<processing::VideoHelper> video;  // closed when it goes
    try {
      // Built inside the try but read after it, which is why it is an optional: only a failure to
      // open becomes a 400 here.
      video.emplace(processing::VideoHelper::from_video_path(path));
    } catch (const RuntimeError& error) {  // a damaged, cut or empty file: named with the cause
      throw HTTPException(400, error.what());
    }
    const auto& metadata = video->metadata();
    response.videos.push_back({path.filename().string(), camera_id, metadata.frame_count, metadata.fps,
                               metadata.duration_seconds});
    frame_counts.insert(metadata.frame_count);
  }
  // Counts 300, 300 and 299 leave two entries in the set, so the videos are not synchronized. An
  // empty request leaves none and is not synchronized either.
  response.synchronized = frame_counts.size() == 1;
  if (!response.synchronized) {
    std::string detail = "Selected videos must have the same frame count to be synchronized, but they differ:";
    for (const auto& video : response.videos) {
      detail += fmt::format("\n    {}: {} frames  ({})", video.camera_id, video.frame_count, video.filename);
    }
    response.detail = std::move(detail);
  }
  return response;
}

void refuse_shared_destinations(std::span<const FileCopy> copies) {
  std::map<fs::path, const FileCopy*> by_name;
  for (const auto& copy : copies) {
    // The key is the file name alone, so the copies must all be meant for one folder. emplace
    // keeps the earlier entry on a clash, which lets the message name both sources: /a/cam1.mp4
    // and /b/cam1.mp4 clash on cam1.mp4.
    auto [it, inserted] = by_name.emplace(copy.to.filename(), &copy);
    if (!inserted) {
      throw HTTPException(400, fmt::format("Videos {} and {} would both be copied as '{}'; rename one of them",
                                           it->second->from.string(), copy.from.string(), it->first.string()));
    }
  }
}

void refuse_existing_destinations(std::span<const FileCopy> copies, const fs::path& recording_folder) {
  std::vector<std::string> existing;
  for (const auto& copy : copies) {
    // symlink_status looks at the link itself, so a dangling link also counts as an existing
    // destination.
    if (fs::exists(fs::symlink_status(copy.to))) existing.push_back(copy.to.filename().string());
  }
  if (existing.empty()) return;
  throw HTTPException(409, fmt::format("Refusing to import into '{}': its {}/ already contains {} ({}). An import "
                                       "never replaces a recording's videos; use another recording name.",
                                       recording_folder.string(), camera::SYNCHRONIZED_VIDEOS_FOLDER_NAME,
                                       existing.size() == 1 ? "a file of that name" : "files of those names",
                                       fmt::join(existing, ", ")));
}

void import_whole(std::span<const FileCopy> copies, const fs::path& base_folder,
                  const fs::path& recording_folder, const std::function<void()>& between_pieces) {
  // Must come first: the free-space check and the staging below both work on this folder.
  fs::create_directories(base_folder);
  std::vector<fs::path> sources;
  for (const auto& copy : copies) sources.push_back(copy.from);
  runtime::require_free_space_for_copies(sources, base_folder);
  // A recording folder that is a mount point holds its own staging: every placement a rename.
  runtime::StagedFiles staged(runtime::commit_root_for(base_folder, recording_folder));
  // Recorded before the first copy, so that a crash during copying leaves staging the next start
  // can find.
  staged.record_root();
  // The check runs within commit, after the copies, and catches a destination that appeared while
  // they were being made. It holds its arguments by reference, which is sound because commit is
  // called before this function returns.
  staged.set_commit_check([&] { refuse_existing_destinations(copies, recording_folder); });
  for (const auto& copy : copies) {
    runtime::copy_file_keeping_holes(copy.from, staged.stage(copy.to), between_pieces);
  }
  staged.commit();
  staged.finish();
}

runtime::TemporaryFolder make_sync_work_folder(std::span<const fs::path> videos,
                                               const std::function<void()>& between_pieces) {
  std::vector<FileCopy> copies;
  // The destinations are relative here ("raw/cam1.mp4"), since the clash check needs only names
  // and must come before the folder exists; the copy loop joins them to the folder's path.
  for (const auto& video : videos) copies.push_back({video, fs::path(SYNC_RAW_FOLDER_NAME) / video.filename()});
  refuse_shared_destinations(copies);
  auto folder =
      runtime::TemporaryFolder::locked(fmt::format("{}{}_", SYNC_WORK_FOLDER_PREFIX, ::getpid()));
  fs::create_directory(folder.path() / SYNC_RAW_FOLDER_NAME);
  runtime::require_free_space_for_copies(videos, folder.path());
  for (const auto& copy : copies) {
    runtime::copy_file_keeping_holes(copy.from, folder.path() / copy.to, between_pieces);
  }
  return folder;
}

int remove_abandoned_sync_work_folders(const fs::path& parent) {
  int removed = 0;
  std::error_code error;
  // A parent that cannot be read, or an error while stepping, ends the loop quietly, and the count
  // so far is returned.
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(SYNC_WORK_FOLDER_PREFIX)) continue;
    const std::string_view rest = std::string_view(name).substr(SYNC_WORK_FOLDER_PREFIX.size());
    pid_t pid = 0;
    const auto [end_of_pid, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // "quiltra_sync_4242_ab" leaves "4242_ab": the number stops at the underscore and the folder
    // is considered. "quiltra_sync_4242" stops at the end of the text, which is tested before
    // end_of_pid is read. The id only proves the name's form; the lock decides whether the folder
    // goes.
    if (failure != std::errc() || pid <= 0 || end_of_pid == rest.data() + rest.size() ||
        *end_of_pid != '_') {
      continue;  // not named after its server
    }
    // In use while its server holds its lock, whatever process id it has here.
    if (runtime::remove_abandoned(it->path())) ++removed;
  }
  return removed;
}

std::vector<FileCopy> plan_direct_import(std::span<const std::string> video_paths, const fs::path& videos_folder) {
  std::vector<FileCopy> copies;
  for (const auto& video_path : video_paths) {
    const fs::path path = expand_recording_directory(video_path);
    // Names the path as the request wrote it, with its "~", where require_existing_files shows the
    // expanded one.
    require_plain_file(path, video_path);
    copies.push_back({path, videos_folder / path.filename()});
  }
  return copies;
}

std::vector<FileCopy> plan_job_import(std::span<const std::string> video_paths, const sync::SyncResult& result,
                                      const fs::path& videos_folder) {
  // Keyed by the library's video name, which must carry no extension to match the stem looked up
  // below.
  std::map<std::string, fs::path, std::less<>> outputs;
  for (const auto& video : result.videos_after) outputs.emplace(video.video_name, video.filepath);
  std::vector<FileCopy> copies;
  for (const auto& video_path : video_paths) {
    const fs::path source(video_path);
    const std::string stem = source.stem().string();
    // The library's own name for this source's output ("raw_cam1" -> "synced_cam1").
    auto output = outputs.find(fs::path(sync::synced_video_filename(stem)).stem().string());
    if (output == outputs.end()) {
      throw HTTPException(500, fmt::format("No synchronized output found for '{}'", source.filename().string()));
    }
    // The copy takes the source's stem, not the output's name: "raw_cam1.avi" becomes
    // "raw_cam1.mp4". Sources that differ only in extension therefore get one destination, which
    // refuse_shared_destinations detects.
    copies.push_back({output->second, videos_folder / (stem + ".mp4")});
  }
  return copies;
}

}  // namespace quiltra::server
