/*
 * Serializes one frame's points into a single growing byte buffer: a header, one to three blocks
 * and a footer. The header goes out first with a block count of zero, followed by a block for the
 * requested point names and, when there is data for them, blocks for board corners and the
 * skeleton, counted along the way. The footer gets the final count directly, and the same number
 * is then patched into the header. Each block works out its data length before writing, because
 * that length precedes the data it describes.
 */
#include "processing/pipeline/realtime/keypoints_payload.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace quiltra::processing {
namespace {

// A board block has the same kind byte as the first block, so this id is what tells the two apart.
constexpr std::string_view CALIBRATION_BLOCK_ID = "calib3d";
constexpr std::string_view SKELETON_BLOCK_ID = "skeleton3d";
constexpr std::size_t ROW_BYTES = 16;

bool is_board_point(std::string_view name) {
  return name.starts_with("CharucoCorner-") || name.starts_with("ArucoMarkerCorner-");
}

// Must count exactly the characters ascii_text writes, since the names length is sent ahead of the
// names.
std::size_t ascii_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

// Appends little-endian values whatever the host's byte order.
class LittleEndianAppender {
 public:
  explicit LittleEndianAppender(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {}

  void u8(std::uint8_t value) { buffer_.push_back(value); }
  void u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      buffer_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void i64(std::int64_t value) {
    // Shifting the unsigned form carries the sign bits along: -1 becomes eight 0xFF bytes.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8)
      buffer_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  void f32(double value) { u32(std::bit_cast<std::uint32_t>(static_cast<float>(value))); }
  void zeros(std::size_t count) { buffer_.insert(buffer_.end(), count, 0); }
  // The ASCII characters of `text` (others dropped), cut or zero-padded to `width` bytes.
  void ascii_field(std::string_view text, std::size_t width) {
    std::size_t written = 0;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) continue;
      // Tested after the non-ASCII skip, so dropped characters use up no width. `written` cannot
      // pass `width`, which keeps the subtraction below from wrapping. Text that fills the field
      // has no closing zero.
      if (written == width) break;
      buffer_.push_back(static_cast<std::uint8_t>(c));
      ++written;
    }
    zeros(width - written);
  }
  void ascii_text(std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x80) buffer_.push_back(static_cast<std::uint8_t>(c));
    }
  }
  // The fourth float says whether an entry was found, not whether its coordinates are finite: a
  // stored NaN still gets 1.0, while a null position gets three NaNs and 0.0.
  void row(const Position3d* position) {
    if (position == nullptr) {
      constexpr double nan = std::numeric_limits<double>::quiet_NaN();
      f32(nan), f32(nan), f32(nan), f32(0.0);
      return;
    }
    f32((*position)[0]), f32((*position)[1]), f32((*position)[2]), f32(1.0);
  }

 private:
  std::vector<std::uint8_t>& buffer_;
};

void write_header_or_footer(LittleEndianAppender& out, KeypointsMessageType type,
                            std::int64_t frame_number, std::uint32_t num_blocks) {
  out.u8(static_cast<std::uint8_t>(type));
  out.zeros(7);
  out.i64(frame_number);
  out.u32(num_blocks);
  out.zeros(4);
}

// One block over `count` rows; `name_of(i)` gives row i's name and `position_of(i)` its position
// or null.
template <class NameOf, class PositionOf>
void write_block(LittleEndianAppender& out, BlockKind kind, std::string_view tracker_id,
                 std::size_t count, bool with_names, NameOf name_of, PositionOf position_of) {
  // The names joined by zero bytes and ended by one: a block without rows still has that one.
  std::size_t names_length = 0;
  // First pass over the names, for the length alone; name_of has to give the same text again in
  // the writing pass.
  if (with_names) {
    for (std::size_t i = 0; i < count; ++i) names_length += ascii_length(name_of(i)) + 1;
    names_length = std::max<std::size_t>(names_length, 1);
  }
  // The outer modulo turns 4 into 0 for lengths already aligned. Two names of 15 characters take
  // 32 bytes with their zeros, need no padding and give a data length of 4 + 32 + 0 + 2 x 16 = 68.
  const std::size_t padding = (4 - names_length % 4) % 4;
  const std::size_t data_length = (with_names ? 4 + names_length + padding : 0) + ROW_BYTES * count;

  out.u8(static_cast<std::uint8_t>(KeypointsMessageType::KEYPOINTS_BLOCK_HEADER));
  out.u8(static_cast<std::uint8_t>(kind));
  out.u8(static_cast<std::uint8_t>(Dtype::FLOAT32));
  out.u8(3);
  out.zeros(CAMERA_ID_BYTES);
  out.ascii_field(tracker_id, TRACKER_ID_BYTES);
  out.u32(static_cast<std::uint32_t>(count));
  out.u32(static_cast<std::uint32_t>(data_length));
  if (with_names) {
    out.u32(static_cast<std::uint32_t>(names_length));
    for (std::size_t i = 0; i < count; ++i) {
      out.ascii_text(name_of(i));
      out.u8(0);
    }
    // Writes the one byte that the minimum of 1 above has already counted; padding of 3 then
    // brings the data to 8 bytes.
    if (count == 0) out.u8(0);
    out.zeros(padding);
  }
  for (std::size_t i = 0; i < count; ++i) out.row(position_of(i));
}

}  // namespace

std::span<const std::uint8_t> KeypointsPayloadWriter::build(const KeypointsPayloadInput& input) {
  buffer_.clear();
  LittleEndianAppender out(buffer_);
  write_header_or_footer(out, KeypointsMessageType::KEYPOINTS_PAYLOAD_HEADER, input.frame_number,
                         0);
  // Starts at 1 because the first block is written even when there are no point names.
  std::uint32_t num_blocks = 1;

  // The keypoints usually arrive in schema order: try the entry after the last one found first.
  const auto& keypoints = input.keypoints_arrays;
  auto cursor = keypoints.begin();
  write_block(
      out, BlockKind::KEYPOINTS_3D, input.tracker_id, input.point_names.size(),
      input.embed_keypoint_names,
      [&](std::size_t i) -> std::string_view { return input.point_names[i]; },
      [&](std::size_t i) -> const Position3d* {
        const std::string& name = input.point_names[i];
        // A missing name leaves the cursor in place, so one gap doesn't upset the names after it.
        // A repeated name falls back to find and gets the same position again.
        auto found =
            (cursor != keypoints.end() && cursor->first == name) ? cursor : keypoints.find(name);
        if (found == keypoints.end()) return nullptr;
        cursor = std::next(found);
        return &found->second;
      });

  // Holds pointers into the caller's map, so those of the previous call must go before anything
  // reads them.
  board_points_.clear();
  // Corners get their own block whether or not point_names lists them; any other point that
  // point_names omits is not sent.
  for (const auto& entry : keypoints) {
    if (is_board_point(entry.first)) board_points_.push_back(&entry);
  }
  if (!board_points_.empty()) {
    // Names sort as text, not by number: CharucoCorner-10 comes before CharucoCorner-2.
    std::stable_sort(board_points_.begin(), board_points_.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    write_block(
        out, BlockKind::KEYPOINTS_3D, CALIBRATION_BLOCK_ID, board_points_.size(), true,
        [&](std::size_t i) -> std::string_view { return board_points_[i]->first; },
        [&](std::size_t i) { return &board_points_[i]->second; });
    ++num_blocks;
  }

  // A null and an empty skeleton both mean no block. Rows keep the map's own order, unlike the
  // corners.
  if (input.skeleton_arrays != nullptr && !input.skeleton_arrays->empty()) {
    const auto& skeleton = *input.skeleton_arrays;
    write_block(
        out, BlockKind::SKELETON_3D, SKELETON_BLOCK_ID, skeleton.size(), true,
        [&](std::size_t i) -> std::string_view { return skeleton.begin()[i].first; },
        [&](std::size_t i) { return &skeleton.begin()[i].second; });
    ++num_blocks;
  }

  write_header_or_footer(out, KeypointsMessageType::KEYPOINTS_PAYLOAD_FOOTER, input.frame_number,
                         num_blocks);
  // The header's block count, now known (offset 16, little-endian).
  for (int byte = 0; byte < 4; ++byte)
    buffer_[16 + byte] = static_cast<std::uint8_t>(num_blocks >> (8 * byte));
  return buffer_;
}

std::vector<std::uint8_t> build_keypoints_payload(const KeypointsPayloadInput& input) {
  KeypointsPayloadWriter writer;
  // The span points into the local writer's buffer, so the bytes are copied out before the writer
  // is destroyed.
  auto bytes = writer.build(input);
  return {bytes.begin(), bytes.end()};
}

}  // namespace quiltra::processing
