/*
 * Checks how observations are saved as NumPy arrays and JSON, how point names and connections are
 * read from YAML, and how landmarks are derived from tracker points. The data store tests run a
 * Python process, so NumPy and Python's json module act as the reference for both formats. The
 * schema and mapping tests write small YAML texts to a temporary folder for the error cases and
 * read the shipped data files for counts and matching names. Each test that needs files builds its
 * own TempDir, which removes the folder when the test ends.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"
#include "runtime/types/numbers.h"
#include "tracking/io/data_store.h"
#include "tracking/io/keypoint_schema.h"
#include "tracking/io/tracker_mapping.h"
#include "tracking/test_support/python_oracle.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;
using test_support::run_python;
using runtime::NaN;

// The folder name varies only by process id, so two instances alive in one process would share a
// folder and the first destructor would delete it for both. Keep one per test.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("quiltra_io_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. An existing file of that name is overwritten.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Builds a frame with one visible point, "nose" at (x, y, 0), and one point, "hip", whose
// coordinates are all NaN. The stage name holds a non-ASCII letter so that the JSON test also
// covers escaping.
Observation observation(std::int64_t frame, double x, double y) {
  Observation obs;
  obs.frame_number = frame;
  obs.image_size = {480, 640};
  StageObservation& body = obs.stages["b\u00f6dy"];
  body.name = "b\u00f6dy";
  PointArray xyz(2, 3);
  // The comma initializer fills row by row: the first three values are the nose, the three NaN
  // values the hip.
  xyz << x, y, 0.0, NaN, NaN, NaN;
  body.keypoints = Keypoints::from_rows({"nose", "hip"}, xyz, Eigen::Vector2d(0.9, 0.0));
  // This stage has a name but is given no points. The expected shape and JSON keys in the tests
  // below show that it adds nothing to the output.
  obs.stages["charuco"].name = "charuco";
  return obs;
}

TEST(DataStore, NpyReadByNumpyWithShapeAndNaN) {
  TempDir dir;
  DataStore store;
  // An empty store has no array form and throws, whereas its JSON form is "{}" (tested further
  // down).
  EXPECT_THROW(store.to_array(), ValueError);
  store.add(observation(0, 1.5, 2.0));
  store.add(observation(1, 3.0, 1e-05));
  const fs::path written = store.save(dir.path() / "take.json");
  // The .npy suffix is appended to another suffix, not swapped for it; a path that already ends in
  // .npy is kept as it is.
  EXPECT_EQ(written, dir.path() / "take.json.npy");
  EXPECT_EQ(store.save(dir.path() / "take.npy"), dir.path() / "take.npy");
  const std::string out = run_python(
      "import numpy as np\n"
      "a = np.load('" +
      written.string() +
      "')\n"
      "print(a.dtype, a.shape, np.isnan(a).sum(), a[0,0,0], a[1,0,1])\n");
  // The shape is 2 frames, 2 points, 3 coordinates. The six NaN values are the hip's three
  // coordinates in both frames; a[0,0,0] is the nose's x in frame 0 and a[1,0,1] its y in frame 1.
  EXPECT_EQ(out, "float64 (2, 2, 3) 6 1.5 1e-05\n");
}

TEST(DataStore, MismatchedPointCountsWriteNothing) {
  TempDir dir;
  DataStore store;
  store.add(observation(0, 1, 2));
  Observation other;
  other.stages["x"].name = "x";
  // This frame names one point where the first has two, so the frames cannot form one rectangular
  // array.
  other.stages["x"].keypoints = Keypoints::empty({"p"});
  store.add(other);
  EXPECT_THROW(store.save(dir.path() / "bad"), ValueError);
  // The name checked carries the .npy suffix that save() would have appended.
  EXPECT_FALSE(fs::exists(dir.path() / "bad.npy"));
}

TEST(DataStore, JsonMatchesPythonJsonDumps) {
  TempDir dir;
  DataStore empty;
  EXPECT_EQ(empty.to_json(), "{}");
  DataStore store;
  store.add(observation(7, 1.0, 0.1));
  // Python switches to exponent form at 1e16 and prints "1e+16", so this frame checks the number
  // format as well as the layout.
  store.add(observation(8, 1e16, 123456789.125));
  store.add(observation(7, -2.5, 3.0));  // a repeated frame keeps its place, takes the last points
  // The script makes the same three assignments in the same order, and a Python dict also keeps
  // the first position of a key assigned twice. The empty `end` drops the trailing newline, which
  // would break the exact comparison.
  const std::string expected = run_python(
      "import json\n"
      "nan = float('nan')\n"
      "def pts(x, y):\n"
      "    return {'b\\u00f6dy.nose': [x, y, 0.0], 'b\\u00f6dy.hip': [nan, nan, nan]}\n"
      "d = {}\n"
      "d['7'] = pts(1.0, 0.1)\n"
      "d['8'] = pts(1e16, 123456789.125)\n"
      "d['7'] = pts(-2.5, 3.0)\n"
      "print(json.dumps(d), end='')\n");
  EXPECT_EQ(store.to_json(), expected);
  const fs::path written = store.save(dir.path() / "take.json", "json");
  EXPECT_EQ(written, dir.path() / "take.json");
  std::ifstream file(written);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, expected);
  // json.dumps escapes non-ASCII letters by default, so the stage name must appear as an escape
  // sequence. Without the cast, a byte above 127 would be negative where char is signed and would
  // pass.
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 128);
}

TEST(KeypointSchema, ShippedSchemasHaveTheirCounts) {
  struct Case {
    const char* file;
    std::size_t count;
  };
  for (const Case& c :
       {Case{"rtmpose/wholebody/rtmpose_wholebody.yaml", 133},
        Case{"rtmpose/body/rtmpose_body.yaml", 23}, Case{"rtmpose/hand/rtmpose_hand.yaml", 21},
        Case{"rtmpose/face/rtmpose_face.yaml", 106}, Case{"mediapipe/body/mediapipe_body.yaml", 33},
        Case{"mediapipe/hands/mediapipe_hand.yaml", 21},
        Case{"mediapipe/face/mediapipe_face_contour.yaml", 136}}) {
    const fs::path path = keypoint_detector_file(c.file);
    const auto names = load_point_names(path);
    EXPECT_EQ(names.size(), c.count) << c.file;
    // Both ends of each connection must be listed names, or a skeleton line would point at
    // nothing.
    for (const auto& [a, b] : load_connections(path)) {
      EXPECT_NE(std::find(names.begin(), names.end(), a), names.end()) << c.file << " " << a;
      EXPECT_NE(std::find(names.begin(), names.end(), b), names.end()) << c.file << " " << b;
    }
  }
  const auto wholebody = load_wholebody_point_names(
      keypoint_detector_file("rtmpose/wholebody/rtmpose_wholebody.yaml"));
  // The indexes checked are the first slots of the four regions: 0, then 23, 23 + 21 = 44 and 44 +
  // 21 = 65.
  EXPECT_EQ(wholebody[0], "nose");
  EXPECT_EQ(wholebody[23], "right_hand_wrist");
  EXPECT_EQ(wholebody[44], "left_hand_wrist");
  EXPECT_EQ(wholebody[65].rfind("face_", 0), 0u);
  // The body points are the first 23 of the whole-body schema.
  const auto body = load_point_names(keypoint_detector_file("rtmpose/body/rtmpose_body.yaml"));
  // This form of std::equal reads as many whole-body names as there are body names, 23 of the 133,
  // so it stays in range.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), wholebody.begin()));
}

TEST(KeypointSchema, BadFiles) {
  TempDir dir;
  EXPECT_THROW(load_point_names(dir.path() / "missing.yaml"), FileNotFoundError);
  // Empty text parses to null, which is reported as a missing key and not as a wrong kind.
  EXPECT_THROW(load_point_names(dir.write("empty.yaml", "")), KeyError);
  EXPECT_THROW(load_point_names(dir.write("other.yaml", "points: [a]\n")), KeyError);
  const fs::path short_body = dir.write("short.yaml", "tracked_points: [a, b]\n");
  // Two names fail the count check, which comes before any slot is indexed.
  EXPECT_THROW(load_wholebody_point_names(short_body), ValueError);
  // 133 names whose right hand lacks its prefix at slot 30.
  std::string names = "tracked_points:\n";
  for (int i = 0; i < 133; ++i) {
    // Slot 23 becomes "right_hand_23" and slot 44 "left_hand_44", while slot 30 becomes "hand_30",
    // the only wrong name in the file.
    const char* prefix = i < 23   ? "body_"
                         : i < 44 ? (i == 30 ? "hand_" : "right_hand_")
                         : i < 65 ? "left_hand_"
                                  : "face_";
    names += fmt::format("  - {}{}\n", prefix, i);
  }
  const fs::path unprefixed = dir.write("unprefixed.yaml", names);
  EXPECT_THAT([&] { load_wholebody_point_names(unprefixed); },
              ::testing::ThrowsMessage<ValueError>(
                  ::testing::HasSubstr("point 30 ('hand_30') must begin with 'right_hand_'")));
  // The search text is 11 characters long, and its leading dash keeps it from matching inside a
  // longer name. Mending this one slot makes the whole file valid.
  names.replace(names.find("  - hand_30"), 11, "  - right_hand_30");
  EXPECT_EQ(load_wholebody_point_names(dir.write("prefixed.yaml", names)).size(), 133u);
  EXPECT_TRUE(load_connections(short_body).empty());
  const fs::path bad =
      dir.write("bad.yaml", "tracked_points: [a, b]\nconnections:\n  - [a, b, a]\n");
  // The two loaders check only their own key, so names still load from a file whose connection has
  // three ends.
  EXPECT_EQ(load_point_names(bad).size(), 2u);
  EXPECT_THROW(load_connections(bad), ValueError);
}

using Positions = std::unordered_map<std::string, Eigen::VectorXd>;

TEST(TrackerMapping, CopyMeanAndWeightedMean) {
  // "gone" refers to a point that is never supplied, and "z" gives all its weight to b.
  const auto entries = nlohmann::ordered_json::parse(R"({
    "c": "a", "m": ["a", "b"], "w": {"a": 0.5, "b": 0.5}, "z": {"a": 0.0, "b": 1.0}, "gone": "q"})");
  const TrackerMapping mapping(entries);
  EXPECT_EQ(mapping.canonical_names(), (std::vector<std::string>{"c", "m", "w", "z", "gone"}));
  EXPECT_EQ(mapping.tracker_names(),
            (std::vector<std::string>{"a", "a", "b", "a", "b", "a", "b", "q"}));
  EXPECT_EQ(mapping.to_string(), "TrackerMapping(5 entries)");

  Positions both{{"a", Eigen::Vector3d(0, 2, 4)}, {"b", Eigen::Vector3d(2, 4, 6)}};
  // For the first coordinate, "m" is (0 + 2) / 2 = 1, "w" is (0.5 * 0 + 0.5 * 2) / 1 = 1, and "z"
  // is (0 * 0 + 1 * 2) / 1 = 2. These values are exact in binary, so plain equality works.
  auto result = mapping.apply(both);
  EXPECT_EQ(result.at("c"), Eigen::VectorXd(Eigen::Vector3d(0, 2, 4)));
  EXPECT_EQ(result.at("m"), Eigen::VectorXd(Eigen::Vector3d(1, 3, 5)));
  EXPECT_EQ(result.at("w"), Eigen::VectorXd(Eigen::Vector3d(1, 3, 5)));
  EXPECT_EQ(result.at("z"), Eigen::VectorXd(Eigen::Vector3d(2, 4, 6)));
  EXPECT_FALSE(result.contains("gone"));

  // Only a present: half weights give exactly a; a zero weight alone leaves the landmark out.
  Positions only_a{{"a", Eigen::Vector3d(0.1, 0.7, 1.3)}};
  result = mapping.apply(only_a);
  // The sum is divided by the weight that was present: 0.5 * a / 0.5. Scaling by a power of two
  // loses no digits, so the result equals a exactly.
  EXPECT_EQ(result.at("w"), Eigen::VectorXd(Eigen::Vector3d(0.1, 0.7, 1.3)));
  EXPECT_FALSE(result.contains("z"));
  EXPECT_EQ(result.begin()->first, "c");

  // A present NaN takes part in the mean.
  Positions with_nan{{"a", Eigen::Vector3d(0, 0, 0)}, {"b", Eigen::Vector3d(NaN, NaN, NaN)}};
  // A NaN point counts as found, unlike an absent one, so it spoils the mean and is not skipped.
  EXPECT_TRUE(mapping.apply(with_nan).at("m").hasNaN());
}

TEST(TrackerMapping, PrefixedLookups) {
  const TrackerMapping mapping(nlohmann::ordered_json::parse(R"({"thumb_tip": "thumb4"})"),
                               "right_hand_");
  EXPECT_EQ(mapping.to_string(), "TrackerMapping(1 entries, prefix='right_hand_')");
  EXPECT_EQ(mapping.tracker_names(), std::vector<std::string>{"right_hand_thumb4"});
  // The unprefixed "thumb4" is a decoy: a lookup that forgot the prefix would return zeros. The
  // resulting landmark name carries no prefix.
  Positions positions{{"right_hand_thumb4", Eigen::Vector3d(1, 2, 3)},
                      {"thumb4", Eigen::Vector3d(0, 0, 0)}};
  EXPECT_EQ(mapping.apply(positions).at("thumb_tip"), Eigen::VectorXd(Eigen::Vector3d(1, 2, 3)));
}

TEST(TrackerMapping, InvalidEntriesAndFiles) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  TempDir dir;
  // Entries are checked in file order, so with both a and b empty the message names a. Valid
  // entries before a bad one do not hide it.
  for (const Case& c : {
           Case{"", "Mapping YAML must be a dict at top level, got NoneType"},
           Case{"- a\n- b\n", "Mapping YAML must be a dict at top level, got list"},
           Case{"first: 3\nsecond: a\n",
                "Mapping entry for 'first' must be str, list, or dict, got int"},
           Case{"a: b\nsecond: 2.5\n",
                "Mapping entry for 'second' must be str, list, or dict, got float"},
           Case{"a: b\nsecond: true\n",
                "Mapping entry for 'second' must be str, list, or dict, got bool"},
           Case{"a: b\nsecond:\n",
                "Mapping entry for 'second' must be str, list, or dict, got NoneType"},
           Case{"a: []\nb: {}\n", "List mapping for 'a' is empty"},
           Case{"a: b\nb: {}\n", "Dict mapping for 'b' is empty"},
       }) {
    const fs::path path = dir.write("m.yaml", c.yaml);
    try {
      TrackerMapping::from_yaml(path);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on to the next case.
      ADD_FAILURE() << c.yaml;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      // The expected type follows from the message: texts containing "empty" need a ValueError,
      // all others a TypeError. The catch takes the common base class so that a wrong type is
      // reported here and does not end the test.
      const bool kind_ok = std::string(c.message).find("empty") != std::string::npos
                               ? dynamic_cast<const ValueError*>(&error) != nullptr
                               : dynamic_cast<const TypeError*>(&error) != nullptr;
      EXPECT_TRUE(kind_ok) << c.message;
    }
  }
  // Quoted numbers are names.
  EXPECT_NO_THROW(TrackerMapping::from_yaml(dir.write("q.yaml", "a: '3'\n")));
}

TEST(TrackerMapping, ShippedMappingsReferToSchemaNames) {
  struct Case {
    const char* mapping;
    const char* schema;
  };
  for (const Case& c : {Case{"rtmpose/body/rtmpose_body_to_canonical_mapping.yaml",
                             "rtmpose/body/rtmpose_body.yaml"},
                        Case{"rtmpose/hand/rtmpose_hand_to_canonical_mapping.yaml",
                             "rtmpose/hand/rtmpose_hand.yaml"},
                        Case{"mediapipe/body/mediapipe_body_to_canonical_mapping.yaml",
                             "mediapipe/body/mediapipe_body.yaml"},
                        Case{"mediapipe/hands/mediapipe_hand_to_canonical_mapping.yaml",
                             "mediapipe/hands/mediapipe_hand.yaml"}}) {
    const auto names = load_point_names(keypoint_detector_file(c.schema));
    const auto mapping = TrackerMapping::from_yaml(keypoint_detector_file(c.mapping));
    // No prefix is passed to from_yaml, so these names can be compared directly with the schema's.
    for (const auto& name : mapping.tracker_names()) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
          << c.mapping << " " << name;
    }
    // The kind is read from the path: hand mappings must give 21 landmarks and body mappings 25.
    const bool hand = std::string(c.mapping).find("hand") != std::string::npos;
    EXPECT_EQ(mapping.canonical_names().size(), hand ? 21u : 25u) << c.mapping;
    if (hand) {
      // Each hand landmark must be a plain copy of one point, with no averaging.
      for (const auto& [canonical, entry] : mapping.entries()) {
        EXPECT_TRUE(std::holds_alternative<TrackerMapping::Copy>(entry)) << canonical;
      }
    }
  }
  // Body landmarks from whole-body points named "<stage>.<point>"-free, with computed centres.
  const auto body = TrackerMapping::from_yaml(
      keypoint_detector_file("rtmpose/body/rtmpose_body_to_canonical_mapping.yaml"));
  // The four points are the corners of a 2 by 4 rectangle. The hips' middle is ((0 + 2) / 2, 0, 0)
  // = (1, 0, 0) and the rectangle's centre is (1, 2, 0). No nose is supplied, so that landmark
  // must be left out.
  Positions positions{{"left_hip", Eigen::Vector3d(0, 0, 0)},
                      {"right_hip", Eigen::Vector3d(2, 0, 0)},
                      {"left_shoulder", Eigen::Vector3d(0, 4, 0)},
                      {"right_shoulder", Eigen::Vector3d(2, 4, 0)}};
  const auto result = body.apply(positions);
  EXPECT_EQ(result.at("hips_center"), Eigen::VectorXd(Eigen::Vector3d(1, 0, 0)));
  EXPECT_EQ(result.at("trunk_center"), Eigen::VectorXd(Eigen::Vector3d(1, 2, 0)));
  EXPECT_FALSE(result.contains("nose"));
}

}  // namespace
}  // namespace quiltra::tracking
