#include "tracking/detectors/mediapipe/tasks/task_bundle.h"

#include <fmt/format.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "runtime/errors.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

std::string bundle_zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Archive open_bundle_archive(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    throw FileNotFoundError(fmt::format("MediaPipe task bundle not found: {}", path));
  }
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  if (!archive) {
    throw ValueError(
        fmt::format("{} is not a MediaPipe task bundle (not a readable zip archive: "
                    "{})",
                    path, bundle_zip_error_text(code)));
  }
  return archive;
}

}  // namespace

TaskBundle::TaskBundle(std::string path) : path_(std::move(path)) { open_bundle_archive(path_); }

std::vector<std::byte> TaskBundle::read(std::string_view member) const {
  auto bytes = read_optional(member);
  if (!bytes) {
    throw ValueError(fmt::format("MediaPipe task bundle {} has no member '{}'", path_, member));
  }
  return std::move(*bytes);
}

std::optional<std::vector<std::byte>> TaskBundle::read_optional(std::string_view member) const {
  const Archive archive = open_bundle_archive(path_);
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' is damaged ({})", path_,
                                 member, zip_strerror(archive.get())));
  }
  if (stat.size > kMaxBundleMemberBytes) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' is too large ({} bytes)",
                                 path_, member, stat.size));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), index, 0),
                                                          zip_fclose);
  if (!file) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' cannot be read ({})", path_,
                                 member, zip_strerror(archive.get())));
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(stat.size));
  std::byte extra{};
  zip_uint64_t done = 0;
  for (;;) {  // read to the end: the CRC is checked there
    const bool full = done == bytes.size();
    const zip_int64_t got = full ? zip_fread(file.get(), &extra, 1)
                                 : zip_fread(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 || (full && got > 0)) {
      throw ValueError(
          fmt::format("MediaPipe task bundle {}: member '{}' is damaged ({})", path_, member,
                      got < 0 ? zip_file_strerror(file.get()) : "longer than its directory entry"));
    }
    if (got == 0) break;
    done += static_cast<zip_uint64_t>(got);
  }
  if (done != bytes.size()) {
    throw ValueError(
        fmt::format("MediaPipe task bundle {}: member '{}' is truncated", path_, member));
  }
  return bytes;
}

}  // namespace quiltra::tracking::mediapipe_tasks
