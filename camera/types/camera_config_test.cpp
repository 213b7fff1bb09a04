/*
 * Checks the settings of one camera and of a group through their JSON forms, and through the
 * values derived from them. The single-camera tests cover defaults, round trip, refused types, the
 * id rule and, by a parameterized suite, orientation and shape. The group test goes through
 * camera_configs_from_json and compares whole messages, so rewording an error there means changing
 * the expected text here.
 */
#include "camera/types/camera_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::camera {
namespace {

using Json = nlohmann::ordered_json;

// An empty object shows the defaults after validate() has run, which is why the name is
// "Camera-000" and not the default text itself.
TEST(CameraConfig, DefaultsAndDefaultNameReplaced) {
  const auto empty = Json::object().get<CameraConfig>();
  EXPECT_EQ(empty.camera_id, "000");
  EXPECT_EQ(empty.camera_name, "Camera-000");
  EXPECT_EQ(empty.resolution, (ImageResolution{720, 1280}));
  EXPECT_EQ(empty.exposure, -7);
  EXPECT_EQ(empty.framerate, -1.0);
  EXPECT_EQ(empty.rotation, RotationTypes::NO_ROTATION);
  EXPECT_EQ(empty.capture_fourcc, "MJPG");
  EXPECT_EQ(empty.writer_fourcc, "X264");

  EXPECT_EQ(Json({{"camera_id", "a1b2"}}).get<CameraConfig>().camera_name, "Camera-a1b2");
  // Giving the default name explicitly has the same effect as leaving it out.
  EXPECT_EQ(Json({{"camera_id", "a1b2"}, {"camera_name", "Default Camera"}})
                .get<CameraConfig>()
                .camera_name,
            "Camera-a1b2");
  // A name of one's own survives, and an unknown key next to it raises nothing.
  EXPECT_EQ(Json({{"camera_name", "Left"}, {"unknown_key", 1}}).get<CameraConfig>().camera_name,
            "Left");
}

TEST(CameraConfig, JsonRoundTripKeepsFieldOrderAndRotationCode) {
  CameraConfig config;
  config.camera_id = "cam1";
  config.rotation = RotationTypes::COUNTERCLOCKWISE_90;
  config.framerate = 29.97;
  // Needed for the comparison at the end: parsing runs validate() and renames the camera to
  // "Camera-cam1", so a config that still had the default name would not come back equal.
  config.validate();
  const Json json = config;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // Compared as a list, so a moved key fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "camera_id", "camera_index", "camera_name", "use_this_camera", "resolution",
                      "color_channels", "pixel_format", "exposure_mode", "exposure", "framerate",
                      "rotation", "capture_fourcc", "writer_fourcc"}));
  EXPECT_EQ(json["rotation"], 2);
  EXPECT_EQ(json["resolution"], Json({{"height", 720}, {"width", 1280}}));
  EXPECT_EQ(json.get<CameraConfig>(), config);
}

// Each object breaks one rule: text for an integer, a resolution without its width, a rotation
// code beyond 2, text for a number, and a fraction for an integer.
TEST(CameraConfig, WrongFieldTypesAreRefused) {
  for (const Json& bad :
       {Json({{"camera_index", "zero"}}), Json({{"resolution", {{"height", 720}}}}),
        Json({{"rotation", 5}}), Json({{"framerate", "fast"}}), Json({{"exposure", 1.5}})}) {
    EXPECT_THROW(bad.get<CameraConfig>(), ValueError) << bad.dump();
  }
  // The counterpart to 1.5 above: a float without a fractional part is taken as an integer.
  EXPECT_EQ(Json({{"exposure", -6.0}}).get<CameraConfig>().exposure, -6);
}

// One row of the shape table: the configured size, rotation and channel count, followed by the
// orientation and shape expected from them.
struct ShapeCase {
  const char* name;
  int height, width;
  RotationTypes rotation;
  int channels;
  OrientationTypes orientation;
  std::vector<int> shape;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures, instead
// of the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CameraConfigShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(CameraConfigShape, OrientationAndImageShape) {
  const auto& c = GetParam();
  CameraConfig config;
  config.resolution = {c.height, c.width};
  config.rotation = c.rotation;
  config.color_channels = c.channels;
  EXPECT_EQ(config.orientation(), c.orientation);
  EXPECT_EQ(config.image_shape(), c.shape);
}

// Clockwise swaps the sides, Upside shows that a half turn does not, SquareRotated pins that equal
// sides win over a quarter turn, and Mono drops the channel count. The lambda makes these names
// part of the test names, so they must be unique and limited to characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Cases, CameraConfigShape,
                         testing::Values(ShapeCase{"Clockwise",
                                                   720,
                                                   1280,
                                                   RotationTypes::CLOCKWISE_90,
                                                   3,
                                                   OrientationTypes::PORTRAIT,
                                                   {1280, 720, 3}},
                                         ShapeCase{"Upside",
                                                   720,
                                                   1280,
                                                   RotationTypes::ROTATE_180,
                                                   3,
                                                   OrientationTypes::LANDSCAPE,
                                                   {720, 1280, 3}},
                                         ShapeCase{"SquareRotated",
                                                   720,
                                                   720,
                                                   RotationTypes::COUNTERCLOCKWISE_90,
                                                   3,
                                                   OrientationTypes::SQUARE,
                                                   {720, 720, 3}},
                                         ShapeCase{"Mono",
                                                   480,
                                                   640,
                                                   RotationTypes::NO_ROTATION,
                                                   1,
                                                   OrientationTypes::LANDSCAPE,
                                                   {480, 640}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraConfig, NamesExtensionsAndTextForm) {
  EXPECT_EQ(rotation_int_to_name(5), "UNKNOWN_ROTATION");
  EXPECT_EQ(rotation_int_to_name(0), "CLOCKWISE_90");
  EXPECT_EQ(ImageResolution({720, 1280}).to_string(), "(720x1280)");
  CameraConfig config;
  config.writer_fourcc = "MJPG";
  EXPECT_EQ(config.video_file_extension(), "avi");
  config.writer_fourcc = "X264";
  EXPECT_EQ(config.video_file_extension(), "mp4");
  config.writer_fourcc = "WXYZ";
  // Caught by hand because the text is compared too, which EXPECT_THROW cannot do. FAIL() ends the
  // test if nothing is thrown.
  try {
    config.video_file_extension();
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Unrecognized writer_fourcc 'WXYZ' — not found in FOURCC_TO_EXTENSION");
  }
  // Searches for fragments, so other lines of the text may change freely. The defaults give 1280 /
  // 720 = 1.778 and 1280 * 720 * 3 / 1024 = 2700 KB.
  const std::string text = CameraConfig().to_string();
  EXPECT_NE(text.find("BASE CONFIG:"), std::string::npos);
  EXPECT_NE(text.find("aspect_ratio(w/h): 1.778"), std::string::npos);
  EXPECT_NE(text.find("image_size: 2700.000 KB"), std::string::npos);
}

// The two long ids sit on either side of the limit: 16 characters pass and 17 fail. The others try
// the empty id, path characters, a space, a dot and a non-ASCII letter.
TEST(CameraConfig, CameraIdMustBeSafeForFileNames) {
  for (const char* good : {"000", "a1b2", "cam_1-left", "0123456789abcdef"}) {
    EXPECT_NO_THROW(Json({{"camera_id", good}}).get<CameraConfig>()) << good;
  }
  for (const char* bad : {"", "../etc", "a/b", "cam 1", "0123456789abcdefg", "cam.1", "caméra"}) {
    EXPECT_THROW(Json({{"camera_id", bad}}).get<CameraConfig>(), ValueError) << bad;
  }
}

TEST(ValidateCameraConfigs, MessagesInCheckOrder) {
  // The value of kind is never read; it only carries the exception type to the catch clause
  // through decltype. An exception of another type is not caught here and fails the test.
  auto expect_message = [](const Json& json, const std::string& message, auto kind) {
    try {
      camera_configs_from_json(json);
      ADD_FAILURE() << "accepted " << json.dump();
    } catch (const decltype(kind)& error) {
      EXPECT_EQ(error.what(), message);
    }
  };
  expect_message(Json::array(), "camera_configs must be a dictionary, got list instead.",
                 TypeError(""));
  expect_message(Json({{"cam1", 3}}),
                 "Camera config for cam1 must be an instance of CameraConfig, got int instead.",
                 TypeError(""));
  expect_message(Json({{"cam1", {{"camera_id", "cam2"}}}}),
                 "Camera ID mismatch: cam1 does not match config's camera_id cam2.",
                 ValueError(""));
  // Neither entry gives a camera_index, so both take the default 0 and collide.
  expect_message(Json({{"cam1", {{"camera_id", "cam1"}}}, {"cam2", {{"camera_id", "cam2"}}}}),
                 "Camera indexes must be unique across all camera configurations, received: "
                 "{'cam1': 0, 'cam2': 0}",
                 ValueError(""));

  // "b" is given before "a", and with the higher index, so sorting by id or by index would put "a"
  // first and be noticed.
  const auto configs =
      camera_configs_from_json(Json({{"b", {{"camera_id", "b"}, {"camera_index", 1}}},
                                     {"a", {{"camera_id", "a"}, {"camera_index", 0}}}}));
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs.begin()->first, "b");  // the map keeps the given order
  EXPECT_EQ(camera_configs_to_json(configs).begin().key(), "b");
}

}  // namespace
}  // namespace quiltra::camera
