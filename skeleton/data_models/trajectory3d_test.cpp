/*
 * Checks the merge of per-frame records, the saved .npy files and the JSON form of a point. The
 * files are read back by numpy in a separate Python process, so the test covers what another
 * reader sees and not just this library's own view.
 */
#include "skeleton/data_models/trajectory3d.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

// Values run from base to base + 5 in C order, so marker 1 has its z at base + 5. Per-camera
// errors are left unset.
Observation3d observation(std::int64_t frame, double base) {
  Observation3d o;
  o.frame_number = frame;
  o.names = {"a", "b"};
  o.triangulated_data = NdArray({2, 3}, {base, base + 1, base + 2, base + 3, base + 4, base + 5});
  o.reprojection_error = NdArray({2}, {0.5, 1.5});
  return o;
}

// Returns an empty string when the pipe cannot be opened, which then fails the comparison in the
// caller.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string output;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

TEST(Trajectory3d, BuildsFromContiguousObservationsAndSavesArraysNumpyReads) {
  // Frames are passed out of order to exercise the sort.
  const Trajectory3d t = trajectory_from_observations(
      {observation(11, 100.0), observation(10, 0.0), observation(12, 200.0)});
  EXPECT_EQ(t.start_frame, 10);
  EXPECT_EQ(t.end_frame, 12);
  // Index 1 is frame 11 with base 100, so marker 1, z is 100 + 5.
  EXPECT_EQ((*t.triangulated_data)(1, 1, 2), 105.0);
  EXPECT_EQ((*t.reprojection_error)(2, 1), 1.5);
  EXPECT_EQ(t.reprojection_error_by_camera->shape(), (std::vector<std::int64_t>{0, 3, 2}));
  EXPECT_THROW(trajectory_from_observations({observation(1, 0.0), observation(3, 0.0)}),
               ValueError);

  // The process id keeps parallel runs apart, and the "new" level does not exist yet, so saving
  // has to create it.
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("trajectory3d_arrays_" + std::to_string(getpid())) / "new";
  std::filesystem::remove_all(folder.parent_path());
  save_to_arrays(t, folder, "take");
  const std::string output =
      run("/usr/bin/python3 -c \"import numpy as np; d = '" + folder.string() +
          "/take_'; a = np.load(d + '3d_data_spatial_xyz.npy'); e = np.load(d + "
          "'reprojection_error.npy'); "
          "c = np.load(d + 'reprojection_error_by_camera.npy'); print(a.shape, a[1, 1, 2], "
          "e.shape, c.shape)\"");
  EXPECT_EQ(output, "(3, 2, 3) 105.0 (3, 2) (0, 3, 2)\n");
  std::filesystem::remove_all(folder.parent_path());
}

TEST(Point3d, ReadsAndWritesJsonObjects) {
  const Point3d p = Json::parse(R"({"x": 1, "y": 2.5, "z": -3})").get<Point3d>();
  EXPECT_EQ(p, (Point3d{1.0, 2.5, -3.0}));
  EXPECT_EQ(Json(p).dump(), R"({"x":1.0,"y":2.5,"z":-3.0})");
  // A missing key and a value of the wrong type raise different errors.
  EXPECT_THROW(Json::parse(R"({"x": 1, "y": 2})").get<Point3d>(), KeyError);
  EXPECT_THROW(Json::parse(R"({"x": "1", "y": 2, "z": 3})").get<Point3d>(), ValueError);
}

}  // namespace
}  // namespace quiltra::skeleton
