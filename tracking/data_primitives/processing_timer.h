#pragma once
// Elapsed time per named section on a monotonic clock, and the profile table of a run.

#include <string>
#include <string_view>
#include <vector>

namespace quiltra::tracking {

class ProcessingTimer {
 public:
  struct Section {
    std::string name;
    double total_s = 0.0;
    long calls = 0;
  };

  void record(std::string_view section, double elapsed_s);
  // The monotonic clock's reading in seconds.
  static double start();
  // Records the time since `t0` (a reading of `start`).
  void stop(std::string_view section, double t0);
  // The profile text; the caller passes at least one frame and a positive elapsed time.
  std::string report(double total_elapsed_s, long n_frames, long n_cameras) const;

  // Sections in order of first recording.
  const std::vector<Section>& sections() const { return sections_; }

 private:
  std::vector<Section> sections_;
};

}  // namespace quiltra::tracking
