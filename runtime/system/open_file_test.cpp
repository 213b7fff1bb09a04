/*
 * Runs open_file against a fake xdg-open, a shell script put first on PATH that writes each
 * argument it receives to a file, then compares that file with the names passed in.
 */
#include "runtime/system/open_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

TEST(OpenFile, RunsTheLauncherWithTheNameAsItsOnlyArgument) {
  const fs::path dir = fs::temp_directory_path() / ("quiltra_open_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path launcher = dir / "xdg-open";
  const fs::path record = dir / "arguments.txt";
  // The brackets show where each argument begins and ends, so a name split at its spaces would
  // give extra lines.
  std::ofstream(launcher) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << record.string()
                          << "'; done\nexit 3\n";
  fs::permissions(launcher, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  open_file("my scene; rm -rf $HOME.blend");  // the exit status 3 is ignored
  open_file("-x.blend");
  ::setenv("PATH", dir.c_str(), 1);
  // PATH now holds this folder alone, so an installed xdg-open cannot stand in for the removed
  // script.
  fs::remove(launcher);
  EXPECT_THROW(open_file("a.blend"), FileNotFoundError);
  ::setenv("PATH", old_path.c_str(), 1);

  std::stringstream seen;
  seen << std::ifstream(record).rdbuf();
  EXPECT_EQ(seen.str(), "[my scene; rm -rf $HOME.blend]\n[./-x.blend]\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quiltra::runtime
