#include "server/api/playback/recording_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_folder.h"

namespace quiltra::server {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "table";
}

TEST(RecordingParquetLookup, TheSearchBelowTheTakeSkipsHiddenFolders) {
  test_helpers::ScratchFolder scratch("recording_library");
  const fs::path take = scratch.path() / "take";
  // A commit's backup and staging copies of the table, and a hidden file.
  touch(take / ".quiltra-backup-12-ab" / "files" / "take_data.parquet");
  touch(take / "output_data" / ".quiltra-staging-12-cd" / "files" /
        "quiltra_data_by_frame.parquet");
  touch(take / ".old.parquet");
  EXPECT_EQ(_find_recording_parquet(take), std::nullopt);

  touch(take / "exports" / "table.parquet");
  EXPECT_EQ(_find_recording_parquet(take), take / "exports" / "table.parquet");
}

}  // namespace
}  // namespace quiltra::server
