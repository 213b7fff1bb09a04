#include "camera/recorders/audio_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// One mono microphone whose blocks the test delivers itself, each as if its callback ran at a
// time the test gives (the recorder's clock reads it); each sample holds its own number.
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
  void deliver(std::int64_t stamp_ns) {
    std::vector<std::int16_t> block(static_cast<std::size_t>(frames_));
    for (auto& sample : block) sample = static_cast<std::int16_t>(next_++);
    now_ns_ = stamp_ns;
    callback_(block.data(), block.size(), "");
  }
  std::int64_t now_ns() const { return now_ns_; }

 private:
  struct Idle final : AudioInputStream {
    void start() override {}
    void stop() override {}
    void close() override {}
  };
  AudioCallback callback_;
  int frames_ = 0;
  int next_ = 0;
  std::int64_t now_ns_ = 0;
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

// The sound of a take is cut to the stretch of time its videos show. Blocks reach the recorder
// late by a delay that varies from block to block (a callback waits on a loaded machine), yet
// every sample keeps one place, sample n at the stream's start + n / rate: the cut holds exactly
// the samples of the stretch, none twice, none missing.
TEST_F(AudioTest, KeepsExactlyTheSamplesOfAStretchOfTimeHoweverLateBlocksArrive) {
  constexpr double kSampleNs = 1e9 / 44100;
  constexpr int kBlocks = 10;
  constexpr int kSamples = kBlocks * 1024;
  constexpr std::int64_t kFirstSampleNs = 7'000'000'000;
  const auto ns = [&](double samples) {
    return kFirstSampleNs + std::llround(samples * kSampleNs);
  };
  // How late each block's callback runs after its last sample, in ms; one runs on time.
  const std::vector<std::pair<std::string, std::vector<double>>> deliveries{
      {"on time", std::vector<double>(kBlocks, 0.0)},
      {"late and on time in turn", {4.0, 0.0, 3.7, 0.2, 5.0, 0.1, 4.2, 0.0, 3.9, 1.0}},
      {"on time first, late after", {0.0, 3.0, 5.0, 4.0, 5.0, 3.0, 5.0, 4.0, 2.0, 5.0}},
      {"late until the last", {5.0, 4.5, 3.0, 4.0, 5.0, 2.5, 4.0, 5.0, 3.0, 0.0}},
  };
  struct Stretch {
    std::string name;
    std::optional<std::pair<double, double>> samples;  // from and to, in samples of the stream
    int first, end;                                    // the samples kept: [first, end)
  };
  // A stretch begins and ends between two samples, half a sample before the first it holds and
  // after the last: no rounding of a nanosecond decides.
  const std::vector<Stretch> stretches{
      {"mid-block cuts", std::pair{3 * 1024 + 511.5, 7 * 1024 + 723.5}, 3 * 1024 + 512,
       7 * 1024 + 724},
      {"from before the first sample", std::pair{-900.5, 5 * 1024 + 599.5}, 0, 5 * 1024 + 600},
      {"within one block", std::pair{4 * 1024 + 199.5, 4 * 1024 + 799.5}, 4 * 1024 + 200,
       4 * 1024 + 800},
      {"past the last sample", std::pair{6 * 1024 + 2.5, kSamples + 300.5}, 6 * 1024 + 3, kSamples},
      {"whole", std::nullopt, 0, kSamples},
  };
  for (const auto& [delivery, late_ms] : deliveries) {
    for (const Stretch& stretch : stretches) {
      SCOPED_TRACE(delivery + ", " + stretch.name);
      ScriptedMicrophone microphone;
      const std::string path = (folder_ / (delivery + ", " + stretch.name + ".wav")).string();
      AudioRecorder recorder(path, 0, TimebaseMapping::now(), microphone,
                             [&microphone] { return microphone.now_ns(); });
      recorder.start();
      for (int block = 0; block < kBlocks; ++block) {
        microphone.deliver(ns((block + 1) * 1024) + std::llround(late_ms[block] * 1e6));
      }
      std::optional<PerfCounterSpan> keep;
      if (stretch.samples) {
        keep = PerfCounterSpan{ns(stretch.samples->first), ns(stretch.samples->second)};
      }
      recorder.stop(keep);

      SF_INFO info{};
      SNDFILE* wav = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(wav, nullptr);
      std::vector<short> samples(static_cast<std::size_t>(info.frames));
      EXPECT_EQ(sf_readf_short(wav, samples.data(), info.frames), info.frames);
      sf_close(wav);
      ASSERT_EQ(info.frames, stretch.end - stretch.first);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], stretch.first + static_cast<int>(i)) << i;
      }

      // The timing file tells the same clock: the first sample's time, the last one's end, and
      // each kept block's end.
      const auto side =
          nlohmann::ordered_json::parse(std::ifstream(recorder.audio_timestamps_path()));
      EXPECT_EQ(side["total_samples"], info.frames);
      EXPECT_NEAR(side["start_perf_counter_ns"].get<double>(), ns(stretch.first), 1.0);
      EXPECT_NEAR(side["end_perf_counter_ns"].get<double>(), ns(stretch.end), 1.0);
      std::vector<std::int64_t> block_ends;
      for (int block = stretch.first / 1024; block * 1024 < stretch.end; ++block) {
        block_ends.push_back(ns(std::min((block + 1) * 1024, stretch.end)));
      }
      EXPECT_EQ(side["total_chunks"], block_ends.size());
      EXPECT_EQ(side["chunk_timestamps_perf_ns"].get<std::vector<std::int64_t>>(), block_ends);
    }
  }

  // A stretch before every sample leaves nothing to write.
  ScriptedMicrophone microphone;
  AudioRecorder recorder((folder_ / "before.wav").string(), 0, TimebaseMapping::now(), microphone,
                         [&microphone] { return microphone.now_ns(); });
  recorder.start();
  microphone.deliver(ns(1024) + 3'000'000);
  recorder.stop(PerfCounterSpan{ns(-2000), ns(-0.5)});
  EXPECT_FALSE(fs::exists(folder_ / "before.wav"));
}

// A disk with room for the sound but not for its timing file: the stop fails, and the timing file
// is absent, not empty or cut short.
TEST_F(AudioTest, AFullDiskLeavesNoPartOfTheTimingFile) {
  const fs::path disk = folder_ / "disk";
  fs::create_directories(disk);
  bool mounted = false;
  // A mount namespace of this thread's own holds the small disk.
  std::thread([&] {
    mounted = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("quiltra-audio", disk.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!mounted) return;
    ScriptedMicrophone microphone;
    AudioRecorder recorder((disk / "take.wav").string(), 0, TimebaseMapping::now(), microphone,
                           [&microphone] { return microphone.now_ns(); });
    recorder.start();
    for (int block = 1; block <= 10; ++block) microphone.deliver(block * 23'300'000LL);
    // Room for the WAV's 44 + 10 x 1024 x 2 bytes (6 pages) and no more.
    struct statvfs room {};
    ASSERT_EQ(::statvfs(disk.c_str(), &room), 0);
    const int filler = ::open((disk / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    EXPECT_EQ(::posix_fallocate(filler, 0, static_cast<off_t>((room.f_bavail - 6) * room.f_frsize)),
              0);
    ::close(filler);
    EXPECT_THROW(recorder.stop(), OSError);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(disk)) {
      files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{"filler", "take.wav"}));
    ::umount2(disk.c_str(), MNT_DETACH);
  }).join();
  if (!mounted) GTEST_SKIP() << "no mount namespace of a thread's own here (needs root)";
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
