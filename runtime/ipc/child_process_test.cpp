/*
 * Spawns real programs and reads back what they print, to check which environment and descriptors
 * a child receives.
 */
#include "runtime/ipc/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace quiltra::runtime {
namespace {

TEST(ChildProcess, ExtraEnvironmentReplacesInheritedEntriesOfTheSameNameOnly) {
  // One name is a prefix of the other, so replacing by bare prefix would wrongly drop the longer
  // variable.
  const test_helpers::ScopedEnv same("QUILTRA_SPAWN_VARIABLE", "inherited");
  const test_helpers::ScopedEnv longer("QUILTRA_SPAWN_VARIABLE_LONGER", "kept");
  auto child = ChildProcess::spawn(
      {"/usr/bin/env"}, {.extra_environment = {"QUILTRA_SPAWN_VARIABLE=own"}, .pipe_stdout = true});
  std::vector<std::string> entries;
  // Reads to the end before waiting, since a child blocked on a full pipe would not exit.
  while (auto line = child.read_stdout_line(60.0)) {
    if (line->starts_with("QUILTRA_SPAWN_VARIABLE")) entries.push_back(*line);
  }
  EXPECT_EQ(child.wait(60.0), 0);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"QUILTRA_SPAWN_VARIABLE=own",
                                               "QUILTRA_SPAWN_VARIABLE_LONGER=kept"}));
}

// A descriptor opened without close-on-exec (as a listening socket or a client's connection may be)
// does not live on in the child: it has its standard streams alone.
TEST(ChildProcess, AChildInheritsNoDescriptorButItsStandardStreams) {
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(inheritable[0], &info), 0);
  // In the command, /proc/self is the readlink process, which inherits its descriptors from the
  // shell, so a descriptor leaked into the shell would show up there.
  const std::string own = "/proc/self/fd/" + std::to_string(inheritable[0]);
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "readlink " + own + " || echo none"},
                                   {.pipe_stdout = true});
  const auto seen = child.read_stdout_line(60.0);
  EXPECT_EQ(child.wait(60.0), 0);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_TRUE(seen.has_value());
  // The inode number identifies this very pipe, which tells a leak from some other descriptor of
  // the same number.
  EXPECT_NE(*seen, "pipe:[" + std::to_string(info.st_ino) + "]");
  EXPECT_EQ(*seen, "none");
}

}  // namespace
}  // namespace quiltra::runtime
