/*
 * Reads members of a zip bundle with libzip, either whole into memory or piece by piece into a
 * SHA-256 digest. Both routes go through `stream`, which reopens the archive by path on each call,
 * checks the member's size and passes its pieces to a callback. No archive handle outlives a call,
 * so the file must stay in place as long as the bundle is read.
 */
#include "tracking/detectors/mediapipe/tasks/task_bundle.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "runtime/errors.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace {

// Bundle members are read through a buffer of this size.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The text is copied before zip_error_fini, which frees the string libzip returned.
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
  // Opened read-only and with libzip's extra consistency checks; the zip_discard deleter closes it
  // without writing anything back.
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), zip_discard);
  if (!archive) {
    throw ValueError(
        fmt::format("{} is not a MediaPipe task bundle (not a readable zip archive: "
                    "{})",
                    path, bundle_zip_error_text(code)));
  }
  return archive;
}

ValueError missing_member(const std::string& path, std::string_view member) {
  return ValueError(fmt::format("MediaPipe task bundle {} has no member '{}'", path, member));
}

}  // namespace

// Opens the archive only to validate it and drops the handle at once. It uses `path_` because
// `path` has been moved from.
TaskBundle::TaskBundle(std::string path) : path_(std::move(path)) { open_bundle_archive(path_); }

std::vector<std::byte> TaskBundle::read(std::string_view member) const {
  auto bytes = read_optional(member);
  if (!bytes) throw missing_member(path_, member);
  return std::move(*bytes);
}

std::optional<std::vector<std::byte>> TaskBundle::read_optional(std::string_view member) const {
  std::vector<std::byte> bytes;
  std::vector<std::byte> piece(kPieceBytes);
  const bool found = stream(member, piece, [&](std::span<const std::byte> part, std::size_t total) {
    // Reserves the full size on the first piece, so later ones don't reallocate. An empty member
    // brings no piece and gives an empty vector, not nullopt.
    if (bytes.capacity() < total) bytes.reserve(total);
    bytes.insert(bytes.end(), part.begin(), part.end());
  });
  if (!found) return std::nullopt;
  return bytes;
}

std::string TaskBundle::sha256(std::string_view member) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("Could not initialise SHA-256");
  }
  std::vector<std::byte> piece(kPieceBytes);
  const bool found = stream(member, piece, [&](std::span<const std::byte> part, std::size_t) {
    EVP_DigestUpdate(sha.get(), part.data(), part.size());
  });
  if (!found) throw missing_member(path_, member);
  // The buffer has room for the longest digest and is then cut to the length written: 32 raw
  // bytes, not hex text.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), reinterpret_cast<unsigned char*>(digest.data()), &length);
  digest.resize(length);
  return digest;
}

bool TaskBundle::stream(
    std::string_view member, std::span<std::byte> piece,
    const std::function<void(std::span<const std::byte>, std::size_t)>& take) const {
  const Archive archive = open_bundle_archive(path_);
  const std::string name(member);
  // The name is copied because a string_view need not end in a null, which libzip expects. Flags
  // of 0 ask for an exact, case-sensitive match.
  const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
  if (index < 0) return false;
  zip_stat_t stat;
  // `valid` tells which fields libzip filled in; without the size neither the limit nor the length
  // checks below could work.
  if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' is damaged ({})", path_,
                                 member, zip_strerror(archive.get())));
  }
  if (stat.size > kMaxBundleMemberBytes) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' is too large ({} bytes)",
                                 path_, member, stat.size));
  }
  // Declared after `archive`, so it is destroyed first, while the archive is still open.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), index, 0),
                                                          zip_fclose);
  if (!file) {
    throw ValueError(fmt::format("MediaPipe task bundle {}: member '{}' cannot be read ({})", path_,
                                 member, zip_strerror(archive.get())));
  }
  const auto size = static_cast<std::size_t>(stat.size);
  std::size_t done = 0;
  // A 100000-byte member arrives as 65536 and 34464 bytes, then a read of 0 ends the loop. Pieces
  // are handed over before the CRC is known, so callers may use what they gathered only once this
  // function returns.
  for (;;) {  // read to the end: the CRC is checked there
    const zip_int64_t got = zip_fread(file.get(), piece.data(), piece.size());
    // Tested before `take`, so a callback is not given more bytes in total than the size it was
    // told.
    if (got < 0 || done + static_cast<std::size_t>(got) > size) {
      throw ValueError(
          fmt::format("MediaPipe task bundle {}: member '{}' is damaged ({})", path_, member,
                      got < 0 ? zip_file_strerror(file.get()) : "longer than its directory entry"));
    }
    if (got == 0) break;
    take(piece.subspan(0, static_cast<std::size_t>(got)), size);
    done += static_cast<std::size_t>(got);
  }
  if (done != size) {
    throw ValueError(
        fmt::format("MediaPipe task bundle {}: member '{}' is truncated", path_, member));
  }
  return true;
}

}  // namespace quiltra::tracking::mediapipe_tasks
