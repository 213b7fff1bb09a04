#pragma once
// Test-only helpers: a scratch folder, short test videos made by ffmpeg's lavfi sources, and
// Debian's Python as a reader of what the library writes.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/core/process/child_process.h"

namespace quiltra::sync::test {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            fmt::format("quiltra_sync_test_{}_{}", ::getpid(), counter++);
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
  ProgramOutput out = run_program(argv, std::chrono::seconds(300));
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
  bool flash = true;      // white frames on the shared timeline from flash_at for 0.2 s
  double flash_at = 2.0;
  bool moving = true;     // moving test picture; otherwise a flat grey picture
};

// One camera's recording of a shared timeline of moving picture, seeded noise bursts and a flash.
inline void make_video(const fs::path& path, const TestVideo& v) {
  const double total = v.start_seconds + v.length_seconds + 0.5;
  std::string picture =
      v.moving ? fmt::format("testsrc2=size=96x64:rate={}:duration={}", v.fps, total)
               : fmt::format("color=c=gray:size=96x64:rate={}:duration={}", v.fps, total);
  if (v.flash) {
    picture += fmt::format(",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='between(t,{},{})'",
                           v.flash_at, v.flash_at + 0.2);
  }
  // The camera's start is cut inside the graph, so frame and sample times stay exact.
  picture += fmt::format(",trim=start={},setpts=PTS-STARTPTS", v.start_seconds);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                picture};
  if (v.audio) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i",
                 fmt::format("anoisesrc=d={}:c=pink:r=48000:seed=7:a=0.8,"
                             "volume='0.05+0.95*lt(mod(t,0.45),0.08)':eval=frame,"
                             "atrim=start={},asetpts=PTS-STARTPTS",
                             total, v.start_seconds)});
  }
  argv.insert(argv.end(), {"-t", fmt::format("{}", v.length_seconds), "-c:v", "libx264",
                           "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (v.audio) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "1"});
  argv.push_back(path.string());
  run_ok(argv);
}

// ffprobe's view of a file's first video stream: (frame rate text, frame count, audio streams).
struct ProbedStreams {
  std::string r_frame_rate;
  long long frames = -1;
  int audio_streams = 0;
};

inline ProbedStreams ffprobe_streams(const fs::path& path) {
  ProbedStreams probed;
  std::string video = run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                              "-show_entries", "stream=r_frame_rate,nb_read_frames", "-of",
                              "csv=p=0", path.string()});
  auto comma = video.find(',');
  probed.r_frame_rate = video.substr(0, comma);
  probed.frames = std::stoll(video.substr(comma + 1));
  std::string audio = run_ok({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                              "stream=index", "-of", "csv=p=0", path.string()});
  for (char c : audio) probed.audio_streams += c == '\n';
  return probed;
}

}  // namespace quiltra::sync::test
