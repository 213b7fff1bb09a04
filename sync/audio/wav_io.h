#pragma once
// WAV files through libsndfile: reading any file as mono 32-bit floats (channels averaged) and
// writing mono 24-bit PCM.

#include <filesystem>
#include <span>
#include <vector>

namespace quiltra::sync {

struct MonoAudio {
  std::vector<float> samples;
  int sample_rate = 0;
};

// OSError naming the file when it cannot be read.
MonoAudio read_mono_audio(const std::filesystem::path& path);
void write_wav_pcm24(const std::filesystem::path& path, std::span<const float> samples,
                     int sample_rate);

}  // namespace quiltra::sync
