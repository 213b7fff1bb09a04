#include "processing/pipeline/realtime/live_frame_reader.h"

#include <opencv2/core.hpp>

namespace quiltra::processing {

void LiveFrameReader::read(const camera::CameraSharedMemoryRingBuffer& ring,
                           std::int64_t frame_number) {
  const auto layout = ring.layout();
  if (layout != layout_) {
    record_ = camera::FrameRecord(layout);
    layout_ = layout;
  }
  ring.get_data_by_index(frame_number, record_.array());
  const int rotation = record_.metadata().camera_info.rotation;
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
