#include "skeleton/models/actor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "runtime/errors.h"
#include "skeleton/models/human.h"
#include "skeleton/models/testdata/standing_figure.h"
#include "skeleton/models/tracking_model_files.h"
#include "skeleton/test_support.h"

namespace quiltra::skeleton {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::message_of;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class ActorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("quiltra_actor_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  std::string read_text(const std::string& name) const {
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
  json read_with_hyparquet(const std::string& name) const {
    const fs::path source(QUILTRA_SOURCE_DIR);
    return testing::run_json_program(
        {"node", (source / "runtime/utilities/parquet/testdata/read_with_hyparquet.mjs").string(),
         (source / "third_party/node/node_modules").string(), (dir_ / name).string()});
  }

  fs::path dir_;
};

json cell(double value) { return std::isnan(value) ? json(nullptr) : json(value); }

// The values of an array as numpy's reading prints them (NaN as null).
json array_values(const NdArray& array) {
  json values = json::array();
  for (const double v : array.values()) values.push_back(cell(v));
  return values;
}

ModelInfo model_from(const std::string& yaml_like_json) {
  return ModelInfo::from_config(Json::parse(yaml_like_json));
}

// A model with a body (no virtual markers) and a face, for the small cases.
ModelInfo body_and_face_model() {
  return model_from(R"({"name": "tiny", "tracker_name": "tiny_tracker", "order": ["body", "face"],
      "aspects": {"body": {"tracked_points": {"type": "list", "names": ["a", "b"]}},
                  "face": {"tracked_points": {"type": "list", "names": ["f"]}}}})");
}

NdArrayPtr counting_array(std::int64_t frames, std::int64_t points) {
  auto array = make_array(std::vector<std::int64_t>{frames, points, 3});
  auto values = array->values();
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.5;
  return array;
}

TEST_F(ActorFiles, BoardWritesItsArraysTablesAndParquet) {
  const ModelInfo model = CharucoBoard5x3ModelInfo();
  auto corners = counting_array(3, 8);
  (*corners)(1, 2, 0) = kNaN;
  const Board board = Board::from_tracked_points_array("charuco_board_5x3", model, *corners);
  board.save_out_array_data(dir_);
  board.save_out_csv_data(dir_);
  board.save_out_all_data_parquet(dir_);
  const std::string stem = model.name() + "_body_3d_xyz";
  EXPECT_EQ(files(), (std::set<std::string>{stem + ".npy", stem + ".csv",
                                            "quiltra_data_by_frame.parquet"}));

  const json python = read_with_python();
  const json& npy = python["npy"][stem + ".npy"];
  EXPECT_EQ(npy["shape"], json::array({3, 8, 3}));
  EXPECT_EQ(npy["dtype"], "<f8");
  EXPECT_EQ(npy["values"], array_values(*corners));
  const json& csv = python["csv"][stem + ".csv"];
  EXPECT_EQ(csv["columns"], json::array({"frame", "keypoint", "x", "y", "z"}));
  ASSERT_EQ(csv["rows"].size(), 24u);
  EXPECT_EQ(csv["rows"][10], json::array({1, "CharucoCorner-2", nullptr, 31.5, 32.5}))
      << csv["rows"][10];

  const json parquet = read_with_hyparquet("quiltra_data_by_frame.parquet");
  EXPECT_EQ(parquet["num_rows"], 24);
  for (const json& column : parquet["columns"]) {
    if (column["name"] != "reprojection_error") continue;
    for (const json& value : column["values"]) EXPECT_TRUE(value.is_null());
  }
}

}  // namespace
}  // namespace quiltra::skeleton
