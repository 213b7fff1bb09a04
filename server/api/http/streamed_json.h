#pragma once
// A long JSON answer (a whole take's timestamps) written piece by piece into an unnamed temporary
// file and sent from it by the connection (FileBody), so that a request holds a small buffer
// rather than the answer and its document tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/system/unique_fd.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {

class StreamedJson {
 public:
  // OSError when no temporary file can be made.
  StreamedJson();

  // JSON text as it stands.
  void raw(std::string_view text);
  // A value written as json_response writes it (non-finite numbers as null).
  void value(const Json& value);
  // `"key":` (the key escaped).
  void key(std::string_view key);

  // Bytes written so far; rewind_to drops everything written after such a position.
  std::uint64_t position() const { return flushed_ + buffer_.size(); }
  void rewind_to(std::uint64_t position);

  // The answer, sent from the file.
  HttpResponse finish(int status = 200) &&;

 private:
  void flush();

  runtime::UniqueFd fd_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
};

}  // namespace quiltra::server
