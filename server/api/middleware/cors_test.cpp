// Refusals of routes that read files a client names: a foreign Origin or a rebound host name is
// refused, a plain request without Origin goes on (unlike the state-changing routes' rule).

#include "server/api/middleware/cors.h"

#include <gtest/gtest.h>

namespace quiltra::server {
namespace {

HttpRequest get_with(HeaderList headers) {
  HttpRequest request;
  request.method = "GET";
  request.target = "/quiltra/playback/recordings";
  request.headers = std::move(headers);
  return request;
}

TEST(CorsRefuseForeignTest, ForeignOriginsAndHostsAreRefused) {
  const CorsPolicy policy({"app://quiltra"});
  struct Case {
    HeaderList headers;
    bool refused;
  };
  const Case cases[] = {
      {{{"host", "localhost:53117"}}, false},
      {{{"host", "127.0.0.1:53117"}, {"origin", "http://localhost:5173"}}, false},
      {{{"host", "localhost:53117"}, {"origin", "app://quiltra"}}, false},
      {{{"host", "localhost:53117"}, {"sec-fetch-site", "cross-site"}},
       false},  // a media element's GET
      {{{"host", "localhost:53117"}, {"origin", "http://evil.example"}}, true},
      {{{"host", "evil.example"}}, true},
      {{{"host", "evil.example:53117"}, {"origin", "http://localhost:5173"}}, true},
      // The root's trailing dot names the same host; an address has no such form.
      {{{"host", "localhost.:53117"}, {"origin", "http://LOCALHOST.:5173"}}, false},
      {{{"host", "localhost."}}, false},
      {{{"host", "localhost.."}}, true},
      {{{"host", "127.0.0.1.:53117"}}, true},
      {{{"host", "localhost.evil.example"}}, true},
      {{{"host", "evil.localhost."}}, true},
  };
  for (const auto& c : cases) {
    auto refusal = policy.refuse_foreign(get_with(c.headers));
    EXPECT_EQ(refusal.has_value(), c.refused) << c.headers.back().second;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403);
    }
  }
  // The state-changing rule still refuses a cross-site request without Origin.
  EXPECT_TRUE(policy.refuse_cross_site(
      get_with({{"host", "localhost"}, {"sec-fetch-site", "cross-site"}})));
}

}  // namespace
}  // namespace quiltra::server
