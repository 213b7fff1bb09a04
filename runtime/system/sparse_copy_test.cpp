// A copy holds what the source holds, holes as holes: data between holes arrives at its place, the
// size is the source's, and the disk used stays the data's. A copy stopped between pieces, or of a
// FIFO, leaves nothing behind.

#include "runtime/system/sparse_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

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
  const fs::path to = folder.path() / "to.bin";
  copy_file_keeping_holes(from, to);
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

}  // namespace
}  // namespace quiltra::runtime
