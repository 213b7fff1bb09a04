/*
 * Writes the debug record of a synchronization run: a TOML file with video details and lags, and a
 * PNG plot comparing the material before and after trimming. DebugArtifactsStage::run drives it,
 * taking its input from the pipeline context and storing the resulting paths there. The request's
 * method picks the plot: audio waveforms read from WAV files, or brightness series computed from
 * the videos. The TOML file is required, while a failed plot is only logged.
 */
#include "sync/debug/debug_artifacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/toml_mixin.h"
#include "sync/audio/wav_io.h"
#include "sync/brightness/brightness_lag.h"
#include "sync/debug/plot_figure.h"

namespace quiltra::sync {
namespace {

auto& debug_artifacts_logger = runtime::get_logger("sync.core.debug.debug_artifacts");

// VideoInfo and LagResult have JSON forms with null for unknown values; the TOML writer leaves
// those fields out.
template <class Record>
nlohmann::ordered_json keyed_by_video_name(std::span<const Record> records) {
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto& record : records) {
    // The record is converted to JSON and entry refers to the stored copy, so the fields added
    // below land in the table. A second record with the same name would replace the first.
    nlohmann::ordered_json& entry = table[record.video_name] = record;
    // The streams' starts explain the lags of files whose picture and sound start apart.
    if constexpr (std::is_same_v<Record, VideoInfo>) {
      entry["video_start_seconds"] = record.video_start_seconds;
      if (record.audio_start_seconds) entry["audio_start_seconds"] = *record.audio_start_seconds;
    }
  }
  return table;
}

// Looks only at the folder itself, not at subfolders, so trimmed files kept below the raw ones are
// not mixed in. Directory order is unspecified; sorting keeps the order of the plot lines stable.
// The extension must be exactly ".wav".
std::vector<fs::path> wav_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".wav")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

PlotLine waveform_line(const fs::path& path) {
  MonoAudio audio = read_mono_audio(path);
  PlotLine line;
  line.opacity = 0.4;
  const std::size_t n = audio.samples.size();
  const double end = static_cast<double>(n) / audio.sample_rate;
  line.x.resize(n);
  line.y.assign(audio.samples.begin(), audio.samples.end());
  // n evenly spaced points from 0 to n / rate, both ends included.
  for (std::size_t i = 0; i < n; ++i) {
    // With 4 samples at a rate of 2, end is 2.0 and the points are 0, 0.67, 1.33 and 2. A single
    // sample goes to 0, which avoids dividing by zero.
    line.x[i] = n > 1 ? end * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
  }
  return line;
}

// Frame i is placed at i / fps, so frame 50 at 25 fps sits at 2 seconds. Time starts at 0 for each
// series, whatever the video's own start.
PlotLine brightness_line(const std::vector<double>& series, double fps) {
  PlotLine line;
  line.opacity = 0.5;
  line.y = series;
  line.x.resize(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) line.x[i] = static_cast<double>(i) / fps;
  return line;
}

void write_plot(const cv::Mat& figure, const fs::path& output_path) {
  debug_artifacts_logger.info("Saving debug plots to: {}", output_path.string());
  save_png(figure, output_path);
}

}  // namespace

// An unset rate or frame count leaves its key out of the file altogether.
fs::path save_debug_toml(const fs::path& output_path, std::span<const VideoInfo> videos_before,
                         std::span<const VideoInfo> videos_after, std::span<const LagResult> lags,
                         std::optional<double> synchronized_fps,
                         std::optional<std::int64_t> synchronized_frame_count) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  if (synchronized_fps) root["synchronized_video_fps"] = *synchronized_fps;
  if (synchronized_frame_count) root["synchronized_video_frame_count"] = *synchronized_frame_count;
  root["raw_video_information"] = keyed_by_video_name(videos_before);
  root["synchronized_video_information"] = keyed_by_video_name(videos_after);
  root["lag_results"] = keyed_by_video_name(lags);
  runtime::model_dump_toml_file(root, output_path);
  return output_path;
}

fs::path plot_audio_waveforms(std::span<const fs::path> raw_audio_paths,
                              std::span<const fs::path> trimmed_audio_paths,
                              const fs::path& output_path) {
  PlotPanel before{"Before Cross Correlation", "", "Amplitude", {}};
  PlotPanel after{"After Cross Correlation", "Time (s)", "Amplitude", {}};
  for (const auto& path : raw_audio_paths) before.lines.push_back(waveform_line(path));
  for (const auto& path : trimmed_audio_paths) after.lines.push_back(waveform_line(path));
  write_plot(render_figure("Audio Cross Correlation Debug", {before, after},
                           {.share_x = true, .share_y = true}),
             output_path);
  return output_path;
}

fs::path plot_brightness_series(const SeriesByVideo& before_series, const FpsByVideo& before_fps,
                                const SeriesByVideo& after_series, const FpsByVideo& after_fps,
                                const fs::path& output_path) {
  PlotPanel before{"Before Trimming", "Time (s)", "Brightness", {}};
  PlotPanel after{"After Trimming", "Time (s)", "Brightness", {}};
  for (const auto& [name, series] : before_series) {
    // at() throws when a series has no rate under its name, so both containers must be filled with
    // the same names.
    before.lines.push_back(brightness_line(series, before_fps.at(name)));
  }
  for (const auto& [name, series] : after_series) {
    after.lines.push_back(brightness_line(series, after_fps.at(name)));
  }
  write_plot(render_figure("Brightness Across Frames", {before, after}, {.share_y = true}),
             output_path);
  return output_path;
}

// synchronized_folder_path must be set, as it is dereferenced without a check. The TOML file is
// written outside the try block, so its errors reach the caller, while an exception from the
// plotting part ends as a warning.
PipelineContext DebugArtifactsStage::run(PipelineContext context, const ProgressCallback&) const {
  const fs::path& output_folder = *context.synchronized_folder_path;
  std::vector<fs::path> artifacts;
  artifacts.push_back(save_debug_toml(output_folder / DEBUG_TOML_NAME, context.videos_before,
                                      context.videos, context.lags, context.synchronized_fps,
                                      context.synchronized_frame_count));

  const fs::path plot_path = output_folder / DEBUG_PLOT_NAME;
  try {
    if (context.request.method == SyncMethod::AUDIO) {
      // value() throws if the folder is unset, which the handler below turns into a warning.
      const fs::path audio_folder = context.audio_folder_path.value();
      plot_audio_waveforms(wav_files_in(audio_folder),
                           wav_files_in(audio_folder / TRIMMED_AUDIO_FOLDER_NAME), plot_path);
    } else {
      // The series files go to the normalized folder if there is one, otherwise to the raw video
      // folder.
      const fs::path source_folder =
          context.normalized_folder_path.value_or(context.request.raw_video_folder_path);
      SeriesByVideo before, after;
      FpsByVideo before_fps, after_fps;
      for (const auto& video : context.pre_trim_videos) {
        auto series = compute_brightness_series(video);
        // Saving has to come before the series is moved into the plot data below. Files written
        // here remain even if a later step fails and no plot is made.
        save_brightness_series(
            series, source_folder / (video.video_name + std::string(BRIGHTNESS_SUFFIX) + ".npy"));
        before_fps[video.video_name] = video.fps;
        before.emplace_back(video.video_name, std::move(series));
      }
      for (const auto& video : context.videos) {
        after_fps[video.video_name] = video.fps;
        after.emplace_back(video.video_name, compute_brightness_series(video));
      }
      plot_brightness_series(before, before_fps, after, after_fps, plot_path);
    }
    // Reached only once the plot has been written, so after a failure the list holds just the TOML
    // path.
    artifacts.push_back(plot_path);
  } catch (const std::exception& error) {
    debug_artifacts_logger.warning(
        "Failed to generate debug plot at {}; continuing without it.\n{}: {}", plot_path.string(),
        exception_kind_name(error), error.what());
  }
  // Replaces whatever list the context held before.
  context.debug_artifact_paths = std::move(artifacts);
  return context;
}

}  // namespace quiltra::sync
