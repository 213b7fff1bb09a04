/*
 * Keeps one shared-memory frame ring per camera and treats them as a group. The owner builds the
 * rings with create and passes to_dto, as JSON if need be, to another process, where recreate
 * attaches to the same rings. Readers find the newest frame number that all cameras have reached,
 * or ask for a given number, and get one record per camera copied out of the rings. Each copied
 * record's own frame number is checked, because a slot is reused once its ring wraps. The owner
 * alone may unlink, which first marks the rings invalid for everyone attached.
 */
#include "camera/camera_group/camera_group_shared_memory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"

namespace quiltra::camera {

namespace {
auto& camera_group_shared_memory_logger =
    runtime::get_logger("camera.core.camera_group.camera_group_shared_memory");
}

void to_json(nlohmann::ordered_json& json, const CameraGroupSharedMemoryDTO& dto) {
  // An ordered object keeps the rings in insertion order, so the receiving side lists its cameras
  // in the same order as the sender.
  nlohmann::ordered_json rings = nlohmann::ordered_json::object();
  for (const auto& [camera_id, ring] : dto.camera_shm_dtos) rings[camera_id] = ring;
  json = nlohmann::ordered_json{{"camera_shm_dtos", std::move(rings)},
                                {"camera_configs", camera_configs_to_json(dto.camera_configs)}};
}

void from_json(const nlohmann::ordered_json& json, CameraGroupSharedMemoryDTO& dto) {
  // Emptied first so that no ring of an earlier value stays in a reused dto. A missing key makes
  // at() throw, and the dto is then left partly changed.
  dto.camera_shm_dtos.clear();
  for (const auto& [camera_id, ring] : json.at("camera_shm_dtos").items()) {
    dto.camera_shm_dtos.try_emplace(camera_id, ring.get<runtime::SharedMemoryRingBufferDTO>());
  }
  dto.camera_configs = camera_configs_from_json(json.at("camera_configs"));
}

CameraGroupSharedMemory CameraGroupSharedMemory::create(const CameraConfigs& camera_configs,
                                                        const TimebaseMapping& timebase_mapping,
                                                        bool read_only,
                                                        std::size_t ring_memory_allocation) {
  // Runs before any ring is built, so rejected settings, such as two cameras with the same index,
  // leave no shared memory behind.
  validate_camera_configs(camera_configs);
  CameraGroupSharedMemory group;
  for (const auto& [camera_id, config] : camera_configs) {
    group.camera_shms_.emplace_back(
        camera_id, CameraSharedMemoryRingBuffer::from_config(config, timebase_mapping, read_only,
                                                             ring_memory_allocation));
  }
  group.camera_configs_ = camera_configs;
  group.read_only_ = read_only;
  // Marks this instance as the owner, which unlink checks; recreate sets it to false.
  group.original_ = true;
  return group;
}

CameraGroupSharedMemory CameraGroupSharedMemory::recreate(const CameraGroupSharedMemoryDTO& dto,
                                                          bool read_only) {
  CameraGroupSharedMemory group;
  for (const auto& [camera_id, ring_dto] : dto.camera_shm_dtos) {
    group.camera_shms_.emplace_back(camera_id,
                                    CameraSharedMemoryRingBuffer::recreate(ring_dto, read_only));
  }
  group.camera_configs_ = dto.camera_configs;
  group.read_only_ = read_only;
  group.original_ = false;
  return group;
}

CameraGroupSharedMemoryDTO CameraGroupSharedMemory::to_dto() const {
  return CameraGroupSharedMemoryDTO{camera_shm_dtos(), camera_configs_};
}

CameraShmDTOs CameraGroupSharedMemory::camera_shm_dtos() const {
  CameraShmDTOs dtos;
  for (const auto& [camera_id, ring] : camera_shms_) dtos.try_emplace(camera_id, ring.to_dto());
  return dtos;
}

std::vector<std::string> CameraGroupSharedMemory::camera_ids() const {
  std::vector<std::string> ids;
  for (const auto& [camera_id, ring] : camera_shms_) ids.push_back(camera_id);
  return ids;
}

CameraSharedMemoryRingBuffer& CameraGroupSharedMemory::camera_shm(const std::string& camera_id) {
  for (auto& [id, ring] : camera_shms_) {
    if (id == camera_id) return ring;
  }
  throw KeyError(fmt::format("'{}'", camera_id));
}

bool CameraGroupSharedMemory::valid() const {
  // A group without cameras counts as valid, since all_of is true for an empty range.
  return std::all_of(camera_shms_.begin(), camera_shms_.end(),
                     [](const auto& entry) { return entry.second.valid(); });
}

void CameraGroupSharedMemory::set_valid(bool value) {
  for (auto& [camera_id, ring] : camera_shms_) ring.set_valid(value);
}

std::int64_t CameraGroupSharedMemory::latest_multiframe_number() const {
  // Without this return an empty group would report INT64_MAX as its newest frame.
  if (camera_shms_.empty()) return -1;
  std::int64_t newest_common = INT64_MAX;
  for (const auto& [camera_id, ring] : camera_shms_) {
    // Heads of 10 and 9 give 9, the last number both cameras have; 10 and -1 give -1. An
    // invalidated ring throws ValueError here instead of giving a number.
    newest_common = std::min(newest_common, ring.latest_frame_number());
  }
  return newest_common < 0 ? -1 : newest_common;
}

void CameraGroupSharedMemory::new_frame_waiters(std::vector<runtime::FutexWaiter>& out) const {
  out.clear();
  for (const auto& [camera_id, ring] : camera_shms_) out.push_back(ring.write_waiter());
}

const FrameRecords* CameraGroupSharedMemory::get_latest_multiframe() {
  const std::int64_t frame_number = latest_multiframe_number();
  if (frame_number < 0) return nullptr;
  bool numbers_match = true;
  for (const auto& [camera_id, ring] : camera_shms_) {
    auto [entry, inserted] = latest_records_.try_emplace(camera_id);
    // Memory for a record is set up only on a camera's first read. Later calls copy over it in
    // place, so a pointer returned earlier shows the new frame.
    if (inserted) entry->second = FrameRecord(ring.layout());
    ring.get_data_by_index(frame_number, entry->second.array());
    // Entries are added in ring order, so begin() is the first camera's record, and every other
    // camera is compared with it.
    numbers_match = numbers_match &&
                    entry->second.frame_number() == latest_records_.begin()->second.frame_number();
  }
  if (!numbers_match) {
    // The set lists each differing number once in ascending order, so records 0 and 7 give "{0,
    // 7}". The kept records have already been overwritten at this point.
    std::set<std::int64_t> numbers;
    for (const auto& [camera_id, record] : latest_records_) numbers.insert(record.frame_number());
    throw ValueError(
        fmt::format("Frame numbers do not match across cameras! {{{}}}", fmt::join(numbers, ", ")));
  }
  return &latest_records_;
}

void CameraGroupSharedMemory::get_images_by_frame_number(std::int64_t frame_number,
                                                         FrameRecords& records) const {
  if (!valid())
    throw ValueError("Shared memory instance has been invalidated, cannot read from it!");
  std::vector<std::string> mismatched;
  for (const auto& [camera_id, ring] : camera_shms_) {
    auto [entry, inserted] = records.try_emplace(camera_id);
    // A record passed in again is reused while its dtype fits the ring, and is replaced when, for
    // example, the image size has changed. Entries for cameras outside this group are left alone.
    if (inserted || entry->second.array().dtype() != ring.dtype())
      entry->second = FrameRecord(ring.layout());
    // Throws IndexError for a number past this ring's write head or below zero. Cameras earlier in
    // the list have been copied by then, so after an exception `records` may mix frames and must
    // not be used.
    ring.get_data_by_index(frame_number, entry->second.array());
    if (entry->second.frame_number() != frame_number) {
      // Collected instead of thrown at once, so the warning and the error name every camera whose
      // slot holds another frame.
      mismatched.push_back(fmt::format("'{}': {}", camera_id, entry->second.frame_number()));
    }
  }
  if (!mismatched.empty()) {
    const std::string listing = fmt::format("{{{}}}", fmt::join(mismatched, ", "));
    camera_group_shared_memory_logger.warning(
        "get_images_by_frame_number({}): frame number mismatch in ring buffer — mismatched "
        "cameras: {}",
        frame_number, listing);
    // A slot that holds another frame was overwritten; never hand it out as the frame asked for.
    throw IndexError(fmt::format("Frame {} has been overwritten in the ring buffer: slots hold {}",
                                 frame_number, listing));
  }
}

// Allocates new records on each call; a caller that reads repeatedly can pass its own to the other
// overload.
FrameRecords CameraGroupSharedMemory::get_images_by_frame_number(std::int64_t frame_number) const {
  FrameRecords records;
  get_images_by_frame_number(frame_number, records);
  return records;
}

// Has no owner check, so attached instances use this to let go of their rings.
void CameraGroupSharedMemory::close() {
  for (auto& [camera_id, ring] : camera_shms_) ring.close();
}

void CameraGroupSharedMemory::unlink() {
  if (!original_) {
    throw ValueError(
        "Cannot unlink a non-original shared memory instance! Close child instances and unlink "
        "from the original "
        "instance instead.");
  }
  // Comes before the blocks are removed, so attached instances see the flag and refuse further
  // reads.
  set_valid(false);
  for (auto& [camera_id, ring] : camera_shms_) ring.unlink();
}

// Meant for the owner: on an attached instance unlink throws, so the call only logs and close is
// not reached.
void CameraGroupSharedMemory::unlink_and_close() noexcept {
  try {
    unlink();
    close();
  } catch (const std::exception& error) {
    camera_group_shared_memory_logger.exception("Error during shared memory cleanup: {} - {}",
                                                exception_kind_name(error), error.what());
  }
}

}  // namespace quiltra::camera
