/*
 * Checks that different spellings of a folder give equal take keys and different folders do not.
 * Plain paths and symbolic links are compared in the test process, while the bind mount is made in
 * a child process with namespaces of its own, whose exit code carries the result back.
 */
#include "processing/pipeline/posthoc/take_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/ipc/test_support.h"
#include "testing/scratch_folder.h"

namespace quiltra::processing {
namespace {

namespace fs = std::filesystem;

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text must go out in a single write, because the kernel does not accept an id map in
  // pieces.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// In a user and mount namespace of its own: binds args[0] onto args[1], then compares the keys of
// both spellings. Exit 0: one take; 1: two; 77: no bind mount here.
QUILTRA_CHILD_ROLE("bind-mounted-take") {
  // Read before `unshare`: in a new user namespace without a map, these calls return the overflow
  // id instead of the real one.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The order is required by Linux: an unprivileged process must deny setgroups before it may
  // write its gid map. A line such as "1000 1000 1" maps a single id onto itself.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
      ::mount(args[0].c_str(), args[1].c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return 77;
  }
  return TakeKey::of(args[0]) == TakeKey::of(args[1]) ? 0 : 1;
}

TEST(TakeKeys, EverySpellingOfAFolderIsOneTakeAndAnotherFolderIsNot) {
  test_helpers::ScratchFolder scratch{"take_keys"};
  const fs::path take = scratch.path() / "takes" / "take.1";
  const fs::path other = scratch.path() / "takes" / "take.2";
  fs::create_directories(take);
  fs::create_directories(other);
  fs::create_directory_symlink(take, scratch.path() / "linked");
  EXPECT_EQ(TakeKey::of(take), TakeKey::of(scratch.path() / "takes" / "." / "take.1"));
  EXPECT_EQ(TakeKey::of(take), TakeKey::of(scratch.path() / "takes" / ".." / "takes" / "take.1"));
  EXPECT_EQ(TakeKey::of(take), TakeKey::of(scratch.path() / "linked"));
  EXPECT_FALSE(TakeKey::of(take) == TakeKey::of(other));
  // A folder that is not there is known by its path.
  EXPECT_EQ(TakeKey::of(scratch.path() / "gone"), TakeKey::of(scratch.path() / "." / "gone"));
  // Only one of the two is identified, so this comparison falls back to the paths.
  EXPECT_FALSE(TakeKey::of(scratch.path() / "gone") == TakeKey::of(take));

  const fs::path mount_point = scratch.path() / "mounted";
  fs::create_directories(mount_point);
  auto child =
      runtime::testing::spawn_child("bind-mounted-take", {take.string(), mount_point.string()});
  const auto code = child.wait(60.0);
  ASSERT_TRUE(code);
  // A system that forbids user namespaces or the mount skips the test instead of failing it; the
  // checks above have run by then.
  if (*code == 77) GTEST_SKIP() << "no bind mount in a user namespace here";
  EXPECT_EQ(*code, 0) << "a bind-mounted spelling of the take is another take";
}

}  // namespace
}  // namespace quiltra::processing
