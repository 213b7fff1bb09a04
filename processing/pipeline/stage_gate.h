#pragma once
// A test-only hold inside a pipeline's work. With QUILTRA_TASK_STAGE_GATE naming a folder, a stage
// whose file "{stage}.hold" (every pipeline's) or "{pipeline_id}.{stage}.hold" (this one's) is in
// that folder writes "{pipeline_id}.{stage}.reached" there (holding the caller's note) and waits
// until the hold file goes or the caller is told to stop, so that a test can act at that exact
// point. Without the variable a hold costs one look at a member.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quiltra::processing {

class StageGate {
 public:
  // The gate the environment names, read once.
  static StageGate from_environment();

  // Returns at once unless the stage's hold file is there; on a stop it returns all the same, so
  // the caller's own stop checks must end its work.
  void hold(std::string_view pipeline_id, std::string_view stage,
            const std::function<bool()>& stop_requested, std::string_view note = {}) const;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace quiltra::processing
