#pragma once
// Gap filling of one series of equally spaced samples by an interpolating spline through its
// finite samples (taken at their indices); samples before the first and after the last finite one
// repeat those.

#include <span>
#include <vector>

namespace quiltra::skeleton {

// The B-spline of `degree` that passes through every (x[i], y[i]), x strictly increasing, with the
// knots FITPACK places for interpolation: the inner data sites for odd degrees (the not-a-knot
// spline; degree 3 is the not-a-knot cubic spline), midpoints between them for even degrees.
// Needs degree + 1 points. Solved as a banded collocation system, so long series stay cheap.
class InterpolatingSpline {
 public:
  InterpolatingSpline(std::span<const double> x, std::span<const double> y, int degree);
  // Defined on [x.front(), x.back()].
  double operator()(double x) const;

 private:
  // Index l with knots_[l] <= x < knots_[l + 1] among the spans that hold data.
  int span_of(double x) const;
  // The degree + 1 basis functions that are non-zero on span l, at x.
  void basis(int l, double x, std::span<double> values) const;

  int degree_;
  int last_span_;  // one span per coefficient from degree_ on: the last is (points − 1)
  std::vector<double> knots_;
  std::vector<double> coefficients_;
};

enum class SplineDegree {
  exact,            // fewer than degree + 1 finite samples around a gap is a ValueError
  at_most_samples,  // lowered to (finite samples − 1) when there are too few
};

// Fills every non-finite sample between the first and the last finite one from the spline of
// `degree` (1 to 5, else a ValueError) through the finite samples, and holds the ends. A series
// without any finite sample is left as it is.
void fill_gaps_by_spline(std::span<double> series, int degree, SplineDegree rule);

}  // namespace quiltra::skeleton
