#pragma once
// What every live worker that serves a whole camera group reads from its start arguments: the
// pipeline's flags, the group, a label for its log lines, the group's cameras and the live
// configuration.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pipeline/realtime/realtime_pipeline_config.h"
#include "runtime/ipc/worker_entries.h"

namespace quiltra::processing {

class LiveGroupWorker {
 protected:
  LiveGroupWorker(const runtime::WorkerContext& context, std::string_view node_name)
      : context_(context),
        ipc_(PipelineIPC::recreate(context.kwargs.at("ipc"))),
        group_id_(context.kwargs.at("camera_group_id").get<std::string>()),
        label_(fmt::format("{} [{}]", node_name, group_id_)),
        camera_ids_(context.kwargs.at("camera_ids").get<std::vector<std::string>>()),
        config_(RealtimePipelineConfig::from_json(context.kwargs.at("config"))) {}

  const runtime::WorkerContext& context_;
  PipelineIPC ipc_;
  std::string group_id_;
  std::string label_;
  std::vector<std::string> camera_ids_;
  RealtimePipelineConfig config_;
};

}  // namespace quiltra::processing
