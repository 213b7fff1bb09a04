/*
 * Implements the two capture back ends and picks between them: a positive synthetic count wins,
 * otherwise PortAudio is used. A back end looks devices up by index and opens streams; a stream
 * owns the callback moved into it. PortAudio reaches that callback through a static function that
 * gets the stream as user data, while the synthetic stream calls it from a thread it starts
 * itself. Closing a stream ends delivery first, so whatever the callback refers to must live until
 * then.
 */
#include "camera/recorders/audio_input.h"

#include <fmt/format.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "camera/camera/synthetic_camera.h"
#include "runtime/errors.h"

namespace quiltra::camera {

namespace {

// PortAudio ------------------------------------------------------------------------------------

void check_pa(PaError error, std::string_view what) {
  if (error != paNoError)
    throw RuntimeError(fmt::format("PortAudio: {} failed: {}", what, Pa_GetErrorText(error)));
}

// Pa_Initialize / Pa_Terminate are reference counted by PortAudio; one pair per holder.
class PortAudioSession {
 public:
  // If initialisation fails the constructor throws and the destructor never runs, so Pa_Terminate
  // is called only after a successful Pa_Initialize.
  PortAudioSession() { check_pa(Pa_Initialize(), "initialisation"); }
  ~PortAudioSession() { Pa_Terminate(); }
  // A copy would call Pa_Terminate a second time for a single Pa_Initialize.
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// Joins the names of the set flags with commas, for example "input underflow, input overflow". No
// flags give an empty text, which tells the callback that there is nothing to report.
std::string status_text(PaStreamCallbackFlags flags) {
  std::string text;
  auto add = [&](PaStreamCallbackFlags flag, const char* name) {
    if (flags & flag) text += (text.empty() ? "" : ", ") + std::string(name);
  };
  add(paInputUnderflow, "input underflow");
  add(paInputOverflow, "input overflow");
  add(paOutputUnderflow, "output underflow");
  add(paOutputOverflow, "output overflow");
  add(paPrimingOutput, "priming output");
  return text;
}

class PortAudioStream final : public AudioInputStream {
 public:
  PortAudioStream(int device_index, int sample_rate, int channels, int frames_per_block,
                  AudioCallback callback)
      : callback_(std::move(callback)) {
    PaStreamParameters input{};
    input.device = device_index;
    input.channelCount = channels;
    input.sampleFormat = paInt16;
    input.suggestedLatency = Pa_GetDeviceInfo(device_index)->defaultLowInputLatency;
    // The null output parameters make this an input-only stream. PortAudio keeps the this pointer
    // as user data, so the object must stay at one address. If opening fails, the destructor does
    // not run, but the finished session_ member is still destroyed and gives its reference back.
    check_pa(Pa_OpenStream(&stream_, &input, nullptr, sample_rate,
                           static_cast<unsigned long>(frames_per_block), paNoFlag,
                           &PortAudioStream::on_block, this),
             "opening the input stream");
  }
  // The body runs before the members are destroyed, so the stream is closed while session_ still
  // holds PortAudio open.
  ~PortAudioStream() override { close(); }
  void start() override { check_pa(Pa_StartStream(stream_), "starting the input stream"); }
  void stop() override {
    // Checked first so that repeated calls do nothing. Pa_StopStream waits for pending buffers,
    // which is what lets the caller rely on no callback running afterwards.
    if (stream_ != nullptr && Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
  }
  void close() override {
    if (stream_ == nullptr) return;
    stop();
    Pa_CloseStream(stream_);
    // Null marks the stream as closed, so the destructor can follow an explicit close without
    // closing twice.
    stream_ = nullptr;
  }

 private:
  // Static because PortAudio takes a plain C function pointer. It runs on PortAudio's audio
  // thread, and the sample buffer is valid only during the call.
  static int on_block(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void* self) {
    static_cast<PortAudioStream*>(self)->callback_(static_cast<const std::int16_t*>(input), frames,
                                                   status_text(flags));
    return paContinue;
  }

  // The stream holds its own reference, so it keeps working if the back end that opened it is
  // destroyed first.
  PortAudioSession session_;
  PaStream* stream_ = nullptr;
  AudioCallback callback_;
};

class PortAudioBackend final : public AudioInputBackend {
 public:
  std::vector<AudioDeviceInfo> devices() override {
    std::vector<AudioDeviceInfo> out;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i) out.push_back(device(i));
    return out;
  }
  AudioDeviceInfo device(int index) override {
    // The range is checked before the lookup, and both a bad index and a null result end in the
    // same ValueError.
    const PaDeviceInfo* info =
        index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
    if (info == nullptr) throw ValueError(fmt::format("Audio device {} does not exist", index));
    return AudioDeviceInfo{index, info->name != nullptr ? info->name : "", info->maxInputChannels};
  }
  std::unique_ptr<AudioInputStream> open_input(int device_index, int sample_rate, int channels,
                                               int frames_per_block,
                                               AudioCallback callback) override {
    return std::make_unique<PortAudioStream>(device_index, sample_rate, channels, frames_per_block,
                                             std::move(callback));
  }

 private:
  PortAudioSession session_;
};

// Synthetic microphones -------------------------------------------------------------------------

constexpr double TONE_HZ = 440.0;
// A quarter of full scale, 8191.75, so the rounded samples fit into 16 bits with ample room.
constexpr double TONE_AMPLITUDE = 0.25 * 32767;

class SyntheticStream final : public AudioInputStream {
 public:
  SyntheticStream(int sample_rate, int channels, int frames_per_block, AudioCallback callback)
      : sample_rate_(sample_rate),
        channels_(channels),
        frames_(frames_per_block),
        callback_(std::move(callback)) {}
  ~SyntheticStream() override { stop(); }

  void start() override {
    // A second start while the thread exists does nothing. After stop has joined it, start
    // launches a new thread and the tone begins again at sample 0.
    if (thread_.joinable()) return;
    // Set before the thread exists; otherwise the loop could read false and end at once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() override {
    running_ = false;
    // The sleep is not interrupted, so this can wait for about one block period. It must not be
    // called from the callback, because a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
  }
  void close() override { stop(); }

 private:
  // Delivers one block each block period, like a sound card's interrupt.
  void run() {
    // One buffer serves all blocks, so a callback that keeps samples has to copy them.
    std::vector<std::int16_t> block(static_cast<std::size_t>(frames_) * channels_);
    const auto period = std::chrono::duration<double>(static_cast<double>(frames_) / sample_rate_);
    // The first block is due one period after the start, when a real device would have finished
    // recording it: 480 frames at 48000 Hz take 10 ms.
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::int64_t sample = 0;
    while (running_) {
      std::this_thread::sleep_until(due);
      // Advances from the previous due time, not from now, so a slow callback does not shift later
      // blocks.
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      // The sample counter runs on across blocks, which keeps the tone free of jumps at their
      // borders.
      for (int f = 0; f < frames_; ++f, ++sample) {
        const auto value = static_cast<std::int16_t>(std::lround(
            TONE_AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * sample / sample_rate_)));
        for (int c = 0; c < channels_; ++c)
          block[static_cast<std::size_t>(f) * channels_ + c] = value;
      }
      // Checked again because stop may have been requested during the sleep.
      if (running_) callback_(block.data(), static_cast<std::size_t>(frames_), "");
    }
  }

  int sample_rate_;
  int channels_;
  int frames_;
  AudioCallback callback_;
  // Atomic because stop writes it on the caller's thread while the worker reads it.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class SyntheticMicrophones final : public AudioInputBackend {
 public:
  explicit SyntheticMicrophones(int count) : count_(count) {}
  std::vector<AudioDeviceInfo> devices() override {
    std::vector<AudioDeviceInfo> out;
    for (int i = 0; i < count_; ++i) out.push_back(device(i));
    return out;
  }
  AudioDeviceInfo device(int index) override {
    if (index < 0 || index >= count_)
      throw ValueError(fmt::format("Audio device {} does not exist", index));
    return AudioDeviceInfo{index, "Synthetic Microphone " + std::to_string(index), 2};
  }
  std::unique_ptr<AudioInputStream> open_input(int device_index, int sample_rate, int channels,
                                               int frames_per_block,
                                               AudioCallback callback) override {
    // Called only for its ValueError on an unknown index; the result is not needed.
    device(device_index);
    return std::make_unique<SyntheticStream>(sample_rate, channels, frames_per_block,
                                             std::move(callback));
  }

 private:
  int count_;
};

}  // namespace

int synthetic_microphone_count() { return synthetic_device_count("QUILTRA_SYNTHETIC_MICROPHONES"); }

std::unique_ptr<AudioInputBackend> make_portaudio_backend() {
  return std::make_unique<PortAudioBackend>();
}
std::unique_ptr<AudioInputBackend> make_synthetic_microphones(int count) {
  return std::make_unique<SyntheticMicrophones>(count);
}
std::unique_ptr<AudioInputBackend> make_audio_input_backend() {
  if (const int count = synthetic_microphone_count(); count > 0)
    return make_synthetic_microphones(count);
  return make_portaudio_backend();
}

}  // namespace quiltra::camera
