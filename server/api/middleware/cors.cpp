/*
 * Judges requests by their method and headers: which origins may read answers, and which requests
 * are refused. Origins and Host values share one loopback check on the host and port; an origin
 * may also match the policy's own list. The refusals are layered: refuse_cross_site adds a
 * sec-fetch-site test to refuse_foreign, which adds the origin test to refuse_foreign_host. An
 * empty optional means that the request may go on.
 */
#include "server/api/middleware/cors.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "runtime/utilities/text_cut.h"

namespace quiltra::server {
namespace {

// Empty text is not a number, so "localhost:" with nothing after the colon is refused. The
// unsigned char matters because std::isdigit is undefined for negative values.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host" or "host:port" (IPv6 in brackets) names a loopback address.
bool is_loopback_authority(std::string_view authority) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = runtime::ascii_lower(authority.substr(0, close + 1));
    auto rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) return false;
    // Compared as text: a longer spelling of the same IPv6 address does not match.
    return host == "[::1]";
  }
  // Without a colon, substr gets npos as its length and the host is the whole text.
  auto colon = authority.find(':');
  host = runtime::ascii_lower(authority.substr(0, colon));
  if (colon != std::string_view::npos && !is_digits(authority.substr(colon + 1))) return false;
  // A name may end in the root's dot; an address may not.
  if (host == "localhost" || host == "localhost.") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    auto part = std::string_view(host).substr(start, dot - start);
    // Digits and length are settled before std::stoi, which throws on text without a number or on
    // one too large for int.
    if (!is_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (runtime::ascii_lower(origin.substr(0, scheme.size())) == scheme) {
      return is_loopback_authority(origin.substr(scheme.size()));
    }
  }
  return false;
}

bool is_loopback_host(std::string_view host) { return is_loopback_authority(host); }

CorsPolicy CorsPolicy::from_environment() {
  std::vector<std::string> origins;
  if (const char* value = std::getenv(ALLOWED_ORIGINS_ENV)) {
    std::string_view text(value);
    while (!text.empty()) {
      auto comma = text.find(',');
      std::string origin(runtime::trimmed(text.substr(0, comma), " \t"));
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (!origin.empty()) origins.push_back(runtime::ascii_lower(origin));
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
  }
  return CorsPolicy(std::move(origins));
}

bool CorsPolicy::is_allowed_origin(std::string_view origin) const {
  if (is_loopback_origin(origin)) return true;
  // Only the request's origin is lowered here, so a list passed to the constructor must already be
  // in lower case to match.
  std::string wanted = runtime::ascii_lower(origin);
  return std::find(extra_origins_.begin(), extra_origins_.end(), wanted) != extra_origins_.end();
}

std::optional<HttpResponse> CorsPolicy::preflight(const HttpRequest& request) const {
  if (request.method != "OPTIONS" || !request.has_header("origin") ||
      !request.has_header("access-control-request-method")) {
    return std::nullopt;
  }
  std::string origin = request.header("origin");
  if (!is_allowed_origin(origin)) return detail_response(400, "Disallowed CORS origin");
  HttpResponse response;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "OK";
  // The origin is echoed because browsers do not accept "*" together with credentials; Vary below
  // keeps caches from reusing the answer for another origin.
  response.set_header("access-control-allow-origin", origin);
  response.set_header("access-control-allow-credentials", "true");
  response.set_header("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  std::string asked = request.header("access-control-request-headers");
  if (!asked.empty()) response.set_header("access-control-allow-headers", asked);
  response.set_header("access-control-max-age", "600");
  response.set_header("vary", "Origin");
  return response;
}

void CorsPolicy::add_headers(const HttpRequest& request, HttpResponse& response) const {
  std::string origin = request.header("origin");
  if (origin.empty() || !is_allowed_origin(origin)) return;
  response.set_header("access-control-allow-origin", origin);
  response.set_header("access-control-allow-credentials", "true");
  response.set_header("vary", "Origin");
}

std::optional<HttpResponse> CorsPolicy::refuse_cross_site(const HttpRequest& request) const {
  // Consulted only without an Origin; a request that has one is judged by it.
  if (!request.has_header("origin") && runtime::ascii_lower(request.header("sec-fetch-site")) == "cross-site") {
    return detail_response(403, "Cross-site request refused");
  }
  return refuse_foreign(request);
}

std::optional<HttpResponse> CorsPolicy::refuse_foreign(const HttpRequest& request) const {
  // An allowed origin may be another site on purpose (an origin named in the setting).
  if (request.has_header("origin") && !is_allowed_origin(request.header("origin"))) {
    return detail_response(403, "Request from origin " + request.header("origin") + " refused");
  }
  return refuse_foreign_host(request);
}

std::optional<HttpResponse> CorsPolicy::refuse_foreign_host(const HttpRequest& request) const {
  if (request.has_header("host") && !is_loopback_host(request.header("host"))) {
    return detail_response(403, "Request for host " + request.header("host") + " refused");
  }
  return std::nullopt;
}

}  // namespace quiltra::server
