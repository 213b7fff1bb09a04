#pragma once
// Cross-origin rules of the HTTP server. Browsers may read answers only for loopback origins
// (http or https on localhost, 127.0.0.0/8 or [::1], any port) and the origins named in the
// setting QUILTRA_ALLOWED_ORIGINS (comma-separated, e.g. "app://quiltra,http://192.168.1.5:3000").
// Requests that change state are refused when a browser marks them cross-site, or when they carry
// an Origin that is not allowed or a Host that is not loopback (a rebound DNS name).

#include "server/api/http/http_types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::server {

inline constexpr const char* ALLOWED_ORIGINS_ENV = "QUILTRA_ALLOWED_ORIGINS";

bool is_loopback_origin(std::string_view origin);
// A Host header naming a loopback address or "localhost" (also as "localhost."), with or without a
// port.
bool is_loopback_host(std::string_view host);

class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> extra_origins = {}) : extra_origins_(std::move(extra_origins)) {}
  // The extra origins from QUILTRA_ALLOWED_ORIGINS.
  static CorsPolicy from_environment();

  bool is_allowed_origin(std::string_view origin) const;

  // The answer to a pre-flight request (OPTIONS with Origin and Access-Control-Request-Method):
  // 200 with the allow headers, or 400 "Disallowed CORS origin". Nothing for other requests.
  std::optional<HttpResponse> preflight(const HttpRequest& request) const;
  // Adds the allow headers to an answer for an allowed Origin.
  void add_headers(const HttpRequest& request, HttpResponse& response) const;
  // 403 for a state-changing request from another site; nothing when it may go on.
  std::optional<HttpResponse> refuse_cross_site(const HttpRequest& request) const;
  // 403 for an Origin that is not allowed or a Host that is not loopback; a request without Origin
  // goes on (a media element's plain GET). For routes that read files a client names.
  std::optional<HttpResponse> refuse_foreign(const HttpRequest& request) const;
  // 403 for a Host that is not loopback: a page on a rebound DNS name reads nothing. Applied to
  // every route; a request without Host goes on (HTTP/1.0: the server refuses HTTP/1.1 without
  // one, and any request with two).
  std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& request) const;

 private:
  std::vector<std::string> extra_origins_;
};

}  // namespace quiltra::server
