/*
 * Carries a shared value's block name through JSON and puts a caller to sleep until a
 * process-shared event is set or its time runs out.
 */
#include "runtime/ipc/shared_value.h"

#include <nlohmann/json.hpp>

namespace quiltra::runtime {

void to_json(nlohmann::ordered_json& j, const SharedValueDTO& dto) {
  j = {{"shm_name", dto.shm_name}};
}

void from_json(const nlohmann::ordered_json& j, SharedValueDTO& dto) {
  dto.shm_name = j.at("shm_name").get<std::string>();
}

bool SharedEvent::wait(std::optional<std::chrono::nanoseconds> timeout) const {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout.value_or(std::chrono::nanoseconds(0));
  // The event is read again after every wake-up and `left` is recomputed from the fixed deadline,
  // so early wake-ups don't lengthen the wait.
  while (!is_set()) {
    std::optional<std::chrono::nanoseconds> left;
    if (timeout) {
      left = deadline - Clock::now();
      if (left->count() <= 0) return false;
    }
    futex_wait(value_.atomic(), 0, left);
  }
  return true;
}

}  // namespace quiltra::runtime
