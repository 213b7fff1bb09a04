#pragma once
// The request-logging layer: every HTTP request is logged at API level after its route ran, with
// its body; failures (status 400 and above) at ERROR with the answer's body; answers with status
// 425 (a job still running, polled by the front end) leave no line at all. Whatever a client
// sends, each line stays bounded: bodies and echoed answers are cut with a note.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include "server/api/http/http_types.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quiltra::server {

// Bodies up to this size that are JSON are logged re-indented; a larger body is never parsed
// for the log, so a log line costs no more than the bytes it shows.
inline constexpr std::size_t INDENTED_BODY_MAX_BYTES = 64 * 1024;

// The body as it is logged: JSON re-written with an indentation of 2 (json.dumps(indent=2)) when
// it is at most INDENTED_BODY_MAX_BYTES, else its text as received, else "<binary data, <n>
// bytes>" when the part that would be shown is not UTF-8. A long text is cut (MAX_ECHOED_CHARS)
// with a note saying so.
std::string request_body_text(std::string_view body);
// "Received request: <METHOD> <url>. No body." or "... Body:\n<body text>".
std::string received_line(const HttpRequest& request);

bool is_valid_utf8(std::string_view text);

using NextHandler = std::function<boost::asio::awaitable<HttpResponse>()>;

// Runs `next` and logs as described above. A failure of `next` is logged ("Request EXCEPTION: ...",
// then the traceback) and passed on.
boost::asio::awaitable<HttpResponse> log_requests(const HttpRequest& request, NextHandler next);

}  // namespace quiltra::server
