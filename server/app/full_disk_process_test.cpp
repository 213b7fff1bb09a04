// A calibration of a take on a disk that is full but for a few KiB (the fixture of the
// staged-commit process tests).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/app/staged_commit/staged_commit_fixture.h"

namespace quiltra::server::staged_commit_test {
namespace {

// Among the server's other process tests, one server at a time, not beside them with the other
// staged-commit tests: beside another server on a loaded machine, this failure has been seen to
// leave its staging for the next start.
class FullDiskProcessTest : public StagedCommitFixture {};

// A calibration of a take on a disk that is full but for a few KiB: the task fails with the
// disk's cause, which a websocket client sees as the "failed" phase of its progress while its
// connection is open, and the take stays as it was.
TEST_F(FullDiskProcessTest, AFullDisksFailureReachesTheProgressWebsocketAsAFailedPhase) {
  if (!websocket_client_available()) {
    GTEST_SKIP() << "node with the npm package ws is needed as the independent client";
  }
  const fs::path pristine = base_folder_.string() + "_pristine";
  fs::remove_all(pristine);
  fs::copy(take_, pristine, fs::copy_options::recursive);
  // The take's files in pages, and a few pages to spare.
  std::uintmax_t size = 32 << 10;
  for (const auto& entry : fs::recursive_directory_iterator(pristine)) {
    if (entry.is_regular_file()) size += (entry.file_size() + 4095) / 4096 * 4096;
  }
  const bool made = in_private_mount_namespace([&] {
    fs::remove_all(take_);
    fs::create_directories(take_);
    ASSERT_EQ(::mount("quiltra-disk", take_.c_str(), "tmpfs", 0,
                      ("size=" + std::to_string(size)).c_str()),
              0)
        << std::strerror(errno);
    fs::copy(pristine, take_, fs::copy_options::recursive);
    const auto before = results();
    auto server = start();
    const Json report = run_websocket_client(
        {{"steps",
          {{{"http",
             {{"method", "POST"},
              {"path", "/quiltra/calibration/recording/calibrate"},
              {"body", {{"calibrationRecordingDirectory", take_.string()}}}}}},
           {{"waitFor", {{"message_type", "posthoc_progress"}, {"phase", "failed"}}},
            {"timeout", 120000}},
           {{"wait", 2000}},  // what the other nodes report of it
           {{"close", 1000}}}}},
        std::chrono::seconds(180));
    bool failed_with_cause = false;
    for (const auto& event : events_of(report)) {
      if (event["kind"] == "close") break;  // the server's close, were it first
      failed_with_cause |= event["kind"] == "json" && event.value("message_type", "") == "posthoc_progress" &&
                           event["json"]["phase"] == "failed" &&
                           event["json"]["detail"].get<std::string>().find(
                               "No space left on device") != std::string::npos;
    }
    EXPECT_TRUE(failed_with_cause) << report.dump() << "\n" << server->output_so_far();
    EXPECT_TRUE(task_ended(*server, "Posthoc calibration complete!")) << server->output_so_far();
    EXPECT_EQ(results(), before);
    EXPECT_TRUE(poll_until([&] { return leftovers().empty(); }, std::chrono::seconds(30)))
        << fmt::format("{}", fmt::join(leftovers(), ", "));
    server.reset();
    use_layout(take_layouts(false).front(), pristine);
  });
  fs::remove_all(pristine);
  if (!made) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
}

}  // namespace
}  // namespace quiltra::server::staged_commit_test
