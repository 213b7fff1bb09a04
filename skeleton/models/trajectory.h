#pragma once
// Named trajectories (frames × markers × 3 positions with the marker name of each column) and
// named per-marker errors (frames × markers) of one aspect.

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/data_models/nd_array.h"

namespace quiltra::skeleton {

// The trajectory names, which are also words of the result file names.
namespace TrajectoryNames {
inline constexpr std::string_view XYZ = "3d_xyz";
inline constexpr std::string_view RIGID_XYZ = "rigid_3d_xyz";
inline constexpr std::string_view TOTAL_BODY_COM = "total_body_center_of_mass";
inline constexpr std::string_view SEGMENT_COM = "segment_center_of_mass";
}  // namespace TrajectoryNames

// One marker's frames × 3 positions inside a frames × markers × 3 array (a view, not a copy).
using MarkerView =
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;
// One marker's errors over the frames inside a frames × markers array.
using ErrorColumnView = Eigen::Map<Eigen::VectorXd, 0, Eigen::InnerStride<>>;

// One row per frame and marker, frame-major.
struct TidyTable {
  std::vector<std::int64_t> frame;  // index along the frame axis
  std::vector<std::string> keypoint;
  std::vector<double> x, y, z;
};

struct SegmentData {
  std::optional<MarkerView> proximal;  // absent when the trajectory lacks the marker
  std::optional<MarkerView> distal;
};

class Trajectory {
 public:
  // Holds `array` as passed in. ValueError "{name}: data has {n} columns but {m} marker names
  // supplied" or "{name}: last dim must be 3 (xyz)" for a mismatching shape.
  Trajectory(std::string name, NdArrayPtr array, std::vector<std::string> landmark_names);

  // The raw trajectory of an aspect: the tracked points (frames × tracked points × 3) followed by
  // the anatomy's virtual markers, each the weighted sum of its components (NaN propagates).
  // Without virtual markers the trajectory holds `tracked_points` itself.
  static Trajectory from_tracked_points_data(std::string name, NdArrayPtr tracked_points,
                                             const AnatomicalStructure& structure);

  const std::string& name() const { return name_; }
  const NdArrayPtr& as_array() const { return array_; }
  const std::vector<std::string>& landmark_names() const { return landmark_names_; }
  std::int64_t num_frames() const { return array_->dim(0); }
  std::int64_t num_markers() const { return array_->dim(1); }

  // Marker name -> its frames × 3 view, in column order.
  OrderedMap<MarkerView> as_dict() const;
  // The view of one marker; KeyError for a name the trajectory lacks.
  MarkerView marker(std::string_view name) const;
  TidyTable as_dataframe() const;
  // Segment name -> proximal and distal views, in the connections' order; empty or absent
  // connections give an empty map.
  OrderedMap<SegmentData> segment_data(
      const std::optional<OrderedMap<SegmentConnection>>& connections) const;
  // "Trajectory with {n} frames and {m} markers".
  std::string to_string() const;

 private:
  std::optional<MarkerView> find_marker(std::string_view name) const;

  std::string name_;
  NdArrayPtr array_;
  std::vector<std::string> landmark_names_;
};

class Error {
 public:
  // ValueError "Error data must have the same number of markers as input name list. Data has {n}
  // markers and list has {m} markers." when the second dimension differs from the names.
  Error(std::string name, NdArrayPtr array, std::vector<std::string> marker_names);

  const std::string& name() const { return name_; }
  const NdArrayPtr& as_array() const { return array_; }
  const std::vector<std::string>& marker_names() const { return marker_names_; }
  std::int64_t num_frames() const { return array_->dim(0); }
  std::int64_t num_markers() const { return array_->dim(1); }

  OrderedMap<ErrorColumnView> as_dict() const;
  // Marker name -> value at that frame; a negative index counts from the end; IndexError beyond.
  OrderedMap<double> get_frame(std::int64_t frame_index) const;
  // "Error with {n} frames and {m} markers".
  std::string to_string() const;

 private:
  std::string name_;
  NdArrayPtr array_;
  std::vector<std::string> marker_names_;
};

}  // namespace quiltra::skeleton
