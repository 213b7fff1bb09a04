#pragma once
// Gives a finished take's video the take's own constant rate. The writers write at a rate
// measured before the take, so a take whose frames came slower (a loaded machine, a camera that
// stalled) would play too fast and end early. Every reader looks a frame up by time (frame k at
// k / rate: Blender, FFmpeg, OpenCV), so the videos keep one constant rate each, the take's, and
// last as long as the take; the real frame times stay in the timestamp tables. The video is
// rewritten with its packets copied as they are (nothing is encoded again).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "camera/timestamps/timestamp_tables.h"
#include "camera/types/timebase_mapping.h"

namespace quiltra::camera {

// Each recorded frame's time: the mean of the cameras' grab midpoints, as the multi-frame table
// has it, so that every camera's video of the take shows a frame at the same moment.
std::vector<std::int64_t> take_frame_times_ns(const FrameMetadatasByCamera& metadatas);

// The real time a take's videos show: from the first frame's time to one median frame interval
// after the last one's. None for fewer than two frames (no interval to go by).
std::optional<PerfCounterSpan> shown_span(std::span<const std::int64_t> frame_times_ns);

// A take's constant rate in frames per second: its frame count over its shown span, so that its
// videos last as long as the take (and its sound, cut to the same span). None for fewer than two
// frames.
std::optional<double> take_frame_rate(std::span<const std::int64_t> frame_times_ns);

// Writes `video` anew as `rewritten` (a new file), frame k (in display order) at k /
// frames_per_second and each frame lasting 1 / frames_per_second. RuntimeError when the video
// does not hold one video stream of exactly `frame_count` frames with distinct times, or FFmpeg
// fails; what was written of `rewritten` is then the caller's to drop.
void retime_video(const std::filesystem::path& video, const std::filesystem::path& rewritten,
                  std::size_t frame_count, double frames_per_second);

}  // namespace quiltra::camera
