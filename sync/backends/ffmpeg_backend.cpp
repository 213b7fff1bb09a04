/*
 * Wraps the ffprobe and ffmpeg command lines that measure, convert and cut videos. Each wrapper
 * checks that its program is on PATH, runs it through run_tool, passes the result to
 * raise_on_failure and then parses the output or returns the output path. Stop requests and
 * timeouts are thrown by run_tool, while a nonzero exit code becomes an error in raise_on_failure.
 * FfmpegBackend builds on these functions and hands them its own stop token.
 */
#include "sync/backends/ffmpeg_backend.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "runtime/utilities/py_format.h"
#include "sync/errors.h"

namespace quiltra::sync {
namespace {

using runtime::py_float_repr;

// Looks the program up before a run, so that its absence gives an instruction to install it
// instead of a failure to launch. The commands below still start the program by its bare name.
fs::path check_for(std::string_view program) {
  auto found = runtime::find_program_on_path(std::string(program));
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
    // The lead byte tells the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked first, so the loop over continuation bytes never reads past the end of
    // the text.
    bool ok = len > 0 && i + len <= bytes.size();
    for (int k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      // U+FFFD in UTF-8. Stepping on by a single byte keeps whatever follows: 0xFF and then A
      // becomes the replacement character and A.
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

// Rounds up to whole seconds for the message: 30.0 gives 30 and 12.2 gives 13.
std::string limit_text(double limit_seconds) {
  return fmt::format("{}", static_cast<long long>(std::ceil(limit_seconds)));
}

// Runs a tool to its end; a timeout or a stop request raises, any exit code is returned.
ToolRun run_tool(const std::vector<std::string>& argv, double limit_seconds,
                 const std::stop_token& stop) {
  // Checked before the launch too, so that a sequence of runs ends without starting its next
  // program.
  if (stop.stop_requested()) throw TamselSyncError("Synchronization stopped");
  runtime::ProgramOutput out =
      runtime::run_program(argv, {.time_limit = std::chrono::duration<double>(limit_seconds),
                                  .stop = stop,
                                  .keep_output_bytes = FFMPEG_OUTPUT_KEEP_BYTES});
  // Both early exits have to come before exit_code is read below, and a stop takes precedence over
  // a timeout.
  if (out.stopped) throw TamselSyncError("Synchronization stopped");
  if (out.timed_out) {
    // The error carries the whole command and what the program had written to standard error, with
    // no exit code and the timeout flag set.
    throw BackendSubprocessError(fmt::format("Command timed out after {}s: {}",
                                             limit_text(limit_seconds), fmt::join(argv, " ")),
                                 decode_utf8_replace(out.stderr_text), std::nullopt, true);
  }
  return {*out.exit_code, std::move(out.stdout_text), decode_utf8_replace(out.stderr_text)};
}

// run_tool returns a failed run like a good one, so this has to be called before the output is
// used.
void raise_on_failure(const ToolRun& run, const std::string& message) {
  if (run.exit_code != 0) throw BackendSubprocessError(message, run.stderr_text, run.exit_code);
}

// Builds an ffprobe command that prints bare values, without section wrappers or key names, so the
// output can go straight to parse_ffprobe_value. A selector such as v:0 means the first video
// stream, and a:0 the first audio stream.
std::vector<std::string> query(std::string_view selector, std::string_view entry,
                               const fs::path& file) {
  return {std::string(FFPROBE_EXECUTABLE),
          "-v",
          "error",
          "-select_streams",
          std::string(selector),
          "-show_entries",
          std::string(entry),
          "-of",
          "default=noprint_wrappers=1:nokey=1",
          file.string()};
}

// from_chars takes neither leading blanks nor a plus sign, so both are removed first. The whole
// text must be consumed: 30/1 is refused, although `value` has already been set to 30, so callers
// may use `value` just when this returns true.
bool parse_decimal(std::string_view text, double& value) {
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  if (first == std::string_view::npos) return false;
  text = text.substr(first, last - first + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Parses as a whole number although the result is a double, so 1.5 is refused because the point is
// left over. `value` is written on success alone.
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

// Text made up of blanks alone gives an empty string, which is how extract_audio_sample_rate
// recognises that no stream was found.
std::string strip_blanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The probed value, or `fallback` when the file cannot be probed; a timeout or a stop still raises.
template <class Probe>
double probed_or(double fallback, Probe probe) {
  // Both caught errors mean that the probe gave no usable number, and control falls through to the
  // fallback. A timeout is passed on, since hiding it would let the caller start more work after a
  // program that hung.
  try {
    return probe();
  } catch (const VideoProbeError&) {
  } catch (const BackendSubprocessError& error) {
    if (error.timed_out()) throw;
  }
  return fallback;
}

}  // namespace

fs::path check_for_ffmpeg() { return check_for(FFMPEG_EXECUTABLE); }
fs::path check_for_ffprobe() { return check_for(FFPROBE_EXECUTABLE); }

// Tries a plain decimal first and then a fraction, the form ffprobe uses for frame rates:
// 30000/1001 gives about 29.97.
double parse_ffprobe_value(std::string_view output, const fs::path& filepath) {
  std::string cleaned;
  for (char c : output) {
    // These characters are dropped wherever they stand, not just at the ends, so a line break
    // inside the output joins its two sides.
    if (c != '\n' && c != '\r' && c != '\t' && c != '\'' && c != '\\') cleaned += c;
  }
  double value = 0;
  if (parse_decimal(cleaned, value)) return value;
  auto slash = cleaned.find('/');
  // Exactly one slash is allowed; 1/2/3 falls through to the error.
  if (slash != std::string::npos && cleaned.find('/', slash + 1) == std::string::npos) {
    double numerator = 0, denominator = 0;
    // The zero test keeps a rate such as 0/0 from becoming a number that is not finite.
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

// Asks for the duration of the container, not that of the video stream, so a longer sound track
// can count here.
double probe_duration_seconds(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  auto run =
      run_tool(query("v:0", "format=duration", filepath), FFMPEG_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to extract duration for video {}", filepath.string()));
  return parse_ffprobe_value(run.stdout_text, filepath);
}

// r_frame_rate arrives as a fraction, which parse_ffprobe_value divides out.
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
  // ffprobe exits with 0 and prints nothing when the file has no sound, so this case is caught
  // before parsing to give a clearer message.
  if (strip_blanks(run.stdout_text).empty()) {
    throw VideoProbeError(fmt::format("No audio stream found for video {}, ensure video has audio",
                                      filepath.string()));
  }
  return static_cast<int>(parse_ffprobe_value(run.stdout_text, filepath));
}

// ffmpeg chooses the sound format from the extension of output_path, and -y overwrites an existing
// file instead of waiting for an answer. The run gets the encoding limit, not the one used for
// probes.
fs::path extract_audio(const fs::path& filepath, const fs::path& output_path,
                       std::stop_token stop) {
  check_for_ffmpeg();
  auto run = run_tool(
      {std::string(FFMPEG_EXECUTABLE), "-y", "-i", filepath.string(), output_path.string()},
      FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run,
                   fmt::format("Failed to extract audio from video {}, check that video has audio",
                               filepath.string()));
  return output_path;
}

// Re-encodes one video to the given frame rate and its sound to the given sample rate. The rate is
// passed both to the filter, which sets the timing, and to -r, which sets the rate of the output.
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

// Copies the picture stream without re-encoding, so its frames stay as they were, and encodes the
// new sound as AAC.
fs::path attach_audio(const fs::path& video_path, const fs::path& audio_path,
                      const fs::path& output_path, std::stop_token stop) {
  check_for_ffmpeg();
  // Left to choose, ffmpeg takes the first input's own sound when it has one: the mapping makes
  // the new sound file the one attached.
  auto run = run_tool(
      {std::string(FFMPEG_EXECUTABLE), "-i", video_path.string(), "-i", audio_path.string(), "-map",
       "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-y", output_path.string()},
      FFMPEG_ENCODE_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to attach audio {} to video {}", audio_path.string(),
                                    video_path.string()));
  return output_path;
}

// A duration that is zero, negative or not finite adds nothing, so the base limit remains. With 10
// s allowed per second of video, 600 s gives 30 + 6000 = 6030.
double trim_time_limit_seconds(double duration_seconds) {
  double extra = std::isfinite(duration_seconds) && duration_seconds > 0
                     ? TRIM_TIMEOUT_SECONDS_PER_VIDEO_SECOND * duration_seconds
                     : 0.0;
  return std::ceil(FFMPEG_SUBPROCESS_TIMEOUT_SECONDS + extra);
}

// Reads the start times of the first video and the first audio stream, counted from the start of
// the container. With a container start of 1.0, a picture at 1.2 and sound at 1.0 give 0.2 and 0.
StreamTiming probe_stream_timing(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  auto run = run_tool({std::string(FFPROBE_EXECUTABLE), "-v", "error", "-show_entries",
                       "format=start_time:stream=codec_type,start_time,nb_frames", "-of", "json",
                       filepath.string()},
                      FFMPEG_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(
      run, fmt::format("Failed to extract stream start times for video {}", filepath.string()));
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value and is
  // reported below with the output in the message.
  const auto doc = nlohmann::json::parse(run.stdout_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw VideoProbeError(fmt::format("Unable to parse ffprobe output {} for video {}",
                                      runtime::py_repr(nlohmann::ordered_json(run.stdout_text)),
                                      filepath.string()));
  }
  // ffprobe prints numbers as texts, and leaves out or prints "N/A" what a file does not state.
  auto number = [](const nlohmann::json& object, const char* key) -> std::optional<double> {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    double value = 0;
    // from_chars also accepts inf and nan, so finiteness is checked separately.
    if (!parse_decimal(object[key].get<std::string>(), value) || !std::isfinite(value)) return {};
    return value;
  };
  const double origin =
      number(doc.value("format", nlohmann::json::object()), "start_time").value_or(0.0);
  StreamTiming timing;
  bool video_seen = false;
  for (const auto& stream : doc.value("streams", nlohmann::json::array())) {
    const std::string type = stream.value("codec_type", std::string{});
    // A stream that states no start is taken to begin with the container, which makes its offset
    // 0.
    const double start = number(stream, "start_time").value_or(origin) - origin;
    if (type == "video" && !video_seen) {
      // Later video streams are skipped, so they cannot overwrite the start or the frame count of
      // the first one.
      video_seen = true;
      timing.video_start_seconds = start;
      // A frame count that is absent or 0 leaves stated_frame_count as it was, so callers can tell
      // that the file stated none.
      if (auto frames = number(stream, "nb_frames"); frames && *frames > 0) {
        timing.stated_frame_count = static_cast<std::int64_t>(*frames);
      }
    } else if (type == "audio" && !timing.audio_start_seconds) {
      // Stays unset for a file without sound; picture_delay_seconds then returns 0.
      timing.audio_start_seconds = start;
    }
  }
  return timing;
}

// Counts the packets of the first video stream. This reads through the file but decodes nothing,
// and so costs far less than counting decoded frames.
std::int64_t count_video_frames(const fs::path& filepath, std::stop_token stop) {
  check_for_ffprobe();
  auto run = run_tool({std::string(FFPROBE_EXECUTABLE), "-v", "error", "-select_streams", "v:0",
                       "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                       "default=noprint_wrappers=1:nokey=1", filepath.string()},
                      FFMPEG_SUBPROCESS_TIMEOUT_SECONDS, stop);
  raise_on_failure(run, fmt::format("Failed to count the frames of video {}", filepath.string()));
  return static_cast<std::int64_t>(parse_ffprobe_value(run.stdout_text, filepath));
}

// Gathers the facts from three separate ffprobe runs, and an error in one of them ends the probe.
// No frame count is put into `info`; one stated by the file is found in `timing`.
ProbedVideo probe_video_streams(const fs::path& filepath, std::stop_token stop) {
  ProbedVideo probed;
  VideoInfo& info = probed.info;
  info.filepath = filepath;
  // The name without folder or extension: dir/cam.mp4 becomes cam. Sound tracks and their lags are
  // matched to videos by this name.
  info.video_name = filepath.stem().string();
  info.duration_seconds = probe_duration_seconds(filepath, stop);
  info.fps = probe_fps(filepath, stop);
  probed.timing = probe_stream_timing(filepath, stop);
  info.video_start_seconds = probed.timing.video_start_seconds;
  info.audio_start_seconds = probed.timing.audio_start_seconds;
  return probed;
}

// Passes on the video's facts alone and drops the timing details, whose start times are already in
// `info`.
VideoInfo FfmpegBackend::probe(const fs::path& filepath) {
  return probe_video_streams(filepath, stop_).info;
}

fs::path FfmpegBackend::trim(const fs::path& filepath, double start_seconds,
                             std::int64_t frame_count, const fs::path& output_path) {
  // A source that cannot be probed gets the base limit and no start; ffmpeg then reports the fault.
  const double limit = trim_time_limit_seconds(
      probed_or(0.0, [&] { return probe_duration_seconds(filepath, stop_); }));
  // "-ss" after "-i" counts from the file's first time stamp, which is earlier than the first
  // frame when the sound starts first: the seek moves by the video stream's start.
  const double video_start =
      probed_or(0.0, [&] { return probe_stream_timing(filepath, stop_).video_start_seconds; });
  check_for_ffmpeg();
  // Aims slightly before the wanted frame, so that rounding cannot put the seek just after its
  // time stamp and lose it. A picture that begins at 0.1 s and a start of 0.2 s give 0.3 s less
  // the margin; the max keeps a cut from 0 from becoming negative.
  double seek = std::max(0.0, video_start + start_seconds - SEEK_EPSILON_SECONDS);
  // With -ss behind the input, ffmpeg decodes from the beginning and discards frames up to the
  // seek point. That is exact to the frame, but takes longer the later the cut starts, which is
  // why the limit grows with the duration.
  auto run =
      run_tool({std::string(FFMPEG_EXECUTABLE), "-i", filepath.string(), "-ss", py_float_repr(seek),
                "-frames:v", std::to_string(frame_count), "-y", output_path.string()},
               limit, stop_);
  raise_on_failure(run, fmt::format("Failed to trim video {}", filepath.string()));
  return output_path;
}

}  // namespace quiltra::sync
