#pragma once
// Videos as a power cut leaves them: a container's header, kept up to where its first frame's data
// begins (Matroska's and WebM's first cluster, AVI's "movi" list, MP4's "mdat" box), then zeros up
// to a size of gigabytes that costs nothing on disk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/system/subprocess.h"
#include "testing/file_text.h"

namespace quiltra::test_helpers {

struct ZeroFilledContainer {
  std::string suffix;                  // "mkv"
  std::vector<std::string> encoding;   // ffmpeg arguments for the clip the header comes from
  std::string marker;                  // the first bytes of the frames' data, or of their list
  std::size_t kept_after_marker = 0;   // bytes of the marker kept: a list's name is header
};

inline const std::vector<ZeroFilledContainer>& zero_filled_containers() {
  static const std::string cluster = "\x1F\x43\xB6\x75";
  static const std::vector<ZeroFilledContainer> containers = {
      {"mkv", {"-c:v", "mpeg4"}, cluster, 0},
      {"webm", {"-c:v", "libvpx-vp9"}, cluster, 0},
      {"avi", {"-c:v", "mjpeg"}, "movi", 4},
      {"mp4", {"-c:v", "mpeg4", "-movflags", "+faststart"}, "mdat", 4}};
  return containers;
}

// Makes a one-second clip of `container` beside `video`, then `video`: the clip's header followed
// by zeros up to `size` bytes. std::runtime_error when ffmpeg fails or the marker is missing.
inline void make_zero_filled_video(const ZeroFilledContainer& container,
                                   const std::filesystem::path& video, std::uintmax_t size) {
  std::filesystem::create_directories(video.parent_path());
  const std::filesystem::path clip = video.string() + ".clip." + container.suffix;
  std::vector<std::string> argv{"ffmpeg", "-v",        "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=30", "-frames:v", "30"};
  argv.insert(argv.end(), container.encoding.begin(), container.encoding.end());
  argv.push_back(clip.string());
  const auto made = runtime::run_program(argv, {.time_limit = std::chrono::seconds(120)});
  if (made.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + made.stderr_text);
  const std::string bytes = read_file(clip);
  std::filesystem::remove(clip);
  const auto at = bytes.find(container.marker);
  if (at == std::string::npos) throw std::runtime_error("no " + container.suffix + " marker");
  std::ofstream(video, std::ios::binary) << bytes.substr(0, at + container.kept_after_marker);
  std::filesystem::resize_file(video, size);
}

}  // namespace quiltra::test_helpers
