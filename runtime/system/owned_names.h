#pragma once
// Names a running process owns in a folder that other processes share (/dev/shm, the temporary
// folder): those that start with its prefix "<stem><pid><separator><number><separator>". The owner
// holds the lock of the file "<prefix>lock" in that folder (OwnerLock) for its life, so another
// process, in whatever PID namespace, tells the names of an owner that no longer runs by a lock it
// can take; no process is judged gone from its pid. The number is the owner's start time in clock
// ticks, counted on past prefixes that running processes hold: processes of other PID namespaces
// may share the pid and the start tick.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/system/owner_lock.h"

namespace quiltra::runtime {

class OwnedPrefix {
 public:
  // Takes a prefix of this process in `folder`; OSError when none can be taken.
  OwnedPrefix(const std::filesystem::path& folder, std::string_view stem, char separator);
  // A normal end of the owner removes the lock file (a forked copy's end does not).
  ~OwnedPrefix();
  OwnedPrefix(const OwnedPrefix&) = delete;
  OwnedPrefix& operator=(const OwnedPrefix&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::filesystem::path folder_;
  std::string prefix_;
  std::optional<OwnerLock> lock_;
  pid_t owner_;
};

// "<stem><digits><separator><digits><separator>" at the start of `name`; empty when it does not
// start so.
std::string_view owned_prefix_of(std::string_view name, std::string_view stem, char separator);

// For every prefix in `folder` whose lock can be taken: holding it, calls `remove` with each other
// name of that prefix, then removes the lock file. Gives how many calls returned true. A lock this
// process may not open (another user's) is not its to judge: those names stay.
int remove_unowned_names(const std::filesystem::path& folder, std::string_view stem, char separator,
                         const std::function<bool(const std::string&)>& remove);

}  // namespace quiltra::runtime
