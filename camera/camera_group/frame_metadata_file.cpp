/*
 * Saves a take's frame metadata as one encoded RecordingFinishedMessage per camera and reads it
 * back. Writing encodes the message whole and commits it through an atomic writer. Reading works
 * from the outside in: it checks the opened file, finds the binary records field from the head
 * alone, and compares its length with the file size. It then decodes the message with an empty
 * field in the records' place, and only after that loads the records straight into frames.
 */
#include "camera/camera_group/frame_metadata_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "runtime/errors.h"
#include "runtime/ipc/message_codec.h"
#include "runtime/system/atomic_file.h"
#include "runtime/system/unique_fd.h"

namespace quiltra::camera {

namespace fs = std::filesystem;

namespace {

// A take's description (names and paths) and the keys around it: the bytes before the records.
constexpr std::size_t HEAD_BYTES = std::size_t{64} << 10;
// After the records: the last field of the message ("final_piece").
constexpr std::uintmax_t TAIL_BYTES = 64;
// MessagePack type bytes for binary data, followed by a big-endian length of 1, 2 or 4 bytes.
constexpr std::uint8_t MSGPACK_BIN8 = 0xc4;
constexpr std::uint8_t MSGPACK_BIN16 = 0xc5;
constexpr std::uint8_t MSGPACK_BIN32 = 0xc6;

// Fills the whole of out or throws. Each read names its own offset, so the calls may come in any
// order and do not move the descriptor's position.
void read_exactly(int fd, std::uintmax_t offset, std::span<std::byte> out, const fs::path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // A signal interrupted the read before any byte arrived; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (got <= 0) throw ValueError(fmt::format("{} could not be read whole", path.string()));
    done += static_cast<std::size_t>(got);
  }
}

// Counts the bytes a parser has taken from the head.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // A pointer, because the parser works on its own copies of the iterator; they all add to the
  // caller's one count.
  std::size_t* taken = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Parses no further than the top-level key "frame_metadatas".
class RecordsKeyFinder final : public nlohmann::json_sax<runtime::Message> {
 public:
  bool found() const { return found_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Depth 1 is the outermost object, so a key of the same name inside a nested object, at depth
    // 2 or more, is passed over.
    found_ = depth_ == 1 && name == "frame_metadatas";
    return !found_;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool found_ = false;
};

// Where the records' binary field starts in the file, where its bytes start and how many there
// are; none when `head` does not lead up to it.
struct RecordsField {
  std::size_t field_offset = 0;
  std::uintmax_t offset = 0;
  std::uintmax_t size = 0;
};

// With the key ending at byte 100 and c5 01 2c following, the length takes 2 bytes: field_offset
// is 100, offset is 103 and size is 1 * 256 + 44 = 300.
std::optional<RecordsField> frames_field_at(std::span<const std::uint8_t> head) {
  std::size_t taken = 0;
  const auto* bytes = reinterpret_cast<const char*>(head.data());
  RecordsKeyFinder finder;
  // The result is not used: stopping at the key also counts as a failed parse, so found() tells
  // the two apart. The last argument lets the parse end before the input does.
  runtime::Message::sax_parse(CountingIterator{bytes, &taken},
                              CountingIterator{bytes + head.size(), &taken}, &finder,
                              nlohmann::json::input_format_t::msgpack, false);
  // taken is now the index of the value's type byte, which must still lie inside the head.
  if (!finder.found() || taken >= head.size()) return std::nullopt;
  const std::size_t length_bytes = head[taken] == MSGPACK_BIN8    ? 1
                                   : head[taken] == MSGPACK_BIN16 ? 2
                                   : head[taken] == MSGPACK_BIN32 ? 4
                                                                  : 0;
  // The length bytes must be in the head as well; the records themselves need not be.
  if (length_bytes == 0 || taken + 1 + length_bytes > head.size()) return std::nullopt;
  RecordsField field{.field_offset = taken, .offset = taken + 1 + length_bytes};
  for (std::size_t i = 1; i <= length_bytes; ++i) field.size = field.size << 8 | head[taken + i];
  return field;
}

}  // namespace

// For recording "take1", group tag "2" and camera "0" the file name is
// take1.group-2.camera0.frame_metadata; without a tag the ".group-2" is left out. The camera id
// keeps the files of one take apart.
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
  // The message is encoded in full before the file writer is made, so a failure to encode comes
  // before any file is touched.
  const std::vector<std::uint8_t> bytes = runtime::encode_message(piece.to_message());
  runtime::AtomicFileWriter file(frame_metadata_file_path(recording_info, camera_id));
  file.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  file.commit();
}

// Saves only what has not been sent yet: of 500 frames with 300 sent, the file gets the last 200.
// frames_sent must not exceed the number of frames.
void write_frame_metadata_file(const pubsub::RecordingHandOver& hand_over,
                               std::string_view camera_id) {
  const auto& frames = hand_over.frame_metadatas;
  write_frame_metadata_file(hand_over.recording_info,
                            std::span(frames).subspan(hand_over.frames_sent), camera_id);
}

// Returns null only for a missing file; a file that is there but unfit throws. The frames are
// allocated last, once the sizes agree and the rest of the message has been decoded.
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
  const auto not_ours = [&path] {
    return ValueError(fmt::format("{} is not a frame metadata file of a take", path.string()));
  };
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  // A directory or device has no meaningful size here, so the type is tested along with the limit
  // before any byte is read.
  if (!S_ISREG(status.st_mode) || size > MAX_FRAME_METADATA_FILE_BYTES) throw not_ours();

  // What comes before the records says how many there are: the file is read no further than
  // they and the few bytes after them, whatever size it claims.
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::uintmax_t>(size, HEAD_BYTES)));
  read_exactly(fd.get(), 0, std::as_writable_bytes(std::span(head)), path);
  const auto records = frames_field_at(head);
  if (!records) throw not_ours();
  const std::uintmax_t records_end = records->offset + records->size;
  // The order matters: size - records_end is unsigned and would wrap to a huge number if the
  // records ran past the end of the file.
  if (records->size % sizeof(FrameMetadata) != 0 || records_end > size ||
      size - records_end > TAIL_BYTES) {
    throw ValueError(fmt::format("{} holds {} bytes where its header accounts for {} frames",
                                 path.string(), size, records->size / sizeof(FrameMetadata)));
  }
  // The message without its records (an empty field in their place) is checked whole first.
  std::vector<std::uint8_t> rest(head.begin(),
                                 head.begin() + static_cast<std::ptrdiff_t>(records->field_offset));
  // Type byte and length 0 make a valid empty field, so the decoder accepts the message without
  // the records. With the field at 300, the records ending at 70305 and a file of 70318 bytes,
  // rest holds 300 + 2 + 13 = 315 bytes.
  rest.insert(rest.end(), {MSGPACK_BIN8, 0});
  const std::size_t tail_at = rest.size();
  rest.resize(tail_at + static_cast<std::size_t>(size - records_end));
  // Read from the file rather than taken from the head, as long records push the tail beyond the
  // head.
  read_exactly(fd.get(), records_end, std::as_writable_bytes(std::span(rest).subspan(tail_at)),
               path);
  const runtime::Message message = runtime::decode_message(rest);
  const auto type = message.find("type");
  // On a message that is not an object, find gives end(), so type is not followed and the error
  // says "message without type".
  if (!message.is_object() || type == message.end() || !type->is_string() ||
      *type != "RecordingFinishedMessage") {
    throw ValueError(fmt::format("{} holds a {}, not frame metadata", path.string(),
                                 type != message.end() ? type->dump() : "message without type"));
  }
  std::vector<FrameMetadata> frames(
      static_cast<std::size_t>(records->size / sizeof(FrameMetadata)));
  // Copies the bytes directly into the structs, so the file must come from a build with the same
  // FrameMetadata layout; the size test above only shows that a whole number of them fits.
  read_exactly(fd.get(), records->offset, std::as_writable_bytes(std::span(frames)), path);
  return pubsub::RecordingFinishedMessage::from_codec(message, std::move(frames));
}

}  // namespace quiltra::camera
