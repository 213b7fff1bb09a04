/*
 * Turns a camera's settings into the shape of its frame record, describes that shape field by
 * field for shared memory, and opens a record's bytes as an image. Settings give a layout, the
 * layout gives a record type, and the type can be read back into the layout, so a record can tell
 * its own image size. Camera ids pass through a UTF-8 decoder on the way in and an encoder on the
 * way out.
 */
#include "camera/types/frame_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "runtime/errors.h"

namespace quiltra::camera {

namespace {

// The high bits of the lead byte give the sequence length. For "é" (C3 A9) that is 2: the lead
// keeps 3, and 3 << 6 | 0x29 gives 0xE9.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    // A byte that cannot lead, or a sequence cut off by the end of the text, becomes one U+FFFD.
    // Stepping a single byte keeps the loop moving and lets decoding resume at the next lead.
    if (length == 0 || i + length > text.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t code = length == 1 ? lead : (lead & (0x7F >> length));
    for (int k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

// The inverse of decode_utf8 for one code point. U+20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

void set_frame_camera_id(FrameCameraInfo& info, std::string_view camera_id) {
  // Clearing the whole array first keeps the tail of a longer, earlier id from showing after a
  // shorter one.
  std::fill(std::begin(info.camera_id), std::end(info.camera_id), U'\0');
  const auto codes = decode_utf8(camera_id);
  std::copy_n(codes.begin(), std::min(codes.size(), CAMERA_ID_CODE_UNITS), info.camera_id);
}

std::string frame_camera_id(const FrameCameraInfo& info) {
  std::string out;
  for (const char32_t code : info.camera_id) {
    // An id that fills all 128 entries has no NUL, so the array's end stops the loop instead.
    if (code == U'\0') break;
    append_utf8(out, code);
  }
  return out;
}

FrameCameraInfo to_frame_camera_info(const CameraConfig& config) {
  FrameCameraInfo info{};
  set_frame_camera_id(info, config.camera_id);
  info.camera_index = config.camera_index;
  info.rotation = static_cast<std::int32_t>(config.rotation);
  info.color_channels = config.color_channels;
  return info;
}

FrameRecordLayout frame_record_layout(const CameraConfig& config) {
  return FrameRecordLayout{config.resolution.height, config.resolution.width,
                           config.color_channels};
}

// The offsets written here must agree with FrameMetadata, since the same bytes are also read
// through that struct. camera_id takes 128 * 4 = 512 bytes, which puts camera_index at 512; the
// jump from 520 to 528 leaves room for 8-byte alignment.
runtime::RecordType frame_record_type(const FrameRecordLayout& layout) {
  using runtime::ScalarType;
  constexpr const char* info = "frame_metadata.camera_info.";
  constexpr const char* timebase = "frame_metadata.timebase_mapping.";
  // Same order as the members of FrameLifecycleTimestamps, because offsets are handed out by
  // position.
  constexpr const char* stamps[] = {"initialized_ns",
                                    "pre_frame_grab_ns",
                                    "post_frame_grab_ns",
                                    "pre_frame_retrieve_ns",
                                    "post_frame_retrieve_ns",
                                    "pre_copy_to_camera_shm_ns",
                                    "post_copy_to_camera_shm_ns",
                                    "pre_frame_record_ns",
                                    "post_frame_record_ns"};
  std::vector<runtime::RecordField> fields{
      {std::string(info) + "camera_id", ScalarType::UINT32, {CAMERA_ID_CODE_UNITS}, 0},
      {std::string(info) + "camera_index", ScalarType::INT32, {}, 512},
      {std::string(info) + "rotation", ScalarType::INT32, {}, 516},
      {std::string(info) + "color_channels", ScalarType::INT32, {}, 520},
      {"frame_metadata.frame_number", ScalarType::INT64, {}, 528},
      {std::string(timebase) + "utc_time_ns", ScalarType::INT64, {}, 536},
      {std::string(timebase) + "perf_counter_ns", ScalarType::INT64, {}, 544},
      {std::string(timebase) + "local_time_utc_offset", ScalarType::INT32, {}, 552},
  };
  // Starts at 560 and moves 8 bytes per stamp; after nine stamps it reaches 632, where the image
  // begins.
  std::size_t offset = offsetof(FrameMetadata, timestamps);
  for (const char* stamp : stamps) {
    fields.push_back(
        {std::string("frame_metadata.timestamps.") + stamp, ScalarType::INT64, {}, offset});
    offset += sizeof(std::int64_t);
  }
  fields.push_back(
      {"image",
       ScalarType::UINT8,
       {static_cast<std::size_t>(layout.height), static_cast<std::size_t>(layout.width),
        static_cast<std::size_t>(layout.channels)},
       FRAME_METADATA_SIZE});
  // The record size is passed on its own because it may include padding after the image, which no
  // field covers.
  return runtime::RecordType(std::move(fields), layout.record_size());
}

FrameRecordLayout frame_record_layout(const runtime::RecordType& dtype) {
  // The shape is indexed below, so its rank is checked first; the offset check ties the type to
  // this metadata block.
  if (!dtype.has_field("image") || dtype.field("image").shape.size() != 3 ||
      dtype.field("image").offset != FRAME_METADATA_SIZE) {
    throw ValueError(fmt::format("Not a frame record type: {}", dtype.description()));
  }
  const auto& shape = dtype.field("image").shape;
  return FrameRecordLayout{static_cast<int>(shape[0]), static_cast<int>(shape[1]),
                           static_cast<int>(shape[2])};
}

cv::Mat frame_image(std::span<std::byte> record, const FrameRecordLayout& layout) {
  // Rows lie back to back with no row padding, the default step of a Mat over outside memory.
  return cv::Mat(layout.height, layout.width, CV_8UC(layout.channels),
                 record.data() + FRAME_METADATA_SIZE);
}

FrameRecord::FrameRecord(const FrameRecordLayout& layout)
    : array_(runtime::RecordArray::single(frame_record_type(layout))) {
  // The metadata is read in place; heap storage is aligned for its 8-byte fields.
  assert(reinterpret_cast<std::uintptr_t>(array_.bytes().data()) % alignof(FrameMetadata) == 0);
  metadata().frame_number = -1;
}

}  // namespace quiltra::camera
