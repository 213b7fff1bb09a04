#include "camera/recorders/audio_recorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "runtime/errors.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Synthetic microphones whose devices report a chosen number of input channels.
class ChannelLimitedMicrophones final : public AudioInputBackend {
 public:
  explicit ChannelLimitedMicrophones(int channels) : channels_(channels) {}
  std::vector<AudioDeviceInfo> devices() override { return {device(0)}; }
  AudioDeviceInfo device(int index) override {
    AudioDeviceInfo info = inner_->device(index);
    info.max_input_channels = channels_;
    return info;
  }
  std::unique_ptr<AudioInputStream> open_input(int device_index, int rate, int channels, int frames,
                                               AudioCallback callback) override {
    return inner_->open_input(device_index, rate, channels, frames, std::move(callback));
  }

 private:
  std::unique_ptr<AudioInputBackend> inner_ = make_synthetic_microphones(1);
  int channels_;
};

// One mono microphone whose blocks the test delivers itself, on its own thread and at its own
// times; each sample holds its own number.
class ScriptedMicrophone final : public AudioInputBackend {
 public:
  std::vector<AudioDeviceInfo> devices() override { return {device(0)}; }
  AudioDeviceInfo device(int index) override { return {index, "Scripted", 1}; }
  std::unique_ptr<AudioInputStream> open_input(int, int, int, int frames,
                                               AudioCallback callback) override {
    callback_ = std::move(callback);
    frames_ = frames;
    return std::make_unique<Idle>();
  }
  // Delivers the next block; the stamp the recorder gives it lies within the returned stretch.
  PerfCounterSpan deliver() {
    std::vector<std::int16_t> block(static_cast<std::size_t>(frames_));
    for (auto& sample : block) sample = static_cast<std::int16_t>(next_++);
    PerfCounterSpan stamped{perf_counter_ns(), 0};
    callback_(block.data(), block.size(), "");
    stamped.end_ns = perf_counter_ns();
    return stamped;
  }

 private:
  struct Idle final : AudioInputStream {
    void start() override {}
    void stop() override {}
    void close() override {}
  };
  AudioCallback callback_;
  int frames_ = 0;
  int next_ = 0;
};

class AudioTest : public testing::Test {
 protected:
  quiltra::test_helpers::ScratchFolder scratch_{"audio"};
  const fs::path& folder_ = scratch_.path();
};

TEST_F(AudioTest, SyntheticMicrophoneRecordsAWavAndItsTimingFile) {
  auto backend = make_synthetic_microphones(2);
  AudioRecorder recorder((folder_ / "take.audio").string(), 1, TimebaseMapping{11, 22, 3600},
                         *backend);
  EXPECT_EQ(recorder.audio_file_path(), (folder_ / "take.audio.wav").string());
  EXPECT_EQ(recorder.audio_timestamps_path(), (folder_ / "take.audio_timestamps.json").string());
  const auto started = std::chrono::steady_clock::now();
  recorder.start();
  std::this_thread::sleep_for(600ms);
  recorder.stop();
  const double recorded_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  SF_INFO info{};
  SNDFILE* wav = sf_open(recorder.audio_file_path().c_str(), SFM_READ, &info);
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
  EXPECT_EQ(sf_readf_short(wav, samples.data(), info.frames), info.frames);
  sf_close(wav);
  const double length_s = static_cast<double>(info.frames) / 44100;
  EXPECT_GT(length_s, 0.1);
  EXPECT_LE(length_s, recorded_s + 0.05);  // never more audio than time passed
  EXPECT_EQ(info.frames % 1024, 0);
  // A 440 Hz tone: about 880 sign changes per second in each channel.
  int crossings = 0;
  for (std::size_t f = 1; f < samples.size() / 2; ++f)
    crossings += (samples[2 * f] >= 0) != (samples[2 * f - 2] >= 0);
  EXPECT_NEAR(crossings / length_s, 880, 20);

  const auto side = nlohmann::ordered_json::parse(std::ifstream(recorder.audio_timestamps_path()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : side.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "audio_file", "mic_device_index", "sample_rate", "channels", "chunk_size",
                "total_chunks", "total_samples", "start_perf_counter_ns", "end_perf_counter_ns",
                "duration_seconds", "mean_chunk_duration_seconds", "std_chunk_duration_seconds",
                "timebase_mapping", "chunk_timestamps_perf_ns"}));
  EXPECT_EQ(side["audio_file"], "take.audio.wav");
  EXPECT_EQ(side["mic_device_index"], 1);
  EXPECT_EQ(side["total_samples"], info.frames);
  EXPECT_EQ(side["total_chunks"], info.frames / 1024);
  EXPECT_EQ(side["chunk_timestamps_perf_ns"].size(), side["total_chunks"].get<std::size_t>());
  EXPECT_EQ(side["timebase_mapping"]["local_time_utc_offset"], 3600);
  EXPECT_NEAR(side["mean_chunk_duration_seconds"].get<double>(), 1024.0 / 44100, 0.02);
  // A whole sound's start is its first sample's time too (the first block's stamp is the end of
  // its 1024 samples), not the opening of the stream.
  const auto first_stamp = side["chunk_timestamps_perf_ns"][0].get<std::int64_t>();
  EXPECT_NEAR(side["start_perf_counter_ns"].get<double>(),
              static_cast<double>(first_stamp) - 1024 * 1e9 / 44100, 1.0);
  EXPECT_NEAR(
      side["duration_seconds"].get<double>(),
      (side["end_perf_counter_ns"].get<double>() - side["start_perf_counter_ns"].get<double>()) /
          1e9,
      1e-9);

  // Another take into the same names is refused.
  EXPECT_THROW(AudioRecorder((folder_ / "take.audio.wav").string(), 1, TimebaseMapping{}, *backend),
               FileExistsError);
}

TEST_F(AudioTest, MonoDeviceAndEmptyRecording) {
  ChannelLimitedMicrophones mono(1);
  AudioRecorder recorder((folder_ / "mono").string(), 0, TimebaseMapping::now(), mono);
  recorder.start();
  std::this_thread::sleep_for(200ms);
  recorder.stop();
  EXPECT_EQ(recorder.channels(), 1);
  SF_INFO info{};
  SNDFILE* wav = sf_open(recorder.audio_file_path().c_str(), SFM_READ, &info);
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(info.channels, 1);
  sf_close(wav);

  AudioRecorder nothing((folder_ / "nothing.wav").string(), 0, TimebaseMapping::now(), mono);
  nothing.stop();
  EXPECT_FALSE(fs::exists(folder_ / "nothing.wav"));

  ChannelLimitedMicrophones output_only(0);
  AudioRecorder refused((folder_ / "out.wav").string(), 0, TimebaseMapping::now(), output_only);
  try {
    refused.start();
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Device 0 ('Synthetic Microphone 0') has no input channels");
  }
}

// The sound of a take is cut to the stretch of time its videos show: each sample is placed by
// its block's stamp, at the sample rate before it.
TEST_F(AudioTest, KeepsOnlyTheSamplesOfAStretchOfTime) {
  constexpr double kSampleNs = 1e9 / 44100;
  struct Case {
    std::string name;
    int first_block, first_sample;  // the stretch begins at this sample's time...
    int last_block, end_sample;     // ...and ends at this one's (not kept)
  };
  for (const Case& c : std::vector<Case>{{"mid-block cuts", 3, 512, 7, 724},
                                         {"from the first sample", 0, 0, 5, 600},
                                         {"within one block", 4, 200, 4, 800}}) {
    SCOPED_TRACE(c.name);
    ScriptedMicrophone microphone;
    const std::string path = (folder_ / (c.name + ".wav")).string();
    AudioRecorder recorder(path, 0, TimebaseMapping::now(), microphone);
    recorder.start();
    std::vector<PerfCounterSpan> stamps;
    auto due = std::chrono::steady_clock::now();
    for (int block = 0; block < 10; ++block) {
      std::this_thread::sleep_until(due +=
                                    std::chrono::nanoseconds(std::llround(1024 * kSampleNs)));
      stamps.push_back(microphone.deliver());
    }
    // Sample s of block b is at (stamp of b) - (1024 - s) samples.
    const auto time_of = [&](int block, int sample) {
      return stamps[block].begin_ns - std::llround((1024 - sample) * kSampleNs);
    };
    recorder.stop(PerfCounterSpan{time_of(c.first_block, c.first_sample),
                                  time_of(c.last_block, c.end_sample)});

    SF_INFO info{};
    SNDFILE* wav = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<short> samples(static_cast<std::size_t>(info.frames));
    sf_readf_short(wav, samples.data(), info.frames);
    sf_close(wav);
    const int first = c.first_block * 1024 + c.first_sample;
    const int end = c.last_block * 1024 + c.end_sample;
    // The recorder stamps a block somewhere within the stretch deliver() returns, which a loaded
    // machine widens: a block's samples, and so a cut, may lie that many samples later.
    double slack = 0;
    for (const PerfCounterSpan& stamp : stamps) {
      slack = std::max(slack,
                       std::ceil(static_cast<double>(stamp.end_ns - stamp.begin_ns) / kSampleNs));
    }
    ASSERT_NEAR(static_cast<double>(info.frames), end - first, 2 + 2 * slack);
    EXPECT_NEAR(samples.front(), first, 1 + slack);
    EXPECT_NEAR(samples.back(), end - 1, 1 + slack);
    for (std::size_t i = 1; i < samples.size(); ++i) ASSERT_EQ(samples[i], samples[i - 1] + 1) << i;

    const auto side =
        nlohmann::ordered_json::parse(std::ifstream(recorder.audio_timestamps_path()));
    EXPECT_EQ(side["total_samples"], info.frames);
    EXPECT_EQ(side["total_chunks"], c.last_block - c.first_block + 1);
    EXPECT_NEAR(side["start_perf_counter_ns"].get<double>(),
                static_cast<double>(time_of(c.first_block, c.first_sample)),
                (2 + slack) * kSampleNs);
    EXPECT_NEAR(side["end_perf_counter_ns"].get<double>(),
                static_cast<double>(time_of(c.last_block, c.end_sample)), (2 + slack) * kSampleNs);
    const auto& kept = side["chunk_timestamps_perf_ns"];
    if (c.last_block - c.first_block >= 2) {  // an uncut block keeps its stamp
      EXPECT_GE(kept[1].get<std::int64_t>(), stamps[c.first_block + 1].begin_ns);
      EXPECT_LE(kept[1].get<std::int64_t>(), stamps[c.first_block + 1].end_ns);
    }
  }

  // A stretch before every sample leaves nothing to write.
  ScriptedMicrophone microphone;
  AudioRecorder recorder((folder_ / "before.wav").string(), 0, TimebaseMapping::now(), microphone);
  recorder.start();
  const std::int64_t before = perf_counter_ns() - 1'000'000'000;
  microphone.deliver();
  recorder.stop(PerfCounterSpan{before - 1'000'000, before});
  EXPECT_FALSE(fs::exists(folder_ / "before.wav"));
}

TEST(Microphones, FilterExamples) {
  const std::vector<AudioDeviceInfo> devices{
      {0, "Microphone (USB Audio)", 2},
      {1, "Microphone  (USB Audio) ", 2},
      {2, "microphone (usb audio)", 1},
      {3, "Stereo Mix (Realtek Audio)", 2},
      {4, "Monitor of Built-in Audio", 2},
      {5, "Speakers", 0},
      {6, "Microphone default", 1},
      {7, "Default Microphone", 1},
      {8, "Microphone (default)", 1},
      {9, "Rec. Playback", 2},
      {10, "RecX Playback", 2},
      {11, "   ", 1},
      {12, "BlackHole 2ch", 2},
      {13, "Microsoft Sound Mapper - Input", 2},
  };
  const std::map<int, std::string> expected{{0, "Microphone (USB Audio)"},
                                            {7, "Default Microphone"},
                                            {8, "Microphone (default)"},
                                            {10, "RecX Playback"}};
  EXPECT_EQ(filter_microphones(devices), expected);
}

TEST(Microphones, SyntheticMicrophonesFromEnvironment) {
  setenv("QUILTRA_SYNTHETIC_MICROPHONES", "2", 1);
  const auto microphones = get_available_microphones();
  unsetenv("QUILTRA_SYNTHETIC_MICROPHONES");
  EXPECT_EQ(microphones, (std::map<int, std::string>{{0, "Synthetic Microphone 0"},
                                                     {1, "Synthetic Microphone 1"}}));
}

}  // namespace
}  // namespace quiltra::camera
