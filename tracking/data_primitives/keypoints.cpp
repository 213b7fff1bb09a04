/*
 * Stores named 3D points as parallel data: names, one xyz row per name and one visibility per
 * name, with an index from name to row. The public constructor and from_rows both check the shapes
 * and then build the index, and the other factories go through from_rows. Code that changes the
 * names has to rebuild the index, while moving coordinates leaves it valid.
 */
#include "runtime/types/numbers.h"
#include "tracking/data_primitives/keypoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

using runtime::NaN;

}  // namespace

// Coordinates are checked before visibility, so when both are wrong the error names xyz.
void check_keypoints_shape(std::size_t n, Eigen::Index rows, Eigen::Index cols,
                           Eigen::Index vis_length) {
  if (rows != static_cast<Eigen::Index>(n) || cols != 3) {
    throw ValueError(fmt::format("xyz shape ({}, {}) does not match {} names (expected ({}, 3))",
                                 rows, cols, n, n));
  }
  if (vis_length != static_cast<Eigen::Index>(n)) {
    throw ValueError(fmt::format("visibility shape ({},) does not match {} names (expected ({},))",
                                 vis_length, n, n));
  }
}

// No points, but still three columns, so the empty cloud has the same layout as a filled one.
Keypoints::Keypoints() : xyz_(0, 3), visibility_(0) {}

Keypoints::Keypoints(std::vector<std::string> names, const Eigen::MatrixXd& xyz,
                     const Eigen::VectorXd& visibility)
    : names_(std::move(names)) {
  check_keypoints_shape(names_.size(), xyz.rows(), xyz.cols(), visibility.size());
  xyz_ = xyz;
  visibility_ = visibility;
  build_index();
}

Keypoints Keypoints::from_rows(std::vector<std::string> names, PointArray xyz,
                               Eigen::VectorXd visibility) {
  // Runs before the moves, while `names` still has its size.
  check_keypoints_shape(names.size(), xyz.rows(), xyz.cols(), visibility.size());
  Keypoints points;
  points.names_ = std::move(names);
  points.xyz_ = std::move(xyz);
  points.visibility_ = std::move(visibility);
  points.build_index();
  return points;
}

void Keypoints::build_index() {
  index_.clear();
  index_.reserve(names_.size());
  // A repeated name overwrites its earlier entry, so lookups give the last row: for a, b, a the
  // index holds a = 2 and b = 1.
  for (int row = 0; row < n_points(); ++row) index_[names_[row]] = row;
}

std::vector<bool> Keypoints::valid_mask() const {
  std::vector<bool> mask(n_points());
  for (int row = 0; row < n_points(); ++row) mask[row] = is_valid(row);
  return mask;
}

int Keypoints::n_valid() const {
  int count = 0;
  for (int row = 0; row < n_points(); ++row) count += is_valid(row) ? 1 : 0;
  return count;
}

int Keypoints::index_of(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  if (found == index_.end()) throw LookupError(fmt::format("'{}'", name));
  return found->second;
}

bool Keypoints::has_name(std::string_view name) const { return index_.contains(std::string(name)); }

std::array<double, 2> Keypoints::xy_by_name(std::string_view name) const {
  const int row = index_of(name);
  return {xyz_(row, 0), xyz_(row, 1)};
}

Keypoints Keypoints::empty(std::vector<std::string> names) {
  // Taken before `names` is moved into the call below.
  const auto n = static_cast<Eigen::Index>(names.size());
  return from_rows(std::move(names), PointArray::Constant(n, 3, NaN), Eigen::VectorXd::Zero(n));
}

Keypoints Keypoints::concatenate(const std::vector<Keypoints>& clouds) {
  if (clouds.empty()) throw ValueError("Cannot concatenate an empty list of Keypoints");
  std::vector<const Keypoints*> pointers;
  pointers.reserve(clouds.size());
  for (const auto& cloud : clouds) pointers.push_back(&cloud);
  // One empty prefix per cloud leaves the names unchanged.
  return concatenate_prefixed(pointers, std::vector<std::string_view>(clouds.size()));
}

Keypoints Keypoints::concatenate_prefixed(const std::vector<const Keypoints*>& clouds,
                                          const std::vector<std::string_view>& prefixes) {
  Eigen::Index total = 0;
  // Adding up the sizes first lets each array be allocated once. The blocks copied below then fill
  // every row: clouds of 2 and 3 points go to rows 0 to 1 and 2 to 4. `prefixes` needs an entry
  // for each cloud.
  for (const auto* cloud : clouds) total += cloud->n_points();
  std::vector<std::string> names;
  names.reserve(total);
  PointArray xyz(total, 3);
  Eigen::VectorXd visibility(total);
  Eigen::Index row = 0;
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    const Keypoints& cloud = *clouds[i];
    for (const auto& name : cloud.names_) names.push_back(fmt::format("{}{}", prefixes[i], name));
    xyz.middleRows(row, cloud.n_points()) = cloud.xyz_;
    visibility.segment(row, cloud.n_points()) = cloud.visibility_;
    row += cloud.n_points();
  }
  return from_rows(std::move(names), std::move(xyz), std::move(visibility));
}

Keypoints Keypoints::translated(double dx, double dy) const {
  Keypoints moved = *this;
  // NaN plus an offset is still NaN, so missing points stay missing. Depth, visibility and names
  // are kept.
  moved.xyz_.col(0).array() += dx;
  moved.xyz_.col(1).array() += dy;
  return moved;
}

OrderedMap<std::vector<double>> Keypoints::to_named_dict(int dimensions) const {
  // Out-of-range requests are limited, not refused: 5 gives three values, -1 gives empty vectors.
  const int width = std::clamp(dimensions, 0, 3);
  OrderedMap<std::vector<double>> named;
  // The index has fewer entries than there are names exactly when a name repeats. Without repeats
  // each key is new and can be appended; otherwise assignment by key lets the last row win, in
  // line with index_of.
  const bool unique = index_.size() == names_.size();
  named.reserve(index_.size());
  for (int row = 0; row < n_points(); ++row) {
    if (unique) {
      // Reading `width` values from the row's pointer relies on x, y and z lying side by side, so
      // PointArray has to stay row-major.
      named.append_new(names_[row],
                       std::vector<double>(xyz_.row(row).data(), xyz_.row(row).data() + width));
      continue;
    }
    named[names_[row]] = std::vector<double>(xyz_.row(row).data(), xyz_.row(row).data() + width);
  }
  return named;
}

}  // namespace quiltra::tracking
