/*
 * Cuts a video by decoding it from its first frame through an ffmpeg child and keeping the frames
 * whose index falls in the wanted range. The trim method turns the start time into a frame index
 * with the probed rate, then asks ffprobe for size, rate and rotation to build the decoder
 * command. Frames flow one at a time from the child's standard output into a single reused matrix
 * and on to the writer, so the size worked out beforehand must match what the child sends.
 */
#include "sync/backends/piped_decoder_backend.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "runtime/system/subprocess.h"
#include "sync/errors.h"

namespace quiltra::sync {
namespace {

auto& piped_decoder_backend_logger =
    runtime::get_logger("sync.core.backends.piped_decoder_backend");

// Width and height are as stored in the file, before any rotation; 0 means ffprobe gave none,
// which trim rejects.
struct StreamLayout {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  int rotation = 0;
};

// Frame size, rate and display rotation of the first video stream.
StreamLayout probe_stream_layout(const fs::path& filepath, const std::stop_token& stop) {
  std::vector<std::string> argv{check_for_ffprobe().string(),
                                "-v",
                                "error",
                                "-select_streams",
                                "v:0",
                                "-show_entries",
                                "stream=width,height,r_frame_rate:stream_side_data=rotation",
                                "-of",
                                "json",
                                filepath.string()};
  runtime::ProgramOutput out = runtime::run_program(
      argv, {.time_limit = std::chrono::duration<double>(FFMPEG_SUBPROCESS_TIMEOUT_SECONDS),
             .stop = stop,
             .keep_output_bytes = FFMPEG_OUTPUT_KEEP_BYTES});
  // Tested before the exit code, so that a stop is not reported as a failed probe.
  if (out.stopped) throw TamselSyncError("Synchronization stopped");
  if (!out.exit_code || *out.exit_code != 0) {
    throw BackendSubprocessError(
        fmt::format("Failed to read the video stream of {}", filepath.string()), out.stderr_text,
        out.exit_code, out.timed_out);
  }
  // With exceptions switched off, broken JSON yields a discarded value and ends in the same error
  // as an empty stream list.
  auto doc = nlohmann::json::parse(out.stdout_text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("streams") || doc["streams"].empty()) {
    throw VideoProbeError(fmt::format("No video stream found in {}", filepath.string()));
  }
  const auto& stream = doc["streams"][0];
  StreamLayout layout;
  layout.width = stream.value("width", 0);
  layout.height = stream.value("height", 0);
  layout.fps = parse_ffprobe_value(stream.value("r_frame_rate", std::string{}), filepath);
  for (const auto& side : stream.value("side_data_list", nlohmann::json::array())) {
    if (side.contains("rotation")) layout.rotation = side["rotation"].get<int>();
  }
  return layout;
}

}  // namespace

// A rotation of 0 also gives nullopt, so the caller has to rule it out before reading nullopt as
// unsupported.
std::optional<std::string> rotation_filter(int rotation_degrees) {
  switch (rotation_degrees) {
    case 90:
    case -270:
      return "transpose=cclock";
    case -90:
    case 270:
      return "transpose=clock";
    case 180:
      return "transpose=cclock,transpose=cclock";
    case -180:
      return "transpose=clock,transpose=clock";
    default:
      return std::nullopt;
  }
}

fs::path PipedDecoderBackend::trim(const fs::path& filepath, double start_seconds,
                                   std::int64_t frame_count, const fs::path& output_path) {
  VideoInfo info = probe_backend_.probe(filepath);
  // Rounds to the nearest frame: 2.0 s at 29.97 fps is 59.94, so s is 60, and 90 frames give the
  // range [60, 150).
  const auto s = static_cast<std::int64_t>(std::nearbyint(start_seconds * info.fps));
  const std::int64_t e = s + frame_count;

  auto ffmpeg = runtime::find_program_on_path(std::string(FFMPEG_EXECUTABLE));
  StreamLayout layout = probe_stream_layout(filepath, stop_);

  std::vector<std::string> argv{ffmpeg ? ffmpeg->string() : std::string(FFMPEG_EXECUTABLE),
                                "-nostdin", "-v", "quiet"};
  int width = layout.width;
  int height = layout.height;
  if (layout.rotation != 0) {
    piped_decoder_backend_logger.info(
        "Video has reversed metadata, changing FFmpeg transpose argument");
    auto filter = rotation_filter(layout.rotation);
    if (!filter) {
      throw TamselSyncError(fmt::format("Unsupported display rotation {} of video {}",
                                        layout.rotation, filepath.string()));
    }
    // As an input option "-noautorotate" has to stand before "-i"; without it ffmpeg would turn
    // the picture itself and the filter would turn it again.
    argv.insert(argv.end(), {"-noautorotate", "-i", filepath.string(), "-vf", *filter});
    // A quarter turn makes 1920x1080 come out as 1080x1920. The byte count stays equal, so a
    // missed swap would garble the picture without failing a read.
    if (layout.rotation % 180 != 0) std::swap(width, height);
  } else {
    argv.insert(argv.end(), {"-i", filepath.string()});
  }
  // Every decoded frame once, in order: a raw output otherwise pads a late-starting video
  // stream with copies of its first frame, and frame numbers would no longer be the file's.
  argv.insert(argv.end(), {"-map", "0:v:0", "-an", "-fps_mode", "passthrough", "-f", "rawvideo",
                           "-pix_fmt", "bgr24", "-"});
  if (width <= 0 || height <= 0) {
    throw VideoProbeError(fmt::format("No frame size found for video {}", filepath.string()));
  }

  runtime::Subprocess decoder = runtime::Subprocess::spawn(argv);
  decoder.bound_output(FFMPEG_OUTPUT_KEEP_BYTES);  // its error output; the frames are read exactly
  cv::VideoWriter writer(output_path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                         layout.fps, cv::Size(width, height));
  std::int64_t written = 0;
  try {
    if (!writer.isOpened()) {
      throw TamselSyncError(fmt::format("Cannot open a video writer for {}", output_path.string()));
    }
    // A newly allocated matrix has no padding between rows, so one span covers the frame:
    // 1920x1080 takes 6,220,800 bytes.
    cv::Mat frame(height, width, CV_8UC3);
    std::span<std::byte> bytes(reinterpret_cast<std::byte*>(frame.data), frame.total() * 3);
    // A pipe cannot seek, so frames before s are read and dropped. A source that ends before e
    // gives a shorter output.
    for (std::int64_t i = 0; i < e; ++i) {
      if (!decoder.read_stdout_exact(bytes, stop_)) break;
      if (i >= s) {
        writer.write(frame);
        ++written;
      }
    }
  } catch (...) {
    // The child may be blocked on a full pipe, so it is killed before the wait.
    decoder.kill();
    decoder.wait();
    writer.release();
    throw;
  }
  decoder.kill();
  decoder.wait();
  writer.release();
  // A stop may merely have ended the read loop, so the token is asked here; otherwise a partial
  // cut would be returned as finished.
  if (stop_.stop_requested()) throw TamselSyncError("Synchronization stopped");
  if (written == 0) {
    throw TamselSyncError(fmt::format(
        "No frames written when trimming {} (requested frames [{}, {}))", filepath.string(), s, e));
  }
  return output_path;
}

}  // namespace quiltra::sync
