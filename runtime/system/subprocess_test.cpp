#include "runtime/system/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::runtime {
namespace {

TEST(RunProgram, FeedsInputReturnsOutputAndPassesNoOpenFiles) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 0);
  std::string big_input(1 << 20, 'x');
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "wc -c; ls /proc/self/fd | wc -l >&2; exit 7"};
  const ProgramResult result = run_program(argv, big_input);
  ::close(inherited);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.stdout_text, "1048576\n");
  // 0, 1, 2 and the descriptor ls opens for the listing
  EXPECT_EQ(result.stderr_text, "4\n");
  EXPECT_THROW(run_program(std::vector<std::string>{"/no/such/program"}), FileNotFoundError);
}

}  // namespace
}  // namespace quiltra::runtime
