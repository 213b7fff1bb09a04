/*
 * Runs tables of ids through number extraction and through the matching steps, then checks the
 * raising variant's error text. Table rows are test parameters, so a new case needs just a new
 * row.
 */
#include "processing/tasks/calibration/camera_id_resolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quiltra::processing {
namespace {

struct NumberCase {
  std::string id;
  std::optional<long long> number;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.id; }

class CameraNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CameraNumber, FromId) { EXPECT_EQ(camera_number_from_id(GetParam().id), GetParam().number); }

// The limit of 20 shows in several rows: "25" gives none, while "cam100" gives 100 because the
// prefix form has no such limit. "video_33_sync_4" gives none although it ends in 4, whereas
// "take123_4" gives 4.
INSTANTIATE_TEST_SUITE_P(
    Ids, CameraNumber,
    ::testing::Values(NumberCase{"7", 7}, NumberCase{"007", 7}, NumberCase{"25", std::nullopt},
                      NumberCase{"webcam3", 3}, NumberCase{"Camera_Two", 2},
                      NumberCase{"cam100", 100}, NumberCase{"cam-twelve", 12},
                      NumberCase{"CAM seventeen", 17}, NumberCase{"video_03_sync", 3},
                      NumberCase{"video_33_sync_4", std::nullopt}, NumberCase{"take123_4", 4},
                      NumberCase{"abc", std::nullopt}, NumberCase{"x1", std::nullopt}));

struct ResolveCase {
  std::string name;
  std::string query;
  std::vector<std::string> candidates;
  // Empty both for no match and for a tie; the resolver does not tell them apart.
  std::optional<std::string> expected;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveCameraId : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveCameraId, Ladder) {
  const auto& c = GetParam();
  EXPECT_EQ(resolve_camera_id(c.query, c.candidates), c.expected);
}

// In OneNeverTen both candidates carry 10, so a text search for "1" would match wrongly. In
// ExactBeatsNumber both carry 1 and the exact text decides. The lambda turns the name field into
// the test name, so names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveCameraId,
    ::testing::Values(
        ResolveCase{"DigitToCamPrefix", "0", {"cam_0", "cam_1"}, "cam_0"},
        ResolveCase{"CamPrefixToDigit", "cam_1", {"1", "2"}, "1"},
        ResolveCase{"AboveDigitLimit", "25", {"25x"}, std::nullopt},
        ResolveCase{"ExactWithoutNumber", "abc", {"abc"}, "abc"},
        ResolveCase{"ExactBeatsNumber", "1", {"cam_1", "1"}, "1"},
        ResolveCase{"ExactOneNotTen", "1", {"10", "1"}, "1"},
        ResolveCase{"OneNeverTen", "1", {"10", "cam_10"}, std::nullopt},
        ResolveCase{"TwoCandidatesShareNumber", "1", {"cam_1", "video_01"}, std::nullopt},
        ResolveCase{"NumberWord", "camera_two", {"cam_1", "cam_2"}, "cam_2"}),
    [](const auto& info) { return info.param.name; });

TEST(ResolveCameraIdOrRaise, NamesQueryCandidatesAndContext) {
  const std::vector<std::string> candidates{"a", "b"};
  try {
    resolve_camera_id_or_raise("zzz", candidates, "pin_camera_to_origin");
    FAIL();
  } catch (const KeyError& e) {  // a lookup failure for callers
    EXPECT_STREQ(e.what(),
                 "Could not resolve camera_id 'zzz' against ['a', 'b'] [pin_camera_to_origin]. "
                 "Tried exact match then heuristic index extraction (cam-prefix / trailing-int / "
                 "digit). Verify that the camera_ids on both sides agree exactly, or share a common "
                 "cam-prefix or trailing-integer pattern.");
  }
  // No exact match here; the shared number 1 selects the second candidate.
  EXPECT_EQ(resolve_camera_id_or_raise("cam_1", std::vector<std::string>{"0", "1"}), "1");
}

TEST(ResolveCameraIdOrRaise, AmbiguousNumberNamesTheTiedCandidates) {
  const std::vector<std::string> candidates{"cam_1", "video_01", "cam_2"};
  try {
    resolve_camera_id_or_raise("1", candidates);
    FAIL();
  } catch (const CameraIdMismatchError& e) {
    const std::string message = e.what();
    // The closing bracket right after 'video_01' tells the tied list from the full candidate list,
    // which goes on with 'cam_2'.
    EXPECT_NE(message.find("['cam_1', 'video_01']"), std::string::npos) << message;
    EXPECT_NE(message.find("ambiguous"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quiltra::processing
