#pragma once
// One step of a synchronisation run: takes the run's context, returns it for the next stage.

#include "sync/models.h"

namespace quiltra::sync {

class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  virtual PipelineContext run(PipelineContext context,
                              const ProgressCallback& progress_callback) const = 0;
};

}  // namespace quiltra::sync
