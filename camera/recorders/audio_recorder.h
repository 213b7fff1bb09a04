#pragma once
// Records one microphone for one take: blocks from the audio input, each stamped with the
// performance counter, written at the stop as a 16-bit PCM WAV file plus a JSON timing file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/recorders/audio_input.h"
#include "camera/types/timebase_mapping.h"

namespace quiltra::camera {

inline constexpr int AUDIO_SAMPLE_RATE = 44100;
inline constexpr int AUDIO_CHANNELS = 2;
inline constexpr int AUDIO_CHUNK_SIZE = 1024;
inline constexpr std::string_view AUDIO_SUBTYPE = "int16";

struct AudioChunkTimestamp {
  std::int64_t chunk_number = 0;
  std::int64_t perf_counter_ns = 0;
  std::int64_t num_samples = 0;
};

class AudioRecorder {
 public:
  // Appends ".wav" when missing and creates the folder. FileExistsError when the WAV or its
  // timing file exists: a take never overwrites another take's audio. The backend must outlive
  // the recorder. `clock` stamps each block as it arrives (the performance counter).
  AudioRecorder(std::string audio_file_path, int mic_device_index, TimebaseMapping timebase_mapping,
                AudioInputBackend& backend, std::function<std::int64_t()> clock = perf_counter_ns);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // RuntimeError for a device without input channels; stream failures propagate.
  void start();
  // Stops the stream and writes both files (nothing when no sample is left). The samples are
  // placed by one clock for the whole stream: sample n at t0 + n / rate, with t0 the earliest
  // start the blocks' stamps allow (a callback runs late, never early, so the least delayed
  // block tells it). With `keep`, only the samples within that stretch of the performance counter
  // are written (a take's sound then covers the real time its videos show). In the timing file,
  // "start_perf_counter_ns" is the time of the WAV's first sample (cut or whole),
  // "end_perf_counter_ns" the end of its last one, and each block's stamp the end of its last
  // kept sample, all on that clock. The timing file is written whole or not at all.
  void stop(std::optional<PerfCounterSpan> keep = std::nullopt);
  // The two halves of `stop`, for a take whose span is known only later: `end_stream` stops
  // hearing and keeps the samples, `save` writes them.
  void end_stream();
  void save(std::optional<PerfCounterSpan> keep);

  const std::string& audio_file_path() const { return audio_file_path_; }
  std::string audio_timestamps_path() const;
  int channels() const { return channels_; }
  const std::vector<AudioChunkTimestamp>& chunk_timestamps() const { return chunk_timestamps_; }

 private:
  void on_block(const std::int16_t* samples, std::size_t frames, std::string_view status);
  void place_on_sample_clock(std::optional<PerfCounterSpan> keep);
  void write_wav() const;
  void write_timestamps() const;

  std::string audio_file_path_;
  int mic_device_index_;
  TimebaseMapping timebase_mapping_;
  AudioInputBackend& backend_;
  std::function<std::int64_t()> clock_;
  int sample_rate_ = AUDIO_SAMPLE_RATE;
  int channels_ = AUDIO_CHANNELS;
  int chunk_size_ = AUDIO_CHUNK_SIZE;
  std::unique_ptr<AudioInputStream> stream_;
  // Written only by the audio thread while the stream runs; read after it has stopped.
  std::vector<std::vector<std::int16_t>> chunks_;
  std::vector<AudioChunkTimestamp> chunk_timestamps_;
  std::atomic<bool> stop_requested_{false};
};

// Microphones the user may choose from: input devices, loopback/virtual/mapper devices filtered
// out, one entry per physical device (the first index of a name). Device index -> name.
std::map<int, std::string> filter_microphones(const std::vector<AudioDeviceInfo>& devices);
std::map<int, std::string> get_available_microphones();

}  // namespace quiltra::camera
