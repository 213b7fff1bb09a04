/*
 * Creates the CPU session; its configuration holds no settings, so the argument is ignored.
 */
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

std::shared_ptr<CpuSession> CpuSession::create(const CpuSessionConfig& /*config*/) {
  return std::make_shared<CpuSession>();
}

}  // namespace quiltra::tracking
