#pragma once
// The synchronisation run: a folder of separately recorded videos of one take becomes one trimmed
// copy per video, all with the same frame rate and frame count (frame N of every output shows the
// same instant). Blocking; raises on failure; nothing is rolled back.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "sync/models.h"
#include "sync/pipeline/pipeline_stage.h"

namespace quiltra::sync {

class SyncPipeline {
 public:
  explicit SyncPipeline(std::vector<std::unique_ptr<PipelineStage>> stages)
      : stages_(std::move(stages)) {}

  // The stage list for the request's method and debug choice.
  static SyncPipeline for_request(const SyncRequest& request);

  // Requesting `stop` kills the run's child programs and fails the stage that is running.
  SyncResult run(const SyncRequest& request, const ProgressCallback& progress_callback = {},
                 std::stop_token stop = {}) const;

  std::size_t stage_count() const { return stages_.size(); }

 private:
  std::vector<std::unique_ptr<PipelineStage>> stages_;
};

SyncResult run_pipeline(const SyncRequest& request, const ProgressCallback& progress_callback = {},
                        std::stop_token stop = {});

// Video files directly in `folder` (extensions in upper or lower case), sorted by lower-cased path.
std::vector<fs::path> get_video_file_list(const fs::path& folder);

// Output folder of a request without one: "synchronized_videos" beside the raw folder (a
// trailing separator or "." in the raw path does not move it inside).
fs::path default_output_folder(const fs::path& raw_video_folder_path);

// Duration, frame rate and stream starts by ffprobe; the frame count from the container through
// OpenCV, or counted by ffprobe when the container states none.
VideoInfo probe_video(const fs::path& filepath, std::stop_token stop = {});

class SetupOutputFolderStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class DiscoverVideosStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class ProbeStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class NormalizeFramerateStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class TrimStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class VerifySynchronizedFramerateStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class VerifySynchronizedFrameCountStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};
class ReattachAudioStage : public PipelineStage {
 public:
  PipelineContext run(PipelineContext context, const ProgressCallback&) const override;
};

}  // namespace quiltra::sync
