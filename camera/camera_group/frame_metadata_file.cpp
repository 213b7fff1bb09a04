#include "camera/camera_group/frame_metadata_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/system/atomic_file.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

fs::path frame_metadata_file_path(const RecordingInfo& recording_info, std::string_view camera_id) {
  const std::string stem =
      recording_info.group_file_tag().empty()
          ? recording_info.recording_name()
          : recording_info.recording_name() + ".group-" + recording_info.group_file_tag();
  return fs::path(recording_info.recording_directory()) / recording_info.recording_name() /
         SYNCHRONIZED_VIDEOS_FOLDER_NAME /
         fmt::format("{}.camera{}.frame_metadata", stem, camera_id);
}

void write_frame_metadata_file(const RecordingInfo& recording_info,
                               std::span<const FrameMetadata> frame_metadatas,
                               std::string_view camera_id) {
  const pubsub::RecordingFinishedMessage piece(
      recording_info, {frame_metadatas.begin(), frame_metadatas.end()}, true);
  const std::vector<std::uint8_t> bytes = runtime::encode_message(piece.to_message());
  runtime::AtomicFileWriter file(frame_metadata_file_path(recording_info, camera_id));
  file.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  file.commit();
}

void write_frame_metadata_file(const pubsub::RecordingHandOver& hand_over,
                               std::string_view camera_id) {
  const auto& frames = hand_over.frame_metadatas;
  write_frame_metadata_file(hand_over.recording_info,
                            std::span(frames).subspan(hand_over.frames_sent), camera_id);
}

std::unique_ptr<pubsub::RecordingFinishedMessage> read_frame_metadata_file(const fs::path& path) {
  // Opened once, without following a link or waiting on a FIFO put in its place; checked on the
  // descriptor. Only a file that is not there is "none": any other failure cannot tell.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return nullptr;
    throw OSError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    throw OSError(fmt::format("Cannot look at {}: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > MAX_FRAME_METADATA_FILE_BYTES) {
    throw ValueError(fmt::format("{} is not a frame metadata file of a take", path.string()));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw ValueError(fmt::format("{} could not be read whole", path.string()));
    done += static_cast<std::size_t>(got);
  }
  auto message = pubsub::message_from_codec(runtime::decode_message(bytes));
  auto* piece = dynamic_cast<pubsub::RecordingFinishedMessage*>(message.get());
  if (!piece) {
    throw ValueError(
        fmt::format("{} holds a {}, not frame metadata", path.string(), message->type_name()));
  }
  message.release();
  return std::unique_ptr<pubsub::RecordingFinishedMessage>(piece);
}

}  // namespace quiltra::camera
