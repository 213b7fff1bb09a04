/*
 * Reads sound files into mono floats and writes mono 24-bit WAV files through libsndfile. Both
 * directions hold the file in a SndfilePtr, so it is closed on return and when an error is thrown.
 */
#include "sync/audio/wav_io.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <memory>

#include "runtime/errors.h"

namespace quiltra::sync {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace

MonoAudio read_mono_audio(const std::filesystem::path& path) {
  // libsndfile expects a zeroed format field when it opens a file for reading.
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    // There is no handle after a failed open, so the error text is asked for with a null one.
    throw OSError(fmt::format("Cannot read audio file {}: {}", path.string(), sf_strerror(nullptr)));
  }
  MonoAudio audio;
  audio.sample_rate = info.samplerate;
  const int channels = std::max(1, info.channels);
  audio.samples.resize(static_cast<std::size_t>(info.frames));
  // Holds 4096 frames of interleaved samples; frame f of channel c sits at f * channels + c.
  std::vector<float> block(static_cast<std::size_t>(4096 * channels));
  std::size_t at = 0;
  while (at < audio.samples.size()) {
    sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(f * channels + c)];
      audio.samples[at++] = static_cast<float>(sum / channels);
    }
  }
  // Drops the unfilled tail when reading ended before the frame count the header stated.
  audio.samples.resize(at);
  return audio;
}

void write_wav_pcm24(const std::filesystem::path& path, std::span<const float> samples,
                     int sample_rate) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) {
    throw OSError(fmt::format("Cannot write audio file {}: {}", path.string(), sf_strerror(nullptr)));
  }
  // Full-scale floats map to full-scale integers; values beyond are clipped, not wrapped.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  auto frames = static_cast<sf_count_t>(samples.size());
  // A short count means that part of the track was not written, so it is treated as a failure.
  if (sf_writef_float(file.get(), samples.data(), frames) != frames) {
    throw OSError(fmt::format("Cannot write audio file {}: {}", path.string(),
                              sf_strerror(file.get())));
  }
}

}  // namespace quiltra::sync
