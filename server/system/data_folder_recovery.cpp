#include "server/system/data_folder_recovery.h"

#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "processing/tasks/calibration/calibration_copies.h"
#include "runtime/logs/logger.h"
#include "runtime/system/commit_recovery.h"
#include "runtime/system/commit_roots.h"
#include "runtime/system/default_paths.h"
#include "runtime/utilities/off_loop.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;
auto& data_folder_recovery_logger = runtime::get_logger("server.system.data_folder_recovery");

}  // namespace

void recover_data_folders() {
  runtime::RecoveryRefusals refusals;  // one line for all, however many
  // Commits in takes kept outside the base folder, each confined to its own folder.
  runtime::recover_recorded_commit_roots(refusals);
  runtime::recover_staged_files_below(processing::get_calibrations_folder_path(), refusals);
  runtime::recover_staged_files_below(runtime::get_default_quiltra_recordings_path(), refusals);
  // Last: it holds the journals deciding commits in takes elsewhere, kept until those are done,
  // and a commit's staging when calibrations/ did not exist yet.
  runtime::recover_staged_files(runtime::get_default_quiltra_base_folder_path(), refusals);
  refusals.log();
  // A deciding journal in a recorded folder that was reached before the journal it decides (two
  // recorded folders, as a take and a calibrations folder both on other disks may be) is let go
  // of now; what the first look refused or kept is refused or kept again, and was said already.
  runtime::RecoveryRefusals again;
  runtime::recover_recorded_commit_roots(again);
}

boost::asio::awaitable<void> recover_data_folders_off_event_loop() {
  boost::asio::thread_pool thread(1);
  co_await runtime::off_loop(thread, [] {
    try {
      recover_data_folders();
    } catch (const std::exception& error) {
      data_folder_recovery_logger.error("Interrupted commits could not be completed: {}",
                                        error.what());
    }
  });
}

}  // namespace quiltra::server
