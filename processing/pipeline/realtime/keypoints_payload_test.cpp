/*
 * Checks the binary keypoints message from both ends: raw bytes for the header and footer, and
 * decoded JSON for the blocks. Two tests build single messages through the one-shot function, and
 * a table of cases runs through one shared writer, so state left by one case would show up in the
 * next. Expected sizes are written as plain numbers rather than taken from the payload constants,
 * so a change of layout fails here.
 */
#include "processing/pipeline/realtime/keypoints_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "processing/testing/keypoints_message_decoder.h"
#include "processing/tracking/tracker_definition.h"
#include "runtime/types/numbers.h"

namespace quiltra::processing {
namespace {

using test_rig::decode_keypoints_message;
using runtime::NaN;

// Entries are appended in the order given, which the skeleton case relies on when it expects
// z_last before a_first.
PointPositions positions(std::vector<std::pair<std::string, Position3d>> entries) {
  PointPositions map;
  for (auto& [name, position] : entries) map.append_new(std::move(name), position);
  return map;
}

TEST(KeypointsPayload, AnEmptyRtmposeFrameIsOneBlockOf133EmptyRows) {
  // A named variable because keypoints_arrays is a reference member and needs a map that outlives
  // the input.
  const PointPositions none;
  const auto& points = RTMPOSE_WHOLEBODY_DEFINITION().tracked_points;
  const auto bytes = build_keypoints_payload({.frame_number = 3,
                                              .tracker_id = "rtmpose_wholebody",
                                              .point_names = points,
                                              .keypoints_arrays = none});
  // 24 header + 60 block header + 133 x 16 rows + 24 footer = 2236.
  ASSERT_EQ(bytes.size(), 2236u);
  const auto message = decode_keypoints_message(bytes);
  EXPECT_EQ(message["num_blocks"], 1);
  EXPECT_EQ(message["frame_number"], 3);
  const auto& block = message["blocks"][0];
  EXPECT_EQ(block["data_byte_length"], 2128);
  EXPECT_EQ(block["num_points"], 133);
  EXPECT_EQ(block["tracker_id"], "rtmpose_wholebody");
  EXPECT_EQ(block["camera_id"], "");
  // The data length is exactly 16 x 133 = 2128, which leaves no room for a names section, so the
  // decoder reports null rather than an empty list.
  EXPECT_TRUE(block["names"].is_null());
  // JSON has no NaN, so the decoded coordinates of a missing point appear as null; the zero marks
  // the point as not found.
  for (const auto& row : block["rows"])
    EXPECT_EQ(row, nlohmann::json::parse("[null, null, null, 0.0]"));
}

TEST(KeypointsPayload, HeaderOfFrame7WithTwoBlocks) {
  // The corner matches no requested name: the first block keeps one empty row for "a", and the
  // corner alone brings the block count to 2.
  const auto corners = positions({{"CharucoCorner-0", {1, 2, 3}}});
  const std::vector<std::string> names{"a"};
  const auto bytes = build_keypoints_payload(
      {.frame_number = 7, .tracker_id = "t", .point_names = names, .keypoints_arrays = corners});
  // Frame number 7 starts at byte 8 and the block count 2 at byte 16, both lowest byte first. A
  // count left at its placeholder would show as 0 here.
  const std::vector<std::uint8_t> header{3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0,
                                         0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 24), header);
  auto footer = header;
  footer[0] = 5;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 24, bytes.end()), footer);
}

// An absent skeleton reaches the writer as a null pointer and a present one may be an empty map;
// the table covers both, and neither yields a block.
struct BlockCase {
  std::string label;
  std::vector<std::string> point_names;
  PointPositions keypoints;
  std::optional<PointPositions> skeleton;
  bool embed_names = false;
  std::string tracker_id = "rtmpose_wholebody";
  // Expected blocks: tracker id, data length, names (null for none), rows.
  nlohmann::json blocks;
};

TEST(KeypointsPayload, BlocksFollowTheirCaseTable) {
  const std::string forty(40, 'a');
  // Data lengths with names are 4 + names + padding + 16 x rows. For p, p, q that is 4 + 6 + 2 +
  // 48 = 60; for the three sorted corners 4 + 55 + 1 + 48 = 108; for the two skeleton points 4 +
  // 15 + 1 + 32 = 52. Dropping the accented letter leaves "nz", so 4 + 3 + 1 + 16 = 24.
  const std::vector<BlockCase> cases{
      {"names and no points",
       {},
       {},
       {},
       true,
       "x",
       R"([{"tracker_id": "x", "data_byte_length": 8, "names": [], "rows": []}])"_json},
      {"two corners",
       {},
       positions({{"CharucoCorner-0", {1, 2, 3}}, {"CharucoCorner-1", {4, 5, 6}}}),
       {},
       false,
       "x",
       R"([{"tracker_id": "x", "data_byte_length": 0, "names": null, "rows": []},
           {"tracker_id": "calib3d", "data_byte_length": 68, "names": ["CharucoCorner-0", "CharucoCorner-1"],
            "rows": [[1, 2, 3, 1], [4, 5, 6, 1]]}])"_json},
      {"40-character id cut to 32",
       {"p"},
       {},
       {},
       false,
       forty,
       nlohmann::json::array({{{"tracker_id", std::string(32, 'a')},
                               {"data_byte_length", 16},
                               {"names", nullptr},
                               {"rows", R"([[null, null, null, 0.0]])"_json}}})},
      {"NaN x still visible, duplicates repeat",
       {"p", "p", "q"},
       positions({{"p", {NaN, 2, 3}}}),
       {},
       true,
       "x",
       R"([{"tracker_id": "x", "data_byte_length": 60, "names": ["p", "p", "q"],
            "rows": [[null, 2, 3, 1], [null, 2, 3, 1], [null, null, null, 0]]}])"_json},
      {"board names sorted by code point; skeleton in its own order",
       {},
       positions({{"CharucoCorner-2", {2, 0, 0}},
                  {"nose", {9, 9, 9}},
                  {"CharucoCorner-10", {10, 0, 0}},
                  {"ArucoMarkerCorner-1-0", {1, 1, 1}}}),
       positions({{"z_last", {1, 1, 1}}, {"a_first", {2, 2, 2}}}),
       false,
       "x",
       R"([{"tracker_id": "x", "data_byte_length": 0, "names": null, "rows": []},
           {"tracker_id": "calib3d", "data_byte_length": 108,
            "names": ["ArucoMarkerCorner-1-0", "CharucoCorner-10", "CharucoCorner-2"],
            "rows": [[1, 1, 1, 1], [10, 0, 0, 1], [2, 0, 0, 1]]},
           {"tracker_id": "skeleton3d", "data_byte_length": 52, "names": ["z_last", "a_first"],
            "rows": [[1, 1, 1, 1], [2, 2, 2, 1]]}])"_json},
      {"non-ASCII dropped, empty skeleton writes no block",
       {"n\xC3\xA9z"},
       {},
       PointPositions{},
       true,
       "t\xC3\xA9st",
       R"([{"tracker_id": "tst", "data_byte_length": 24, "names": ["nz"], "rows": [[null, null, null, 0]]}])"_json},
  };
  KeypointsPayloadWriter writer;  // one writer for every case: the reused buffer must not leak
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A view into the writer's buffer, so it has to be decoded and measured before the next case
    // builds.
    const auto bytes = writer.build({.frame_number = 1,
                                     .tracker_id = c.tracker_id,
                                     .point_names = c.point_names,
                                     .keypoints_arrays = c.keypoints,
                                     .skeleton_arrays = c.skeleton ? &*c.skeleton : nullptr,
                                     .embed_keypoint_names = c.embed_names});
    const auto message = decode_keypoints_message(bytes);
    // Fatal on purpose: with a wrong block count the loop below would index blocks that are not
    // there.
    ASSERT_EQ(message["num_blocks"], c.blocks.size());
    // Header and footer, 24 bytes each; the loop adds 60 for each block header plus its data.
    std::size_t expected_length = 48;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto& block = message["blocks"][i];
      const auto& expected = c.blocks[i];
      EXPECT_EQ(block["tracker_id"], expected["tracker_id"]);
      EXPECT_EQ(block["data_byte_length"], expected["data_byte_length"]);
      EXPECT_EQ(block["names"], expected["names"]);
      // The table's integers match the decoded floats because nlohmann::json compares numbers by
      // value.
      EXPECT_EQ(block["rows"], expected["rows"]);
      // Board corners share kind 0 with the first block; the skeleton alone has kind 1.
      EXPECT_EQ(block["kind"], block["tracker_id"] == "skeleton3d" ? 1 : 0);
      expected_length += 60 + expected["data_byte_length"].get<std::size_t>();
    }
    // Catches stray or missing bytes that the decoded fields would not reveal.
    EXPECT_EQ(bytes.size(), expected_length);
  }
}

}  // namespace
}  // namespace quiltra::processing
