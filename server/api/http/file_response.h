#pragma once
// File answers: the file is opened here and streamed later by the connection (FileBody), never read
// into memory. One byte range ("bytes=a-b", "bytes=a-", "bytes=-n") is answered 206 with
// Content-Range; a range past the end 416 with "bytes */<size>"; no range, several ranges or a
// header that is not a byte range give the whole file. Every answer says "Accept-Ranges: bytes" and
// names the download.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/api/http/http_types.h"

namespace quiltra::server {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeKind { whole, partial, unsatisfiable };

struct RangeChoice {
  RangeKind kind = RangeKind::whole;
  ByteRange range;  // for partial
};

// What a Range header asks of a file of `size` bytes.
RangeChoice choose_range(std::string_view range_header, std::uint64_t size);

// Content-Disposition for a download name: attachment; filename="name", or the RFC 5987 form
// filename*=utf-8''<percent-encoded> when the name holds anything beyond plain URL characters.
std::string content_disposition(std::string_view download_name);

// Percent-encodes everything but letters, digits and "-._~" (and '/' when `keep_slash`).
std::string percent_encode(std::string_view text, bool keep_slash = false);

// The file at `path` as the answer to `request`. FileNotFoundError when it cannot be opened as a
// plain file.
HttpResponse file_response(const HttpRequest& request, const std::filesystem::path& path,
                           std::string media_type, std::string_view download_name);

}  // namespace quiltra::server
