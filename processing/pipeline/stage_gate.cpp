/*
 * Lets a test pause a pipeline stage through files, by polling until the hold file is gone or a
 * stop is requested.
 */
#include "processing/pipeline/stage_gate.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quiltra::processing {

namespace fs = std::filesystem;

StageGate StageGate::from_environment() {
  StageGate gate;
  const char* folder = std::getenv("QUILTRA_TASK_STAGE_GATE");
  if (folder != nullptr && *folder != '\0') gate.folder_ = fs::path(folder);
  return gate;
}

void StageGate::hold(std::string_view pipeline_id, std::string_view stage,
                     const std::function<bool()>& stop_requested, std::string_view note) const {
  if (!folder_) return;
  std::error_code error;
  fs::path hold = *folder_ / fmt::format("{}.{}.hold", pipeline_id, stage);
  // The pipeline's own hold file wins; the wait below watches only the file chosen here.
  if (!fs::exists(hold, error)) hold = *folder_ / fmt::format("{}.hold", stage);
  if (!fs::exists(hold, error)) return;
  // The temporary stream closes at the end of this statement, so the note is written out before
  // the wait begins.
  std::ofstream(*folder_ / fmt::format("{}.{}.reached", pipeline_id, stage)) << note;
  while (fs::exists(hold, error) && !stop_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quiltra::processing
