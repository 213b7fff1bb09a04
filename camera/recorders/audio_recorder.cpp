/*
 * Records a microphone into memory and, at the end, writes a WAV file and a JSON file with block
 * times. While the stream runs, its callback appends each block and its stamp to two parallel
 * vectors without a lock. The stream must therefore be ended before saving, which is the order
 * stop keeps. Saving first replaces the callback stamps by times on a steady sample clock and
 * trims to the wanted span, then writes the WAV, then the JSON. A separate part filters a device
 * list down to distinct, usable microphones.
 */
#include "camera/recorders/audio_recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/atomic_file.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

namespace {

auto& audio_recorder_logger = runtime::get_logger("camera.core.recorders.audio_recorder");

// Joined into one regular expression and searched without regard to case. A pattern without an
// anchor matches anywhere in the name, so "loopback" also drops "USB Loopback 2", while "default$"
// needs the name to end that way.
constexpr const char* FILTERED_MICROPHONE_PATTERNS[] = {
    "microsoft sound mapper",
    "primary sound",
    "default$",
    "^mapear",
    "^zuordnung",
    "^wave/in$",
    "^rec\\. playback",
    "stereo mix",
    "what u hear",
    "loopback",
    "^aggregate device$",
    "^multi-output device$",
    "^blackhole",
    "^soundflower",
    "^existential audio",
    "^monitor of ",
    "^auto_null",
    "^null ",
};

// Runs of white space become one blank, then lower case.
std::string normalised(const std::string& name) {
  std::string out;
  bool in_space = false;
  for (const unsigned char c : name) {
    if (std::isspace(c)) {
      in_space = true;
      continue;
    }
    // The blank is written only when another character follows, so white space at either end
    // vanishes: "  USB   Mic " becomes "usb mic".
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

AudioRecorder::AudioRecorder(std::string audio_file_path, int mic_device_index,
                             TimebaseMapping timebase_mapping, AudioInputBackend& backend,
                             std::function<std::int64_t()> clock)
    : audio_file_path_(std::move(audio_file_path)),
      mic_device_index_(mic_device_index),
      timebase_mapping_(timebase_mapping),
      backend_(backend),
      clock_(std::move(clock)) {
  // The comparison is case-sensitive, so "take.WAV" becomes "take.WAV.wav". The fixed ending is
  // what lets audio_timestamps_path cut off exactly four characters.
  if (!audio_file_path_.ends_with(".wav")) audio_file_path_ += ".wav";
  const fs::path parent = fs::path(audio_file_path_).parent_path();
  // A bare file name has an empty parent, and there is no folder to create.
  if (!parent.empty()) fs::create_directories(parent);
  // Both names are checked before recording, so a clash shows up before a take is made and not
  // when it is saved.
  for (const std::string& path : {audio_file_path_, audio_timestamps_path()}) {
    if (fs::exists(path)) {
      throw FileExistsError(fmt::format(
          "Audio file already exists: {} (refusing to overwrite a file of an earlier take)", path));
    }
  }
}

// Ends the stream without saving; blocks not yet written are lost. Closing happens here because
// the callback uses this object's members, which are destroyed right after the body.
AudioRecorder::~AudioRecorder() {
  stop_requested_ = true;
  if (stream_) stream_->close();
}

std::string AudioRecorder::audio_timestamps_path() const {
  // "take.wav" gives "take_timestamps.json".
  return audio_file_path_.substr(0, audio_file_path_.size() - 4) + "_timestamps.json";
}

void AudioRecorder::start() {
  const AudioDeviceInfo device = backend_.device(mic_device_index_);
  if (device.max_input_channels < 1) {
    throw RuntimeError(
        fmt::format("Device {} ('{}') has no input channels", mic_device_index_, device.name));
  }
  // Lowers the channel count to what the device offers and never raises it, so a reduced count
  // also applies to a later start.
  channels_ = std::min(channels_, device.max_input_channels);
  audio_recorder_logger.info("Starting audio recording: device={}, rate={}, channels={}",
                             mic_device_index_, sample_rate_, channels_);
  // The buffers and the stop flag are reset before the stream starts, because from then on the
  // callback may use them on another thread.
  chunks_.clear();
  chunk_timestamps_.clear();
  stop_requested_ = false;
  // The callback captures this, so the recorder must stay in place and outlive the stream.
  stream_ =
      backend_.open_input(mic_device_index_, sample_rate_, channels_, chunk_size_,
                          [this](const std::int16_t* samples, std::size_t frames,
                                 std::string_view status) { on_block(samples, frames, status); });
  stream_->start();
  audio_recorder_logger.info("Audio recording started.");
}

void AudioRecorder::on_block(const std::int16_t* samples, std::size_t frames,
                             std::string_view status) {
  if (!status.empty()) audio_recorder_logger.warning("Audio callback status: {}", status);
  // Blocks that arrive after the stop request are dropped, as are calls without a sample buffer.
  if (stop_requested_ || samples == nullptr) return;
  // The clock is read before the copy, so the time for allocating and copying does not add to this
  // block's delay.
  const std::int64_t stamp = clock_();
  // Copied because the buffer belongs to the stream. One frame holds one sample per channel, so
  // 1024 stereo frames are 2048 values. The stamp is added next, keeping both vectors equally
  // long.
  chunks_.emplace_back(samples, samples + frames * static_cast<std::size_t>(channels_));
  chunk_timestamps_.push_back(
      AudioChunkTimestamp{static_cast<std::int64_t>(chunk_timestamps_.size()), stamp,
                          static_cast<std::int64_t>(frames)});
}

void AudioRecorder::stop(std::optional<PerfCounterSpan> keep) {
  end_stream();
  save(keep);
}

// Ends delivery without writing, so save can follow later. Without a stream it only sets the flag.
void AudioRecorder::end_stream() {
  audio_recorder_logger.info("Stopping audio recording...");
  stop_requested_ = true;
  if (stream_) {
    // After this returns no callback appends any more, and the vectors can be read without a lock.
    stream_->stop();
    stream_->close();
    stream_.reset();
  }
}

void AudioRecorder::save(std::optional<PerfCounterSpan> keep) {
  // Has to come first, since both writers use the trimmed blocks and the new stamps.
  place_on_sample_clock(keep);
  // Reached when nothing was captured or the span holds no samples. Returning here also guards
  // write_timestamps, which reads the first and last stamp.
  if (chunks_.empty()) {
    audio_recorder_logger.warning("No audio frames captured — skipping save.");
    return;
  }
  write_wav();
  audio_recorder_logger.debug("WAV saved to {}", audio_file_path_);
  write_timestamps();
  audio_recorder_logger.debug("Audio timestamps saved to {}", audio_timestamps_path());
  audio_recorder_logger.info(
      "Audio saved: {} chunks, {}s", chunks_.size(),
      runtime::py_format_fixed(static_cast<double>(chunks_.size()) * chunk_size_ / sample_rate_,
                               2));
}

// Rewrites all stamps from an estimated stream start plus the sample count, and cuts the blocks to
// the half-open span from begin_ns to end_ns. Without a span all samples stay, but the stamps are
// still replaced.
void AudioRecorder::place_on_sample_clock(std::optional<PerfCounterSpan> keep) {
  const double ns_per_sample = 1e9 / sample_rate_;
  const auto duration_ns = [&](std::int64_t samples) -> std::int64_t {
    return std::llround(static_cast<double>(samples) * ns_per_sample);
  };
  // A block is stamped when its callback runs: after its last sample, late by however long the
  // callback waited, never early. So the stream's first sample is at the latest time that no
  // stamp contradicts, the one the least delayed block gives.
  std::int64_t total = 0;
  std::int64_t first_ns = std::numeric_limits<std::int64_t>::max();
  for (const AudioChunkTimestamp& block : chunk_timestamps_) {
    total += block.num_samples;
    // Each stamp minus the duration up to that block's end is a candidate start, and the smallest
    // wins. At 1000 Hz with blocks of 100 samples, stamps of 105, 203 and 310 ms give 5, 3 and 10
    // ms, so the stream starts at 3 ms and the new stamps become 103, 203 and 303 ms.
    first_ns = std::min(first_ns, block.perf_counter_ns - duration_ns(total));
  }
  // The samples of the stream whose time lies before `time_ns`.
  const auto samples_before = [&](std::int64_t time_ns) {
    // Sample n lies n sample periods after the start. At 1000 Hz, a time 2.5 ms after it has
    // samples 0, 1 and 2 before it, hence rounding up; at exactly 2 ms only 0 and 1 count, so a
    // sample on the begin time is kept and one on the end time is not.
    const double count = std::ceil(static_cast<double>(time_ns - first_ns) / ns_per_sample);
    // Limits a span that reaches beyond the recording to the samples that exist.
    return static_cast<std::int64_t>(std::clamp(count, 0.0, static_cast<double>(total)));
  };
  const std::int64_t from = keep ? samples_before(keep->begin_ns) : 0;
  const std::int64_t to = keep ? samples_before(keep->end_ns) : total;
  const auto channels = static_cast<std::ptrdiff_t>(channels_);
  std::size_t kept = 0;
  std::int64_t block_first = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    // Taken before slot i can be overwritten below. With blocks of 100 samples and a span of
    // samples 150 to 250, the first block is dropped, the second keeps its last 50 samples and the
    // third its first 50.
    const std::int64_t block_end = block_first + chunk_timestamps_[i].num_samples;
    const std::int64_t begin = std::max(from, block_first);
    const std::int64_t end = std::min(to, block_end);
    if (begin < end) {
      std::vector<std::int16_t>& samples = chunks_[i];
      // The tail goes first, because erasing the front would shift the positions that the tail
      // offset counts from.
      samples.erase(samples.begin() + (end - block_first) * channels, samples.end());
      samples.erase(samples.begin(), samples.begin() + (begin - block_first) * channels);
      // Kept blocks move down over dropped ones; the test avoids moving a vector onto itself.
      if (kept != i) chunks_[kept] = std::move(samples);
      // The index is renumbered, and the stamp is the time at which the last kept sample ends.
      chunk_timestamps_[kept] = AudioChunkTimestamp{static_cast<std::int64_t>(kept),
                                                    first_ns + duration_ns(end), end - begin};
      ++kept;
    }
    // Advances past dropped blocks too, since positions count from the start of the stream.
    block_first = block_end;
  }
  chunks_.resize(kept);
  chunk_timestamps_.resize(kept);
}

void AudioRecorder::write_wav() const {
  // Created exclusively, so an earlier take's file is never replaced.
  const int fd = ::open(audio_file_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Covers a file that appeared after the constructor's check.
    if (errno == EEXIST) {
      throw FileExistsError(fmt::format(
          "Audio file already exists: {} (refusing to overwrite a file of an earlier take)",
          audio_file_path_));
    }
    throw OSError(fmt::format("Cannot create {}: {}", audio_file_path_, std::strerror(errno)));
  }
  SF_INFO info{};
  info.samplerate = sample_rate_;
  info.channels = channels_;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_TRUE hands the descriptor to libsndfile, so sf_close also closes it.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file == nullptr) {
    ::close(fd);
    throw OSError(fmt::format("Cannot write WAV {}: {}", audio_file_path_, sf_strerror(nullptr)));
  }
  for (const auto& chunk : chunks_) {
    // The count is in frames, not values: 2048 values in two channels are 1024 frames.
    sf_writef_short(file, chunk.data(),
                    static_cast<sf_count_t>(chunk.size() / static_cast<std::size_t>(channels_)));
  }
  sf_close(file);
}

// Needs at least one block, because the first and last stamps are read without a check; save
// ensures this.
void AudioRecorder::write_timestamps() const {
  std::int64_t total_samples = 0;
  nlohmann::ordered_json stamps = nlohmann::ordered_json::array();
  for (const auto& chunk : chunk_timestamps_) {
    total_samples += chunk.num_samples;
    stamps.push_back(chunk.perf_counter_ns);
  }
  nlohmann::ordered_json mean_duration = 0;
  nlohmann::ordered_json std_duration = 0;
  // A mean needs at least one difference, so a single block leaves both figures at 0.
  if (chunk_timestamps_.size() > 1) {
    std::vector<double> differences;
    for (std::size_t i = 1; i < chunk_timestamps_.size(); ++i) {
      // Stamps mark block ends, so a difference is the length of the later block; the first
      // block's length does not enter the statistics.
      differences.push_back(static_cast<double>(chunk_timestamps_[i].perf_counter_ns -
                                                chunk_timestamps_[i - 1].perf_counter_ns) /
                            1e9);
    }
    double sum = 0;
    for (const double d : differences) sum += d;
    const double mean = sum / static_cast<double>(differences.size());
    double squares = 0;
    for (const double d : differences) squares += (d - mean) * (d - mean);
    mean_duration = mean;
    // Divides by the number of differences, giving the population form of the deviation.
    std_duration = std::sqrt(squares / static_cast<double>(differences.size()));
  }
  const std::int64_t end_ns = chunk_timestamps_.back().perf_counter_ns;
  // The time of the WAV's first sample: a block's stamp is the end of its last sample.
  const AudioChunkTimestamp& first = chunk_timestamps_.front();
  // With 480 samples at 48000 Hz in the first block, the start lies 10 ms before its stamp.
  const std::int64_t start_ns =
      first.perf_counter_ns - std::llround(static_cast<double>(first.num_samples) * 1e9 /
                                           static_cast<double>(sample_rate_));
  const nlohmann::ordered_json json{
      {"audio_file", fs::path(audio_file_path_).filename().string()},
      {"mic_device_index", mic_device_index_},
      {"sample_rate", sample_rate_},
      {"channels", channels_},
      {"chunk_size", chunk_size_},
      {"total_chunks", chunk_timestamps_.size()},
      {"total_samples", total_samples},
      {"start_perf_counter_ns", start_ns},
      {"end_perf_counter_ns", end_ns},
      {"duration_seconds", static_cast<double>(end_ns - start_ns) / 1e9},
      {"mean_chunk_duration_seconds", mean_duration},
      {"std_chunk_duration_seconds", std_duration},
      {"timebase_mapping",
       {{"utc_time_ns", timebase_mapping_.utc_time_ns},
        {"perf_counter_ns", timebase_mapping_.perf_counter_ns},
        {"local_time_utc_offset", timebase_mapping_.local_time_utc_offset}}},
      {"chunk_timestamps_perf_ns", std::move(stamps)},
  };
  // Whole or not at all (a full disk leaves no empty file); the WAV, created exclusively before,
  // has claimed the take's audio names, so no other take's file is replaced.
  runtime::write_file_atomically(audio_timestamps_path(), runtime::py_json_dumps(json, 2));
}

std::map<int, std::string> filter_microphones(const std::vector<AudioDeviceInfo>& devices) {
  // Built once, on the first call. Alternation binds weakest in a regular expression, so each
  // anchor applies to its own pattern only.
  static const std::regex filtered = [] {
    std::string joined;
    for (const char* pattern : FILTERED_MICROPHONE_PATTERNS)
      joined += (joined.empty() ? "" : "|") + std::string(pattern);
    return std::regex(joined, std::regex::icase);
  }();
  std::map<int, std::string> microphones;
  std::set<std::string> seen;
  for (const auto& device : devices) {
    if (device.max_input_channels <= 0) continue;
    const std::string name(runtime::trimmed(device.name));
    if (name.empty() || std::regex_search(name, filtered)) continue;
    // The first device with a given name wins; "USB Mic" and "usb  mic" count as the same.
    if (!seen.insert(normalised(name)).second) continue;
    // Stores the trimmed name with its own case and inner spacing; the normalised form serves only
    // for comparison.
    microphones[device.index] = name;
  }
  return microphones;
}

std::map<int, std::string> get_available_microphones() {
  // The temporary back end lives until the end of the statement, long enough for the filter to
  // finish.
  return filter_microphones(make_audio_input_backend()->devices());
}

}  // namespace quiltra::camera
