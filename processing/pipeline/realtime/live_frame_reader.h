#pragma once
// Reading one requested frame of a camera ring, as the live camera and inference nodes do: into a
// record allocated once and reused, the image turned by the rotation code stored in the record.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>

#include "camera/camera_group/camera_group_shared_memory.h"
#include "camera/camera_group/camera_shared_memory_ring_buffer.h"
#include "camera/types/frame_record.h"

namespace quiltra::processing {

class LiveFrameReader {
 public:
  // Copies ring index `frame_number` into the reused record. The ring's errors propagate (not yet
  // written, invalidated, out of range, overwritten). The slot may hold another frame: compare
  // frame_number() with the request.
  void read(const camera::CameraSharedMemoryRingBuffer& ring, std::int64_t frame_number);

  std::int64_t frame_number() const { return record_.frame_number(); }
  std::string camera_id() const;
  // The frame's image, rotated unless its code is -1; valid until the next read.
  const cv::Mat& image() const { return image_; }

 private:
  camera::FrameRecordLayout layout_;
  camera::FrameRecord record_;
  cv::Mat rotated_;
  cv::Mat image_;
};

// Attaches a starting node to its camera group's rings (the whole group's or one camera's) for
// reading. False (and a debug line naming the node) when the group was closed, its rings removed,
// before the node could attach: the node then ends as it does when they are removed while it runs,
// and the system goes on.
bool attach_rings_unless_removed(camera::CameraSharedMemoryRingBuffer& ring,
                                 const runtime::SharedMemoryRingBufferDTO& dto,
                                 std::string_view node_label);
bool attach_rings_unless_removed(camera::CameraGroupSharedMemory& rings,
                                 const camera::CameraGroupSharedMemoryDTO& dto,
                                 std::string_view node_label);

}  // namespace quiltra::processing
