/*
 * Runs actors end to end: a test builds one from a small or synthetic raw array, lets it write its
 * result files into a scratch folder, and compares those files with the values still held in
 * memory. Reading back is left to independent programs, Python for .npy and .csv and a Node script
 * for Parquet, so a mistake shared by the project's own writer and reader would still show. Their
 * output arrives as JSON, and missing numbers are turned into null on both sides before comparing.
 * Expected table rows are rebuilt from the actor's trajectories, which means an actor must be in
 * its final state before the files are written. Smaller cases pin down row order, CSV text, file
 * names and error messages.
 */
#include "runtime/types/numbers.h"
#include "skeleton/models/actor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "runtime/errors.h"
#include "skeleton/models/human.h"
#include "skeleton/models/testdata/standing_figure.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/test_support.h"
#include "source_dir.h"

namespace quiltra::skeleton {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::message_of;
using runtime::NaN;

// Gives a test its own empty folder and the helpers that read it back. The folder exists before
// the test body starts, because the writers refuse a missing one, and it is deleted afterwards
// even when an assertion failed.
class ActorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the test name separates tests within
    // one process.
    dir_ = fs::temp_directory_path() /
           fmt::format("quiltra_actor_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed can leave a folder behind, and process ids get reused. Clearing first
    // matters because the tests compare the complete set of files; removing a path that does not
    // exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns bare file names as a set, since directory iteration has no defined order.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  std::string read_text(const std::string& name) const {
    // Binary mode keeps line endings as they were written, so the CSV tests compare exact bytes. A
    // file that cannot be opened reads as an empty string and then fails the comparison.
    std::ifstream stream(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }
  // numpy's and pandas' reading of every .npy and .csv file in the folder.
  json read_with_python() const {
    const fs::path source(QUILTRA_SOURCE_DIR);
    return testing::run_json_program(
        {"/usr/bin/python3", (source / "skeleton/models/testdata/read_result_files.py").string(),
         dir_.string()});
  }
  // The script returns row count, schema, columns and key-value metadata. Non-null cells come back
  // as tagged text, for instance "i:3" for an integer, "s:body" for a string and "d:0.5" for a
  // double; nulls stay null.
  json read_with_hyparquet(const std::string& name) const {
    const fs::path source(QUILTRA_SOURCE_DIR);
    return testing::run_json_program(
        {"node", (source / "runtime/utilities/parquet/testdata/read_with_hyparquet.mjs").string(),
         (source / "third_party/node/node_modules").string(), (dir_ / name).string()});
  }

  fs::path dir_;
};

// JSON has no NaN, and NaN does not equal itself, so a direct comparison of missing values would
// fail. Mapping NaN to null makes two missing values compare equal.
json cell(double value) { return std::isnan(value) ? json(nullptr) : json(value); }

// The values of an array as numpy's reading prints them (NaN as null).
json array_values(const NdArray& array) {
  // The result is one flat list without the shape. Arrays of 2×3×3 and 3×2×3 with the same values
  // give the same list, so shape has to be checked separately where it matters.
  json values = json::array();
  for (const double v : array.values()) values.push_back(cell(v));
  return values;
}

// Builds a model from configuration text, which lets a test state its aspects, marker names and
// order inline.
ModelInfo model_from(const std::string& yaml_like_json) {
  return ModelInfo::from_config(Json::parse(yaml_like_json));
}

// A model with a body (no virtual markers) and a face, for the small cases.
ModelInfo body_and_face_model() {
  // The order puts body before face, so the raw columns are a = 0, b = 1 and f = 2. Raw arrays for
  // this model therefore need three points.
  return model_from(R"({"name": "tiny", "tracker_name": "tiny_tracker", "order": ["body", "face"],
      "aspects": {"body": {"tracked_points": {"type": "list", "names": ["a", "b"]}},
                  "face": {"tracked_points": {"type": "list", "names": ["f"]}}}})");
}

// Fills the array with 0.5, 1.5, 2.5 and so on in storage order, so a value reveals its position:
// frame f, point p, coordinate c holds (f × points + p) × 3 + c + 0.5. A swapped column or frame
// therefore changes the result. Halves are exact in a double, so equality tests need no tolerance.
NdArrayPtr counting_array(std::int64_t frames, std::int64_t points) {
  auto array = make_array(std::vector<std::int64_t>{frames, points, 3});
  auto values = array->values();
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.5;
  return array;
}

TEST_F(ActorFiles, BoardWritesItsArraysTablesAndParquet) {
  const ModelInfo model = CharucoBoard5x3ModelInfo();
  // Three frames of eight corners give the 24 rows expected in the CSV and Parquet files below.
  // The NaN goes into the x of corner 2 in frame 1.
  auto corners = counting_array(3, 8);
  (*corners)(1, 2, 0) = NaN;
  const Board board = Board::from_tracked_points_array("charuco_board_5x3", model, *corners);
  board.save_out_array_data(dir_);
  board.save_out_csv_data(dir_);
  board.save_out_all_data_parquet(dir_);
  const std::string stem = model.name() + "_body_3d_xyz";
  EXPECT_EQ(files(),
            (std::set<std::string>{stem + ".npy", stem + ".csv", "quiltra_data_by_frame.parquet"}));

  const json python = read_with_python();
  const json& npy = python["npy"][stem + ".npy"];
  EXPECT_EQ(npy["shape"], json::array({3, 8, 3}));
  EXPECT_EQ(npy["dtype"], "<f8");
  EXPECT_EQ(npy["values"], array_values(*corners));
  const json& csv = python["csv"][stem + ".csv"];
  EXPECT_EQ(csv["columns"], json::array({"frame", "keypoint", "x", "y", "z"}));
  ASSERT_EQ(csv["rows"].size(), 24u);
  // Row 10 is frame 1, corner 2, since 1 × 8 + 2 = 10. Its values start at flat index 30: x was
  // replaced by NaN and reads as null, while y and z keep 31.5 and 32.5.
  EXPECT_EQ(csv["rows"][10], json::array({1, "CharucoCorner-2", nullptr, 31.5, 32.5}))
      << csv["rows"][10];

  const json parquet = read_with_hyparquet("quiltra_data_by_frame.parquet");
  EXPECT_EQ(parquet["num_rows"], 24);
  // A board takes no reprojection errors, yet its table still has that column, filled with nulls.
  for (const json& column : parquet["columns"]) {
    if (column["name"] != "reprojection_error") continue;
    for (const json& value : column["values"]) EXPECT_TRUE(value.is_null());
  }
}

TEST_F(ActorFiles, TablesFollowPandasCsvFormatting) {
  const ModelInfo model = model_from(R"({"name": "m", "tracker_name": "t", "order": ["body"],
      "aspects": {"body": {"tracked_points": {"type": "list", "names": ["a", "b,c", "say \"hi\""]}}}})");
  // Each number exercises a formatting rule: whole numbers keep ".0", negative zero keeps its
  // sign, small and large magnitudes switch to exponents, NaN becomes an empty cell, and a
  // subnormal and one third need shortest round-trip digits. The marker names do the same for
  // quoting: a comma forces quotes, and an inner quote is doubled.
  auto raw = make_array(
      std::vector<std::int64_t>{1, 3, 3},
      std::vector<double>{1.0, 0.1, -0.0, 1e-05, 1e16, 123456789.125, NaN, 2.5e-310, 1.0 / 3.0});
  Animal animal = Animal::from_tracked_points_array("a", model, *raw);
  // Errors have one value per frame and point, without a coordinate axis. The NaN for "b,c" must
  // come out as an empty last cell, so that line ends with a comma.
  animal.add_reprojection_error_array(
      NdArray(std::vector<std::int64_t>{1, 3}, std::vector<double>{0.5, NaN, 7.0}));
  animal.save_out_csv_data(dir_);
  animal.save_out_all_data_csv(dir_, "take2");
  EXPECT_EQ(read_text("m_body_3d_xyz.csv"),
            "frame,keypoint,x,y,z\n"
            "0,a,1.0,0.1,-0.0\n"
            "0,\"b,c\",1e-05,1e+16,123456789.125\n"
            "0,\"say \"\"hi\"\"\",,2.5e-310,0.3333333333333333\n");
  EXPECT_EQ(read_text("take2_quiltra_data_by_frame.csv"),
            "frame,keypoint,x,y,z,model,trajectory,reprojection_error\n"
            "0,a,1.0,0.1,-0.0,m.body,3d_xyz,0.5\n"
            "0,\"b,c\",1e-05,1e+16,123456789.125,m.body,3d_xyz,\n"
            "0,\"say \"\"hi\"\"\",,2.5e-310,0.3333333333333333,m.body,3d_xyz,7.0\n");
  // Besides the exact text, the parsed numbers must equal the original doubles, including the
  // subnormal 2.5e-310.
  const json python = read_with_python();
  EXPECT_EQ(python["csv"]["m_body_3d_xyz.csv"]["rows"][2],
            json::array({0, "say \"hi\"", nullptr, 2.5e-310, 1.0 / 3.0}));
}

TEST_F(ActorFiles, RowsComeFrameByFrameThenModelThenTrajectory) {
  // With three points per frame the face is column 2. Frame 0 puts it at flat index 6 (6.5 to 8.5)
  // and frame 1 at (3 + 2) × 3 = 15 (15.5 to 17.5), which are the face values checked further
  // down.
  Human human = Human::from_tracked_points_array("h", body_and_face_model(), *counting_array(2, 3));
  auto lifted = make_array(std::vector<std::int64_t>{2, 2, 3}, 9.0);
  human["body"].add_trajectory(Trajectory("rigid_3d_xyz", lifted, {"a", "b"}));
  // Marker "g" is not a tracked point of the face, so this also covers a trajectory whose marker
  // names differ from the aspect's own.
  human["face"].add_trajectory(
      Trajectory("a_first", make_array(std::vector<std::int64_t>{2, 1, 3}), {"g"}));
  const DataByFrameTable table = human.create_summary_dataframe();
  std::vector<std::string> rows;
  for (std::int64_t i = 0; i < table.num_rows(); ++i) {
    const auto r = static_cast<std::size_t>(i);
    rows.push_back(fmt::format("{} {} {} {}", table.frame[r], table.model[r], table.trajectory[r],
                               table.keypoint[r]));
  }
  // A frame contributes six rows: two markers for each of the two body trajectories and one for
  // each of the two face trajectories. Frame 1 starts once the six rows of frame 0 are complete.
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "0 tiny.body 3d_xyz a", "0 tiny.body 3d_xyz b", "0 tiny.body rigid_3d_xyz a",
                "0 tiny.body rigid_3d_xyz b", "0 tiny.face 3d_xyz f", "0 tiny.face a_first g",
                "1 tiny.body 3d_xyz a", "1 tiny.body 3d_xyz b", "1 tiny.body rigid_3d_xyz a",
                "1 tiny.body rigid_3d_xyz b", "1 tiny.face 3d_xyz f", "1 tiny.face a_first g"}));
  // A body without virtual markers keeps the raw columns as they are.
  EXPECT_EQ(array_values(*human["face"].xyz()->as_array()),
            json::array({6.5, 7.5, 8.5, 15.5, 16.5, 17.5}));
  EXPECT_EQ(human.to_string(),
            "Actor with name:'h' and tracker:'tiny'\n"
            "  • body        trajectories: 3d_xyz, rigid_3d_xyz\n"
            "  • face        trajectories: 3d_xyz, a_first");
}

TEST_F(ActorFiles, WritersNameReplaceAndRefuse) {
  // A board creates just a body, although this model's order also names a face. That gap is what
  // makes the joined skeleton file fail below.
  Board board = Board::from_tracked_points_array("b", body_and_face_model(), *counting_array(2, 3));
  // The capture has to exist before the writers run, or their success messages would be missed.
  LogCapture log;
  board.save_out_all_data_parquet(dir_, "p");
  board.save_out_all_data_csv(dir_);
  EXPECT_TRUE(log.contains(fmt::format("INFO Parquet successfully saved to {}",
                                       (dir_ / "p_quiltra_data_by_frame.parquet").string())));
  EXPECT_TRUE(log.contains(fmt::format("INFO CSV successfully saved to {}",
                                       (dir_ / "quiltra_data_by_frame.csv").string())));
  EXPECT_TRUE(files().contains("p_quiltra_data_by_frame.parquet"));
  // The expected text has quotes because KeyError's message is the quoted key.
  EXPECT_EQ(message_of<KeyError>([&] { board.save_out_all_xyz_array_data(dir_); }), "'face'");

  board.save_out_array_data(dir_);
  // One frame instead of two makes the replacement visible in the shape: 1×2×3 afterwards, with
  // two markers because the body takes two of the three raw points.
  Board moved = Board::from_tracked_points_array(
      "b", body_and_face_model(), *make_array(std::vector<std::int64_t>{1, 3, 3}, 4.0));
  moved.save_out_array_data(dir_);  // replaces
  EXPECT_EQ(read_with_python()["npy"]["tiny_body_3d_xyz.npy"]["shape"], json::array({1, 2, 3}));

  for (const std::function<void()>& write : std::vector<std::function<void()>>{
           [&] { board.save_out_array_data(dir_ / "missing"); },
           [&] { board.save_out_csv_data(dir_ / "missing"); },
           [&] { board.save_out_all_data_csv(dir_ / "missing"); },
           [&] { board.save_out_all_data_parquet(dir_ / "missing"); }}) {
    EXPECT_THROW(write(), FileNotFoundError);
  }
  // Refusing must not have the side effect of creating the folder.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ActorFiles, CreationNeedsABodyAndTheParquetReaderChecksWhatItReads) {
  const ModelInfo no_body = model_from(R"({"name": "m", "tracker_name": "t", "order": ["face"],
      "aspects": {"face": {"tracked_points": {"type": "list", "names": ["f"]}}}})");
  // The constructor itself fails here, before any data is handed over, because the body aspect is
  // created at construction.
  EXPECT_THROW(Board("b", no_body), KeyError);
  EXPECT_THROW(Human("h", no_body), KeyError);
  // The body is defined but absent from the order. Construction therefore succeeds, and the
  // failure comes when the array is handed over, since the body has no column range.
  const ModelInfo body_unordered = model_from(R"({"name": "m", "tracker_name": "t", "order": [],
      "aspects": {"body": {"tracked_points": {"type": "list", "names": ["a"]}}}})");
  EXPECT_EQ(message_of<KeyError>([&] {
              Board::from_tracked_points_array("b", body_unordered, *counting_array(1, 1));
            }),
            "'body'");

  const Human human =
      Human::from_tracked_points_array("h", body_and_face_model(), *counting_array(2, 3));
  // The plain summary table carries no attributes, so the file lacks "model_info" and the reader
  // depends on the model argument.
  human.create_summary_dataframe().to_parquet(dir_ / "plain.parquet");
  EXPECT_EQ(message_of<ValueError>([&] { Human::from_parquet(dir_ / "plain.parquet"); }),
            "No model_info found in parquet file, please provide a ModelInfo instance");
  const Human given = Human::from_parquet(dir_ / "plain.parquet", body_and_face_model());
  EXPECT_EQ(array_values(*given["face"].xyz()->as_array()),
            array_values(*human["face"].xyz()->as_array()));

  human.save_out_all_data_parquet(dir_);
  // The file holds body and face while the supplied model knows just the body. A model passed by
  // the caller takes precedence over the stored one and has to cover the same aspects.
  EXPECT_EQ(message_of<ValueError>([&] {
              Animal::from_parquet(
                  dir_ / "quiltra_data_by_frame.parquet",
                  model_from(R"({"name": "tiny", "tracker_name": "t", "order": ["body"],
                "aspects": {"body": {"tracked_points": {"type": "list", "names": ["a", "b"]}}}})"));
            }),
            "Aspects in parquet file ['body', 'face'] do not match aspects specified in model info "
            "['body']");
  // Here the aspect names match, in a different order, so the first check passes. The changed
  // model name is what fails: rows are labelled "tiny.body", while the actor offers "other.body".
  Json dictionary = body_and_face_model();
  dictionary["order"] = {"face", "body"};
  dictionary["name"] = "other";
  EXPECT_EQ(
      message_of<ValueError>([&] {
        Human::from_parquet(dir_ / "quiltra_data_by_frame.parquet",
                            ModelInfo::from_model_dict(dictionary));
      }),
      "Aspect tiny.body not found in aspects initialized in Actor: ['other.body', 'other.face']");

  const Human back = Human::from_data(dir_);
  // The name comes from the stored model, not from the actor that wrote the file, which was called
  // "h".
  EXPECT_EQ(back.name(), "tiny");
  LogCapture log;
  EXPECT_EQ(message_of<RuntimeError>([&] { Human::from_data(dir_ / "nowhere"); }),
            fmt::format("Could not load data from {}", (dir_ / "nowhere").string()));
  EXPECT_TRUE(
      log.contains(fmt::format("WARNING Could not find parquet file at {}",
                               (dir_ / "nowhere" / "quiltra_data_by_frame.parquet").string())));
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is read. The file now exists but cannot be parsed, which leads to a
  // different warning from the missing-file case and the same exception type.
  std::ofstream(dir_ / "quiltra_data_by_frame.parquet") << "not parquet";
  EXPECT_THROW(Board::from_data(dir_), RuntimeError);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message depends on the parser and is left open.
  EXPECT_EQ(log.lines().back().rfind("WARNING Failed to load from Parquet: ", 0), 0u)
      << log.lines().back();
}

// Frames × all tracked points of per-point reprojection errors, with one missing value.
NdArrayPtr figure_errors(std::int64_t frames) {
  // Values are multiples of 0.125 and thus exact in a double: frame 2, point 10 gives 0.25 × 3 +
  // 0.125 × 2 = 1.0. The gap is set in frame 2, so at least three frames are required.
  auto errors = make_array(std::vector<std::int64_t>{frames, testing::kAllPoints});
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < testing::kAllPoints; ++m) {
      (*errors)(f, m) = 0.25 * static_cast<double>(m % 7) + 0.125 * static_cast<double>(f);
    }
  }
  (*errors)(2, 5) = NaN;
  return errors;
}

// The rows the per-frame table must hold, derived from the actor's trajectories: frame by frame,
// models and trajectories in code-point order, markers in column order.
json expected_rows(const Human& human, const NdArray& errors) {
  // Keyed by the text of the table's model column, with the "mediapipe." prefix written in, so the
  // function fits just that model. The map sorts body, face, left_hand, right_hand, whatever order
  // the actor keeps them in.
  std::map<std::string, const Aspect*> aspects;  // sorted by model text
  for (const auto& [name, aspect] : human.aspects()) aspects["mediapipe." + name] = &aspect;
  // The body's frame count is used for the other trajectories too, so they must have at least as
  // many frames.
  const std::int64_t frames = human["body"].xyz()->num_frames();
  json rows = json::array();
  for (std::int64_t f = 0; f < frames; ++f) {
    for (const auto& [model, aspect] : aspects) {
      const auto& tracked = aspect->anatomical_structure().tracked_point_names();
      // First raw column of this aspect. Adding a marker's position among the tracked names gives
      // its column in the error array.
      const std::int64_t start = human.tracked_point_slices().at(aspect->name()).start;
      std::map<std::string, const Trajectory*> trajectories;
      for (const auto& [name, trajectory] : aspect->trajectories())
        trajectories[name] = &trajectory;
      for (const auto& [name, trajectory] : trajectories) {
        for (std::int64_t m = 0; m < trajectory->num_markers(); ++m) {
          const std::string& keypoint = trajectory->landmark_names()[static_cast<std::size_t>(m)];
          const auto at = std::find(tracked.begin(), tracked.end(), keypoint);
          // Errors are matched by marker name, so a derived trajectory that reuses a tracked name
          // gets the same error as the raw one. Names that are not tracked have no raw column and
          // get NaN, which becomes null in the row.
          const double error =
              at == tracked.end() ? NaN : errors(f, start + (at - tracked.begin()));
          const NdArray& xyz = *trajectory->as_array();
          rows.push_back(json::array({f, keypoint, cell(xyz(f, m, 0)), cell(xyz(f, m, 1)),
                                      cell(xyz(f, m, 2)), model, name, cell(error)}));
        }
      }
    }
  }
  return rows;
}

TEST_F(ActorFiles, HumanWritesEveryResultFileThatNumpyPandasAndHyparquetRead) {
  constexpr std::int64_t kFrames = 16;
  auto raw = testing::standing_figure(kFrames, testing::tilted_world());
  (*raw)(5, testing::kFaceStart + 7, 1) = NaN;  // an unseen face point
  const NdArrayPtr errors = figure_errors(kFrames);
  Human human = Human::from_tracked_points_array("human", MediapipeModelInfo(), *raw);
  human.add_reprojection_error_array(*errors);
  // These steps and calculate come before the first writer, and the actor is not changed after
  // that. Expected values are taken from the actor rather than from the raw array for the same
  // reason.
  human.put_skeleton_on_ground();
  human.fix_hands_to_wrist();
  {
    // The inner scope ends the capture after the calculation. An aspect without centre-of-mass
    // definitions, such as the face, is reported and skipped instead of stopping the run.
    LogCapture log;
    human.calculate();
    EXPECT_TRUE(log.contains("INFO \nResults for aspect body:"));
    EXPECT_TRUE(log.contains("INFO   Successfully calculated COM for aspect: body"));
    EXPECT_TRUE(
        log.contains("INFO   No COM definitions for aspect: face, skipping COM calculation"));
  }
  human.save_out_array_data(dir_);
  human.save_out_csv_data(dir_);
  human.save_out_all_data_csv(dir_);
  human.save_out_all_data_parquet(dir_);
  human.save_out_all_xyz_array_data(dir_);

  // These three belong to the whole actor; the loop adds one .npy and one .csv per trajectory.
  // Comparing complete sets also catches a file that should not be there.
  std::set<std::string> expected_files = {
      "quiltra_data_by_frame.csv", "quiltra_data_by_frame.parquet", "mediapipe_skeleton_3d.npy"};
  std::vector<std::string> aspect_names;
  for (const auto& [aspect_name, aspect] : human.aspects()) {
    aspect_names.push_back(aspect_name);
    for (const auto& [name, trajectory] : aspect.trajectories()) {
      expected_files.insert(fmt::format("mediapipe_{}_{}.npy", aspect_name, name));
      expected_files.insert(fmt::format("mediapipe_{}_{}.csv", aspect_name, name));
    }
  }
  // The actor keeps the left hand before the right, whereas the model's order has the right hand
  // first. The joined skeleton file follows the model, so the two orders must not be mixed up.
  EXPECT_EQ(aspect_names, (std::vector<std::string>{"body", "face", "left_hand", "right_hand"}));
  EXPECT_EQ(human["body"].trajectories().size(), 4u);
  EXPECT_EQ(files(), expected_files);
  EXPECT_TRUE(expected_files.contains("mediapipe_body_segment_center_of_mass.npy"));

  const json python = read_with_python();
  for (const auto& [aspect_name, aspect] : human.aspects()) {
    for (const auto& [name, trajectory] : aspect.trajectories()) {
      const std::string stem = fmt::format("mediapipe_{}_{}", aspect_name, name);
      const json& npy = python["npy"][stem + ".npy"];
      EXPECT_EQ(npy["dtype"], "<f8") << stem;
      EXPECT_EQ(npy["shape"], json(trajectory.as_array()->shape())) << stem;
      EXPECT_EQ(npy["values"], array_values(*trajectory.as_array())) << stem;
      const json& csv = python["csv"][stem + ".csv"];
      EXPECT_EQ(csv["columns"], json::array({"frame", "keypoint", "x", "y", "z"})) << stem;
      const TidyTable tidy = trajectory.as_dataframe();
      ASSERT_EQ(csv["rows"].size(), tidy.frame.size()) << stem;
      for (std::size_t i = 0; i < tidy.frame.size(); ++i) {
        // Stops at the first differing row, so one shifted row does not produce thousands of
        // failures.
        ASSERT_EQ(csv["rows"][i], json::array({tidy.frame[i], tidy.keypoint[i], cell(tidy.x[i]),
                                               cell(tidy.y[i]), cell(tidy.z[i])}))
            << stem << " row " << i;
      }
    }
  }
  const json& skeleton = python["npy"]["mediapipe_skeleton_3d.npy"];
  // The 37 body markers, 21 for each hand and 136 for the face add up to 215 per frame.
  EXPECT_EQ(skeleton["shape"], json::array({kFrames, 37 + 21 + 21 + 136, 3}));
  // The model's order: body, right hand, left hand, face.
  const NdArray& right_hand = *human["right_hand"].xyz()->as_array();
  // In frame 0 the right hand follows the 37 body markers, so its first x is at flat index 37 × 3
  // = 111.
  EXPECT_EQ(skeleton["values"][(37 * 3)], cell(right_hand(0, 0, 0)));
  const NdArray& face = *human["face"].xyz()->as_array();
  // The unseen face point of frame 5: 5 × 215 + 37 + 42 + 7 = 1161 markers come before it, and its
  // y is at 1161 × 3 + 1 = 3484. The gap has to survive both the adjustments and the joining.
  EXPECT_EQ(skeleton["values"][((5 * 215) + 37 + 42 + 7) * 3 + 1], nullptr);
  // The last of 16 × 215 × 3 = 10320 values, at index 10319, must be the z of the last face marker
  // in the last frame.
  EXPECT_EQ(skeleton["values"][(kFrames * 215 - 1) * 3 + 2], cell(face(kFrames - 1, 135, 2)));

  const json rows = expected_rows(human, *errors);
  const json& table = python["csv"]["quiltra_data_by_frame.csv"];
  EXPECT_EQ(table["columns"], json::array({"frame", "keypoint", "x", "y", "z", "model",
                                           "trajectory", "reprojection_error"}));
  EXPECT_EQ(table["dtypes"], json::array({"int64", "object", "float64", "float64", "float64",
                                          "object", "object", "float64"}));
  // Equal counts are required first, because the loop indexes both lists with the same i.
  ASSERT_EQ(table["rows"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(table["rows"][i], rows[i]) << "row " << i;
  }
  EXPECT_EQ(table["rows"][0][5], "mediapipe.body");
  EXPECT_EQ(table["rows"][0][6], "3d_xyz");

  const json parquet = read_with_hyparquet("quiltra_data_by_frame.parquet");
  EXPECT_EQ(parquet["num_rows"], rows.size());
  // Physical Parquet types, in table order. The position also selects the column in the file and
  // the cell within an expected row, so the order here matters.
  const std::vector<std::pair<std::string, std::string>> types = {{"frame", "INT64"},
                                                                  {"keypoint", "BYTE_ARRAY"},
                                                                  {"x", "DOUBLE"},
                                                                  {"y", "DOUBLE"},
                                                                  {"z", "DOUBLE"},
                                                                  {"model", "BYTE_ARRAY"},
                                                                  {"trajectory", "BYTE_ARRAY"},
                                                                  {"reprojection_error", "DOUBLE"}};
  ASSERT_EQ(parquet["schema"].size(), types.size());
  for (std::size_t c = 0; c < types.size(); ++c) {
    EXPECT_EQ(parquet["schema"][c]["name"], types[c].first);
    EXPECT_EQ(parquet["schema"][c]["type"], types[c].second);
    const json& values = parquet["columns"][c]["values"];
    ASSERT_EQ(values.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json& expected = rows[i][c];
      const json& read = values[i];
      // Nulls are handled first because they carry no type tag to strip or compare.
      if (expected.is_null()) {
        ASSERT_TRUE(read.is_null()) << types[c].first << " row " << i << ": " << read;
      } else if (c == 0) {
        ASSERT_EQ(read, fmt::format("i:{}", expected.get<std::int64_t>())) << "row " << i;
      } else if (expected.is_string()) {
        ASSERT_EQ(read, "s:" + expected.get<std::string>()) << types[c].first << " row " << i;
      } else {  // JavaScript's shortest round-trip digits read back to the same double
        ASSERT_TRUE(read.is_string() && read.get<std::string>().starts_with("d:"))
            << types[c].first << " row " << i << ": " << read;
        ASSERT_EQ(std::stod(read.get<std::string>().substr(2)), expected.get<double>())
            << types[c].first << " row " << i;
      }
    }
  }
  std::map<std::string, json> metadata;
  for (const json& pair : parquet["key_value_metadata"]) {
    // Metadata values are themselves JSON text inside the JSON reply, hence the second parse. An
    // entry that is not valid JSON throws and fails the test.
    metadata[pair[0].get<std::string>()] = json::parse(pair[1].get<std::string>());
  }
  ASSERT_TRUE(metadata.contains("pandas"));
  ASSERT_TRUE(metadata.contains("PANDAS_ATTRS"));
  // A range index is described by metadata instead of being stored as a column; its stop must
  // equal the row count for pandas to rebuild it.
  EXPECT_EQ(metadata["pandas"]["index_columns"][0]["kind"], "range");
  EXPECT_EQ(metadata["pandas"]["index_columns"][0]["stop"], rows.size());
  EXPECT_EQ(metadata["pandas"]["columns"][0]["name"], "frame");
  EXPECT_EQ(metadata["pandas"]["columns"][0]["pandas_type"], "int64");
  const json& attributes = metadata["PANDAS_ATTRS"];
  EXPECT_EQ(attributes["metadata"]["created_with"], "tamsel_models");
  // The creation time changes from run to run, so just its presence as text is checked.
  EXPECT_TRUE(attributes["metadata"]["created_at"].is_string());
  EXPECT_EQ(attributes["model_info"]["name"], "mediapipe");
  EXPECT_EQ(attributes["model_info"]["order"],
            json::array({"body", "right_hand", "left_hand", "face"}));
  EXPECT_EQ(attributes["model_info"]["aspects"]["face"]["joint_hierarchy"], nullptr);

  // Read back by the actor itself.
  const Human restored = Human::from_parquet(dir_ / "quiltra_data_by_frame.parquet");
  EXPECT_EQ(restored.name(), "mediapipe");
  for (const auto& [aspect_name, aspect] : human.aspects()) {
    for (const auto& [name, trajectory] : aspect.trajectories()) {
      // The lookup returns a pointer, and a null one means the trajectory was lost; the assertion
      // stops before it is dereferenced.
      const Trajectory* back = restored[aspect_name].trajectory(name);
      ASSERT_NE(back, nullptr) << aspect_name << " " << name;
      // Marker order is recovered from first appearance in the rows, so equal name lists show that
      // the columns came back in their original places.
      EXPECT_EQ(back->landmark_names(), trajectory.landmark_names());
      EXPECT_EQ(array_values(*back->as_array()), array_values(*trajectory.as_array()));
    }
  }
}

}  // namespace
}  // namespace quiltra::skeleton
