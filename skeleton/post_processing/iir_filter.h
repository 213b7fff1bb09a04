#pragma once
// Digital IIR filter design and application over Eigen vectors: Butterworth low-pass design by the
// bilinear transform with a pre-warped cut-off, direct-form-II-transposed filtering, its
// steady-state initial conditions and zero-phase forward-backward filtering with odd-reflection
// padding. Coefficients follow the usual (b, a) convention with a[0] = 1 after normalisation.

#include <Eigen/Core>

namespace quiltra::skeleton {

struct TransferFunction {
  Eigen::VectorXd b;  // numerator, order + 1 values
  Eigen::VectorXd a;  // denominator, order + 1 values, a[0] = 1
};

// Low-pass Butterworth of `order` at `normalized_cutoff` = cut-off / Nyquist, strictly in (0, 1);
// the digital filter's -3 dB point lies exactly there. ValueError otherwise.
TransferFunction butter(int order, double normalized_cutoff);

// Filters `x` with initial state `zi` (max(len(a), len(b)) - 1 values, or empty for a zero state).
// When `zf` is given it receives the final state.
Eigen::VectorXd lfilter(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                        const Eigen::VectorXd& x, const Eigen::VectorXd& zi = {},
                        Eigen::VectorXd* zf = nullptr);

// The initial state for which a unit step input starts the filter in its steady state.
Eigen::VectorXd lfilter_zi(const Eigen::VectorXd& b, const Eigen::VectorXd& a);

// The pad length of `filtfilt`: 3 × max(len(a), len(b)).
Eigen::Index filtfilt_pad_length(const Eigen::VectorXd& b, const Eigen::VectorXd& a);

// Zero-phase filtering: odd-reflection padding of filtfilt_pad_length samples at both ends, a
// forward and a backward pass, each started from lfilter_zi scaled by its first sample, padding
// removed. `x` must be longer than the pad length (ValueError otherwise). A NaN anywhere gives NaN
// everywhere.
Eigen::VectorXd filtfilt(const Eigen::VectorXd& b, const Eigen::VectorXd& a,
                         const Eigen::VectorXd& x);

}  // namespace quiltra::skeleton
