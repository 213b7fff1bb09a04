#pragma once
// N named 2-D points with a third value and a visibility score. A point that was not detected is
// NaN in all three coordinates with visibility 0.0; a row is valid when none of its coordinates is
// NaN. Coordinates are pixels of the image the points belong to.

#include <Eigen/Core>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::tracking {

using PointArray = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// ValueError "xyz shape ({rows}, {cols}) does not match {n} names (expected ({n}, 3))" or the
// visibility form of it, unless the arrays fit `n_names` points.
void check_keypoints_shape(std::size_t n_names, Eigen::Index rows, Eigen::Index cols,
                           Eigen::Index visibility_length);

class Keypoints {
 public:
  // No points.
  Keypoints();
  // Throws ValueError when `xyz` is not N x 3 or `visibility` not of length N.
  Keypoints(std::vector<std::string> names, const Eigen::MatrixXd& xyz,
            const Eigen::VectorXd& visibility);
  // The same checks, for arrays already in row-major N x 3 form (moved in, no copy).
  static Keypoints from_rows(std::vector<std::string> names, PointArray xyz,
                             Eigen::VectorXd visibility);

  const std::vector<std::string>& names() const { return names_; }
  // Values may be edited in place; the shape must stay N x 3 and N.
  PointArray& xyz() { return xyz_; }
  const PointArray& xyz() const { return xyz_; }
  Eigen::VectorXd& visibility() { return visibility_; }
  const Eigen::VectorXd& visibility() const { return visibility_; }

  int n_points() const { return static_cast<int>(names_.size()); }
  int size() const { return n_points(); }
  // N x 2 view of x and y.
  auto xy() { return xyz_.leftCols<2>(); }
  auto xy() const { return xyz_.leftCols<2>(); }
  std::vector<bool> valid_mask() const;
  int n_valid() const;
  bool is_valid(int row) const { return !xyz_.row(row).hasNaN(); }

  // The last row holding the name; LookupError naming the point when unknown.
  int index_of(std::string_view name) const;
  bool has_name(std::string_view name) const;
  std::array<double, 2> xy_by_name(std::string_view name) const;

  // Every coordinate NaN, every visibility 0.0.
  static Keypoints empty(std::vector<std::string> names);
  // Names joined and rows stacked in list order; ValueError for an empty list.
  static Keypoints concatenate(const std::vector<Keypoints>& clouds);
  // Names of every set, each given its own prefix, rows stacked in order (no empty-list check).
  static Keypoints concatenate_prefixed(const std::vector<const Keypoints*>& clouds,
                                        const std::vector<std::string_view>& prefixes);

  // A copy with dx added to x and dy to y; NaN stays NaN, z and visibility unchanged.
  Keypoints translated(double dx, double dy) const;
  // Point name -> the first `dimensions` coordinates of its row, in row order (a repeated name
  // keeps the place of its first row and the values of its last).
  OrderedMap<std::vector<double>> to_named_dict(int dimensions = 2) const;

 private:
  void build_index();

  std::vector<std::string> names_;
  PointArray xyz_;
  Eigen::VectorXd visibility_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace quiltra::tracking
