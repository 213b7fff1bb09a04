/*
 * Packs the latest frame of a group of cameras into one contiguous binary message. For each camera
 * the image is rotated, shrunk and JPEG-encoded into scratch buffers, then its header and JPEG
 * bytes are appended to a build buffer, between a message header and footer. A running byte count
 * marks the end of the valid data, and room must be secured before bytes are appended. The
 * finished part is copied to the caller at the end, so the build buffer can serve the next
 * message.
 */
#include "camera/types/frontend_payload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {

auto& frontend_payload_logger = runtime::get_logger("camera.core.types.frontend_payload");

constexpr std::size_t BYTES_PER_CAMERA_ESTIMATE = 1024 * 1024;
constexpr std::size_t GROWTH_MARGIN = 1024 * 1024;
constexpr std::size_t HEADER_SLACK_PER_CAMERA = 300;
constexpr double MAX_SCALE = 0.5;

// The header spells this parameter id as the number 1; the build fails here if OpenCV's constant
// differs.
static_assert(JPEG_ENCODING_PARAMETERS[0] == cv::IMWRITE_JPEG_QUALITY);

// A header over the record's image; the image is only read.
cv::Mat image_of(const FrameRecord& record) {
  auto bytes = record.bytes();
  // A Mat cannot be made over const bytes, hence the cast. Rotation and resizing write to scratch
  // images, not through this header.
  return frame_image(std::span<std::byte>(const_cast<std::byte*>(bytes.data()), bytes.size()),
                     record.layout());
}

// Copies the value's raw bytes, gaps included, and moves the count on. It does not check the
// buffer's size, so the caller must have made room.
template <class T>
void put(std::vector<std::uint8_t>& buffer, std::size_t& written, const T& value) {
  std::memcpy(buffer.data() + written, &value, sizeof(T));
  written += sizeof(T);
}

FrontendPayloadHeaderFooter header_footer(MessageType type, std::int64_t frame_number,
                                          std::size_t number_of_cameras) {
  FrontendPayloadHeaderFooter record;
  record.message_type = static_cast<std::uint8_t>(type);
  record.frame_number = frame_number;
  record.number_of_cameras = static_cast<std::int32_t>(number_of_cameras);
  return record;
}

}  // namespace

// The smallest ratio wins, which keeps the aspect ratio and fits both sides. A 1920 x 1080 image
// on a 480.9 x 400 display has ratios 0.25 and 0.37, so it is sent as 480 x 270.
cv::Size frontend_image_size(int width, int height, const DisplayImageSize* display_size) {
  double scale = MAX_SCALE;
  if (display_size != nullptr) {
    scale = std::min({std::trunc(display_size->width) / width,
                      std::trunc(display_size->height) / height, MAX_SCALE});
  }
  // A tiny or non-positive display size would give an empty image, which neither the resize nor
  // the encoder accepts.
  const auto side = [scale](int length) {
    return static_cast<int>(std::max(1.0, std::floor(length * scale)));
  };
  return {side(width), side(height)};
}

void FrontendPayloadBuilder::reserve_for(std::size_t number_of_cameras) {
  // For three cameras this is 4 * 1048576 + 3 * 300 = 4195204 bytes. The extra megabyte means that
  // even one camera starts with room for the message header.
  const std::size_t estimated = (number_of_cameras + 1) * BYTES_PER_CAMERA_ESTIMATE +
                                HEADER_SLACK_PER_CAMERA * number_of_cameras;
  if (buffer_.size() >= estimated) return;
  if (!buffer_.empty()) {
    frontend_payload_logger.warning(
        "Reusable bytes payload size ({} bytes) is smaller than estimated size ({} bytes), "
        "resizing.",
        buffer_.size(), estimated);
  }
  // Drops the old contents, so this must run before anything of the current message is written.
  buffer_ = std::vector<std::uint8_t>(estimated);
  frontend_payload_logger.debug("Set reusable bytes payload to {} kilobytes", estimated / 1024);
}

// Unlike reserve_for, this may run in mid-message, so resize is used to keep the bytes already
// written. The buffer may move, which is why callers hold an offset and not a pointer into it.
void FrontendPayloadBuilder::ensure_room(std::size_t written, std::size_t needed) {
  if (written + needed <= buffer_.size()) return;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(written + needed + GROWTH_MARGIN);
  frontend_payload_logger.warning(
      "Payload size ({} bytes) exceeded pre-allocated size, resized to {} bytes", old_size,
      buffer_.size());
}

cv::Size FrontendPayloadBuilder::encode_image(const FrameRecord& record,
                                              const DisplayImageSize* display_size,
                                              CameraScratch& scratch) const {
  const FrameCameraInfo& info = record.metadata().camera_info;
  try {
    cv::Mat image = image_of(record);
    if (info.rotation != static_cast<int>(RotationTypes::NO_ROTATION)) {
      // The stored rotation goes straight to OpenCV, so RotationTypes values must stay equal to
      // its rotate codes.
      cv::rotate(image, scratch.rotated, info.rotation);
      image = scratch.rotated;
    }
    // Measured after rotation, since a quarter turn swaps width and height.
    const cv::Size target = frontend_image_size(image.cols, image.rows, display_size);
    cv::resize(image, scratch.resized, target, 0, 0, cv::INTER_LINEAR);
    if (!cv::imencode(".jpg", scratch.resized, scratch.jpeg, jpeg_parameters_)) {
      throw RuntimeError(fmt::format("JPEG encoding failed for camera {}", frame_camera_id(info)));
    }
    return target;
  } catch (const cv::Exception& error) {
    // Rethrown with the camera's id added. The RuntimeError thrown above is no cv::Exception and
    // passes through unchanged.
    throw RuntimeError(fmt::format("Could not encode the image of camera {}: {}",
                                   frame_camera_id(info), error.what()));
  }
}

void FrontendPayloadBuilder::build(const KeyedList<FrameRecord>& latest_frames,
                                   const DisplayImageSizes& display_image_sizes,
                                   std::optional<std::span<const int>> jpeg_encoding_parameters,
                                   FrontendImageMessage& out) {
  // The first record's frame number and the division by the camera count below both need at least
  // one record.
  if (latest_frames.empty()) throw ValueError("No frame records to build an image message from");
  const std::size_t number_of_cameras = latest_frames.size();

  const std::int64_t frame_number = latest_frames.begin()->second.frame_number();
  if (std::any_of(latest_frames.begin(), latest_frames.end(),
                  [&](const auto& entry) { return entry.second.frame_number() != frame_number; })) {
    std::vector<std::int64_t> frame_numbers;
    for (const auto& [camera_id, record] : latest_frames)
      frame_numbers.push_back(record.frame_number());
    frontend_payload_logger.warning(
        "All cameras in the multi-frame record array must have the same frame number: [{}]",
        fmt::join(frame_numbers, ", "));
  }

  const auto parameters =
      jpeg_encoding_parameters.value_or(std::span<const int>(JPEG_ENCODING_PARAMETERS));
  // Must be set before the camera loop, because encode_image reads the parameters from this
  // member.
  jpeg_parameters_.assign(parameters.begin(), parameters.end());
  // Never shrinks, so a call with fewer cameras leaves the other slots' buffers ready for later.
  if (scratch_.size() < number_of_cameras) scratch_.resize(number_of_cameras);
  reserve_for(number_of_cameras);

  std::size_t written = 0;
  put(buffer_, written,
      header_footer(MessageType::PAYLOAD_HEADER, frame_number, number_of_cameras));

  double capture_time_sum_ns = 0.0;
  std::size_t camera = 0;
  for (const auto& [camera_id, record] : latest_frames) {
    // Slots go by position in the list, not by camera id; a steady camera order lets each slot
    // keep images of a fitting size.
    CameraScratch& scratch = scratch_[camera++];
    const FrameMetadata& metadata = record.metadata();
    capture_time_sum_ns += static_cast<double>(metadata.timestamps.pre_frame_grab_ns +
                                               metadata.timestamps.post_frame_grab_ns) /
                           2.0;

    const auto display = display_image_sizes.find(camera_id);
    // A null display size leaves the half-size limit as the sole bound.
    const cv::Size target = encode_image(
        record, display == display_image_sizes.end() ? nullptr : &display->second, scratch);

    FrontendFrameHeader header;
    header.frame_number = frame_number;
    // The header starts zeroed, so a shorter id is already followed by NULs.
    std::memcpy(header.camera_id, camera_id.data(),
                std::min(camera_id.size(), FRAME_HEADER_CAMERA_ID_BYTES));
    header.camera_index = metadata.camera_info.camera_index;
    header.image_width = target.width;
    header.image_height = target.height;
    header.color_channels = metadata.camera_info.color_channels;
    // The length is known only after encoding, which is why the header is filled in afterwards.
    header.jpeg_string_length = static_cast<std::int32_t>(scratch.jpeg.size());

    // One check covers both the header and the JPEG bytes copied after it.
    ensure_room(written, FRONTEND_FRAME_HEADER_SIZE + scratch.jpeg.size());
    put(buffer_, written, header);
    std::memcpy(buffer_.data() + written, scratch.jpeg.data(), scratch.jpeg.size());
    written += scratch.jpeg.size();
  }

  // The last image may have filled the buffer to the end, so the footer needs its own check.
  ensure_room(written, FRONTEND_PAYLOAD_HEADER_FOOTER_SIZE);
  put(buffer_, written,
      header_footer(MessageType::PAYLOAD_FOOTER, frame_number, number_of_cameras));

  out.frame_number = frame_number;
  out.multi_frame_timestamp_ns = capture_time_sum_ns / static_cast<double>(number_of_cameras);
  // Bytes past the written count may be left from an earlier, longer message and must stay out.
  // Two cameras with JPEGs of 10000 and 12000 bytes give 24 + 2 * 56 + 22000 + 24 = 22160 bytes.
  out.payload_bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
}

void create_frontend_payload(FrontendImageMessage& out, const KeyedList<FrameRecord>& latest_frames,
                             const DisplayImageSizes& display_image_sizes,
                             std::optional<std::span<const int>> jpeg_encoding_parameters) {
  // A builder of its own for each thread needs no lock; its buffers stay allocated until that
  // thread ends.
  thread_local FrontendPayloadBuilder builder;
  builder.build(latest_frames, display_image_sizes, jpeg_encoding_parameters, out);
}

FrontendImageMessage create_frontend_payload(
    const KeyedList<FrameRecord>& latest_frames, const DisplayImageSizes& display_image_sizes,
    std::optional<std::span<const int>> jpeg_encoding_parameters) {
  // A fresh message has no capacity to reuse, so this overload allocates the payload bytes on
  // every call.
  FrontendImageMessage message;
  create_frontend_payload(message, latest_frames, display_image_sizes, jpeg_encoding_parameters);
  return message;
}

}  // namespace quiltra::camera
