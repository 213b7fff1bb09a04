#pragma once
// The local time zone is read once per process, so tests that print local times fix it before
// any test runs:  const bool zone = quiltra::test_helpers::fix_local_time_zone("UTC-2");
// (POSIX form: "UTC-2" is two hours ahead of UTC.)

#include <cstdlib>

namespace quiltra::test_helpers {

inline bool fix_local_time_zone(const char* posix_zone) {
  return ::setenv("TZ", posix_zone, 1) == 0;
}

}  // namespace quiltra::test_helpers
