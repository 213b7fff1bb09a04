/*
 * Splits request targets into decoded paths and query pairs, looks up headers, and builds the
 * JSON, detail and redirect answers that routes return. Targets are cut at '?', '&' and '=' before
 * percent-decoding, so an escaped separator stays part of its name or value. Header names are
 * compared exactly, so lookups on a request need lower-case names.
 */
#include "server/api/http/http_types.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace quiltra::server {

namespace {

// -1 marks a character that is no hex digit. The cast to unsigned char is needed because tolower
// is undefined for negative values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after '%'. A short or non-hex one, such as "%2" at the end or
    // "%zz", is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, 'A'. The byte skips the '+' rule below, so "%2B" stays a
        // plus sign even in a query.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty parts are dropped, the first '='
// splits, and repeated names are kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = part.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    pairs.emplace_back(decode(name, true), decode(value, true));
  }
  return pairs;
}

std::string HttpRequest::path() const {
  return percent_decode(std::string_view(target).substr(0, target.find('?')));
}

std::string HttpRequest::query_string() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::string HttpRequest::url() const {
  std::string host = header("host");
  return "http://" + (host.empty() ? std::string("localhost") : host) + target;
}

// Overwrites the first header of exactly that name or appends one, so repeated calls leave a
// single value.
void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [key, old] : headers) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

// The replace handler writes U+FFFD for invalid UTF-8, where nlohmann's default would throw while
// the answer is being built.
HttpResponse json_response(const Json& body, int status) {
  HttpResponse response;
  response.status = status;
  // Non-finite numbers become null (nlohmann writes them so).
  response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

HttpResponse detail_response(int status, const Json& detail) {
  return json_response(Json{{"detail", detail}}, status);
}

HttpResponse abandoned_response() {
  return detail_response(499, "The client closed the connection");
}

HttpResponse redirect_response(std::string location, int status) {
  HttpResponse response;
  response.status = status;
  // A redirect has no body, so the default application/json is removed.
  response.content_type.clear();
  response.set_header("location", std::move(location));
  return response;
}

// A status without a case here gets an empty reason.
std::string status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 499:
      return "Client Closed Request";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

}  // namespace quiltra::server
