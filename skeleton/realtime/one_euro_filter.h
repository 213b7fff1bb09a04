#pragma once
// One Euro filter of one scalar: an adaptive low-pass whose cut-off rises with the signal's speed,
// so slow movement is smoothed strongly and fast movement follows with little lag; `predict`
// extrapolates through a short gap and moves the state on. Times in seconds, strictly increasing.

namespace quiltra::skeleton {

class OneEuroFilter1D {
 public:
  // Starts at the first sample (t0, x0); beta in Hz per unit of speed.
  OneEuroFilter1D(double t0, double x0, double dx0 = 0.0, double min_cutoff = 1.0,
                  double beta = 0.0, double d_cutoff = 1.0);

  // Feeds sample x at time t and returns the filtered value. ValueError "Time must be strictly
  // increasing: t_prev={t_prev}, t={t}, dt={dt}" when t does not follow the last time (state kept).
  double operator()(double t, double x);
  // The value extrapolated to t with the last speed; the speed is then scaled by velocity_decay
  // (0 freezes at once, 1 keeps it). Same time error as above.
  double predict(double t, double velocity_decay);

  double min_cutoff() const { return min_cutoff_; }
  double beta() const { return beta_; }
  double d_cutoff() const { return d_cutoff_; }
  double x_prev() const { return x_prev_; }
  double dx_prev() const { return dx_prev_; }
  double t_prev() const { return t_prev_; }

 private:
  double checked_step(double t) const;

  double min_cutoff_;
  double beta_;
  double d_cutoff_;
  double x_prev_;
  double dx_prev_;
  double t_prev_;
};

}  // namespace quiltra::skeleton
