#include <fmt/format.h>

#include <map>

#include "runtime/system/temporary_folder.h"
#include "sync/audio/audio_lag.h"
#include "sync/backends/ffmpeg_backend.h"
#include "sync/errors.h"
#include "sync/pipeline/sync_pipeline.h"

namespace quiltra::sync {

PipelineContext ReattachAudioStage::run(PipelineContext context, const ProgressCallback&) const {
  const fs::path& output_folder = *context.synchronized_folder_path;
  // The length of the kept frames: a file's duration also spans its own sound, which the ffmpeg
  // cut lets run on past the last frame.
  const double synced_length =
      context.videos.empty() ? 0.0
                             : static_cast<double>(context.videos.front().frame_count.value_or(0)) /
                                   context.videos.front().fps;
  // Lags count from each video's first frame; its sound is cut at the same instant, which lies
  // the picture delay further into the sound track.
  std::map<std::string, double> delay_by_video;
  for (const auto& video : context.pre_trim_videos) {
    delay_by_video[video.video_name] = picture_delay_seconds(video);
  }
  std::map<std::string, double> lags_by_video;
  for (const auto& lag : context.lags) {
    lags_by_video[lag.video_name] = lag.lag_seconds + delay_by_video[lag.video_name];
  }

  const fs::path audio_folder =
      context.audio_folder_path.value_or(output_folder / AUDIO_FILES_FOLDER_NAME);
  auto trimmed_audio = trim_audio_in_memory(
      context.audio_signals.value_or(AudioSignals{}), context.audio_sample_rate.value_or(0),
      lags_by_video, synced_length, audio_folder / TRIMMED_AUDIO_FOLDER_NAME);
  std::map<std::string, fs::path> audio_by_name(trimmed_audio.begin(), trimmed_audio.end());

  for (const auto& lag : context.lags) {
    const fs::path video = output_folder / synced_video_filename(lag.video_name);
    runtime::TemporaryFolder temporary("tmp_", output_folder);
    const fs::path muxed = temporary.path() / (video.stem().string() + "_with_audio.mp4");
    attach_audio(video, audio_by_name.at(lag.video_name), muxed, context.stop);
    fs::rename(muxed, video);
  }
  return context;
}

}  // namespace quiltra::sync
