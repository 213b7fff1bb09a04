#pragma once
// The binary image message the front end shows live camera images from: a 24-byte header, then per
// camera (in the group's camera order) a 56-byte frame header and that camera's JPEG image, then a
// 24-byte footer. Integers are little-endian; every record keeps its fields at natural alignment
// and a size that is a multiple of 8, and records follow each other with no gap. Gaps are zero.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera/types/frame_record.h"
#include "camera/types/keyed_list.h"

namespace quiltra::camera {

// First byte of every record of the message. The keypoints message sent beside it uses 3 to 5.
enum class MessageType : std::uint8_t {
  PAYLOAD_HEADER = 0,
  FRAME_HEADER = 1,
  PAYLOAD_FOOTER = 2,
};

// Message header and footer: same layout and values but for the type.
struct FrontendPayloadHeaderFooter {
  std::uint8_t message_type = 0;
  std::uint8_t gap0[7] = {};
  std::int64_t frame_number = 0;
  std::int32_t number_of_cameras = 0;
  std::int32_t gap1 = 0;
};

inline constexpr std::size_t FRAME_HEADER_CAMERA_ID_BYTES = 16;

// Per-camera header, followed directly by jpeg_string_length bytes of JPEG data.
struct FrontendFrameHeader {
  std::uint8_t message_type = 1;
  std::uint8_t gap0[7] = {};
  std::int64_t frame_number = 0;
  // UTF-8, cut to its first 16 bytes, NUL-filled after its end (no NUL when it fills all 16).
  char camera_id[FRAME_HEADER_CAMERA_ID_BYTES] = {};
  std::int32_t camera_index = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
  std::int32_t color_channels = 0;
  std::int32_t jpeg_string_length = 0;
  std::int32_t gap1 = 0;
};

static_assert(sizeof(FrontendPayloadHeaderFooter) == 24);
static_assert(offsetof(FrontendPayloadHeaderFooter, frame_number) == 8);
static_assert(offsetof(FrontendPayloadHeaderFooter, number_of_cameras) == 16);
static_assert(sizeof(FrontendFrameHeader) == 56);
static_assert(offsetof(FrontendFrameHeader, frame_number) == 8);
static_assert(offsetof(FrontendFrameHeader, camera_id) == 16);
static_assert(offsetof(FrontendFrameHeader, camera_index) == 32);
static_assert(offsetof(FrontendFrameHeader, image_width) == 36);
static_assert(offsetof(FrontendFrameHeader, image_height) == 40);
static_assert(offsetof(FrontendFrameHeader, color_channels) == 44);
static_assert(offsetof(FrontendFrameHeader, jpeg_string_length) == 48);

inline constexpr std::size_t FRONTEND_PAYLOAD_HEADER_FOOTER_SIZE =
    sizeof(FrontendPayloadHeaderFooter);
inline constexpr std::size_t FRONTEND_FRAME_HEADER_SIZE = sizeof(FrontendFrameHeader);

// OpenCV imwrite parameters (cv::IMWRITE_JPEG_QUALITY == 1): quality 60, the rest at defaults.
inline constexpr std::array<int, 2> JPEG_ENCODING_PARAMETERS{1, 60};

// The size in which the front end shows one camera's image (pixels; fractions are cut off).
struct DisplayImageSize {
  double width = 0.0;
  double height = 0.0;
};
// Camera id -> display size. A camera without an entry is shown at half its captured size.
using DisplayImageSizes = std::map<std::string, DisplayImageSize, std::less<>>;

// The built message and what callers need beside it.
struct FrontendImageMessage {
  std::int64_t frame_number = -1;
  // Mean over the cameras of each frame's grab midpoint, performance-counter nanoseconds.
  double multi_frame_timestamp_ns = 0.0;
  std::vector<std::uint8_t> payload_bytes;  // exactly the message
};

// Target size of one image of w x h pixels (after rotation): half size, or smaller to fit the
// display size; never below 1 pixel per side.
cv::Size frontend_image_size(int width, int height, const DisplayImageSize* display_size);

// Builds messages with buffers kept from call to call: the build buffer (about 1 MiB per camera
// plus 1 MiB, grown when a message does not fit), and per camera the rotated and shrunk images and
// the JPEG bytes. Once warm, building allocates nothing beyond what OpenCV's resize and JPEG
// encoder allocate inside each call. Not for two threads at once.
class FrontendPayloadBuilder {
 public:
  // latest_frames: camera id -> frame record, in camera order, all of one frame number as a rule
  // (a mismatch is logged and the first camera's number used throughout). No
  // jpeg_encoding_parameters means JPEG_ENCODING_PARAMETERS. The message is copied into
  // out.payload_bytes, which keeps its capacity when the caller reuses `out`.
  void build(const KeyedList<FrameRecord>& latest_frames,
             const DisplayImageSizes& display_image_sizes,
             std::optional<std::span<const int>> jpeg_encoding_parameters,
             FrontendImageMessage& out);

  std::size_t buffer_size() const { return buffer_.size(); }

 private:
  struct CameraScratch {
    cv::Mat rotated;
    cv::Mat resized;
    std::vector<std::uint8_t> jpeg;
  };
  // Rotates, shrinks and encodes one record's image into `scratch`; answers the sent size.
  cv::Size encode_image(const FrameRecord& record, const DisplayImageSize* display_size,
                        CameraScratch& scratch) const;
  void reserve_for(std::size_t number_of_cameras);
  void ensure_room(std::size_t written, std::size_t needed);

  std::vector<std::uint8_t> buffer_;
  std::vector<CameraScratch> scratch_;
  std::vector<int> jpeg_parameters_;
};

// One builder per thread (the message is built on whichever thread serves the caller); the
// returned bytes are the caller's own.
FrontendImageMessage create_frontend_payload(
    const KeyedList<FrameRecord>& latest_frames, const DisplayImageSizes& display_image_sizes = {},
    std::optional<std::span<const int>> jpeg_encoding_parameters = std::nullopt);
// The same into `out`, whose byte vector keeps its capacity, so nothing of the message itself is
// allocated per message once warm.
void create_frontend_payload(
    FrontendImageMessage& out, const KeyedList<FrameRecord>& latest_frames,
    const DisplayImageSizes& display_image_sizes = {},
    std::optional<std::span<const int>> jpeg_encoding_parameters = std::nullopt);

}  // namespace quiltra::camera
