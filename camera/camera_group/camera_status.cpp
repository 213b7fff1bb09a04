/*
 * Creates, shares and changes the flags and counters through which a capture worker and the main
 * process talk about one camera. One process creates the values and passes their DTO on, and the
 * other attaches to them. Counters double as futex words: a change is stored first and its
 * sleepers are woken after, while a waiter carries the value seen before its owner looked at the
 * state.
 */
#include "camera/camera_group/camera_status.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace quiltra::camera {
namespace {

using FlagMember = runtime::SharedFlag CameraStatus::*;
// Drives create, attach and to_dto, so a flag missing here would be neither created nor shared.
// The names are the DTO keys and must agree in both processes. The size must equal the number of
// entries: a larger one would add null member pointers, which the loops would follow.
constexpr std::array<std::pair<std::string_view, FlagMember>, 13> FLAGS{{
    {"connected", &CameraStatus::connected},
    {"grabbing_frame", &CameraStatus::grabbing_frame},
    {"closing", &CameraStatus::closing},
    {"closed", &CameraStatus::closed},
    {"recording_in_progress", &CameraStatus::recording_in_progress},
    {"is_recording_frame", &CameraStatus::is_recording_frame},
    {"should_pause", &CameraStatus::should_pause},
    {"should_close", &CameraStatus::should_close},
    {"is_paused", &CameraStatus::is_paused},
    {"updating", &CameraStatus::updating},
    {"error", &CameraStatus::error},
    {"recording_failed", &CameraStatus::recording_failed},
    {"hand_over_waiting", &CameraStatus::hand_over_waiting},
}};

}  // namespace

CameraStatus CameraStatus::create() {
  CameraStatus status;
  for (const auto& [name, member] : FLAGS) status.*member = runtime::SharedFlag::create(0);
  status.frame_count = runtime::SharedValue<std::int64_t>::create(-1);
  status.requests = runtime::SharedValue<std::uint32_t>::create(0);
  return status;
}

CameraStatus CameraStatus::attach(const nlohmann::ordered_json& dto) {
  CameraStatus status;
  for (const auto& [name, member] : FLAGS) {
    status.*member = runtime::SharedFlag::attach(dto.at(std::string(name)).get<runtime::SharedValueDTO>());
  }
  status.frame_count = runtime::SharedValue<std::int64_t>::attach(
      dto.at("frame_count").get<runtime::SharedValueDTO>());
  status.requests = runtime::SharedValue<std::uint32_t>::attach(
      dto.at("requests").get<runtime::SharedValueDTO>());
  return status;
}

nlohmann::ordered_json CameraStatus::to_dto() const {
  nlohmann::ordered_json dto = nlohmann::ordered_json::object();
  for (const auto& [name, member] : FLAGS) dto[std::string(name)] = (this->*member).to_dto();
  dto["frame_count"] = frame_count.to_dto();
  dto["requests"] = requests.to_dto();
  return dto;
}

namespace {

// A futex compares 32 bits, so waiter and waker must use the same 32-bit word of the 64-bit count.
// Both get it here.
std::atomic<std::uint32_t>& frame_count_word(const CameraStatus& status) {
  return runtime::counter_futex_word(reinterpret_cast<std::byte*>(&status.frame_count.atomic()));
}

}  // namespace

void CameraStatus::set_frame_count(std::int64_t count) const {
  // Stored before the wake; a camera woken earlier could read the old count and go back to sleep.
  frame_count.store(count);
  runtime::futex_wake_all(frame_count_word(*this));
}

runtime::FutexWaiter CameraStatus::frame_count_waiter() const {
  auto& word = frame_count_word(*this);
  // If the count moves after this load, the word no longer matches and the wait ends at once.
  return {&word, word.load()};
}

// The flag is written before the counter moves. The other way round, a worker could take the new
// counter, still see the old flag, and sleep through the request.
void CameraStatus::request_pause(bool pause) const {
  set_value(should_pause, pause);
  requests.atomic().fetch_add(1);
  runtime::futex_wake_all(requests.atomic());
}

void CameraStatus::request_close() const {
  set_value(should_close, true);
  requests.atomic().fetch_add(1);
  runtime::futex_wake_all(requests.atomic());
}

runtime::FutexWaiter CameraStatus::request_waiter() const {
  return {&requests.atomic(), requests.load()};
}

// is_paused is not consulted: a camera counts as ready again as soon as should_pause falls, even
// before its worker has left the pause.
bool CameraStatus::ready() const {
  using runtime::is_set;
  return is_set(connected) && !is_set(should_pause) && !is_set(should_close) &&
         !is_set(closing) && !is_set(closed) && !is_set(updating) && !is_set(error);
}

void CameraStatus::signal_error() const {
  // Raised first, so ready() is already false while the other flags, should_pause among them, are
  // being cleared.
  set_value(error, true);
  for (const auto* flag : {&connected, &grabbing_frame, &is_paused, &should_pause}) {
    set_value(*flag, false);
  }
}

// Clears error too, so a camera that closes after a failure no longer shows it. should_close stays
// as it was.
void CameraStatus::signal_closing() const {
  set_value(closing, true);
  for (const auto* flag : {&grabbing_frame, &is_paused, &should_pause, &connected, &updating,
                           &recording_in_progress, &is_recording_frame, &error}) {
    set_value(*flag, false);
  }
}

nlohmann::ordered_json CameraStatus::serialize() const {
  using runtime::is_set;
  return {{"connected", is_set(connected)},
          {"closed", is_set(closed)},
          {"recording_in_progress", is_set(recording_in_progress)},
          {"is_paused", is_set(is_paused)},
          {"error", is_set(error)}};
}

}  // namespace quiltra::camera
