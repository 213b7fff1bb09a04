#pragma once
// Test-only helpers: a scratch folder, short test videos made by ffmpeg's lavfi sources, and
// Debian's Python as a reader of what the library writes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"

namespace quiltra::sync::test {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<int> counter{0};
    path_ =
        fs::temp_directory_path() / fmt::format("quiltra_sync_test_{}_{}", ::getpid(), counter++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program to its end (generous limit); the test fails when it exits non-zero.
inline std::string run_ok(const std::vector<std::string>& argv) {
  runtime::ProgramOutput out =
      runtime::run_program(argv, {.time_limit = std::chrono::seconds(300)});
  EXPECT_TRUE(out.exit_code && *out.exit_code == 0)
      << argv[0] << " failed: " << out.stderr_text.substr(0, 2000);
  return out.stdout_text;
}

// Runs a Python snippet with Debian's interpreter (numpy, scipy, toml); returns its output.
inline std::string python(const std::string& code, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ok(argv);
}

struct TestVideo {
  double fps = 25.0;
  double start_seconds = 0.0;  // where this camera's recording starts on the shared timeline
  double length_seconds = 3.0;
  bool audio = true;
  bool flash = true;  // white frames on the shared timeline from flash_at for 0.2 s
  double flash_at = 2.0;
  bool moving = true;  // moving test picture; otherwise a flat grey picture
  // The picture shows its frame number on the shared timeline (see frame_number_of) instead of
  // the test picture, and the flash lights its lower half only.
  bool frame_numbers = false;
  // The video stream starts this much after the sound in the file (its first frame was taken
  // that much later), as in phone and encoder output.
  double video_delay = 0.0;
};

inline constexpr int kSoundRate = 48000;

// The shared timeline's sound: seeded noise bursts every 0.45 s over a quiet floor, below 3 kHz
// so that AAC keeps it closely.
inline std::string shared_sound(double total_seconds) {
  return fmt::format(
      "anoisesrc=d={}:c=pink:r={}:seed=7:a=0.8,lowpass=f=3000,lowpass=f=3000,"
      "volume='0.05+0.95*lt(mod(t,0.45),0.08)':eval=frame",
      total_seconds, kSoundRate);
}

// Frame numbers are drawn as a 16-bit Gray code in 16 x 16 blocks over the top 32 rows (bit b at
// row b / 8, column b % 8): one block changes per frame, so the brightness stays steady.
inline std::string frame_number_picture(double fps, double total_seconds) {
  const std::string bit = "floor(Y/16)*8+floor(X/16)";
  return fmt::format(
      "color=c=black:size=128x64:rate={}:duration={},format=yuv420p,"
      "geq=lum='if(lt(Y,32),16+219*mod(floor(N/pow(2,{}))+floor(N/"
      "pow(2,{}+1)),2),64)':cb=128:cr=128",
      fps, total_seconds, bit, bit);
}

// The shared-timeline frame number a picture of frame_number_picture shows (BGR image).
inline int frame_number_of(const cv::Mat& bgr) {
  int gray = 0;
  for (int b = 0; b < 16; ++b) {
    const cv::Vec3b pixel = bgr.at<cv::Vec3b>(16 * (b / 8) + 8, 16 * (b % 8) + 8);
    if ((pixel[0] + pixel[1] + pixel[2]) / 3 > 128) gray |= 1 << b;
  }
  int number = gray;
  for (int shift = 1; shift < 16; shift <<= 1) number ^= number >> shift;
  return number;
}

// One camera's recording of a shared timeline of picture, seeded noise bursts and a flash. The
// container follows the file name's extension.
inline void make_video(const fs::path& path, const TestVideo& v) {
  const double total = v.start_seconds + v.length_seconds + 0.5;
  std::string picture =
      v.frame_numbers ? frame_number_picture(v.fps, total)
      : v.moving      ? fmt::format("testsrc2=size=96x64:rate={}:duration={}", v.fps, total)
                      : fmt::format("color=c=gray:size=96x64:rate={}:duration={}", v.fps, total);
  if (v.flash) {
    picture +=
        fmt::format(",drawbox=x=0:y={}:w=iw:h=ih:color=white:t=fill:enable='between(t,{},{})'",
                    v.frame_numbers ? 32 : 0, v.flash_at, v.flash_at + 0.2);
  }
  // The camera's start is cut inside the graph, so frame and sample times stay exact.
  picture += fmt::format(",trim=start={},setpts=PTS-STARTPTS", v.start_seconds + v.video_delay);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (v.video_delay > 0) argv.insert(argv.end(), {"-itsoffset", fmt::format("{}", v.video_delay)});
  argv.insert(argv.end(), {"-f", "lavfi", "-i", picture});
  if (v.audio) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i",
                 shared_sound(total) +
                     fmt::format(",atrim=start={},asetpts=PTS-STARTPTS", v.start_seconds)});
  }
  // Passthrough keeps a delayed first frame where it is instead of filling the gap with copies.
  argv.insert(argv.end(), {"-t", fmt::format("{}", v.length_seconds), "-fps_mode", "passthrough",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (v.audio) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "1"});
  argv.push_back(path.string());
  run_ok(argv);
}

// The shared timeline's sound from its start, as a WAV file.
inline void make_shared_sound(const fs::path& path, double total_seconds) {
  run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          shared_sound(total_seconds), "-c:a", "pcm_f32le", path.string()});
}

// ffprobe's view of a file's first video stream: (frame rate text, frame count, audio streams).
struct ProbedStreams {
  std::string r_frame_rate;
  long long frames = -1;
  int audio_streams = 0;
};

inline ProbedStreams ffprobe_streams(const fs::path& path) {
  ProbedStreams probed;
  std::string video =
      run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
              "stream=r_frame_rate,nb_read_frames", "-of", "csv=p=0", path.string()});
  auto comma = video.find(',');
  probed.r_frame_rate = video.substr(0, comma);
  probed.frames = std::stoll(video.substr(comma + 1));
  std::string audio = run_ok({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                              "stream=index", "-of", "csv=p=0", path.string()});
  for (char c : audio) probed.audio_streams += c == '\n';
  return probed;
}

}  // namespace quiltra::sync::test
