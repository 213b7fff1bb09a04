// Range headers of file answers and their download names; the served bytes themselves are read
// back with curl and ffprobe in the server's process tests.

#include "server/api/http/file_response.h"

#include <gtest/gtest.h>

#include <string>

namespace quiltra::server {
namespace {

// One row of the table below; first and last are compared only when the kind is partial, so other
// rows leave them at zero.
struct RangeCase {
  std::string name;
  std::string header;
  RangeKind kind;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// GoogleTest finds this through argument-dependent lookup and shows the header when it prints a
// case.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.header; }

class ChooseRangeTest : public ::testing::TestWithParam<RangeCase> {};

// The size is fixed at 1000, so the last valid offset is 999.
TEST_P(ChooseRangeTest, OfAThousandBytes) {
  const RangeCase& c = GetParam();
  const RangeChoice choice = choose_range(c.header, 1000);
  EXPECT_EQ(choice.kind, c.kind);
  if (c.kind == RangeKind::partial) {
    EXPECT_EQ(choice.range.first, c.first);
    EXPECT_EQ(choice.range.last, c.last);
  }
}

// The rows separate ranges that cannot be met from headers that are ignored: "1000-" starts one
// past the last byte and is unsatisfiable, while a reversed range or a list gives the whole file.
// In Negative the first dash opens the range, so "1-2" is read as a suffix length and fails to
// parse. The lambda turns each row's name into a test name, so names must be unique and hold no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseRangeTest,
    ::testing::Values(RangeCase{"None", "", RangeKind::whole},
                      RangeCase{"Closed", "bytes=100-199", RangeKind::partial, 100, 199},
                      RangeCase{"Open", "bytes=900-", RangeKind::partial, 900, 999},
                      RangeCase{"Suffix", "bytes=-100", RangeKind::partial, 900, 999},
                      RangeCase{"SuffixLongerThanFile", "bytes=-5000", RangeKind::partial, 0, 999},
                      RangeCase{"LastClamped", "bytes=990-5000", RangeKind::partial, 990, 999},
                      RangeCase{"UnitCaseAndBlanks", "Bytes= 1-2 ", RangeKind::partial, 1, 2},
                      RangeCase{"PastTheEnd", "bytes=1000-", RangeKind::unsatisfiable},
                      RangeCase{"EmptySuffix", "bytes=-0", RangeKind::unsatisfiable},
                      RangeCase{"Reversed", "bytes=5-1", RangeKind::whole},
                      RangeCase{"Several", "bytes=0-1,5-6", RangeKind::whole},
                      RangeCase{"OtherUnit", "items=0-1", RangeKind::whole},
                      RangeCase{"Garbage", "bytes=a-b", RangeKind::whole},
                      RangeCase{"Negative", "bytes=-1-2", RangeKind::whole}),
    [](const auto& info) { return info.param.name; });

// With no bytes, even offset 0 lies past the end and a suffix has nothing to cover; an absent
// header still gives the whole, empty file.
TEST(ChooseRangeTest, AnEmptyFileHasNoSatisfiableRange) {
  EXPECT_EQ(choose_range("bytes=0-", 0).kind, RangeKind::unsatisfiable);
  EXPECT_EQ(choose_range("bytes=-1", 0).kind, RangeKind::unsatisfiable);
  EXPECT_EQ(choose_range("", 0).kind, RangeKind::whole);
}

TEST(ContentDispositionTest, PlainNamesQuotedOthersEncoded) {
  EXPECT_EQ(content_disposition("cam_0.mp4"), "attachment; filename=\"cam_0.mp4\"");
  // The blank becomes %20 and the ampersand %26, so the name differs from its encoding and takes
  // the extended form.
  EXPECT_EQ(content_disposition("cam 1&2.mp4"), "attachment; filename*=utf-8''cam%201%262.mp4");
  // Quotes and line breaks cannot reach the header.
  EXPECT_EQ(content_disposition("a\"\r\nb.mp4"), "attachment; filename*=utf-8''a%22%0D%0Ab.mp4");
}

}  // namespace
}  // namespace quiltra::server
