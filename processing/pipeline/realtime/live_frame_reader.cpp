/*
 * Attaches live nodes to camera rings and copies requested frames out of them. A read fills a
 * reused record, then points the published image either at the record's own pixels or at a
 * separately rotated copy, so both stay valid only until the next read.
 */
#include "processing/pipeline/realtime/live_frame_reader.h"

#include <opencv2/core.hpp>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& live_frame_reader_logger =
    runtime::get_logger("processing.pipeline.realtime.live_frame_reader");

template <class Rings, class Dto>
bool attach_unless_removed(Rings& rings, const Dto& dto, std::string_view node_label) {
  try {
    rings = Rings::recreate(dto, /*read_only=*/true);
    return true;
  } catch (const FileNotFoundError&) {
    live_frame_reader_logger.debug("{} camera group closed before the node started, exiting",
                                   node_label);
    return false;
  }
}

}  // namespace

bool attach_rings_unless_removed(camera::CameraSharedMemoryRingBuffer& ring,
                                 const runtime::SharedMemoryRingBufferDTO& dto,
                                 std::string_view node_label) {
  return attach_unless_removed(ring, dto, node_label);
}

bool attach_rings_unless_removed(camera::CameraGroupSharedMemory& rings,
                                 const camera::CameraGroupSharedMemoryDTO& dto,
                                 std::string_view node_label) {
  return attach_unless_removed(rings, dto, node_label);
}

void LiveFrameReader::read(const camera::CameraSharedMemoryRingBuffer& ring,
                           std::int64_t frame_number) {
  const auto layout = ring.layout();
  // The record is rebuilt only when the layout changes, and layout_ is updated last so that a
  // failed construction is retried on the next read.
  if (layout != layout_) {
    record_ = camera::FrameRecord(layout);
    layout_ = layout;
  }
  ring.get_data_by_index(frame_number, record_.array());
  const int rotation = record_.metadata().camera_info.rotation;
  // Assigning a cv::Mat shares pixels instead of copying them, so an unrotated image is a view of
  // record_.
  if (rotation == -1) {
    image_ = record_.image();
  } else {
    cv::rotate(record_.image(), rotated_, rotation);
    image_ = rotated_;
  }
}

std::string LiveFrameReader::camera_id() const {
  return camera::frame_camera_id(record_.metadata().camera_info);
}

}  // namespace quiltra::processing
