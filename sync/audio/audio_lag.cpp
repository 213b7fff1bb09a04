/*
 * Finds how far to cut into each recording so that they line up, by correlating sound tracks, and
 * cuts the tracks to match. The stage extracts and reads one track per video, then
 * find_cross_correlation_lags picks a reference, transforms it once and correlates each track
 * against it. The raw lags are shifted by each video's picture delay and turned round so that the
 * latest start becomes 0. trim_audio_in_memory then expects offsets of that kind, keyed by video
 * name.
 */
#include "sync/audio/audio_lag.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "sync/audio/wav_io.h"
#include "sync/backends/ffmpeg_backend.h"
#include "sync/errors.h"

namespace quiltra::sync {
namespace {

auto& audio_lag_logger = runtime::get_logger("sync.core.audio.audio_lag");

// `size` must be at least signal.size(), since the copy loop has no other bound. The zeros behind
// the signal let the circular FFT product act as a linear correlation.
cv::Mat padded_spectrum(std::span<const float> signal, int size) {
  cv::Mat padded = cv::Mat::zeros(1, size, CV_64F);
  auto* row = padded.ptr<double>(0);
  for (std::size_t i = 0; i < signal.size(); ++i) row[i] = signal[i];
  cv::Mat spectrum;
  cv::dft(padded, spectrum);
  return spectrum;
}

}  // namespace

std::string get_reference_video_name(std::span<const VideoInfo> videos) {
  if (videos.empty()) throw ValueError("No videos to choose a reference from");
  // The order puts longer videos first, so the minimum is the longest: z 3.0 s, m 3.0 s and s 1.0
  // s give m.
  auto best = std::min_element(videos.begin(), videos.end(), [](const auto& a, const auto& b) {
    if (a.duration_seconds != b.duration_seconds) return a.duration_seconds > b.duration_seconds;
    return a.video_name < b.video_name;
  });
  audio_lag_logger.info("Using {} as the cross-correlation reference video", best->video_name);
  return best->video_name;
}

namespace {

// The reference's spectrum, padded for every signal it will be correlated with.
struct ReferenceSpectrum {
  cv::Mat spectrum;
  int size;
  std::int64_t length;
};

ReferenceSpectrum reference_spectrum(std::span<const float> reference, std::size_t longest_other) {
  // Signals of nr and no samples have nr + no - 1 distinct lags; with fewer points the negative
  // lags would wrap onto the positive ones. Lengths 6000 and 3300 need 9299 points, which
  // getOptimalDFTSize rounds up to a length that transforms fast.
  const auto full = static_cast<std::int64_t>(reference.size() + longest_other) - 1;
  const int size = cv::getOptimalDFTSize(static_cast<int>(full));
  return {padded_spectrum(reference, size), size, static_cast<std::int64_t>(reference.size())};
}

CrossCorrelation correlate(const ReferenceSpectrum& reference, std::span<const float> other) {
  if (reference.length == 0 || other.empty()) {
    throw ValueError("Cannot cross-correlate an empty signal");
  }
  const std::int64_t nr = reference.length;
  const auto no = static_cast<std::int64_t>(other.size());
  const int size = reference.size;
  cv::Mat product;
  // Conjugating the other spectrum gives correlation instead of convolution and fixes the sign: a
  // track that starts 700 samples into the reference peaks at +700.
  cv::mulSpectrums(reference.spectrum, padded_spectrum(other, size), product, 0, /*conjB=*/true);
  cv::Mat correlation;
  cv::idft(product, correlation, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  const auto* c = correlation.ptr<double>(0);

  // Lags -(no - 1) .. -1 sit at the end of the circular result, 0 .. nr - 1 at the front.
  auto at = [&](std::int64_t k) { return c[k >= 0 ? k : size + k]; };
  // The scan begins at the lowest lag and moves on strictly larger values, so the first of equal
  // peaks wins.
  std::int64_t peak = -(no - 1);
  double peak_value = at(peak);
  double magnitude_sum = 0;
  for (std::int64_t k = -(no - 1); k < nr; ++k) {
    const double v = at(k);
    magnitude_sum += std::abs(v);
    if (v > peak_value) {
      peak_value = v;
      peak = k;
    }
  }
  const double mean_magnitude = magnitude_sum / static_cast<double>(nr + no - 1);
  // The small constant keeps the division defined when a track is pure silence; the confidence is
  // then 0.
  return {peak, std::abs(peak_value) / (mean_magnitude + 1e-12)};
}

}  // namespace

CrossCorrelation cross_correlate(std::span<const float> reference, std::span<const float> other) {
  return correlate(reference_spectrum(reference, other.size()), other);
}

double picture_delay_seconds(const VideoInfo& video) {
  return video.audio_start_seconds ? video.video_start_seconds - *video.audio_start_seconds : 0.0;
}

// Lag plus picture delay is the time of a video's first frame on the reference's sound clock; the
// results are the distances from the largest sum. Sums of 0.5 and 0.2 become cuts of 0 and 0.3.
// The reference passes through the same loop as the others.
std::vector<LagResult> find_cross_correlation_lags(const AudioSignals& audio_signals,
                                                   std::span<const VideoInfo> videos,
                                                   int sample_rate) {
  const std::string reference_name = get_reference_video_name(videos);
  auto reference = std::find_if(audio_signals.begin(), audio_signals.end(),
                                [&](const auto& entry) { return entry.first == reference_name; });
  if (reference == audio_signals.end()) {
    throw KeyError(fmt::format("No sound track for reference video {}", reference_name));
  }
  std::size_t longest = 0;
  for (const auto& entry : audio_signals) longest = std::max(longest, entry.second.size());
  // One spectrum of the reference serves every correlation.
  const ReferenceSpectrum spectrum = reference_spectrum(reference->second, longest);
  std::vector<double> raw_lags;
  std::vector<LagResult> lags;
  for (const auto& [name, signal] : audio_signals) {
    CrossCorrelation result = correlate(spectrum, signal);
    const auto video = std::find_if(videos.begin(), videos.end(),
                                    [&](const VideoInfo& v) { return v.video_name == name; });
    const double delay = video == videos.end() ? 0.0 : picture_delay_seconds(*video);
    raw_lags.push_back(static_cast<double>(result.lag_samples) / sample_rate + delay);
    lags.push_back({name, 0.0, result.confidence});
  }
  // The list has at least one entry here, because the reference was found in audio_signals above.
  const double latest = *std::max_element(raw_lags.begin(), raw_lags.end());
  for (std::size_t i = 0; i < lags.size(); ++i) lags[i].lag_seconds = latest - raw_lags[i];
  return lags;
}

// Each output is silence followed by a slice of the track. At 8000 Hz, an offset of -0.125 s and a
// length of 0.75 s give 1000 silent samples and at most 5000 from the track. A name absent from
// lags_by_video makes at() throw.
std::vector<std::pair<std::string, fs::path>> trim_audio_in_memory(
    const AudioSignals& audio_signals, int sample_rate,
    const std::map<std::string, double>& lags_by_video, double synced_length_seconds,
    const fs::path& output_folder) {
  fs::create_directories(output_folder);
  const auto length = static_cast<std::int64_t>(synced_length_seconds * sample_rate);
  std::vector<std::pair<std::string, fs::path>> written;
  std::vector<float> track;
  for (const auto& [name, signal] : audio_signals) {
    const auto n = static_cast<std::int64_t>(signal.size());
    const auto offset = static_cast<std::int64_t>(lags_by_video.at(name) * sample_rate);
    // The inner max keeps the clamp's upper bound from falling below its lower bound when the
    // length is negative.
    const std::int64_t silence =
        std::clamp<std::int64_t>(-offset, 0, std::max<std::int64_t>(0, length));
    // An offset beyond the track's end gives an empty slice, not an iterator past the end.
    const auto start = std::clamp<std::int64_t>(offset, 0, n);
    const auto end = std::min(n, start + std::max<std::int64_t>(0, length - silence));
    track.assign(static_cast<std::size_t>(silence), 0.0f);
    track.insert(track.end(), signal.begin() + start, signal.begin() + end);
    fs::path path = output_folder / (name + ".wav");
    write_wav_pcm24(path, track, sample_rate);
    written.emplace_back(name, path);
  }
  return written;
}

// synchronized_folder_path must be set before this stage runs. The extracted WAV files stay in the
// audio folder, and the samples travel on in the context.
PipelineContext AudioLagStage::run(PipelineContext context, const ProgressCallback&) const {
  const fs::path audio_folder = *context.synchronized_folder_path / AUDIO_FILES_FOLDER_NAME;
  fs::create_directories(audio_folder);
  AudioSignals signals;
  std::optional<int> sample_rate;
  for (const auto& video : context.videos) {
    fs::path wav =
        extract_audio(video.filepath, audio_folder / (video.video_name + ".wav"), context.stop);
    MonoAudio audio = read_mono_audio(wav);
    sample_rate = audio.sample_rate;
    signals.emplace_back(video.video_name, std::move(audio.samples));
  }
  if (!sample_rate) {
    throw TamselSyncError(fmt::format("No sound tracks to compare: no videos found in {}",
                                      context.request.raw_video_folder_path.string()));
  }
  context.pre_trim_videos = context.videos;
  context.audio_folder_path = audio_folder;
  context.audio_sample_rate = sample_rate;
  context.lags = find_cross_correlation_lags(signals, context.videos, *sample_rate);
  context.audio_signals = std::move(signals);
  return context;
}

}  // namespace quiltra::sync
