#include "processing/tasks/mocap/staged_recording_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "processing/blender/blender_launcher.h"
#include "runtime/logs/logger.h"
#include "runtime/system/default_paths.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

auto& staged_recording_view_logger = runtime::get_logger("processing.tasks.mocap.staged_view");

// What an export writes anew: the previous versions are neither read nor written through a link
// (a program writing into a linked file would change the recording's own).
constexpr std::array<std::string_view, 3> EXPORT_WRITTEN_FOLDERS = {
    runtime::OUTPUT_DATA_FOLDER_NAME, "saved_data", "3d_models"};

bool hidden(const fs::path& name) { return name.string().starts_with('.'); }

std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return status.st_ino;
}

}  // namespace

StagedRecordingView::StagedRecordingView(const fs::path& recording_folder)
    : recording_folder_(fs::absolute(recording_folder).lexically_normal()),
      scratch_(recording_folder_) {
  const fs::path take = recording_folder_.filename();
  path_ = scratch_.stage_folder(recording_folder_ / ".view") / take;
  fs::create_directories(path_);
}

void StagedRecordingView::link_recording_inputs() { link_folder({}); }

void StagedRecordingView::link_folder(const fs::path& relative) {
  const fs::path source = recording_folder_ / relative;
  const fs::path blend_name = default_blend_file_path(recording_folder_).filename();
  std::vector<fs::directory_entry> entries(fs::directory_iterator(source), {});
  for (const auto& entry : entries) {
    const fs::path name = entry.path().filename();
    if (hidden(name)) continue;
    const fs::path inner = relative / name;
    if (relative.empty() &&
        (std::ranges::find(EXPORT_WRITTEN_FOLDERS, name.string()) != EXPORT_WRITTEN_FOLDERS.end() ||
         name == blend_name)) {
      continue;
    }
    const fs::path target = path_ / inner;
    std::error_code error;
    if (entry.is_directory(error) && !entry.is_symlink(error)) {
      fs::create_directories(target);
      link_folder(inner);
      continue;
    }
    if (fs::exists(fs::symlink_status(target, error))) continue;  // the task's own result
    const auto inode = inode_of(entry.path());
    if (!inode) {  // a link or a special file: reached through a link of its own
      fs::create_symlink(entry.path(), target);
      continue;
    }
    fs::create_hard_link(entry.path(), target, error);
    if (error) {  // a file system without hard links, or a file of another user
      fs::create_symlink(entry.path(), target);
      continue;
    }
    linked_.emplace(inner, *inode);
  }
}

void StagedRecordingView::stage_written_files(runtime::StagedFiles& staged) {
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;  // links reach the recording
    const fs::path relative = entry.path().lexically_relative(path_);
    const auto linked = linked_.find(relative);
    if (linked != linked_.end() && inode_of(entry.path()) == linked->second) continue;
    written.push_back(entry.path());
  }
  for (const fs::path& file : written) {
    const fs::path target = staged.stage(recording_folder_ / file.lexically_relative(path_));
    fs::create_directories(target.parent_path());
    std::error_code error;
    fs::rename(file, target, error);
    if (error) {  // another file system below the take
      staged_recording_view_logger.debug("Copying {} into place: {}", file.string(),
                                         error.message());
      fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace quiltra::processing
