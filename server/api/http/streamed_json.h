#pragma once
// A long JSON answer (a whole take's timestamps) written piece by piece into an unnamed temporary
// file and sent from it by the connection (FileBody), so that a request holds a small buffer
// rather than the answer and its document tree. Between pieces it stops when its client has gone
// (ClientGone), and it refuses (507, naming what it answers for) to grow past
// MAX_STREAMED_ANSWER_BYTES: the temporary folder may be memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/system/unique_fd.h"
#include "server/api/http/http_types.h"

namespace quiltra::server {

inline constexpr std::uint64_t MAX_STREAMED_ANSWER_BYTES = 1ull << 30;

class StreamedJson {
 public:
  // The answer to `request` about `subject` (a take's name, for the refusal). OSError when no
  // temporary file can be made.
  StreamedJson(const HttpRequest& request, std::string subject,
               std::uint64_t max_bytes = MAX_STREAMED_ANSWER_BYTES);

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

  const HttpRequest& request_;
  std::string subject_;
  std::uint64_t max_bytes_;
  runtime::UniqueFd fd_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
};

}  // namespace quiltra::server
