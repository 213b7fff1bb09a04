#pragma once
// A fixture for tests that run recorded-video pipelines through a real manager with worker
// processes: the log queue exists before any worker starts, the base folder is a scratch folder,
// and a test that leaves shared memory behind fails.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "processing/pipeline/posthoc/posthoc_pipeline_manager.h"
#include "processing/testing/shared_memory_check.h"
#include "runtime/logs/logging_config.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing::test_support {

class PosthocPipelineTest : public LogQueueFirst, public SharedMemoryCheckedTest {
 protected:
  explicit PosthocPipelineTest(std::string_view scratch_tag) : scratch(scratch_tag) {
    ::setenv("QUILTRA_BASE_FOLDER", (scratch.path() / "base").c_str(), 1);
  }
  ~PosthocPipelineTest() override { ::unsetenv("QUILTRA_BASE_FOLDER"); }

  // Every record the manager hands out until the pipeline is evicted.
  std::vector<PosthocProgressRecord> run_to_end(const std::string& pipeline_id) {
    using namespace std::chrono_literals;
    std::vector<PosthocProgressRecord> records;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& record : manager.get_progress_updates()) records.push_back(std::move(record));
      auto finals = manager.evict_completed();
      if (!finals.empty()) {
        for (auto& record : finals) records.push_back(std::move(record));
        return records;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "pipeline " << pipeline_id << " did not end";
    return records;
  }

  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry{flag, runtime::WorkerMode::PROCESS};
  test_helpers::ScratchFolder scratch;
  PosthocPipelineManager manager{flag, registry};
};

}  // namespace quiltra::processing::test_support
