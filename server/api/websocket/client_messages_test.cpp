/*
 * Checks how client texts are classified and what the schema collection contains. The message
 * tests feed raw strings to read_client_text and compare kind, frame number, sizes and problem
 * text, separating malformed sizes from sizes that are merely unusable. The last test walks the
 * collected schemas for order, keys and connections, and passes only when both canonical models
 * load.
 */
#include "server/api/websocket/client_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/api/websocket/tracker_schemas.h"

namespace quiltra::server {
namespace {

using Kind = ClientTextMessage::Kind;

TEST(ClientTextMessage, PlainTextKinds) {
  const struct {
    std::string text;
    Kind kind;
  } cases[] = {
      {"ping", Kind::PING},        {"pingXYZ", Kind::PING},      {"pong", Kind::PONG},
      {"pong!", Kind::PONG},       {"hello", Kind::OTHER_TEXT},  {" ping", Kind::OTHER_TEXT},
      {"", Kind::OTHER_TEXT},      {"PING", Kind::OTHER_TEXT},
  };
  // Ping and pong match as case-sensitive prefixes at the very start: "pingXYZ" counts, "PING" and
  // " ping" do not.
  for (const auto& c : cases) EXPECT_EQ(read_client_text(c.text).kind, c.kind) << c.text;
}

TEST(ClientTextMessage, MalformedJsonIsReportedNotThrown) {
  // The inputs fail at different steps: the parser, the object check and the frame number check.
  // The run of 100000 brackets also checks that deep nesting ends in a report and not in an
  // exhausted stack.
  for (const std::string& text : std::vector<std::string>{"{broken", "[1,2]", "  [", R"({"frameNumber": "x"})",
                                                        R"({"frameNumber": null})", R"({"frameNumber": 1.5})",
                                                        std::string(100000, '[')}) {
    const auto message = read_client_text(text);
    EXPECT_EQ(message.kind, Kind::MALFORMED) << text.substr(0, 40);
    EXPECT_FALSE(message.problem.empty());
  }
  // With position 0, rfind can match only at the start, so 0 means that the problem begins with
  // this prefix.
  EXPECT_EQ(read_client_text("{broken").problem.rfind("Failed to decode JSON message: ", 0), 0u);
}

TEST(ClientTextMessage, UnhandledObjectListsItsKeys) {
  const auto message = read_client_text(R"( {"a": 1, "b": [2]})");
  EXPECT_EQ(message.kind, Kind::UNHANDLED_JSON);
  EXPECT_EQ(message.problem, "['a', 'b']");
}

TEST(ClientTextMessage, AcknowledgementTakesFrameNumberAndUsableSizes) {
  auto ack = read_client_text(
      R"({"frameNumber": 41, "displayImageSizes": {"0": {"width": 320, "height": 180.5}, "1": {"width": 0, "height": 9}, "2": {"height": 5}}})");
  ASSERT_EQ(ack.kind, Kind::FRAME_ACK);
  EXPECT_EQ(ack.frame_number, 41);
  ASSERT_TRUE(ack.display_image_sizes);
  // Only camera "0" remains: "1" has width 0, and "2" has no width, which reads as 0.
  ASSERT_EQ(ack.display_image_sizes->size(), 1u);
  EXPECT_EQ(ack.display_image_sizes->at("0").width, 320.0);
  EXPECT_EQ(ack.display_image_sizes->at("0").height, 180.5);
  EXPECT_FALSE(ack.keep_display_image_sizes);

  // No usable camera, no sizes, null sizes: the sizes become null.
  for (std::string text : {R"({"frameNumber": 7, "displayImageSizes": {"0": {"width": 0, "height": 180}}})",
                           R"({"frameNumber": 7})", R"({"frameNumber": 7.0, "displayImageSizes": null})"}) {
    ack = read_client_text(text);
    ASSERT_EQ(ack.kind, Kind::FRAME_ACK) << text;
    // The third text sends 7.0, a float without a fraction, which is read as 7.
    EXPECT_EQ(ack.frame_number, 7);
    EXPECT_FALSE(ack.display_image_sizes) << text;
    EXPECT_FALSE(ack.keep_display_image_sizes) << text;
  }
}

TEST(ClientTextMessage, MalformedSizesKeepTheEarlierOnesButTakeTheFrameNumber) {
  // One case for each check: the whole value is no map, a camera's size is no map, a width is no
  // number.
  for (std::string sizes : {R"([1, 2])", R"({"0": 5})", R"({"0": {"width": "wide", "height": 2}})"}) {
    const auto ack = read_client_text(R"({"frameNumber": 12, "displayImageSizes": )" + sizes + "}");
    ASSERT_EQ(ack.kind, Kind::FRAME_ACK) << sizes;
    EXPECT_EQ(ack.frame_number, 12);
    EXPECT_TRUE(ack.keep_display_image_sizes) << sizes;
    EXPECT_FALSE(ack.problem.empty());
  }
}

TEST(TrackerSchemas, FourSchemasInOrderEachWithNamePointsConnections) {
  const auto schemas = collect_active_tracker_schemas();
  std::vector<std::string> names;
  for (const auto& [name, schema] : schemas.items()) {
    names.push_back(name);
    EXPECT_EQ(schema["name"], name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema.items()) keys.push_back(key);
    // Ordered JSON iterates in insertion order, so this pins the order of the keys as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "tracked_points", "connections"}));
    EXPECT_FALSE(schema["tracked_points"].empty()) << name;
    // Every connection joins two of the schema's own points.
    for (const auto& connection : schema["connections"]) {
      ASSERT_EQ(connection.size(), 2u);
      for (const auto& point : connection) {
        EXPECT_NE(std::find(schema["tracked_points"].begin(), schema["tracked_points"].end(), point),
                  schema["tracked_points"].end())
            << name << ": " << point;
      }
    }
  }
  // A canonical model that fails to load is left out without an exception, so it shows up here as
  // a missing name.
  EXPECT_EQ(names, (std::vector<std::string>{"rtmpose_wholebody", "mediapipe_wholebody", "canonical_body",
                                             "canonical_hand"}));
  EXPECT_EQ(schemas["rtmpose_wholebody"]["tracked_points"].size(), 133u);
}

}  // namespace
}  // namespace quiltra::server
