// A streamed answer stops between its pieces once its client has gone, and refuses to grow past
// its bound naming what it answers for; within both it is the JSON it was given.

#include "server/api/http/streamed_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace quiltra::server {
namespace {

std::string body_of(const HttpResponse& response) {
  std::string body(response.file->length, '\0');
  EXPECT_EQ(::pread(response.file->fd.get(), body.data(), body.size(), 0),
            static_cast<ssize_t>(body.size()));
  return body;
}

// Writes `values` numbers as one JSON array.
void write_numbers(StreamedJson& out, int values) {
  out.raw("[");
  for (int i = 0; i < values; ++i) {
    if (i > 0) out.raw(",");
    out.value(Json(i + 0.5));
  }
  out.raw("]");
}

TEST(StreamedJson, StopsWhenItsClientGoesAndRefusesToGrowPastItsBound) {
  std::atomic<bool> gone = false;
  HttpRequest request;
  request.client_gone = [&gone] { return gone.load(); };

  {
    StreamedJson out(request, "take.1");
    write_numbers(out, 3);
    EXPECT_EQ(body_of(std::move(out).finish()), "[0.5,1.5,2.5]");
  }
  {
    StreamedJson out(request, "take.1");
    write_numbers(out, 1000);
    gone = true;
    EXPECT_THROW(write_numbers(out, 1'000'000), ClientGone);
    gone = false;
  }
  {
    StreamedJson out(request, "take.1", 1 << 20);
    try {
      write_numbers(out, 1'000'000);
      ADD_FAILURE() << "grew past its bound";
    } catch (const HTTPException& error) {
      EXPECT_EQ(error.status(), 507);
      EXPECT_EQ(error.detail(), "The answer for 'take.1' would be larger than 1 MiB; it is not sent");
    }
  }
}

}  // namespace
}  // namespace quiltra::server
