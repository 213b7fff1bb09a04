/*
 * Ties names in a shared folder to the process that made them and clears away those whose owner is
 * gone. The OwnedPrefix constructor builds prefixes from pid and start time until it can lock the
 * matching lock file, then keeps that lock in the object. remove_unowned_names works from the
 * other side: it groups the folder's entries by the prefix owned_prefix_of finds and takes a lock
 * it can get as the sign that a group is abandoned.
 */
#include "runtime/system/owned_names.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

constexpr std::string_view LOCK_NAME = "lock";

std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view prefix) {
  return folder / (std::string(prefix) + std::string(LOCK_NAME));
}

// This process's start time in clock ticks since boot (field 22 of /proc/self/stat).
unsigned long long own_start_ticks() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name, field 2, may itself contain spaces and ')', so counting starts behind the
  // last one, at field 3.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::stoull(field);
  }
  return 0;
}

}  // namespace

OwnedPrefix::OwnedPrefix(const std::filesystem::path& folder, std::string_view stem, char separator)
    : folder_(folder), owner_(::getpid()) {
  const unsigned long long ticks = own_start_ticks();
  constexpr int ATTEMPTS = 1000;
  for (unsigned long long number = ticks; number < ticks + ATTEMPTS; ++number) {
    std::string prefix = fmt::format("{}{}{}{}{}", stem, owner_, separator, number, separator);
    try {
      lock_ = OwnerLock::try_take(lock_path(folder, prefix));
    } catch (const OSError&) {
      continue;  // something else is at that name (a folder, another user's file): not ours
    }
    // Without a lock the prefix belongs to a running owner, so the next number is tried: ticks
    // 5000 allows 5000 to 5999.
    if (lock_) {
      prefix_ = std::move(prefix);
      return;
    }
  }
  throw OSError(fmt::format("No free name prefix {}{}{}* in {}: {} taken or unusable", stem, owner_, separator,
                            folder.string(), ATTEMPTS));
}

OwnedPrefix::~OwnedPrefix() {
  if (lock_ && ::getpid() == owner_) lock_->remove_file();
}

std::string_view owned_prefix_of(std::string_view name, std::string_view stem, char separator) {
  if (!name.starts_with(stem)) return {};
  std::size_t at = stem.size();
  // With stem "q" and separator '_', "q12_345_lock" gives "q12_345_", while "q12_345" gives
  // nothing because no separator ends its second number.
  for (int number = 0; number < 2; ++number) {
    const std::size_t digits_end = name.find_first_not_of("0123456789", at);
    if (digits_end == at || digits_end == std::string_view::npos || name[digits_end] != separator) {
      return {};
    }
    at = digits_end + 1;
  }
  return name.substr(0, at);
}

int remove_unowned_names(const std::filesystem::path& folder, std::string_view stem, char separator,
                         const std::function<bool(const std::string&)>& remove) {
  std::map<std::string, std::vector<std::string>, std::less<>> names_by_prefix;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    const std::string_view prefix = owned_prefix_of(name, stem, separator);
    if (prefix.empty()) continue;
    // The group is made even for a lock file alone, so a prefix without other names still gets its
    // lock file removed.
    auto& names = names_by_prefix[std::string(prefix)];
    if (name.substr(prefix.size()) != LOCK_NAME) names.push_back(std::move(name));
  }
  int removed = 0;
  for (const auto& [prefix, names] : names_by_prefix) {
    std::optional<OwnerLock> owner;
    try {
      // Taking the lock creates a missing lock file, so names that lost theirs count as unowned
      // too.
      owner = OwnerLock::try_take(lock_path(folder, prefix));
    } catch (const OSError&) {
      continue;
    }
    if (!owner) continue;  // its owner runs
    // Holding the lock, no process can take this prefix until the lock file is gone.
    for (const auto& name : names) removed += remove(name) ? 1 : 0;
    owner->remove_file();
  }
  return removed;
}

}  // namespace quiltra::runtime
