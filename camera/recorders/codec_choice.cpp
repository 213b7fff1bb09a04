/*
 * Finds a video codec token that really produces a file on this machine, by trying tokens in order
 * until one passes a probe. A probe starts a detached thread that writes one frame to a temporary
 * file and judges the token by the resulting size, while the caller waits for a limited time. The
 * two threads share one heap-held result guarded by its own mutex, so either may end first. The
 * choice sees only a yes or no per token, so another probe can be passed in.
 */
#include "camera/recorders/codec_choice.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "camera/types/camera_config.h"
#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

namespace {

auto& codec_choice_logger = runtime::get_logger("camera.core.recorders.codec_choice");

// "['mp4v', 'XVID', 'MJPG']"
std::string python_list(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) text += (text.empty() ? "'" : ", '") + token + "'";
  return "[" + text + "]";
}

// A new, empty, uniquely named file in the temporary folder.
fs::path make_probe_file(const std::string& extension) {
  std::string pattern =
      (fs::temp_directory_path() / ("_tamselcam_codec_probe_XXXXXX." + extension)).string();
  // mkstemps replaces the six X's inside `pattern` itself, so the string returned is the real
  // path. The suffix length counts the dot: 4 for "avi".
  const int fd = mkstemps(pattern.data(), static_cast<int>(extension.size() + 1));
  if (fd < 0)
    throw OSError(
        fmt::format("Cannot create a codec probe file in {}", fs::temp_directory_path().string()));
  ::close(fd);
  return pattern;
}

// Held by shared_ptr from both threads, so it lives until the later of them lets go. `done` tells
// a finished failure from a probe still running, and is what the wait checks after a spurious
// wakeup.
struct ProbeOutcome {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool working = false;
};

}  // namespace

std::string writer_extension_or_avi(const std::string& fourcc) {
  for (const auto& [token, extension] : FOURCC_TO_EXTENSION) {
    if (token == fourcc) return std::string(extension);
  }
  return "avi";
}

bool probe_codec(const std::string& fourcc, cv::Size frame_size, const VideoWriterFactory& factory,
                 std::chrono::milliseconds timeout) {
  codec_choice_logger.debug("Probing video codec '{}' with frame size ({}, {})...", fourcc,
                            frame_size.width, frame_size.height);
  // This token is answered without a probe file, so the frame size, factory and timeout play no
  // part in it.
  if (fourcc == FFMPEG_H264_FOURCC) return check_ffmpeg_libx264();
  fs::path probe_file;
  try {
    probe_file = make_probe_file(writer_extension_or_avi(fourcc));
    auto outcome = std::make_shared<ProbeOutcome>();
    // Everything is captured by value because the thread can outlive this call after a timeout;
    // references to the parameters would then dangle.
    std::thread([outcome, probe_file, fourcc, frame_size, factory] {
      bool working = false;
      try {
        auto writer = factory(probe_file.string(), fourcc, CODEC_PROBE_FRAMERATE, frame_size);
        if (!writer || !writer->is_opened()) {
          codec_choice_logger.debug("Codec '{}' failed: writer did not open", fourcc);
        } else {
          // cv::Mat takes rows before columns, hence height before width.
          writer->write(cv::Mat::zeros(frame_size.height, frame_size.width, CV_8UC3));
          // The size is read only after the release, since a writer may hold back data until it is
          // closed.
          writer->release();
          std::error_code error;
          const auto size = fs::file_size(probe_file, error);
          // The file exists, empty, before the writer opens it, so its presence proves nothing and
          // only the size counts.
          working = !error && size >= CODEC_PROBE_MIN_BYTES;
          if (working) {
            codec_choice_logger.debug("Codec '{}' probe succeeded", fourcc);
          } else {
            codec_choice_logger.debug("Codec '{}' probe failed (empty file)", fourcc);
          }
        }
      } catch (const std::exception& error) {
        // An exception leaving a thread's function would end the whole process, so it becomes a
        // log line and `working` stays false.
        codec_choice_logger.debug("Codec '{}' probe failed with {}: {}", fourcc,
                                  exception_kind_name(error), error.what());
      }
      // Reached after a failure too, so the caller wakes at once instead of waiting out the
      // timeout.
      std::lock_guard lock(outcome->mutex);
      outcome->working = working;
      outcome->done = true;
      outcome->done_signal.notify_all();
    }).detach();
    std::unique_lock lock(outcome->mutex);
    // The predicate is tested before the first sleep, so a thread that finishes before the wait
    // begins is not missed.
    const bool finished =
        outcome->done_signal.wait_for(lock, timeout, [&] { return outcome->done; });
    const bool working = finished && outcome->working;
    lock.unlock();
    if (!finished) {
      codec_choice_logger.warning("Codec '{}' probe timed out — skipping", fourcc);
    }
    std::error_code ignored;
    fs::remove(probe_file, ignored);
    return working;
  } catch (const std::exception& error) {
    codec_choice_logger.debug("Codec '{}' probe failed with {}: {}", fourcc,
                              exception_kind_name(error), error.what());
    std::error_code ignored;
    // The path is still empty when creating the file was what failed; otherwise, as when the
    // thread cannot start, the file is removed here.
    if (!probe_file.empty()) fs::remove(probe_file, ignored);
    return false;
  }
}

std::string resolve_writer_fourcc(const std::string& requested_fourcc, cv::Size frame_size,
                                  const CodecProbe& probe) {
  if (probe(requested_fourcc, frame_size)) return requested_fourcc;
  codec_choice_logger.warning(
      "Requested video codec '{}' is not available on this system. Probing web-compatible "
      "fallbacks: {}",
      requested_fourcc, python_list(WEB_COMPATIBLE_CODECS));
  for (const auto& fourcc : WEB_COMPATIBLE_CODECS) {
    // The requested token has already failed, so it is skipped: a request for "avc1" goes on to
    // X264, H264 and X264_FFMPEG. With the default probe, a repeat could cost another full
    // timeout.
    if (fourcc != requested_fourcc && probe(fourcc, frame_size)) {
      codec_choice_logger.info("Using fallback video codec: {}", fourcc);
      return fourcc;
    }
  }
  codec_choice_logger.warning(
      "No web-compatible codec available. Falling back to non-web-compatible codecs: {}. Recorded "
      "videos may not "
      "play in the browser.",
      python_list(NON_WEB_CODECS));
  for (const auto& fourcc : NON_WEB_CODECS) {
    if (fourcc != requested_fourcc && probe(fourcc, frame_size)) {
      codec_choice_logger.info("Using fallback video codec: {}", fourcc);
      return fourcc;
    }
  }
  throw RuntimeError(fmt::format(
      "No usable video writer codec found (tried '{}', {} and {}). Ensure OpenCV is built with "
      "FFmpeg support or "
      "install codec libraries.",
      requested_fourcc, python_list(WEB_COMPATIBLE_CODECS), python_list(NON_WEB_CODECS)));
}

}  // namespace quiltra::camera
