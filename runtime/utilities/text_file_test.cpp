// Bounded text reading: lines split as std::getline splits them across the reader's pieces, a line
// past the bound refused with the file named after the lines before it, early stops, and whole
// files within their size bound; a sparse file without line ends is refused without being read.

#include "runtime/utilities/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scratch_folder.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_.path()); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(folder_.path() / name, std::ios::binary) << text;
    return folder_.path() / name;
  }

  static std::vector<std::string> lines_of(const fs::path& path, std::size_t bound) {
    std::vector<std::string> lines;
    for_each_line(path, bound, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    return lines;
  }

  test_helpers::ScratchFolder folder_{"text_file"};
};

TEST_F(TextFileTest, LinesAreSplitAsGetlineSplitsThem) {
  const std::string long_line(200 * 1024, 'x');  // runs across several of the reader's pieces
  for (const std::string& text :
       {std::string(""), std::string("a"), std::string("a\n"), std::string("a\r\n\nb"),
        std::string("\n\n"), "h\n" + long_line + "\n" + long_line, long_line + "\nend\n"}) {
    std::vector<std::string> expected;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) expected.push_back(line);
    EXPECT_EQ(lines_of(write("table.csv", text), long_line.size()), expected) << text.substr(0, 20);
  }
}

TEST_F(TextFileTest, ALineBeyondTheBoundMarksTheFileDamaged) {
  for (const std::string& text : {std::string("ok\n12345\n"), std::string("ok\n12345"),
                                  std::string("ok\n") + std::string(300 * 1024, 'y') + "\n"}) {
    const fs::path path = write("table.csv", text);
    std::vector<std::string> seen;
    try {
      for_each_line(path, 4, [&](std::string_view line) {
        seen.emplace_back(line);
        return true;
      });
      ADD_FAILURE() << "read whole";
    } catch (const TextFileError& error) {
      EXPECT_EQ(std::string(error.what()),
                path.string() + " has a line longer than 4 bytes: the file is damaged");
    }
    EXPECT_EQ(seen, std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(lines_of(write("table.csv", "1234\n1234"), 4),
            (std::vector<std::string>{"1234", "1234"}));

  // 256 MiB of zero bytes that cost nothing on disk: refused once the bound is passed.
  const fs::path sparse = folder_.path() / "sparse.csv";
  std::ofstream(sparse).close();
  fs::resize_file(sparse, std::uintmax_t{256} << 20);
  EXPECT_THROW(lines_of(sparse, MAX_TEXT_LINE_BYTES), TextFileError);
}

TEST_F(TextFileTest, ReadingStopsWhenAskedAndMissingFilesAreNamed) {
  int calls = 0;
  for_each_line(write("table.csv", "a\nb\nc\n"), 8, [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  const fs::path missing = folder_.path() / "missing.csv";
  try {
    lines_of(missing, 8);
    ADD_FAILURE() << "read a missing file";
  } catch (const TextFileError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open " + missing.string());
  }
}

TEST_F(TextFileTest, WholeFilesAreReadWithinTheirSizeBound) {
  EXPECT_EQ(read_text_file(write("a.toml", "x = 1\n"), 6), "x = 1\n");
  const fs::path large = write("b.toml", "x = 12\n");
  try {
    read_text_file(large, 6);
    ADD_FAILURE() << "read past the bound";
  } catch (const TextFileError& error) {
    EXPECT_EQ(std::string(error.what()), large.string() + " is larger than 6 bytes");
  }
  EXPECT_THROW(read_text_file(folder_.path() / "missing.toml", 6), TextFileError);
}

}  // namespace
}  // namespace quiltra::runtime
