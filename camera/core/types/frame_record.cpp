/*
 * Fills and reads the camera description kept in a frame's metadata, and lays an image over a
 * record's bytes. Camera ids are UTF-8 text in the configuration but code points in the record, so
 * set_frame_camera_id decodes them and frame_camera_id encodes them again. The layout from
 * create_frame_dtype sizes both the record's storage and the image view.
 */
#include "camera/core/types/frame_record.h"

#include <algorithm>
#include <cstring>

namespace quiltra::camera {

namespace {

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length, with 0 for a byte that cannot start one.
    // Such a byte, or a lead whose sequence would run past the end, becomes U+FFFD and decoding
    // resumes one byte later.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The mask keeps the lead's payload bits: for C3 A9 it is 0x1F, leaving 0x03, and (0x03 << 6)
    // | 0x29 gives U+00E9.
    char32_t code = length == 1 ? lead : (lead & (0x7F >> length));
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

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
  // Clearing first ends a shorter id with a zero and removes the previous id's tail. A longer id
  // is cut to CAMERA_ID_CODE_UNITS code points, not bytes.
  std::fill(std::begin(info.camera_id), std::end(info.camera_id), U'\0');
  const auto codes = decode_utf8(camera_id);
  std::copy_n(codes.begin(), std::min(codes.size(), CAMERA_ID_CODE_UNITS), info.camera_id);
}

std::string frame_camera_id(const FrameCameraInfo& info) {
  std::string out;
  for (const char32_t code : info.camera_id) {
    // An id that fills the array has no terminating zero; the loop then ends with the array.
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

FrameRecordLayout create_frame_dtype(const CameraConfig& config) {
  return FrameRecordLayout{config.resolution.height, config.resolution.width, config.color_channels};
}

cv::Mat frame_image(std::span<std::byte> record, const FrameRecordLayout& layout) {
  // The Mat is a view of the pixels behind the metadata and copies nothing, so the record's memory
  // must outlive it.
  return cv::Mat(layout.height, layout.width, CV_8UC(layout.channels), record.data() + FRAME_METADATA_SIZE);
}

FrameRecord::FrameRecord(const FrameRecordLayout& layout)
    : layout_(layout), storage_(layout.record_size() / sizeof(std::uint64_t), 0) {
  // The zero fill alone would make an unused record look like frame 0.
  metadata().frame_number = -1;
}

}  // namespace quiltra::camera
