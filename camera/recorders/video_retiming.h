#pragma once
// Gives a finished take's video the real times of its frames. The writers write at one constant
// rate measured before the take, so a take whose frames came slower (a loaded machine, a camera
// that stalled) would play too fast and end early; the video is rewritten with each frame at its
// own time, its packets copied as they are (nothing is encoded again).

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

// The real time the retimed videos of a take show: from the first frame's time to one median
// frame interval after the last one's. None for fewer than two frames (no interval to go by).
std::optional<PerfCounterSpan> shown_span(std::span<const std::int64_t> frame_times_ns);

// Rewrites `video` so that its frame k (in display order) is shown at frame_times_ns[k] −
// frame_times_ns[0] and the last one for the median frame interval: the video lasts as long as
// the times say, within a frame interval. An AVI file, which holds one rate only, gets the mean
// interval of the times as its rate. The new file is written beside the video and renamed over it
// once complete, so a failure leaves the video as it was. RuntimeError when the video does not
// hold one video stream of exactly frame_times_ns.size() frames with distinct times, or FFmpeg
// fails; OSError when the new file cannot be written.
void retime_video(const std::filesystem::path& video, std::span<const std::int64_t> frame_times_ns);

}  // namespace quiltra::camera
