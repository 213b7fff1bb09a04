#pragma once
// Inner loops shared by the triangulation functions and the Triangulator. A point's observations
// are camera-major (x, y) pairs in normalised coordinates; `cams` selects which cameras take part.

#include <Eigen/Core>
#include <span>
#include <vector>

#include "processing/tasks/calibration/camera_model.h"

namespace quiltra::processing::detail {

inline constexpr double kWeightDecayK = 5.0;
// Below this the ensemble weights carry no information (all candidates far above the target).
inline constexpr double kMinTotalWeight = 1e-12;

// Null vector of the stacked DLT rows (x·M₃ − M₁, y·M₃ − M₂ per camera), dehomogenised.
Eigen::Vector3d dlt(const double* xy, const Matrix34d* mats, std::span<const int> cams);

// Mean over `cams` of the distance between the observation and M·[X; 1] / depth.
double mean_error(const Eigen::Vector3d& point, const double* xy, const Matrix34d* mats,
                  std::span<const int> cams);

// Every subset leaving out d = 1 … max_drop of n cameras while keeping at least min_cameras, per
// d in lexicographic order of positions.
struct SubsetPlan {
  int n = 0;
  std::vector<std::vector<std::vector<int>>> by_drop;  // [d - 1][combination][position]
};
SubsetPlan plan_subsets(int n, int min_cameras, int max_drop);

enum class SearchMode {
  // One point: stop after a drop level once the best error is below the target; with a
  // negligible total weight fall back to the best subset (weight 1 for its cameras, 0 others).
  kSinglePoint,
  // Points searched together: every drop level is explored; a negligible total weight gives the
  // best subset's point with every weight 0.
  kBatch,
};

// The subset ensemble of one point whose all-camera estimate is `default_point` with mean error
// `default_error`. Writes the chosen point and one weight per entry of `cams`.
void subset_search(const double* xy, const Matrix34d* mats, std::span<const int> cams,
                   const SubsetPlan& plan, const Eigen::Vector3d& default_point,
                   double default_error, double target, SearchMode mode,
                   Eigen::Vector3d& point_out, std::span<double> weights_out);

}  // namespace quiltra::processing::detail
