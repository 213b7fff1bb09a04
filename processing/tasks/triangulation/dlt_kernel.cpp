/*
 * Triangulates one point from several cameras by linear least squares, then looks for camera
 * subsets that agree better than the full set. dlt() stacks two equations per camera, reduces them
 * to a 4 × 4 triangular matrix and takes the direction that matrix shrinks most as the homogeneous
 * point. subset_search() repeats this for each combination of a plan made by plan_subsets(),
 * scores candidates with mean_error() and blends them by weight. The plan holds positions within
 * `cams`, so it must be built for as many cameras as the search receives. Nothing is kept between
 * calls.
 */
#include "processing/tasks/triangulation/dlt_kernel.h"

#include <Eigen/SVD>
#include <cmath>
#include <limits>

namespace quiltra::processing::detail {
namespace {

// Right singular vector of an upper-triangular R for its smallest singular value. Inverse
// iteration (v ← (RᵀR)⁻¹v through two triangular solves) finds it in a few steps when the smallest
// singular value is well separated, as it is for a triangulable point; otherwise a full Jacobi SVD
// decides.
Eigen::Vector4d smallest_right_singular_vector(const double (&r)[4][4]) {
  constexpr int kMaxIterations = 40;
  constexpr double kConverged = 1e-15;
  // The triangular solves divide by the diagonal, so a zero there goes straight to the SVD.
  if (r[0][0] != 0.0 && r[1][1] != 0.0 && r[2][2] != 0.0 && r[3][3] != 0.0) {
    // Start from R⁻¹·e₄, the classic estimate of the smallest singular direction.
    double v[4] = {0.0, 0.0, 0.0, 1.0};
    auto solve_upper = [&](double* x) {  // x ← R⁻¹x
      for (int i = 3; i >= 0; --i) {
        double sum = x[i];
        for (int j = i + 1; j < 4; ++j) sum -= r[i][j] * x[j];
        x[i] = sum / r[i][i];
      }
    };
    auto solve_lower_transposed = [&](double* x) {  // x ← R⁻ᵀx
      for (int i = 0; i < 4; ++i) {
        double sum = x[i];
        for (int j = 0; j < i; ++j) sum -= r[j][i] * x[j];
        x[i] = sum / r[i][i];
      }
    };
    // Returns false for a zero, infinite or NaN norm. The entries have already been divided by
    // then, so the caller must drop the vector.
    auto normalise = [](double* x) {
      const double norm = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
      for (int i = 0; i < 4; ++i) x[i] /= norm;
      return std::isfinite(norm) && norm > 0.0;
    };
    solve_upper(v);
    bool usable = normalise(v);
    for (int iteration = 0; usable && iteration < kMaxIterations; ++iteration) {
      // (RᵀR)⁻¹ equals R⁻¹R⁻ᵀ, so the transposed solve has to come first.
      double next[4] = {v[0], v[1], v[2], v[3]};
      solve_lower_transposed(next);
      solve_upper(next);
      usable = normalise(next);
      // v and −v describe the same direction; aligning the signs keeps a flip from counting as
      // change.
      const double sign = next[0] * v[0] + next[1] * v[1] + next[2] * v[2] + next[3] * v[3] < 0.0 ? -1.0 : 1.0;
      double change = 0.0;
      for (int i = 0; i < 4; ++i) {
        next[i] *= sign;
        change = std::max(change, std::abs(next[i] - v[i]));
        v[i] = next[i];
      }
      // `usable` is tested as well because std::max(change, NaN) keeps the old value, so NaN
      // entries could look converged.
      if (usable && change <= kConverged) return {v[0], v[1], v[2], v[3]};
    }
  }
  // Reached with a zero on the diagonal, an unusable norm, or no convergence within the iteration
  // limit.
  Eigen::Matrix4d dense;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) dense(i, j) = r[i][j];
  }
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(dense, Eigen::ComputeFullV);
  // Eigen sorts singular values in decreasing order, so the last column belongs to the smallest.
  return svd.matrixV().col(3);
}

// R of the Householder QR of the m × 4 row-major matrix `a` (overwritten). The right singular vectors
// of A are those of R, so the SVD works on the 4 × 4 R instead of A.
void householder_r(double* a, int m, double (&r)[4][4]) {
  // Needs m ≥ 4, since step k reads row k. Alpha takes the sign opposite to the pivot so that v0
  // adds magnitudes and loses no digits. For a column (3, 4) the norm is 5, alpha is −5, v0 is 8
  // and v_norm2 is 25 − 9 + 64 = 80; the reflection turns the column into (−5, 0).
  for (int k = 0; k < 4; ++k) {
    double norm2 = 0.0;
    for (int i = k; i < m; ++i) norm2 += a[i * 4 + k] * a[i * 4 + k];
    const double norm = std::sqrt(norm2);
    const double alpha = a[k * 4 + k] > 0.0 ? -norm : norm;
    const double v0 = a[k * 4 + k] - alpha;
    const double v_norm2 = norm2 - a[k * 4 + k] * a[k * 4 + k] + v0 * v0;
    // Zero only when the column is already zero from row k down. The pivot then stays 0, which
    // later selects the SVD.
    if (v_norm2 > 0.0) {
      for (int j = k + 1; j < 4; ++j) {
        double s = v0 * a[k * 4 + j];
        for (int i = k + 1; i < m; ++i) s += a[i * 4 + k] * a[i * 4 + j];
        const double f = 2.0 * s / v_norm2;
        a[k * 4 + j] -= f * v0;
        for (int i = k + 1; i < m; ++i) a[i * 4 + j] -= f * a[i * 4 + k];
      }
      a[k * 4 + k] = alpha;
    }
    // The entries below the pivot still hold the reflection vector, so zeros are written out
    // explicitly. Row k is final here, as later steps change only the rows below it.
    for (int j = 0; j < 4; ++j) r[k][j] = j < k ? 0.0 : a[k * 4 + j];
  }
}

// `a` must have room for 8 doubles per entry of `cams`. Rows follow the position in `cams`, while
// `xy` and `mats` are indexed by the camera number stored there.
Eigen::Vector3d solve_dlt(const double* xy, const Matrix34d* mats, std::span<const int> cams,
                          double* a) {
  const int n = static_cast<int>(cams.size());
  for (int i = 0; i < n; ++i) {
    const int c = cams[i];
    const Matrix34d& m = mats[c];
    const double x = xy[2 * c];
    const double y = xy[2 * c + 1];
    for (int j = 0; j < 4; ++j) {
      a[(2 * i) * 4 + j] = x * m(2, j) - m(0, j);
      a[(2 * i + 1) * 4 + j] = y * m(2, j) - m(1, j);
    }
  }
  double r[4][4];
  if (2 * n >= 4) {
    householder_r(a, 2 * n, r);
  } else {  // fewer rows than unknowns: the null space is not a point
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) r[i][j] = i < 2 * n ? a[i * 4 + j] : 0.0;
    }
  }
  const Eigen::Vector4d h = smallest_right_singular_vector(r);
  // The division removes the arbitrary scale and sign of h. When h[3] is 0 the coordinates come
  // out non-finite and no exception is raised.
  return h.head<3>() / h[3];
}

// Up to 32 cameras the DLT system lives on the stack.
constexpr int kMaxStackRows = 64;

}  // namespace

Eigen::Vector3d dlt(const double* xy, const Matrix34d* mats, std::span<const int> cams) {
  if (2 * cams.size() <= kMaxStackRows) {
    double a[kMaxStackRows * 4];
    return solve_dlt(xy, mats, cams, a);
  }
  std::vector<double> a(8 * cams.size());
  return solve_dlt(xy, mats, cams, a.data());
}

double mean_error(const Eigen::Vector3d& point, const double* xy, const Matrix34d* mats,
                  std::span<const int> cams) {
  double sum = 0.0;
  for (const int c : cams) {
    const Eigen::Vector3d p = mats[c].leftCols<3>() * point + mats[c].col(3);
    const double dx = p[0] / p[2] - xy[2 * c];
    const double dy = p[1] / p[2] - xy[2 * c + 1];
    sum += std::sqrt(dx * dx + dy * dy);
  }
  return sum / static_cast<double>(cams.size());
}

// For n = 4, min_cameras = 2 and max_drop = 3 this gives 4 triples and 6 pairs, then stops because
// single cameras fall below the minimum.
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
      // Finds the rightmost position that can still grow; position i can reach at most n − s + i.
      // With n = 4 and s = 2, {0, 3} is followed by {1, 2}, and {2, 3} is the last.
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
  // Weight falls exponentially with error relative to the target, which must be positive: no error
  // gives 1, half the target about 0.08, the target itself about 0.007.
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
      // The error covers only the kept cameras, so leaving out a bad camera can lower it.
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
    // Tested after a whole level, so all subsets of one size contribute before the search stops.
    if (mode == SearchMode::kSinglePoint && best_error < target) break;
  }

  // Written as a negation so that a NaN default error also ends here, with the all-camera point
  // and full weights.
  if (!(best_error < default_error)) {
    point_out = default_point;
    for (int i = 0; i < n; ++i) weights_out[i] = 1.0;
    return;
  }
  // A candidate at 6 times the target weighs only e⁻³⁰, about 9e-14. A NaN total fails this test
  // too, and the best single candidate is used.
  if (total > kMinTotalWeight) {
    point_out = weighted_sum / total;
    // Each weight becomes the share of total weight from estimates that used the camera. If the
    // full set weighs 0.1 and one subset 0.8, a camera missing from the subset gets 0.1 / 0.9 ≈
    // 0.11 and the others 1.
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
