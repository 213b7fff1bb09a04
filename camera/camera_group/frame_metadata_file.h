#pragma once
// A finished take's frame metadata that a camera could not hand over through its queue before
// its group ended (no room in /dev/shm): written beside the take, in the queue's own encoding, so
// that the main process finalises the take from it once the capture workers have ended.

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "camera/camera_group/camera_group_pubsub.h"
#include "camera/recorders/recording_info.h"

namespace quiltra::camera {

// The largest such file read back: several hours of frames from one camera.
inline constexpr std::uintmax_t MAX_FRAME_METADATA_FILE_BYTES = std::uintmax_t{4} << 30;

// "<take>/synchronized_videos/<take file stem>.camera<id>.frame_metadata"; creates nothing.
std::filesystem::path frame_metadata_file_path(const RecordingInfo& recording_info,
                                               std::string_view camera_id);

// Writes the pieces of `hand_over` not yet delivered as one final piece, placed whole (a reader
// never sees part of it). OSError when it cannot be written.
void write_frame_metadata_file(const pubsub::RecordingHandOver& hand_over,
                               std::string_view camera_id);

// Writes one camera's frame metadata of a take as one final piece, placed whole; for a take whose
// disk had no room for its tables. OSError when it cannot be written.
void write_frame_metadata_file(const RecordingInfo& recording_info,
                               std::span<const FrameMetadata> frame_metadatas,
                               std::string_view camera_id);

// The piece in the file, or null when there is no such file. The file is read no further than the
// records its header announces (and the bytes around them): ValueError, before its records are
// read, for a file whose size is not what its header accounts for, and for a file that is not one
// piece of frame metadata (or larger than the bound).
std::unique_ptr<pubsub::RecordingFinishedMessage> read_frame_metadata_file(
    const std::filesystem::path& path);

}  // namespace quiltra::camera
