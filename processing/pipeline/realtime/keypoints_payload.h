#pragma once
// The binary keypoints message: a frame's 3-D points for the front end, sent beside the JSON
// payload and the image message. Little-endian throughout; every record and section is a multiple
// of 4 bytes long, so each row of x, y, z, visibility can be read in place as 32-bit floats.
//
//   header (24)  : u8 type 3, 7 zero, i64 frame number, u32 block count, 4 zero
//   block  (60)  : u8 type 4, u8 kind, u8 dtype 0, u8 dims 3, 16-byte camera id (empty),
//                  32-byte tracker id (zero padded, cut at 32), u32 rows, u32 data length
//     data       : [u32 names length L, names each ending in a zero byte, pad to 4] rows x 16
//   footer (24)  : the header with type 5
//
// A block carries names exactly when its data length exceeds 16 x rows. The image message uses
// the first-byte types 0 to 2, this one 3 to 5.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "processing/pubsub/pubsub_topics.h"

namespace quiltra::processing {

enum class KeypointsMessageType : std::uint8_t {
  KEYPOINTS_PAYLOAD_HEADER = 3,
  KEYPOINTS_BLOCK_HEADER = 4,
  KEYPOINTS_PAYLOAD_FOOTER = 5,
};
enum class BlockKind : std::uint8_t {
  KEYPOINTS_3D = 0,
  SKELETON_3D = 1,
  SKELETON_OVERLAY_2D = 2,  // reserved, never written
  CHARUCO_OVERLAY_2D = 3,   // reserved, never written
};
enum class Dtype : std::uint8_t { FLOAT32 = 0, FLOAT64 = 1 };

inline constexpr std::size_t PAYLOAD_HEADER_SIZE = 24;
inline constexpr std::size_t PAYLOAD_FOOTER_SIZE = 24;
inline constexpr std::size_t BLOCK_HEADER_SIZE = 60;
inline constexpr std::size_t CAMERA_ID_BYTES = 16;
inline constexpr std::size_t TRACKER_ID_BYTES = 32;

struct KeypointsPayloadInput {
  std::int64_t frame_number = 0;
  std::string_view tracker_id;               // the first block's schema id
  std::span<const std::string> point_names;  // the first block's rows, in order
  const PointPositions& keypoints_arrays;    // may include calibration-board corners
  const PointPositions* skeleton_arrays = nullptr;
  bool embed_keypoint_names = false;
};

// Writes messages into one buffer kept between frames: once warm, a frame allocates nothing.
class KeypointsPayloadWriter {
 public:
  // The message; valid until the next call.
  std::span<const std::uint8_t> build(const KeypointsPayloadInput& input);

 private:
  std::vector<std::uint8_t> buffer_;
  std::vector<const std::pair<std::string, Position3d>*> board_points_;
};

// The message as bytes of its own.
std::vector<std::uint8_t> build_keypoints_payload(const KeypointsPayloadInput& input);

}  // namespace quiltra::processing
