/*
 * Runs reports through a filtered handler whose wrapped handler records messages, so the recorded
 * list shows exactly what got through and in what order.
 */
#include "runtime/system/connection_reset_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quiltra::runtime {
namespace {

TEST(ConnectionResetFilter, DropsResetsAndConnectionLostPassesTheRest) {
  std::vector<std::string> passed;
  const LoopErrorHandler handler = suppress_proactor_connection_reset(
      [&](std::error_code, std::string_view message) { passed.emplace_back(message); });
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const auto refused = std::make_error_code(std::errc::connection_refused);

  handler(reset, "Exception in callback write");
  // There is no error code here, so only the message can match; the capitals check that case is
  // ignored.
  handler({}, "Error in _ProactorBasePipeTransport._call_CONNECTION_LOST()");
  // A system category code must count as a reset even though the message gives no hint of one.
  handler(std::error_code(ECONNRESET, std::system_category()), "read failed");
  handler(refused, "connect failed");
  handler({}, "Task exception was never retrieved");
  EXPECT_EQ(passed,
            (std::vector<std::string>{"connect failed", "Task exception was never retrieved"}));

  // Without a previous handler the rest is logged, and nothing is thrown.
  const LoopErrorHandler alone = suppress_proactor_connection_reset();
  EXPECT_NO_THROW(alone(refused, "connect failed"));
  // A broken pipe is a different condition and stays reportable.
  EXPECT_FALSE(is_connection_reset_noise(std::make_error_code(std::errc::broken_pipe), "write"));
}

}  // namespace
}  // namespace quiltra::runtime
