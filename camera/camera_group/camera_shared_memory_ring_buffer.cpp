/*
 * Stores one camera's frame records in a shared-memory ring, using the frame number as the ring
 * index. The creating process sizes the slots from the camera's configuration, and others open the
 * same ring from its DTO. Readers check the number inside each record they copy.
 */
#include "camera/camera_group/camera_shared_memory_ring_buffer.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::camera {

CameraSharedMemoryRingBuffer CameraSharedMemoryRingBuffer::from_config(
    const CameraConfig& camera_config, const TimebaseMapping& /*timebase_mapping*/, bool read_only,
    std::size_t memory_allocation) {
  // Serves only as a sample: its array gives the ring the type and size of one slot.
  const FrameRecord example(frame_record_layout(camera_config));
  return CameraSharedMemoryRingBuffer(
      runtime::SharedMemoryRingBuffer::create(example.array(), read_only, memory_allocation));
}

CameraSharedMemoryRingBuffer CameraSharedMemoryRingBuffer::recreate(
    const runtime::SharedMemoryRingBufferDTO& dto, bool read_only) {
  frame_record_layout(dto.dtype);  // refuses a ring of anything but frame records
  return CameraSharedMemoryRingBuffer(runtime::SharedMemoryRingBuffer::recreate(dto, read_only));
}

void CameraSharedMemoryRingBuffer::put_frame(const FrameRecord& record, bool overwrite) {
  if (read_only())
    throw ValueError("Cannot put new frame into read-only instance of shared memory!");
  put_data(record.array(), overwrite);
}

std::int64_t CameraSharedMemoryRingBuffer::latest_frame_number() const {
  if (!valid()) throw ValueError("Shared memory is not valid!");
  return last_written_index().value();
}

FrameRecord& CameraSharedMemoryRingBuffer::get_frame(std::int64_t frame_number,
                                                     FrameRecord& record) const {
  get_data_by_index(frame_number, record.array());
  // Checked on the copy, after it is made: asked for frame 5 and finding 105, it throws. The
  // caller's record then already holds the other frame's data.
  if (record.frame_number() != frame_number) {
    throw IndexError(
        fmt::format("Frame {} has been overwritten in the ring buffer: its slot holds frame {}.",
                    frame_number, record.frame_number()));
  }
  return record;
}

}  // namespace quiltra::camera
