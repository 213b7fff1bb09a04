#pragma once
// One camera's frame ring: a shared-memory ring of that camera's frame records, 1 GiB worth of
// slots. The capture worker is its only writer and puts frame N at ring index N.

#include <cstdint>

#include "camera/types/camera_config.h"
#include "camera/types/frame_record.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/ipc/shared_memory_ring_buffer.h"

namespace quiltra::camera {

class CameraSharedMemoryRingBuffer : public runtime::SharedMemoryRingBuffer {
 public:
  CameraSharedMemoryRingBuffer() = default;

  // A new ring owned by this process, as many records as fit `memory_allocation` bytes (1 GiB;
  // less in tests), its pages reserved now. The mapping is not stored: every frame record carries
  // the mapping its worker wrote.
  static CameraSharedMemoryRingBuffer from_config(
      const CameraConfig& camera_config, const TimebaseMapping& timebase_mapping,
      bool read_only = false, std::size_t memory_allocation = runtime::ONE_GIGABYTE);
  static CameraSharedMemoryRingBuffer recreate(const runtime::SharedMemoryRingBufferDTO& dto,
                                               bool read_only);

  FrameRecordLayout layout() const { return frame_record_layout(dtype()); }

  // ValueError on a read-only handle; the capture worker always allows overwriting.
  void put_frame(const FrameRecord& record, bool overwrite);
  // The write head; ValueError once the ring is invalid.
  std::int64_t latest_frame_number() const;
  // Copies frame `frame_number` into record. IndexError when it is out of range or when the slot
  // holds another frame (overwritten).
  FrameRecord& get_frame(std::int64_t frame_number, FrameRecord& record) const;

 private:
  explicit CameraSharedMemoryRingBuffer(runtime::SharedMemoryRingBuffer ring)
      : runtime::SharedMemoryRingBuffer(std::move(ring)) {}
};

}  // namespace quiltra::camera
