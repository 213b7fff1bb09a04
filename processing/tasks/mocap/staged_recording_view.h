#pragma once
// A staged view of a recording folder: a hidden folder, named like the take, in which a task builds
// its new results and a program that reads the recording and writes its own files into it
// (Blender's export) works. The recording's inputs are reachable in the view through links; the
// results and whatever the program writes are new files of the view, never the recording's own.
// stage_written_files() hands every new file to the task's staged commit, so the take changes only
// when the task commits, all at once; the view goes with the object (after a crash, its hidden
// folder is cleaned like any staging folder).

#include <sys/types.h>

#include <filesystem>
#include <map>

#include "runtime/system/staged_files.h"

namespace quiltra::processing {

class StagedRecordingView {
 public:
  explicit StagedRecordingView(const std::filesystem::path& recording_folder);
  StagedRecordingView(const StagedRecordingView&) = delete;
  StagedRecordingView& operator=(const StagedRecordingView&) = delete;

  // "<hidden folder>/<take folder name>": the folder to write the results in and to give the
  // program as the recording folder.
  const std::filesystem::path& path() const { return path_; }

  // Makes the recording's files reachable in the view (hard links, else symbolic links), apart
  // from hidden ones, those the view already holds and those the program writes anew: the
  // "output_data", "saved_data" and "3d_models" folders and the take's ".blend" file. Called
  // after the results are written.
  void link_recording_inputs();

  // Moves every file of the view that is not a link to the recording's own into `staged`, for its
  // place in the recording folder.
  void stage_written_files(runtime::StagedFiles& staged);

 private:
  void link_folder(const std::filesystem::path& relative);

  std::filesystem::path recording_folder_;
  runtime::StagedFiles scratch_;  // never committed: it only owns the hidden folder
  std::filesystem::path path_;
  std::map<std::filesystem::path, ino_t> linked_;  // view-relative path: the original's inode
};

}  // namespace quiltra::processing
