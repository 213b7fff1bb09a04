#pragma once
// Audio input devices behind one interface: PortAudio, or synthetic microphones (a 440 Hz tone in
// real time) chosen by QUILTRA_SYNTHETIC_MICROPHONES=N. Both deliver blocks of interleaved signed
// 16-bit samples to a callback on their own audio thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::camera {

struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  int max_input_channels = 0;
};

// samples: frames x channels, interleaved; status: empty, or what the driver reported for the
// block.
using AudioCallback =
    std::function<void(const std::int16_t* samples, std::size_t frames, std::string_view status)>;

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual void start() = 0;
  // Returns once no callback runs any more.
  virtual void stop() = 0;
  virtual void close() = 0;
};

class AudioInputBackend {
 public:
  virtual ~AudioInputBackend() = default;
  // Every device, in the back end's order.
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  // ValueError for an index the back end does not have.
  virtual AudioDeviceInfo device(int index) = 0;
  virtual std::unique_ptr<AudioInputStream> open_input(int device_index, int sample_rate,
                                                       int channels, int frames_per_block,
                                                       AudioCallback callback) = 0;
};

// Number of synthetic microphones asked for by QUILTRA_SYNTHETIC_MICROPHONES (0 when unset).
int synthetic_microphone_count();
// The synthetic back end when QUILTRA_SYNTHETIC_MICROPHONES is set, else PortAudio.
std::unique_ptr<AudioInputBackend> make_audio_input_backend();
std::unique_ptr<AudioInputBackend> make_portaudio_backend();
std::unique_ptr<AudioInputBackend> make_synthetic_microphones(int count);

}  // namespace quiltra::camera
