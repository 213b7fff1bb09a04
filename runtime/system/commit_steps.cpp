/*
 * Reads the kill, delay and gate settings once, at construction, and applies them in that order
 * each time the commit announces a step, before the step itself is done.
 */
#include "runtime/system/commit_steps.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

namespace quiltra::runtime {

namespace fs = std::filesystem;

CommitSteps::CommitSteps(bool killable) {
  if (!killable) return;
  if (const char* value = std::getenv("QUILTRA_TEST_KILL_AT_COMMIT_STEP")) {
    kill_at_ = std::strtol(value, nullptr, 10);
  }
  if (const char* value = std::getenv("QUILTRA_TEST_COMMIT_STEP_DELAY_MS")) {
    delay_ms_ = std::strtol(value, nullptr, 10);
  }
  if (const char* value = std::getenv("QUILTRA_TEST_COMMIT_STEP_GATE")) gate_ = value;
}

void CommitSteps::next() {
  if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  // The count rises before the test, so 3 kills with two steps done and the third not begun; 0,
  // also what text without a number gives, matches no step.
  if (++done_ == kill_at_) ::raise(SIGKILL);
  if (gate_.empty()) return;
  std::error_code error;
  const fs::path hold = gate_ / fmt::format("step-{}.hold", done_);
  if (!fs::exists(hold, error)) return;
  std::ofstream(gate_ / fmt::format("step-{}.reached", done_)).flush();
  while (fs::exists(hold, error)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace quiltra::runtime
