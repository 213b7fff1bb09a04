#pragma once
// A fresh folder under the system's temporary folder for one test, removed with the object. Its
// name carries the process id and the running test's name, so parallel tests never share one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quiltra::test_helpers {

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view tag) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "quiltra_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" +
                       (test != nullptr ? std::string(test->name()) : std::string("none"));
    for (char& c : name) c = (c == '/') ? '_' : c;  // parameterised test names hold '/'
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quiltra::test_helpers
