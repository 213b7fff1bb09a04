#include "skeleton/post_processing/iir_filter.h"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

using Complex = std::complex<double>;

// Coefficients of the monic polynomial with the given roots, highest power first, built by
// multiplying in one root at a time.
std::vector<Complex> poly(const std::vector<Complex>& roots) {
  std::vector<Complex> coefficients{1.0};
  for (const Complex& root : roots) {
    std::vector<Complex> next(coefficients.size() + 1, 0.0);
    next[0] = coefficients[0];
    for (std::size_t k = 1; k < coefficients.size(); ++k) {
      next[k] = coefficients[k] + coefficients[k - 1] * -root;
    }
    next.back() = coefficients.back() * -root;
    coefficients = std::move(next);
  }
  return coefficients;
}

Eigen::VectorXd real_part(const std::vector<Complex>& values, double scale) {
  Eigen::VectorXd result(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    result[static_cast<Eigen::Index>(i)] = scale * values[i].real();
  return result;
}

// b and a padded with zeros to the same length and divided by a[0].
std::pair<Eigen::VectorXd, Eigen::VectorXd> normalized(const Eigen::VectorXd& b,
                                                       const Eigen::VectorXd& a) {
  if (a.size() == 0 || b.size() == 0) throw ValueError("Filter coefficients must not be empty");
  if (a[0] == 0.0) throw ValueError("Leading denominator coefficient a[0] must not be zero");
  const Eigen::Index n = std::max(a.size(), b.size());
  Eigen::VectorXd bn = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd an = Eigen::VectorXd::Zero(n);
  bn.head(b.size()) = b / a[0];
  an.head(a.size()) = a / a[0];
  return {bn, an};
}

}  // namespace

TransferFunction butter(int order, double normalized_cutoff) {
  if (order < 0) throw ValueError("Filter order must be a nonnegative integer");
  if (!(normalized_cutoff > 0.0 && normalized_cutoff < 1.0)) {
    throw ValueError(fmt::format("Digital filter critical frequencies must be 0 < Wn < 1, got {}",
                                 normalized_cutoff));
  }
  constexpr double pi = std::numbers::pi;
  // Analogue prototype: poles on the left half of the unit circle, no zeros, unit gain.
  std::vector<Complex> poles;
  for (int m = -order + 1; m < order; m += 2) {
    poles.push_back(-std::exp(Complex(0.0, pi * m / (2.0 * order))));
  }
  // Pre-warp the cut-off for a sampling rate of 2 (Nyquist 1) and scale the prototype to it.
  const double fs = 2.0;
  const double warped = 2.0 * fs * std::tan(pi * normalized_cutoff / fs);
  for (Complex& p : poles) p *= warped;
  double gain = std::pow(warped, order);
  // Bilinear transform: every analogue zero at infinity becomes a digital zero at -1.
  const double fs2 = 2.0 * fs;
  Complex denominator_product = 1.0;
  for (Complex& p : poles) {
    denominator_product *= fs2 - p;
    p = (fs2 + p) / (fs2 - p);
  }
  gain *= (Complex(1.0) / denominator_product).real();
  const std::vector<Complex> zeros(static_cast<std::size_t>(order), Complex(-1.0));
  return {real_part(poly(zeros), gain), real_part(poly(poles), 1.0)};
}

Eigen::VectorXd lfilter(const Eigen::VectorXd& b_in, const Eigen::VectorXd& a_in,
                        const Eigen::VectorXd& x, const Eigen::VectorXd& zi, Eigen::VectorXd* zf) {
  const auto [b, a] = normalized(b_in, a_in);
  const Eigen::Index n = b.size();
  Eigen::VectorXd z = Eigen::VectorXd::Zero(n - 1);
  if (zi.size() != 0) {
    if (zi.size() != n - 1) {
      throw ValueError(fmt::format("Initial state must have {} values, got {}", n - 1, zi.size()));
    }
    z = zi;
  }
  Eigen::VectorXd y(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    if (n == 1) {
      y[i] = b[0] * xi;
      continue;
    }
    const double yi = z[0] + b[0] * xi;
    for (Eigen::Index k = 0; k + 2 < n; ++k) z[k] = z[k + 1] + xi * b[k + 1] - yi * a[k + 1];
    z[n - 2] = xi * b[n - 1] - yi * a[n - 1];
    y[i] = yi;
  }
  if (zf != nullptr) *zf = z;
  return y;
}

Eigen::VectorXd lfilter_zi(const Eigen::VectorXd& b_in, const Eigen::VectorXd& a_in) {
  const auto [b, a] = normalized(b_in, a_in);
  const Eigen::Index n = b.size();
  if (n == 1) return {};
  // Steady state of a unit step: y = sum(b) / sum(a), and each state holds the tail sums
  // z[k] = sum_{j > k} (b[j] - a[j] * y).
  const double steady_output = b.sum() / a.sum();
  Eigen::VectorXd zi(n - 1);
  double tail = 0.0;
  for (Eigen::Index k = n - 2; k >= 0; --k) {
    tail += b[k + 1] - a[k + 1] * steady_output;
    zi[k] = tail;
  }
  return zi;
}

Eigen::Index filtfilt_pad_length(const Eigen::VectorXd& b, const Eigen::VectorXd& a) {
  return 3 * std::max(a.size(), b.size());
}

Eigen::VectorXd filtfilt(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                         const Eigen::VectorXd& x) {
  const Eigen::Index pad = filtfilt_pad_length(b, a);
  const Eigen::Index n = x.size();
  if (n <= pad) {
    throw ValueError(fmt::format(
        "The length of the input vector x must be greater than padlen, which is {}.", pad));
  }
  Eigen::VectorXd extended(n + 2 * pad);
  for (Eigen::Index k = pad; k >= 1; --k) extended[pad - k] = 2.0 * x[0] - x[k];
  extended.segment(pad, n) = x;
  for (Eigen::Index k = 1; k <= pad; ++k) extended[pad + n - 1 + k] = 2.0 * x[n - 1] - x[n - 1 - k];

  const Eigen::VectorXd zi = lfilter_zi(b, a);
  Eigen::VectorXd forward = lfilter(b, a, extended, zi * extended[0]);
  Eigen::VectorXd reversed = forward.reverse();
  Eigen::VectorXd backward = lfilter(b, a, reversed, zi * reversed[0]);
  return backward.reverse().segment(pad, n);
}

}  // namespace quiltra::skeleton
