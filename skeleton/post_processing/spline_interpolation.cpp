/*
 * Fits a B-spline through given points by solving one sparse linear system, and uses it to replace
 * the non-finite samples of a series. The constructor must finish the knots before it assembles
 * the matrix, because span_of and basis read them for each row. Evaluation makes the same two
 * calls and weights the solved coefficients. The gap filler builds a spline only when a gap lies
 * between finite samples, and never evaluates it outside them.
 */
#include "skeleton/post_processing/spline_interpolation.h"

#include <fmt/format.h>

#include <Eigen/SparseCore>
#include <Eigen/SparseLU>
#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

// Sizes the fixed arrays that receive degree + 1 basis values, so a larger degree has to be
// refused before basis runs.
constexpr int MAX_DEGREE = 5;

}  // namespace

InterpolatingSpline::InterpolatingSpline(std::span<const double> x, std::span<const double> y,
                                         int degree)
    : degree_(degree), last_span_(static_cast<int>(x.size()) - 1) {
  const int m = static_cast<int>(x.size());
  if (degree < 1 || degree > MAX_DEGREE) {
    throw ValueError(fmt::format("Spline degree must be from 1 to {}, got {}", MAX_DEGREE, degree));
  }
  if (y.size() != x.size() || m < degree + 1) {
    throw ValueError(fmt::format("A spline of degree {} needs at least {} points, got {}", degree,
                                 degree + 1, m));
  }
  // k + 1 end knots on each side and m − k − 1 inner knots, so there are m coefficients.
  const int k = degree;
  knots_.assign(static_cast<std::size_t>(k + 1), x.front());
  for (int i = 0; i < m - k - 1; ++i) {
    // With degree 3 and 6 points the two inner knots are x[2] and x[3], so x[1] and x[4] get none.
    // With degree 2 and 5 points they are the midpoints of x[1], x[2] and of x[2], x[3].
    knots_.push_back(k % 2 == 1 ? x[(k + 1) / 2 + i] : 0.5 * (x[k / 2 + i] + x[k / 2 + i + 1]));
  }
  knots_.insert(knots_.end(), static_cast<std::size_t>(k + 1), x.back());

  // Collocation: row i holds the k + 1 basis functions non-zero at x[i].
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(static_cast<std::size_t>(m) * (k + 1));
  std::array<double, MAX_DEGREE + 1> values{};
  for (int i = 0; i < m; ++i) {
    const int l = span_of(x[i]);
    basis(l, x[i], values);
    // span_of keeps l between k and m − 1, so the columns l − k to l stay inside the matrix.
    for (int r = 0; r <= k; ++r) entries.emplace_back(i, l - k + r, values[r]);
  }
  Eigen::SparseMatrix<double> collocation(m, m);
  collocation.setFromTriplets(entries.begin(), entries.end());
  Eigen::SparseLU<Eigen::SparseMatrix<double>> solver;
  solver.compute(collocation);
  if (solver.info() != Eigen::Success) {
    throw ValueError("The spline's collocation system is singular; are the data sites distinct?");
  }
  const Eigen::VectorXd solved =
      solver.solve(Eigen::Map<const Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(m)));
  coefficients_.assign(solved.begin(), solved.end());
}

// The search stops at the start of the last data span, so x.back() lands in that span and not in
// the zero-width ones made by the repeated end knots. The clamp puts an x below the first knot
// into the first span.
int InterpolatingSpline::span_of(double x) const {
  const auto first = knots_.begin() + degree_;
  const auto end = knots_.begin() + last_span_ + 1;
  const int l = static_cast<int>(std::upper_bound(first, end, x) - knots_.begin()) - 1;
  return std::clamp(l, degree_, last_span_);
}

// After pass j, values[0..j] holds the functions of degree j, and saved carries the share of each
// term that belongs to the next function. For degree 1 on a span from 0 to 4, x = 1 gives 0.75 and
// 0.25.
void InterpolatingSpline::basis(int l, double x, std::span<double> values) const {
  // Cox–de Boor recursion on the non-zero functions only.
  std::array<double, MAX_DEGREE + 1> left{};
  std::array<double, MAX_DEGREE + 1> right{};
  values[0] = 1.0;
  for (int j = 1; j <= degree_; ++j) {
    left[j] = x - knots_[l + 1 - j];
    right[j] = knots_[l + j] - x;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double term = values[r] / (right[r + 1] + left[j - r]);
      values[r] = saved + right[r + 1] * term;
      saved = left[j - r] * term;
    }
    values[j] = saved;
  }
}

double InterpolatingSpline::operator()(double x) const {
  const int l = span_of(x);
  std::array<double, MAX_DEGREE + 1> values{};
  basis(l, x, values);
  double sum = 0.0;
  for (int r = 0; r <= degree_; ++r) sum += values[r] * coefficients_[l - degree_ + r];
  return sum;
}

void fill_gaps_by_spline(std::span<double> series, int degree, SplineDegree rule) {
  if (degree < 1 || degree > MAX_DEGREE) {
    throw ValueError(fmt::format("Spline degree must be from 1 to {}, got {}", MAX_DEGREE, degree));
  }
  std::vector<double> x;
  std::vector<double> y;
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (std::isfinite(series[i])) {
      x.push_back(static_cast<double>(i));
      y.push_back(series[i]);
    }
  }
  if (x.empty()) return;
  const auto first = static_cast<std::size_t>(x.front());
  const auto last = static_cast<std::size_t>(x.back());
  // Finite samples at 2, 3 and 5 cover four indices with three samples, so one is missing between
  // them.
  if (last - first + 1 > x.size()) {  // a gap between finite samples
    const int finite = static_cast<int>(x.size());
    // A gap implies at least two finite samples, so the lowered degree is at least 1; two samples
    // turn a cubic into a line.
    const int k = rule == SplineDegree::at_most_samples ? std::min(degree, finite - 1) : degree;
    const InterpolatingSpline spline(x, y, k);
    for (std::size_t i = first + 1; i < last; ++i) {
      if (!std::isfinite(series[i])) series[i] = spline(static_cast<double>(i));
    }
  }
  std::fill(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(first), y.front());
  std::fill(series.begin() + static_cast<std::ptrdiff_t>(last) + 1, series.end(), y.back());
}

}  // namespace quiltra::skeleton
