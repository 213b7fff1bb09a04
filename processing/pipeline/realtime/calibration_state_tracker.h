#pragma once
// The live aggregator's calibration: loaded from the configured camera calibration file, or from
// the last-successful calibration when none is configured; reloaded when the source changes or
// its file gets a new modification time; kept when a new file fails to load (that file is retried
// at every check until it loads); given up after MAX_CONSECUTIVE_FAILURES failed frames until its
// file changes. Triangulates one frame's observations (pixels) into millimetres with a pixel
// reprojection gate.
//
// The live 3-D stream never mixes pixels with millimetres: with a calibration loaded, a frame in
// which fewer than two calibration cameras matched gives an empty result; only without a usable
// calibration does a single observation give its camera's planar projection (pixel units).
//
// Used by one thread; never raises from try_angulate, check_for_update or set_source_path.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "processing/tasks/calibration/calibration_result.h"
#include "processing/tasks/triangulation/triangulation.h"
#include "processing/tasks/triangulation/triangulation_config.h"
#include "processing/tasks/triangulation/triangulator.h"
#include "tracking/data_primitives/observation.h"
#include "tracking/data_primitives/ordered_map.h"

namespace quiltra::processing {

inline constexpr int MAX_CONSECUTIVE_FAILURES = 10;

// Live camera id → that camera's observation of one frame (null entries are skipped).
using FrameObservations = tracking::OrderedMap<const tracking::Observation*>;

class CalibrationStateTracker {
 public:
  // A tracker for that source (none: the last-successful calibration) after one load attempt.
  static CalibrationStateTracker create_and_try_load(
      std::optional<std::filesystem::path> calibration_toml_path = std::nullopt);

  // Points the tracker at another source; true when a calibration was loaded from it.
  bool set_source_path(std::optional<std::filesystem::path> calibration_toml_path);
  // True when the source file has a new modification time and loaded.
  bool check_for_update();

  bool is_valid() const { return valid_ && triangulator_.has_value(); }
  // The loaded file; none without calibration or after invalidation.
  const std::optional<std::filesystem::path>& calibration_path() const { return calibration_path_; }
  const std::optional<CalibrationResult>& calibration() const { return calibration_; }
  int consecutive_failures() const { return consecutive_failures_; }

  // Points keyed by name without stage prefix; none when the frame failed (counted) or when there
  // is no usable calibration and not exactly one observation.
  std::optional<AngulationResult> try_angulate(
      std::int64_t frame_number, const FrameObservations& frame_observations_by_camera,
      double max_reprojection_error_px,
      const std::optional<TriangulationConfig>& triangulation_config = std::nullopt);

 private:
  // Modification time as stat gives it (exact comparison).
  struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
    double as_seconds() const { return seconds + nanoseconds * 1e-9; }
  };

  std::filesystem::path source_path() const;
  bool load(const std::filesystem::path& path);
  void invalidate();
  void forget_matching();
  AngulationResult angulate(std::int64_t frame_number, const FrameObservations& observations,
                            double max_reprojection_error_px, const TriangulationConfig& config);
  const Triangulator& triangulator_for(const std::string& camera_mask);

  std::optional<CalibrationResult> calibration_;
  std::optional<Triangulator> triangulator_;
  bool valid_ = false;
  int consecutive_failures_ = 0;
  std::optional<std::filesystem::path> calibration_path_;
  std::optional<FileTime> file_mtime_;
  std::optional<std::filesystem::path> configured_path_;
  // Calibration camera set ('1' per calibration camera in the set) → its triangulator.
  std::map<std::string, Triangulator> subset_triangulators_;
  std::unordered_map<std::string, std::string> camera_name_cache_;  // live id → calibration id
  std::optional<std::vector<std::string>> last_incoming_ids_;       // sorted
  bool warned_no_two_camera_points_ = false;
  bool warned_all_rejected_ = false;

  // Per-frame buffers, reused.
  std::vector<double> pixels_;
  std::vector<double> kept_pixels_;
  std::vector<int> kept_points_;
  std::vector<std::string> incoming_ids_;
  std::unordered_map<std::string, std::size_t> result_slots_;  // name → place in the result
};

}  // namespace quiltra::processing
