/*
 * Builds argument vectors for ffprobe and ffmpeg, runs them through one shared runner, and turns
 * the outcome into a value, a path or an exception. The functions that start a tool first look it
 * up on PATH, then run it, raise on a nonzero exit code, and only then parse the output or return
 * the output path. Stops and timeouts already raise inside run_tool, so raise_on_failure sees
 * finished runs only. The backend's methods are put together from the same helpers and hand on
 * their own stop token.
 */
#include "sync/core/backends/ffmpeg_backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "sync/core/errors.h"
#include "sync/core/process/child_process.h"

namespace quiltra::sync {
namespace {

using runtime::py_float_repr;

fs::path check_for(std::string_view program) {
  auto found = find_program_on_path(std::string(program));
  if (!found) {
    throw FileNotFoundError(
        fmt::format("{} not found, please install ffmpeg and add it to your PATH", program));
  }
  return *found;
}

// Python's bytes.decode("utf-8", errors="replace") for the captured standard error.
std::string decode_utf8_replace(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length: 0xC3 starts two bytes, 0xE2 three. A stray
    // continuation byte gets 0 and counts as invalid.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes first because the loop below would otherwise read past the end when a
    // sequence is cut off.
    bool ok = len > 0 && i + len <= bytes.size();
    for (int k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      // Replaces one bad byte with U+FFFD and moves on by one byte only, so valid text right after
      // it is kept: 41 FF 42 becomes "A", the mark, "B".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct ToolRun {
  int exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// Rounded up, so a limit of 0.5 s is shown as 1 and not as 0.
std::string limit_text(double limit_seconds) {
  return fmt::format("{}", static_cast<long long>(std::ceil(limit_seconds)));
}

// Runs a tool to its end; a timeout or a stop request raises, any exit code is returned.
ToolRun run_tool(const std::vector<std::string>& argv, double limit_seconds,
                 const std::stop_token& stop) {
  // Asked before the run, so a stop that is already requested starts no child.
  if (stop.stop_requested()) throw TamselSyncError("Synchronization stopped");
  ProgramOutput out = run_program(argv, std::chrono::duration<double>(limit_seconds), stop);
  if (out.stopped) throw TamselSyncError("Synchronization stopped");
  if (out.timed_out) {
    throw BackendSubprocessError(
        fmt::format("Command timed out after {}s: {}", limit_text(limit_seconds),
                    fmt::join(argv, " ")),
        decode_utf8_replace(out.stderr_text), std::nullopt, true);
  }
  // The exit code is read only once the stopped and timed-out cases have been ruled out.
  return {*out.exit_code, std::move(out.stdout_text), decode_utf8_replace(out.stderr_text)};
}

void raise_on_failure(const ToolRun& run, const std::string& message) {
  if (run.exit_code != 0) throw BackendSubprocessError(message, run.stderr_text, run.exit_code);
}

// The "-of" options strip section headers and key names, leaving the bare value that
// parse_ffprobe_value expects.
std::vector<std::string> query(std::string_view selector, std::string_view entry,
                               const fs::path& file) {
  return {std::string(FFPROBE_EXECUTABLE), "-v", "error", "-select_streams", std::string(selector),
          "-show_entries", std::string(entry), "-of", "default=noprint_wrappers=1:nokey=1",
          file.string()};
}

// Succeeds only if the whole text is a number, so "29.97fps" is refused. The plus sign is removed
// by hand because std::from_chars does not accept one.
bool parse_decimal(std::string_view text, double& value) {
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  if (first == std::string_view::npos) return false;
  text = text.substr(first, last - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Same trimming as parse_decimal, but for whole numbers: "30.5" stops at the dot and is refused.
bool parse_integer(std::string_view text, double& value) {
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  if (first == std::string_view::npos) return false;
  text = text.substr(first, last - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  value = static_cast<double>(n);
  return true;
}

// Also removes line breaks and tabs, which the two parsers above do not, so output made up of a
// lone newline comes back empty.
std::string strip_blanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

fs::path check_for_ffmpeg() { return check_for(FFMPEG_EXECUTABLE); }
fs::path check_for_ffprobe() { return check_for(FFPROBE_EXECUTABLE); }

double parse_ffprobe_value(std::string_view output, const fs::path& filepath) {
  std::string cleaned;
  // Line breaks are dropped and not treated as separators, so the output should hold a single
  // value.
  for (char c : output) {
    if (c != '\n' && c != '\r' && c != '\t' && c != '\'' && c != '\\') cleaned += c;
  }
  double value = 0;
  if (parse_decimal(cleaned, value)) return value;
  // Exactly one slash is allowed: "30000/1001" gives about 29.97, while "0/0" fails on its
  // denominator. "N/A" has a slash too, but "N" is no integer, so it reaches the exception.
  auto slash = cleaned.find('/');
  if (slash != std::string::npos && cleaned.find('/', slash + 1) == std::string::npos) {
    double numerator = 0, denominator = 0;
    if (parse_integer(std::string_view(cleaned).substr(0, slash), numerator) &&
        parse_decimal(std::string_view(cleaned).substr(slash + 1), denominator) &&
        denominator != 0) {
      return numerator / denominator;
    }
  }
  throw VideoProbeError(fmt::format("Unable to parse ffprobe output {} for video {}",
                                    runtime::py_repr(nlohmann::ordered_json(std::string(output))),
                                    filepath.string()));
}

double probe_duration_seconds(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  // The entry asked for is the container's duration, which also covers sound that outlasts the
  // picture.
  auto run = run_tool(query("v:0", "format=duration", filepath), FFMPEG_SUBPROCESS_TIMEOUT_SECONDS,
                      stop);
  raise_on_failure(run, fmt::format("Failed to extract duration for video {}", filepath.string()));
  return parse_ffprobe_value(run.stdout_text, filepath);
}

double probe_fps(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  auto run = run_tool(query("v:0", "stream=r_frame_rate", filepath),
                      FFMPEG_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to extract fps for video {}", filepath.string()));
  return parse_ffprobe_value(run.stdout_text, filepath);
}

int extract_audio_sample_rate(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  auto run = run_tool(query("a:0", "stream=sample_rate", filepath),
                      FFMPEG_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(
      run, fmt::format("Failed to extract audio sample rate for video {}", filepath.string()));
  // When no stream matches the selector ffprobe still exits with 0 and prints nothing, so missing
  // sound shows up only as blank output.
  if (strip_blanks(run.stdout_text).empty()) {
    throw VideoProbeError(fmt::format(
        "No audio stream found for video {}, ensure video has audio", filepath.string()));
  }
  return static_cast<int>(parse_ffprobe_value(run.stdout_text, filepath));
}

fs::path extract_audio(const fs::path& filepath, const fs::path& output_path,
                       std::stop_token stop) {
  check_for_ffmpeg();
  // "-y" overwrites an existing output without asking. No format is given, so ffmpeg picks one
  // from the extension of output_path.
  auto run = run_tool({std::string(FFMPEG_EXECUTABLE), "-y", "-i", filepath.string(),
                       output_path.string()},
                      FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to extract audio from video {}, check that video has audio",
                                    filepath.string()));
  return output_path;
}

// The rate goes in twice, as the filter that chooses the frames and as the output rate, and the
// two have to agree.
fs::path normalize_framerate_and_sample_rate(const fs::path& filepath, const fs::path& output_path,
                                             double desired_fps, int desired_sample_rate,
                                             std::stop_token stop) {
  check_for_ffmpeg();
  // "-r" alone re-times by dropping and duplicating frames around a shifted start, which moved
  // the picture by up to two frames against the sound; the fps filter keeps every frame on time.
  auto run = run_tool({std::string(FFMPEG_EXECUTABLE), "-i", filepath.string(), "-vf",
                       "fps=" + py_float_repr(desired_fps), "-r", py_float_repr(desired_fps), "-ar",
                       std::to_string(desired_sample_rate), "-y", output_path.string()},
                      FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to normalize framerate/sample rate for video {}",
                                    filepath.string()));
  return output_path;
}

fs::path attach_audio(const fs::path& video_path, const fs::path& audio_path,
                      const fs::path& output_path, std::stop_token stop) {
  check_for_ffmpeg();
  // The picture is copied without re-encoding and only the sound is encoded, to AAC. Nothing asks
  // for the shorter input, so the output can run as long as the longer one.
  auto run = run_tool({std::string(FFMPEG_EXECUTABLE), "-i", video_path.string(), "-i",
                       audio_path.string(), "-c:v", "copy", "-c:a", "aac", "-y",
                       output_path.string()},
                      FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to attach audio {} to video {}", audio_path.string(),
                                    video_path.string()));
  return output_path;
}

double trim_time_limit_seconds(double duration_seconds) {
  // An infinite, NaN, zero or negative duration adds nothing; a 60 s source adds 600 s to the base
  // limit.
  double extra = std::isfinite(duration_seconds) && duration_seconds > 0
                     ? TRIM_TIMEOUT_SECONDS_PER_VIDEO_SECOND * duration_seconds
                     : 0.0;
  return std::ceil(FFMPEG_SUBPROCESS_TIMEOUT_SECONDS + extra);
}

VideoInfo FfmpegBackend::probe(const fs::path& filepath) {
  VideoInfo info;
  info.filepath = filepath;
  info.video_name = filepath.stem().string();
  // Duration and rate come from two separate ffprobe runs, each with its own time limit.
  info.duration_seconds = probe_duration_seconds(filepath, stop_);
  info.fps = probe_fps(filepath, stop_);
  return info;
}

fs::path FfmpegBackend::trim(const fs::path& filepath, double start_seconds,
                             std::int64_t frame_count, const fs::path& output_path) {
  // A source whose duration cannot be read gets the base limit; ffmpeg then reports the fault.
  double duration = 0.0;
  try {
    duration = probe_duration_seconds(filepath, stop_);
  } catch (const VideoProbeError&) {
  } catch (const BackendSubprocessError& error) {
    // A probe that ran out of time is passed on; other subprocess failures leave the duration at 0
    // and the cut is still tried.
    if (error.timed_out()) throw;
  }
  double limit = trim_time_limit_seconds(duration);
  check_for_ffmpeg();
  // Seeks slightly early so that rounding does not lose the frame stamped exactly at the start:
  // 2.0 becomes 1.9999, still well after the previous frame at 30 fps, near 1.9667. A start below
  // the epsilon is held at 0.
  double seek = std::max(0.0, start_seconds - SEEK_EPSILON_SECONDS);
  // With "-ss" after "-i" ffmpeg decodes from the beginning and discards frames up to the seek
  // point. That is exact but slow for late starts, hence the limit that grows with duration.
  auto run = run_tool({std::string(FFMPEG_EXECUTABLE), "-i", filepath.string(), "-ss",
                       py_float_repr(seek), "-frames:v", std::to_string(frame_count), "-y",
                       output_path.string()},
                      limit, stop_);
  raise_on_failure(run, fmt::format("Failed to trim video {}", filepath.string()));
  return output_path;
}

}  // namespace quiltra::sync
