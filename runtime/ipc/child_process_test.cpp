#include "runtime/ipc/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace quiltra::runtime {
namespace {

TEST(ChildProcess, ExtraEnvironmentReplacesInheritedEntriesOfTheSameNameOnly) {
  const test_helpers::ScopedEnv same("QUILTRA_SPAWN_VARIABLE", "inherited");
  const test_helpers::ScopedEnv longer("QUILTRA_SPAWN_VARIABLE_LONGER", "kept");
  auto child = ChildProcess::spawn(
      {"/usr/bin/env"}, {.extra_environment = {"QUILTRA_SPAWN_VARIABLE=own"}, .pipe_stdout = true});
  std::vector<std::string> entries;
  while (auto line = child.read_stdout_line(60.0)) {
    if (line->starts_with("QUILTRA_SPAWN_VARIABLE")) entries.push_back(*line);
  }
  EXPECT_EQ(child.wait(60.0), 0);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"QUILTRA_SPAWN_VARIABLE=own",
                                               "QUILTRA_SPAWN_VARIABLE_LONGER=kept"}));
}

}  // namespace
}  // namespace quiltra::runtime
