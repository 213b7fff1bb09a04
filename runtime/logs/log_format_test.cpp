/*
 * Checks the exact text of the plain and coloured log lines and the colours computed from ids. The
 * line tests share one fixed record and a UTC clock, so their expected strings do not depend on
 * the machine; the colour test needs neither and stands outside the fixture.
 */
#include "runtime/logs/log_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quiltra::runtime::testing {
namespace {

class LogFormat : public ::testing::Test {
 protected:
  // The formatter uses local time, so the zone is pinned before each test; tzset() makes the C
  // library pick up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2026-12-13 16:32:02.123456 UTC
  static LogRecord record() {
    LogRecord r;
    r.name = "camera.worker";
    r.msg = "Opened {}";
    r.message = "Opened cam 0";
    r.levelno = 20;
    r.levelname = "INFO";
    r.funcName = "run";
    r.lineno = 42;
    r.created = 1797179522.123456;
    // Set separately from created because the FILE format reads its milliseconds from here, while
    // ISO computes them from the fraction .123456.
    r.msecs = 123.0;
    r.process = 1234;
    r.processName = "MainProcess";
    r.thread = 146;
    r.threadName = "MainThread";
    r.delta_t = "12.345ms";
    return r;
  }
};

TEST_F(LogFormat, PlainLinesInBothTimeFormats) {
  auto r = record();
  EXPECT_EQ(format_plain_line(r, LogTimeFormat::FILE),
            "└>> Opened cam 0 |  INFO |  12.345ms |  camera.worker.run():42 |  2026-12-13 "
            "16:32:02,123 |  PID:1234:MainProcess |  TID:146:MainThread");
  EXPECT_EQ(r.asctime, "2026-12-13 16:32:02,123");
  // Formatting the same record again must replace the earlier asctime, not reuse it.
  EXPECT_EQ(format_plain_line(r, LogTimeFormat::ISO),
            "└>> Opened cam 0 |  INFO |  12.345ms |  camera.worker.run():42 |  "
            "2026-12-13T16:32:02.123 |  PID:1234:MainProcess |  TID:146:MainThread");
  EXPECT_EQ(r.asctime, "2026-12-13T16:32:02.123");
}

TEST_F(LogFormat, TraceAndStackFollowTheLine) {
  auto r = record();
  r.exc_text = "Traceback (most recent call last):\nValueError: boom";
  r.stack_info = "Stack (most recent call last):";
  auto line = format_plain_line(r, LogTimeFormat::ISO);
  // Neither block ends in a newline, so the formatter has to supply both separators, and the trace
  // must precede the stack.
  EXPECT_TRUE(line.ends_with(
      "TID:146:MainThread\nTraceback (most recent call last):\nValueError: boom\nStack (most "
      "recent call last):"))
      << line;
}

TEST_F(LogFormat, ColouredConsoleLine) {
  auto r = record();
  const std::string info = "\033[96m", reset = "\033[0m";
  const std::string process_color = "\033[38;2;100;100;210m";  // id 1234
  const std::string thread_color = "\033[38;2;100;100;255m";   // id 146
  EXPECT_EQ(format_color_line(r),
            info + info + "└>>" + reset + " " + info + "Opened cam 0" + reset +
                " |  INFO |  12.345ms |  camera.worker.run():42 |  2026-12-13T16:32:02.123 |  " +
                process_color + "PID:1234:MainProcess" + reset + " |  " + thread_color +
                "TID:146:MainThread" + reset + reset);
}

TEST(LogColors, HashedColoursAndLevelCodes) {
  struct Case {
    std::int64_t id;
    const char* colour;
  };
  // Id 16777215 equals the modulus and wraps to 0. Id 16777216 wraps to 1, which the floor of 100
  // makes the same colour. Id 13107200 is 0xC80000, where red leads by exactly 100 and neither
  // adjustment applies.
  for (auto c : {Case{1234, "100;100;210"}, Case{0, "127;100;255"}, Case{16'777'215, "127;100;255"},
                 Case{16'777'216, "127;100;255"}, Case{146, "100;100;255"},
                 Case{13'107'200, "200;100;100"}}) {
    EXPECT_EQ(get_hashed_color(c.id), std::string("\033[38;2;") + c.colour + "m") << c.id;
  }
  EXPECT_EQ(log_color_code(3), "\033[90m");
  EXPECT_EQ(log_color_code(40), "\033[41m");
  // Level 21 lies between two known levels; codes match exact numbers, not ranges.
  EXPECT_EQ(log_color_code(21), "");
}

}  // namespace
}  // namespace quiltra::runtime::testing
