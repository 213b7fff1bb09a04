/*
 * Wraps a route's handler, times it and writes the log lines once the outcome is known.
 * log_requests awaits the handler and then chooses by outcome: exception, status 425, failure or
 * success. The helpers turn bodies into bounded text and replace what is not UTF-8 with a note of
 * its size.
 */
#include "server/api/middleware/request_logging.h"

#include "runtime/errors.h"
#include "runtime/logs/exception_trace.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/json_parse.h"
#include "runtime/utilities/py_format.h"
#include "server/api/http/json_body.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

namespace quiltra::server {
namespace {

auto& request_logging_logger = runtime::get_logger("server.api.middleware.request_logging");

// The steady clock keeps the duration right when the system's time is changed meanwhile.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The text is copied into a Json value, so the callers here pass text_prefix() of a body and not
// the whole body.
bool is_valid_utf8(std::string_view text) {
  // The JSON writer checks UTF-8 strictly (overlong forms and surrogates included).
  try {
    (void)Json(std::string(text)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string request_body_text(std::string_view body) {
  if (body.size() <= INDENTED_BODY_MAX_BYTES) {
    // A parse failure caught here is not an error: the body falls through to the plain-text form
    // below.
    try {
      auto printed = runtime::py_json_dumps_bounded(runtime::parse_json(body), 2, MAX_ECHOED_CHARS);
      return printed.complete ? printed.text : printed.text + "... [truncated]";
    } catch (const Json::exception&) {
    } catch (const ValueError&) {
    }
  }
  // Only the part that is shown is looked at: logging a large body costs the same as a small one.
  if (is_valid_utf8(text_prefix(body))) return truncated_text(body);
  return fmt::format("<binary data, {} bytes>", body.size());
}

std::string received_line(const HttpRequest& request) {
  if (request.body.empty()) return fmt::format("Received request: {} {}. No body.", request.method, request.url());
  return fmt::format("Received request: {} {}. Body:\n{}", request.method, request.url(), request_body_text(request.body));
}

boost::asio::awaitable<HttpResponse> log_requests(const HttpRequest& request, NextHandler next) {
  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  try {
    response = co_await next();
  } catch (const std::exception& error) {
    request_logging_logger.error(
        "Request EXCEPTION: {} {} failed in {:.6f}s with exception: {}: {}", request.method,
        request.url(), seconds_since(start), exception_kind_name(error),
        truncated_text(error.what()));
    // The trace call takes no argument and relies on the exception still being handled, so it
    // belongs inside this catch block.
    request_logging_logger.error("Traceback:\n{}", runtime::current_exception_trace().value_or(""));
    throw;
  }
  // Taken before any body is formatted, so the time spent on logging is not counted.
  const double elapsed = seconds_since(start);
  // Checked ahead of the received line, so that a polling request leaves neither line.
  if (response.status == 425) co_return response;
  // The line goes in as an argument, not as the format, so braces in a JSON body are not read as
  // placeholders.
  request_logging_logger.api("{}", received_line(request));
  if (response.status >= 400) {
    if (is_valid_utf8(text_prefix(response.body))) {
      request_logging_logger.error("Request FAILED: {} {} [{}] in {:.6f}s - Error: {}",
                                   request.method, request.url(), response.status, elapsed,
                                   truncated_text(response.body));
    } else {
      request_logging_logger.error(
          "Request FAILED: {} {} [{}] in {:.6f}s - Error body could not be decoded (length: {} "
          "bytes)",
          request.method, request.url(), response.status, elapsed, response.body.size());
    }
  } else {
    request_logging_logger.api(
        "Handled Request: {} processed in {:.6f} seconds and returned status code: {}",
        request.url(), elapsed, response.status);
  }
  co_return response;
}

}  // namespace quiltra::server
