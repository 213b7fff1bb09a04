#pragma once
// The frame record: a fixed 632-byte metadata block followed by the raw image, the unit every
// camera image travels in (frame rings, video recorder, image messages). The layout is shared
// memory seen by several processes, so every offset is fixed and checked at compile time.

#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/types/camera_config.h"
#include "runtime/ipc/record_type.h"

namespace quiltra::camera {

inline constexpr std::size_t CAMERA_ID_CODE_UNITS = 128;

// Camera identity inside a frame record; the id is UCS-4, NUL-filled after its end.
struct FrameCameraInfo {
  char32_t camera_id[CAMERA_ID_CODE_UNITS];
  std::int32_t camera_index;
  std::int32_t rotation;  // RotationTypes code readers apply to the image
  std::int32_t color_channels;
};

struct TimebaseMappingRecord {
  std::int64_t utc_time_ns;
  std::int64_t perf_counter_ns;
  std::int32_t local_time_utc_offset;  // seconds east of UTC
};

// Performance-counter nanoseconds of a frame's life; 0 when the stamp was not taken.
struct FrameLifecycleTimestamps {
  std::int64_t initialized_ns;
  std::int64_t pre_frame_grab_ns;
  std::int64_t post_frame_grab_ns;
  std::int64_t pre_frame_retrieve_ns;
  std::int64_t post_frame_retrieve_ns;
  std::int64_t pre_copy_to_camera_shm_ns;
  std::int64_t post_copy_to_camera_shm_ns;
  std::int64_t pre_frame_record_ns;
  std::int64_t post_frame_record_ns;
};

struct FrameMetadata {
  FrameCameraInfo camera_info;
  std::int64_t frame_number;  // -1 in a record that holds no frame yet
  TimebaseMappingRecord timebase_mapping;
  FrameLifecycleTimestamps timestamps;
};

static_assert(sizeof(FrameCameraInfo) == 524 && alignof(FrameCameraInfo) == 4);
static_assert(sizeof(TimebaseMappingRecord) == 24 && alignof(TimebaseMappingRecord) == 8);
static_assert(sizeof(FrameLifecycleTimestamps) == 72);
static_assert(offsetof(FrameMetadata, frame_number) == 528);
static_assert(offsetof(FrameMetadata, timebase_mapping) == 536);
static_assert(offsetof(FrameMetadata, timestamps) == 560);
static_assert(sizeof(FrameMetadata) == 632 && alignof(FrameMetadata) == 8);

inline constexpr std::size_t FRAME_METADATA_SIZE = sizeof(FrameMetadata);

// Stores text (UTF-8) as UCS-4 code units, cut to 128 characters, NUL-filled.
void set_frame_camera_id(FrameCameraInfo& info, std::string_view camera_id);
std::string frame_camera_id(const FrameCameraInfo& info);  // back to UTF-8
// The frame-record camera info of a camera's settings.
FrameCameraInfo to_frame_camera_info(const CameraConfig& config);

// A frame's capture time: the mean of the stamps around its grab.
inline std::int64_t frame_capture_time_ns(const FrameMetadata& metadata) {
  return metadata.timestamps.pre_frame_grab_ns +
         (metadata.timestamps.post_frame_grab_ns - metadata.timestamps.pre_frame_grab_ns) / 2;
}

// Size and shape of one camera's frame record.
struct FrameRecordLayout {
  int height = 0;
  int width = 0;
  int channels = 0;

  std::size_t image_size() const {
    return static_cast<std::size_t>(height) * static_cast<std::size_t>(width) *
           static_cast<std::size_t>(channels);
  }
  // Metadata + image, raised to a multiple of 8 (the metadata's alignment).
  std::size_t record_size() const { return (FRAME_METADATA_SIZE + image_size() + 7) / 8 * 8; }
  bool operator==(const FrameRecordLayout&) const = default;
};

// From the camera's resolution and color_channels.
FrameRecordLayout frame_record_layout(const CameraConfig& config);
// The shared-memory record type of a layout: the metadata fields at their fixed offsets, then
// "image" (uint8, height x width x channels) at 632; the item size is the record size.
runtime::RecordType frame_record_type(const FrameRecordLayout& layout);
inline runtime::RecordType create_frame_dtype(const CameraConfig& config) {
  return frame_record_type(frame_record_layout(config));
}
// The layout a frame record type was built from (ValueError for another record type).
FrameRecordLayout frame_record_layout(const runtime::RecordType& dtype);

// Typed views over the bytes of one frame record (in shared memory or in a FrameRecord).
inline FrameMetadata& frame_metadata(std::span<std::byte> record) {
  return *reinterpret_cast<FrameMetadata*>(record.data());
}
inline const FrameMetadata& frame_metadata(std::span<const std::byte> record) {
  return *reinterpret_cast<const FrameMetadata*>(record.data());
}
// The image part as a Mat header (no copy); the record must outlive it.
cv::Mat frame_image(std::span<std::byte> record, const FrameRecordLayout& layout);

// One frame record in process memory, reused across frames by its owner; its array is what the
// frame rings copy in and out.
class FrameRecord {
 public:
  FrameRecord() = default;
  // Zeroed, with frame_number -1.
  explicit FrameRecord(const FrameRecordLayout& layout);

  FrameRecordLayout layout() const { return frame_record_layout(array_.dtype()); }
  runtime::RecordArray& array() { return array_; }
  const runtime::RecordArray& array() const { return array_; }
  std::span<std::byte> bytes() { return array_.bytes(); }
  std::span<const std::byte> bytes() const { return array_.bytes(); }
  FrameMetadata& metadata() { return frame_metadata(bytes()); }
  const FrameMetadata& metadata() const { return frame_metadata(bytes()); }
  cv::Mat image() { return frame_image(bytes(), layout()); }
  std::int64_t frame_number() const { return metadata().frame_number; }

 private:
  runtime::RecordArray array_;
};

}  // namespace quiltra::camera
