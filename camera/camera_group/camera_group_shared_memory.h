#pragma once
// The frame rings of one camera group (one per camera, in settings order), the handle other
// processes attach with, and reads of one frame number across all cameras.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_group/camera_shared_memory_ring_buffer.h"

namespace quiltra::camera {

using CameraShmDTOs = KeyedList<runtime::SharedMemoryRingBufferDTO>;
// Camera id -> frame record, in ring order.
using FrameRecords = KeyedList<FrameRecord>;

struct CameraGroupSharedMemoryDTO {
  CameraShmDTOs camera_shm_dtos;
  CameraConfigs camera_configs;
};
void to_json(nlohmann::ordered_json& json, const CameraGroupSharedMemoryDTO& dto);
void from_json(const nlohmann::ordered_json& json, CameraGroupSharedMemoryDTO& dto);

class CameraGroupSharedMemory {
 public:
  CameraGroupSharedMemory() = default;
  CameraGroupSharedMemory(CameraGroupSharedMemory&&) noexcept = default;
  CameraGroupSharedMemory& operator=(CameraGroupSharedMemory&&) noexcept = default;

  // Validates the settings and builds one ring per camera (of `ring_memory_allocation` bytes, see
  // CameraSharedMemoryRingBuffer::from_config); this instance owns them.
  static CameraGroupSharedMemory create(const CameraConfigs& camera_configs,
                                        const TimebaseMapping& timebase_mapping,
                                        bool read_only = false,
                                        std::size_t ring_memory_allocation = runtime::ONE_GIGABYTE);
  // Attaches every ring named in the handle.
  static CameraGroupSharedMemory recreate(const CameraGroupSharedMemoryDTO& dto, bool read_only);

  CameraGroupSharedMemoryDTO to_dto() const;
  CameraShmDTOs camera_shm_dtos() const;
  std::vector<std::string> camera_ids() const;
  const CameraConfigs& camera_configs() const { return camera_configs_; }
  // KeyError for an id the group does not have.
  CameraSharedMemoryRingBuffer& camera_shm(const std::string& camera_id);
  bool read_only() const { return read_only_; }
  bool original() const { return original_; }

  bool valid() const;
  void set_valid(bool value);

  // The newest frame number every camera has written (the minimum of the write heads); -1 while
  // any camera has written nothing.
  std::int64_t latest_multiframe_number() const;
  // The waits (futex) for every camera's next frame, as the write heads are now (`out` is reused):
  // take them before `latest_multiframe_number`, then sleep on them until it may have grown.
  void new_frame_waiters(std::vector<runtime::FutexWaiter>& out) const;
  // Records of the newest common frame, copied into records this instance keeps and reuses (valid
  // until the next call); null while that number is negative.
  const FrameRecords* get_latest_multiframe();
  // Frame `frame_number` of every camera, copied into `records` (entries made as needed).
  // IndexError from the first camera whose ring cannot give that frame, including a slot that
  // holds another frame number (overwritten).
  void get_images_by_frame_number(std::int64_t frame_number, FrameRecords& records) const;
  FrameRecords get_images_by_frame_number(std::int64_t frame_number) const;

  void close();
  // Owner only: invalidates every ring, then removes their blocks.
  void unlink();
  // unlink then close; logs failures instead of raising.
  void unlink_and_close() noexcept;

 private:
  std::vector<std::pair<std::string, CameraSharedMemoryRingBuffer>> camera_shms_;
  CameraConfigs camera_configs_;
  bool read_only_ = false;
  bool original_ = false;
  FrameRecords latest_records_;
};

}  // namespace quiltra::camera
