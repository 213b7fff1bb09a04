#pragma once
// MediaPipe's ".task" bundles: zip archives whose members are the task's TFLite models.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking::mediapipe_tasks {

// Members larger than this are refused (the largest published model is under 30 MB).
inline constexpr std::size_t kMaxBundleMemberBytes = 256u << 20;

class TaskBundle {
 public:
  // Reads the archive's directory. ValueError "<path> is not a MediaPipe task bundle (...)" for
  // a file that is not a readable zip archive; FileNotFoundError when it is missing.
  explicit TaskBundle(std::string path);

  // The member's bytes. ValueError naming the bundle and member when it is absent, larger than
  // kMaxBundleMemberBytes, or damaged (CRC, truncation).
  std::vector<std::byte> read(std::string_view member) const;
  // As read, but none when the bundle has no such member.
  std::optional<std::vector<std::byte>> read_optional(std::string_view member) const;
  // The SHA-256 of the member's bytes (32 bytes), read piece by piece without holding them;
  // read's errors.
  std::string sha256(std::string_view member) const;

  const std::string& path() const { return path_; }

 private:
  // Hands the member's bytes to `take` in pieces of at most `piece.size()` with the member's
  // size, reading to its end (where the CRC is checked); false when there is no such member.
  bool stream(std::string_view member, std::span<std::byte> piece,
              const std::function<void(std::span<const std::byte>, std::size_t)>& take) const;

  std::string path_;
};

}  // namespace quiltra::tracking::mediapipe_tasks
