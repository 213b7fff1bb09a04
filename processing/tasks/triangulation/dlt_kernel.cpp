#include "processing/tasks/triangulation/dlt_kernel.h"

#include <Eigen/QR>
#include <Eigen/SVD>
#include <cmath>
#include <limits>

namespace quiltra::processing::detail {
namespace {

// Up to 32 cameras the DLT system lives on the stack; more cameras take the heap.
constexpr int kMaxStackRows = 64;
using StackDltMatrix = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor, kMaxStackRows, 4>;

template <class Matrix>
Eigen::Vector3d solve_dlt(const double* xy, const Matrix34d* mats, std::span<const int> cams) {
  const int n = static_cast<int>(cams.size());
  Matrix a(2 * n, 4);
  for (int i = 0; i < n; ++i) {
    const int c = cams[i];
    const Matrix34d& m = mats[c];
    const double x = xy[2 * c];
    const double y = xy[2 * c + 1];
    a.row(2 * i) = x * m.row(2) - m.row(0);
    a.row(2 * i + 1) = y * m.row(2) - m.row(1);
  }
  // The right singular vectors of A are those of R in A = QR: decompose the 4 × 4 R instead of A.
  Eigen::Matrix4d r;
  if (a.rows() == 4) {
    r = a;
  } else {
    Eigen::HouseholderQR<Matrix> qr(a);
    r = qr.matrixQR().template topRows<4>().template triangularView<Eigen::Upper>();
  }
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(r, Eigen::ComputeFullV);
  const Eigen::Vector4d h = svd.matrixV().col(3);
  return h.head<3>() / h[3];
}

}  // namespace

Eigen::Vector3d dlt(const double* xy, const Matrix34d* mats, std::span<const int> cams) {
  if (2 * static_cast<int>(cams.size()) <= kMaxStackRows) {
    return solve_dlt<StackDltMatrix>(xy, mats, cams);
  }
  return solve_dlt<Eigen::Matrix<double, Eigen::Dynamic, 4>>(xy, mats, cams);
}

double mean_error(const Eigen::Vector3d& point, const double* xy, const Matrix34d* mats,
                  std::span<const int> cams) {
  double sum = 0.0;
  for (const int c : cams) {
    const Eigen::Vector3d p = mats[c].leftCols<3>() * point + mats[c].col(3);
    sum += std::hypot(p[0] / p[2] - xy[2 * c], p[1] / p[2] - xy[2 * c + 1]);
  }
  return sum / static_cast<double>(cams.size());
}

SubsetPlan plan_subsets(int n, int min_cameras, int max_drop) {
  SubsetPlan plan;
  plan.n = n;
  for (int d = 1; d <= max_drop; ++d) {
    const int s = n - d;
    if (s < min_cameras) break;
    std::vector<std::vector<int>> level;
    std::vector<int> combo(s);
    for (int i = 0; i < s; ++i) combo[i] = i;
    while (true) {
      level.push_back(combo);
      int i = s - 1;
      while (i >= 0 && combo[i] == n - s + i) --i;
      if (i < 0) break;
      ++combo[i];
      for (int j = i + 1; j < s; ++j) combo[j] = combo[j - 1] + 1;
    }
    plan.by_drop.push_back(std::move(level));
  }
  return plan;
}

void subset_search(const double* xy, const Matrix34d* mats, std::span<const int> cams,
                   const SubsetPlan& plan, const Eigen::Vector3d& default_point,
                   double default_error, double target, SearchMode mode,
                   Eigen::Vector3d& point_out, std::span<double> weights_out) {
  const int n = static_cast<int>(cams.size());
  const double w0 = std::exp(-kWeightDecayK * default_error / target);
  Eigen::Vector3d weighted_sum = w0 * default_point;
  double total = w0;
  for (int i = 0; i < n; ++i) weights_out[i] = w0;  // per-camera accumulators

  Eigen::Vector3d best_point = default_point;
  double best_error = default_error;
  const std::vector<int>* best_subset = nullptr;  // null: all cameras

  int subset_cams[kMaxStackRows];
  std::vector<int> heap_cams;
  int* kept = subset_cams;
  if (n > kMaxStackRows) {
    heap_cams.resize(n);
    kept = heap_cams.data();
  }
  for (const auto& level : plan.by_drop) {
    for (const auto& combo : level) {
      const int s = static_cast<int>(combo.size());
      for (int k = 0; k < s; ++k) kept[k] = cams[combo[k]];
      const std::span<const int> kept_span(kept, s);
      const Eigen::Vector3d candidate = dlt(xy, mats, kept_span);
      const double error = mean_error(candidate, xy, mats, kept_span);
      const double w = std::exp(-kWeightDecayK * error / target);
      weighted_sum += w * candidate;
      total += w;
      for (const int position : combo) weights_out[position] += w;
      if (error < best_error) {
        best_error = error;
        best_point = candidate;
        best_subset = &combo;
      }
    }
    if (mode == SearchMode::kSinglePoint && best_error < target) break;
  }

  if (!(best_error < default_error)) {
    point_out = default_point;
    for (int i = 0; i < n; ++i) weights_out[i] = 1.0;
    return;
  }
  if (total > kMinTotalWeight) {
    point_out = weighted_sum / total;
    for (int i = 0; i < n; ++i) weights_out[i] /= total;
    return;
  }
  point_out = best_point;
  for (int i = 0; i < n; ++i) weights_out[i] = 0.0;
  if (mode == SearchMode::kSinglePoint) {
    if (best_subset == nullptr) {
      for (int i = 0; i < n; ++i) weights_out[i] = 1.0;
    } else {
      for (const int position : *best_subset) weights_out[position] = 1.0;
    }
  }
}

}  // namespace quiltra::processing::detail
