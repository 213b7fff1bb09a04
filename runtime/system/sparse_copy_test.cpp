// A copy holds what the source holds, holes as holes: data between holes arrives at its place, the
// size and modification time are the source's, and the disk used stays the data's. A copy stopped
// between pieces, of a FIFO, or of a source changed meanwhile, leaves nothing behind.

#include "runtime/system/sparse_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "testing/file_text.h"
#include "testing/scratch_folder.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

std::uintmax_t disk_bytes(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_blocks) * 512 : 0;
}

TEST(SparseCopy, DataArrivesInPlaceAndHolesStayHoles) {
  test_helpers::ScratchFolder folder("sparse_copy");
  fs::create_directories(folder.path());
  const fs::path from = folder.path() / "from.bin";
  constexpr std::uintmax_t SIZE = std::uintmax_t{8} << 30;
  constexpr std::uintmax_t MIDDLE = std::uintmax_t{3} << 30;
  {
    std::ofstream file(from, std::ios::binary);
    file << "header";
    file.seekp(static_cast<std::streamoff>(MIDDLE));
    file << std::string(3 << 20, 'm');  // a few pieces of data between the holes
  }
  fs::resize_file(from, SIZE);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(72);
  fs::last_write_time(from, old_time);
  const fs::path to = folder.path() / "to.bin";
  copy_file_keeping_holes(from, to);
  EXPECT_EQ(fs::last_write_time(to), old_time);
  EXPECT_EQ(fs::file_size(to), SIZE);
  EXPECT_LT(disk_bytes(to), std::uintmax_t{16} << 20);
  std::ifstream copy(to, std::ios::binary);
  std::string head(6, '\0');
  copy.read(head.data(), 6);
  EXPECT_EQ(head, "header");
  copy.seekg(static_cast<std::streamoff>(MIDDLE - 1));
  std::string middle((3 << 20) + 2, '\0');
  copy.read(middle.data(), static_cast<std::streamsize>(middle.size()));
  EXPECT_EQ(middle, std::string(1, '\0') + std::string(3 << 20, 'm') + std::string(1, '\0'));
  EXPECT_THROW(copy_file_keeping_holes(from, to), OSError) << "the destination exists";

  // Stopped after its first piece: the partial copy goes.
  const fs::path stopped = folder.path() / "stopped.bin";
  int pieces = 0;
  EXPECT_THROW(copy_file_keeping_holes(from, stopped,
                                       [&] {
                                         if (++pieces == 2) throw std::runtime_error("stop");
                                       }),
               std::runtime_error);
  EXPECT_EQ(pieces, 2);
  EXPECT_FALSE(fs::exists(stopped));

  const fs::path fifo = folder.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    copy_file_keeping_holes(fifo, folder.path() / "from_fifo.mp4");
    ADD_FAILURE() << "a FIFO was copied";
  } catch (const OSError& error) {
    EXPECT_EQ(std::string(error.what()), fifo.string() + " is not a plain file");
  }
  EXPECT_FALSE(fs::exists(folder.path() / "from_fifo.mp4"));
}

// A source emptied, cut, rewritten (its modification time put back or not) or replaced while it is
// copied (before its first piece, or between two)
// is never copied as a mix of versions or with a zero tail: the copy fails naming it and leaves
// nothing.
TEST(SparseCopy, ASourceChangedDuringItsCopyFailsAndLeavesNoCopy) {
  test_helpers::ScratchFolder folder("sparse_copy");
  fs::create_directories(folder.path());
  constexpr std::uintmax_t SIZE = 12ull << 20;  // two pieces
  struct Case {
    std::string name;
    int at_piece;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases{
      {"emptied", 1, [](const fs::path& file) { fs::resize_file(file, 0); }},
      {"halved", 2, [](const fs::path& file) { fs::resize_file(file, SIZE / 2); }},
      {"rewritten in place", 2,
       [](const fs::path& file) {
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "other";
         fs::last_write_time(file, fs::file_time_type::clock::now());
       }},
      {"rewritten in place, its modification time put back", 2,
       [](const fs::path& file) {
         const auto modified = fs::last_write_time(file);
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "other";
         fs::last_write_time(file, modified);
       }},
      {"replaced by a file of the same size and time", 2,
       [](const fs::path& file) {
         const fs::path other = file.string() + ".other";
         std::ofstream(other, std::ios::binary) << std::string(SIZE, 'w');
         fs::last_write_time(other, fs::last_write_time(file));
         fs::rename(other, file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = folder.path() / "from.mp4";
    std::ofstream(from, std::ios::binary) << std::string(SIZE, 'v');
    fs::last_write_time(from, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path to = folder.path() / "to.mp4";
    int pieces = 0;
    try {
      copy_file_keeping_holes(from, to, [&] {
        if (++pieces == c.at_piece) c.change(from);
      });
      ADD_FAILURE() << "a changed source was copied";
    } catch (const OSError& error) {
      EXPECT_EQ(std::string(error.what()), from.string() + " changed while it was copied");
    }
    EXPECT_FALSE(fs::exists(to));
  }
}

}  // namespace
}  // namespace quiltra::runtime
