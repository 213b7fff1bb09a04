/*
 * Turns a path and a request into a download answer. file_response opens the file, takes its size
 * from the open descriptor and lets choose_range map the Range header to the whole file, one
 * inclusive byte range or a refusal. That choice sets the status, the Content-Range header and the
 * offset and length kept in the FileBody, which takes over the descriptor for later reading.
 * content_disposition names the download with the help of percent_encode.
 */
#include "server/api/http/file_response.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>

#include "runtime/errors.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::server {
namespace {

// Accepts only a complete run of decimal digits: from_chars takes no sign or leading blank here,
// the end check rejects trailing text as in "1-2", and a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RangeChoice choose_range(std::string_view range_header, std::uint64_t size) {
  range_header = runtime::trimmed(range_header, " \t");
  constexpr std::string_view unit = "bytes=";
  // Keeps the prefix loop below within the header's length.
  if (range_header.size() < unit.size()) return {};
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(range_header[i])) != unit[i]) return {};
  }
  std::string_view byte_range = runtime::trimmed(range_header.substr(unit.size()), " \t");
  if (byte_range.find(',') != std::string_view::npos) return {};  // several ranges: the whole file
  const auto dash = byte_range.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = runtime::trimmed(byte_range.substr(0, dash), " \t");
  const auto last_text = runtime::trimmed(byte_range.substr(dash + 1), " \t");
  if (first_text.empty()) {  // "-n": the last n bytes
    auto suffix = parse_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
    // Clamped so that the subtraction below cannot wrap: of 1000 bytes, a suffix of 100 gives
    // 900-999 and one of 5000 gives 0-999.
    const std::uint64_t length = std::min(*suffix, size);
    return {RangeKind::partial, {size - length, size - 1}};
  }
  auto first = parse_number(first_text);
  if (!first) return {};
  // size - 1 would wrap for an empty file; with size 0 every first offset is then refused as
  // unsatisfiable below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto asked = parse_number(last_text);
    if (!asked || *asked < *first) return {};  // invalid: ignored as RFC 9110 says
    last = std::min(*asked, last);
  }
  if (*first >= size) return {RangeKind::unsatisfiable, {}};
  return {RangeKind::partial, {*first, last}};
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string content_disposition(std::string_view download_name) {
  // An unchanged result proves that the name holds no quote, backslash or line break, so it can
  // stand between quotes as it is. A slash is kept and does not force the encoded form.
  const std::string encoded = percent_encode(download_name, true);
  if (encoded == download_name) return fmt::format("attachment; filename=\"{}\"", download_name);
  return "attachment; filename*=utf-8''" + encoded;
}

HttpResponse file_response(const HttpRequest& request, const std::filesystem::path& path,
                           std::string media_type, std::string_view download_name) {
  // Non-blocking so that a FIFO in place of a file cannot stall the open.
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // Checked on the open descriptor, not the path, so that type and size belong to the very file
  // that is streamed even if the path is replaced meanwhile.
  if (!fd.is_open() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw FileNotFoundError(fmt::format("File not found: {}", path.string()));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  HttpResponse response;
  response.content_type = std::move(media_type);
  response.set_header("accept-ranges", "bytes");
  response.set_header("content-disposition", content_disposition(download_name));
  const RangeChoice choice = choose_range(request.header("range"), size);
  if (choice.kind == RangeKind::unsatisfiable) {
    response.status = 416;
    response.content_type = "text/plain; charset=utf-8";
    response.set_header("content-range", fmt::format("bytes */{}", size));
    return response;
  }
  auto body = std::make_shared<FileBody>();
  body->fd = std::move(fd);
  if (choice.kind == RangeKind::partial) {
    response.status = 206;
    response.set_header("content-range",
                        fmt::format("bytes {}-{}/{}", choice.range.first, choice.range.last, size));
    body->offset = choice.range.first;
    // Both ends are inclusive, hence the added one: 100-199 is 100 bytes.
    body->length = choice.range.last - choice.range.first + 1;
  } else {
    body->length = size;
  }
  response.file = std::move(body);
  return response;
}

}  // namespace quiltra::server
