#pragma once
// The work of the video check, synchronisation and import routes, apart from the routes: the
// frame-count check, the synchronisation work folder with its copies, and the import's copies.
// Every refusal comes before anything is created or copied, but that of a destination another
// import placed meanwhile, which the commit makes. All of it blocks (probing, copying):
// it runs on the worker pool, never on the event loop.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "runtime/system/temporary_folder.h"
#include "server/api/http/video_import_models.h"
#include "sync/models.h"

namespace quiltra::server {

inline constexpr std::string_view SYNC_WORK_FOLDER_PREFIX = "quiltra_sync_";
inline constexpr std::string_view SYNC_RAW_FOLDER_NAME = "raw";
inline constexpr std::string_view SYNC_OUTPUT_FOLDER_NAME = "synchronized";
inline constexpr std::string_view IMPORTED_RECORDING_TAG = "imported";

// The request's paths with "~" expanded, in request order.
std::vector<std::filesystem::path> expanded_video_paths(std::span<const std::string> video_paths);

// 400 "Video file not found: {path}" for the first path that is not an existing file, "Video file
// is not a plain file: {path}" for a FIFO, device or folder.
void require_existing_files(std::span<const std::filesystem::path> paths);

// Whether the videos have one frame count: each opened for its header, in path order.
CheckVideoSyncResponse check_video_sync(std::span<const std::string> video_paths);

// A new "quiltra_sync_{server pid}_*" folder in the system's temporary folder, locked while it
// lives, whose "raw" holds copies of the videos under their own names (holes kept, free space
// checked first), keeping their modification times. Two videos of one file name are refused (400)
// first. The folder goes with the returned object unless it is handed on. `between_pieces` runs
// before every piece of a copy: a failure it throws ends the work, and the folder goes.
runtime::TemporaryFolder make_sync_work_folder(std::span<const std::filesystem::path> videos,
                                               const std::function<void()>& between_pieces = {});

// Removes the "quiltra_sync_{pid}_*" folders in `parent` whose server no longer runs (killed before
// it could remove them); gives how many. A running server holds its folder's lock: those are left
// alone.
int remove_abandoned_sync_work_folders(
    const std::filesystem::path& parent = std::filesystem::temp_directory_path());

struct FileCopy {
  std::filesystem::path from;
  std::filesystem::path to;
};

// The copies of a direct import into `videos_folder`: each video under its own file name, in
// request order (400 "Video file not found: {video_path}" for a path that is not a file).
std::vector<FileCopy> plan_direct_import(std::span<const std::string> video_paths,
                                         const std::filesystem::path& videos_folder);

// The copies of an import of a job's outputs: for each source in request order, the output the
// library wrote for it, as "<source stem>.mp4" (500 "No synchronized output found for '{name}'").
std::vector<FileCopy> plan_job_import(std::span<const std::string> video_paths, const sync::SyncResult& result,
                                      const std::filesystem::path& videos_folder);

// 400 naming both videos when two copies share a destination file name.
void refuse_shared_destinations(std::span<const FileCopy> copies);

// 409 when a destination already exists: an import adds videos to a recording and never replaces
// one.
void refuse_existing_destinations(std::span<const FileCopy> copies, const std::filesystem::path& recording_folder);

// Copies every file to its place below `base_folder` as one set: staged in a hidden folder there
// (locked while it lives, and recorded for the next start wherever that folder is, so a crash at
// any point is finished or cleared then), after free space for the whole set is checked, and
// placed at once only when every copy is whole, each keeping its source's modification time. Under
// the commit's lock a destination that exists by then (another import placed it meanwhile) is
// refused as refuse_existing_destinations does, naming `recording_folder`. On any failure, or a
// stop thrown by `between_pieces`, nothing is placed and the staging goes.
void import_whole(std::span<const FileCopy> copies, const std::filesystem::path& base_folder,
                  const std::filesystem::path& recording_folder,
                  const std::function<void()>& between_pieces = {});

}  // namespace quiltra::server
