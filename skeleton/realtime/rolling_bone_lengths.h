#pragma once
// Bone lengths of the live skeleton: per bone, the median of the lengths measured within the last
// `window_s` seconds, or its seed (mm) while none is there. Memory per bone is one window of
// samples; after warm-up an update allocates nothing.

#include <string>
#include <utility>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/realtime/named_table.h"

namespace quiltra::skeleton {

using BoneLengthMap = NamedTable<double>;  // bone key "{parent}->{child}" -> length (mm)

class RollingBoneLengths {
 public:
  // `bone_seeds`: the tracked bones in order, each "{parent}->{child}" (split at the first "->";
  // ValueError without one) with its seed length.
  RollingBoneLengths(const OrderedMap<double>& bone_seeds, double window_s);

  // Adds one sample for every bone whose two ends are in `positions` (measured points only) with
  // a finite length above 0, then drops samples older than t − window_s (one exactly window_s old
  // stays).
  void update(const PointMap& positions, double t);
  // Bone key -> median of its samples (the mean of the middle two for an even count), or its seed.
  const BoneLengthMap& lengths() const { return lengths_; }
  void reset();

  OrderedMap<std::pair<std::string, std::string>> endpoints() const;
  OrderedMap<double> seeds() const;
  double window_s() const { return window_s_; }

 private:
  // The samples of one bone, oldest first, beside the same lengths kept sorted for the median.
  class Samples {
   public:
    void push(double t, double length);
    void drop_older_than(double cutoff);
    bool empty() const { return count_ == 0; }
    double median() const;
    void clear();

   private:
    std::vector<std::pair<double, double>> ring_;  // (time, length)
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::vector<double> sorted_;
  };
  struct Bone {
    std::string key;
    std::string parent;
    std::string child;
    double seed = 0.0;
    Samples samples;
  };

  void refresh_lengths();

  std::vector<Bone> bones_;
  double window_s_;
  BoneLengthMap lengths_;
};

}  // namespace quiltra::skeleton
