/*
 * Carries out a synchronization request as an ordered list of stages. A single PipelineContext is
 * moved through them: each stage reads what earlier ones stored and returns the context with its
 * own results added. Output folder, discovered paths and probed videos come first, then an
 * optional normalization that replaces the video list, and later two checks that the videos agree
 * on rate and frame count. Failures leave as exceptions, so a stage that throws ends the run
 * without a result, and files already written stay on disk.
 */
#include "sync/pipeline/sync_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>
#include <set>

#include "camera/types/video_file.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "sync/audio/audio_lag.h"
#include "sync/backends/ffmpeg_backend.h"
#include "sync/brightness/brightness_lag.h"
#include "sync/debug/debug_artifacts.h"
#include "sync/errors.h"

namespace quiltra::sync {
namespace {

auto& sync_pipeline_logger = runtime::get_logger("sync.core.pipeline.sync_pipeline");

// Works byte by byte on its own copy. The lambda takes unsigned char because std::tolower is
// undefined for negative values, which a plain char can hold in non-ASCII names.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Keeps the order of the paths; an exception from one probe drops the whole list.
std::vector<VideoInfo> probe_all(const std::vector<fs::path>& paths, const std::stop_token& stop) {
  std::vector<VideoInfo> videos;
  for (const auto& path : paths) videos.push_back(probe_video(path, stop));
  return videos;
}

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw TamselSyncError("Synchronization stopped");
}

}  // namespace

std::vector<fs::path> get_video_file_list(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, so a missing folder yields an empty list.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // Names starting with a dot (hidden files, "._" resource forks) are not matched, as a
    // shell pattern would not match them.
    if (entry.is_regular_file(ec) && !entry.path().filename().string().starts_with('.')) {
      entries.push_back(entry.path());
    }
  }
  std::vector<fs::path> found;
  // An extension whose upper-case form equals its listed form would match the same file twice; the
  // set keeps the first match only.
  std::set<fs::path> seen;
  for (std::string_view extension : VIDEO_EXTENSIONS) {
    // Two spellings are tried, all upper case and as listed, so "a.MOV" matches but "c.Mp4" does
    // not.
    for (const std::string& suffix : {"." + upper(extension), "." + std::string(extension)}) {
      for (const auto& path : entries) {
        if (path.filename().string().ends_with(suffix) && seen.insert(path).second) {
          found.push_back(path);
        }
      }
    }
  }
  sync_pipeline_logger.info("{} videos found in folder {}", found.size(), folder.string());
  // Directory order is unspecified, so the list is sorted. Paths that differ only in case compare
  // equal and keep the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return lower(a.string()) < lower(b.string());
  });
  return found;
}

// The streams are probed first because the timing decides where the frame count comes from: the
// container by way of OpenCV, or a count of the frames themselves.
VideoInfo probe_video(const fs::path& filepath, std::stop_token stop) {
  auto [info, timing] = probe_video_streams(filepath, stop);
  if (!timing.stated_frame_count) {
    // Without a stated count (Matroska) OpenCV guesses one from the container's duration, which
    // spans the sound and the streams' start offsets too; the frames are counted instead.
    info.frame_count = count_video_frames(filepath, stop);
    return info;
  }
  cv::VideoCapture capture = camera::open_video_file(filepath);
  // A file OpenCV cannot open gets a count of 0 here, not an exception.
  info.frame_count =
      capture.isOpened() ? static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT)) : 0;
  capture.release();
  return info;
}

fs::path default_output_folder(const fs::path& raw_video_folder_path) {
  // Normalised first: the parent of "take/raw/" would be the raw folder itself.
  fs::path raw = fs::absolute(raw_video_folder_path).lexically_normal();
  // "/data/take/raw/." normalises to "/data/take/raw/", whose filename is empty. This step drops
  // the trailing separator, so the parent taken next is "/data/take". A bare root has no relative
  // part and is left as it is.
  if (!raw.has_filename() && raw.has_relative_path()) raw = raw.parent_path();
  return raw.parent_path() / SYNCHRONIZED_VIDEOS_FOLDER_NAME;
}

PipelineContext SetupOutputFolderStage::run(PipelineContext context,
                                            const ProgressCallback&) const {
  const auto& request = context.request;
  fs::path folder = request.synchronized_video_folder_path
                        ? *request.synchronized_video_folder_path
                        : default_output_folder(request.raw_video_folder_path);
  // An existing folder is accepted and its contents stay. As this happens in the first stage, a
  // run that fails later still leaves the folder behind.
  fs::create_directories(folder);
  context.synchronized_folder_path = folder;
  return context;
}

PipelineContext DiscoverVideosStage::run(PipelineContext context, const ProgressCallback&) const {
  context.discovered_paths = get_video_file_list(context.request.raw_video_folder_path);
  // Every per-video map is keyed by the stem and every output is named from it: two inputs that
  // would share an output would overwrite each other, so they are refused before any work.
  std::map<std::string, fs::path> by_output;
  for (const auto& path : context.discovered_paths) {
    // For raw_cam1.mp4 and cam1.MP4 the key is synced_cam1.mp4 both times. The second emplace
    // changes nothing and returns the first entry, which lets the message name both inputs.
    auto [it, inserted] = by_output.emplace(synced_video_filename(path.stem().string()), path);
    if (!inserted) {
      throw TamselSyncError(fmt::format(
          "Videos {} and {} would both be written as {}; rename one of them and try again",
          it->second.string(), path.string(), it->first));
    }
  }
  return context;
}

PipelineContext ProbeStage::run(PipelineContext context, const ProgressCallback&) const {
  context.videos = probe_all(context.discovered_paths, context.stop);
  // Normalization replaces context.videos, so the values of the raw files are copied here for the
  // result.
  context.videos_before = context.videos;
  return context;
}

PipelineContext NormalizeFramerateStage::run(PipelineContext context,
                                             const ProgressCallback&) const {
  const bool audio = context.request.method == SyncMethod::AUDIO;
  // The rates are compared as exact doubles, so even a tiny difference counts as two rates and
  // starts a normalization.
  std::set<double> rates;
  for (const auto& video : context.videos) rates.insert(video.fps);
  std::set<int> sample_rates;
  // Without the audio method no sample rate is read: differing sound tracks then never cause a
  // normalization, and videos without sound are accepted.
  if (audio) {
    for (const auto& video : context.videos) {
      sample_rates.insert(extract_audio_sample_rate(video.filepath, context.stop));
    }
  }
  // Also covers a run without videos. Past this point the rate set holds at least one entry, which
  // the dereference below needs.
  if (rates.size() <= 1 && sample_rates.size() <= 1) return context;

  // A std::set is ordered, so its first entry is the lowest: rates of 30, 30 and 25 give 25. The
  // sample rate is chosen the same way.
  const double target_fps = *rates.begin();
  const int target_sample_rate =
      sample_rates.empty() ? STANDARD_AUDIO_SAMPLE_RATE : *sample_rates.begin();
  const fs::path folder = context.request.raw_video_folder_path / NORMALIZED_VIDEOS_FOLDER_NAME;
  // The folder is emptied below: a link would have its target's files deleted.
  if (fs::is_symlink(fs::symlink_status(folder))) {
    throw TamselSyncError(fmt::format(
        "{} is a symbolic link; the normalized videos are written only into a real folder inside "
        "the raw folder: remove the link and try again",
        folder.string()));
  }
  // Videos left by an earlier run would join this one: start from an empty folder.
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  }
  fs::create_directories(folder);
  for (const auto& video : context.videos) {
    // The old name is kept so that maps keyed by it still match, while the container becomes mp4.
    // Two videos cannot collide here, since equal stems were refused at discovery.
    normalize_framerate_and_sample_rate(video.filepath, folder / (video.video_name + ".mp4"),
                                        target_fps, target_sample_rate, context.stop);
  }
  context.normalized_folder_path = folder;
  // Probed again because the new files can have other rates and frame counts. From here on the
  // stages work on the normalized copies.
  context.videos = probe_all(get_video_file_list(folder), context.stop);
  return context;
}

namespace {

// Fails when the videos disagree on a value; the one shared value otherwise (nothing when empty).
template <class T, class Get>
std::optional<T> one_shared_value(const std::vector<VideoInfo>& videos, Get get,
                                  std::string_view message) {
  // Ordered, so the message lists the videos in the order of the context.
  nlohmann::ordered_json by_name = nlohmann::ordered_json::object();
  std::set<T> distinct;
  for (const auto& video : videos) {
    by_name[video.video_name] = get(video);
    distinct.insert(get(video));
  }
  if (distinct.size() > 1) {
    throw TamselSyncError(fmt::format("{}: {}", message, runtime::py_repr(by_name)));
  }
  if (distinct.empty()) return std::nullopt;
  return *distinct.begin();
}

}  // namespace

PipelineContext VerifySynchronizedFramerateStage::run(PipelineContext context,
                                                      const ProgressCallback&) const {
  context.synchronized_fps = one_shared_value<double>(
      context.videos, [](const VideoInfo& v) { return v.fps; },
      "Synchronized videos do not share an identical framerate");
  return context;
}

PipelineContext VerifySynchronizedFrameCountStage::run(PipelineContext context,
                                                       const ProgressCallback&) const {
  // A video without a frame count enters as 0 and so disagrees with every video that has frames.
  context.synchronized_frame_count = one_shared_value<std::int64_t>(
      context.videos, [](const VideoInfo& v) { return v.frame_count.value_or(0); },
      "Synchronized videos do not have identical frame counts");
  return context;
}

// The order matters. Normalization comes before the lag stage, so lags are measured on the files
// that are later cut, and the checks come after trimming because they judge the cut videos. The
// method picks the lag stage and whether sound is reattached.
SyncPipeline SyncPipeline::for_request(const SyncRequest& request) {
  std::vector<std::unique_ptr<PipelineStage>> stages;
  stages.push_back(std::make_unique<SetupOutputFolderStage>());
  stages.push_back(std::make_unique<DiscoverVideosStage>());
  stages.push_back(std::make_unique<ProbeStage>());
  stages.push_back(std::make_unique<NormalizeFramerateStage>());
  if (request.method == SyncMethod::AUDIO) {
    stages.push_back(std::make_unique<AudioLagStage>());
  } else {
    stages.push_back(std::make_unique<BrightnessLagStage>());
  }
  stages.push_back(std::make_unique<TrimStage>());
  stages.push_back(std::make_unique<VerifySynchronizedFramerateStage>());
  stages.push_back(std::make_unique<VerifySynchronizedFrameCountStage>());
  if (request.method == SyncMethod::AUDIO) stages.push_back(std::make_unique<ReattachAudioStage>());
  if (request.create_debug_artifacts) stages.push_back(std::make_unique<DebugArtifactsStage>());
  return SyncPipeline(std::move(stages));
}

SyncResult SyncPipeline::run(const SyncRequest& request, const ProgressCallback& progress_callback,
                             std::stop_token stop) const {
  const auto start = std::chrono::steady_clock::now();
  PipelineContext context;
  context.request = request;
  context.stop = stop;
  for (const auto& stage : stages_) {
    // Checked before each stage, so a stop requested before the run starts creates no folder at
    // all.
    throw_if_stopped(stop);
    context = stage->run(std::move(context), progress_callback);
  }
  SyncResult result;
  result.synchronized_video_folder_path = context.synchronized_folder_path.value_or(fs::path{});
  result.videos_before = std::move(context.videos_before);
  // Whatever list the last stage left in the context is reported as the videos after the run.
  result.videos_after = std::move(context.videos);
  result.lags = std::move(context.lags);
  result.debug_artifact_paths = std::move(context.debug_artifact_paths);
  result.synchronized_frame_count = context.synchronized_frame_count;
  result.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

SyncResult run_pipeline(const SyncRequest& request, const ProgressCallback& progress_callback,
                        std::stop_token stop) {
  return SyncPipeline::for_request(request).run(request, progress_callback, stop);
}

}  // namespace quiltra::sync
