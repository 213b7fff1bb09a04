/*
 * Keeps a time window of measured lengths for each bone and publishes one length per bone from it.
 * Each update measures the bones whose ends are both present, ages out old samples, then rebuilds
 * the published table. Every bone has an entry in that table from construction on, because its
 * seed stands in while the window is empty.
 */
#include "skeleton/realtime/rolling_bone_lengths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "runtime/errors.h"

namespace quiltra::skeleton {

void RollingBoneLengths::Samples::push(double t, double length) {
  // A new ring has size 0 and count 0, so the first push lands here too and the modulo below never
  // divides by zero. Capacity goes 16, 32, 64 and so on.
  if (count_ == ring_.size()) {
    // Grow to twice the size, unrolling the ring so the oldest sample comes first.
    std::vector<std::pair<double, double>> grown(std::max<std::size_t>(16, 2 * ring_.size()));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
    sorted_.reserve(ring_.size());
  }
  ring_[(head_ + count_) % ring_.size()] = {t, length};
  ++count_;
  // Inserting at the upper bound keeps the lengths sorted without a full sort.
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), length), length);
}

// Stops at the first sample that is recent enough, which relies on samples having been pushed in
// time order.
void RollingBoneLengths::Samples::drop_older_than(double cutoff) {
  while (count_ > 0 && ring_[head_].first < cutoff) {
    const double length = ring_[head_].second;
    // Finds the exact value stored by push, so one of several equal lengths goes and both
    // containers stay the same size. A NaN length would break this search; update() filters those
    // out.
    sorted_.erase(std::lower_bound(sorted_.begin(), sorted_.end(), length));
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

// Needs at least one sample: with none, the even branch would index before the start.
double RollingBoneLengths::Samples::median() const {
  const std::size_t middle = sorted_.size() / 2;
  if (sorted_.size() % 2 == 1) return sorted_[middle];
  return (sorted_[middle - 1] + sorted_[middle]) / 2.0;
}

void RollingBoneLengths::Samples::clear() {
  head_ = 0;
  count_ = 0;
  sorted_.clear();
}

RollingBoneLengths::RollingBoneLengths(const OrderedMap<double>& bone_seeds, double window_s)
    : window_s_(window_s) {
  for (const auto& [key, seed] : bone_seeds) {
    // "hip->knee" splits at position 3 into parent "hip" and child "knee", the latter starting at
    // position 5.
    const auto arrow = key.find("->");
    if (arrow == std::string::npos) {
      throw ValueError(fmt::format("Bone key '{}' must join two landmark names with '->'", key));
    }
    bones_.push_back(Bone{key, key.substr(0, arrow), key.substr(arrow + 2), seed, {}});
  }
  refresh_lengths();
}

void RollingBoneLengths::update(const PointMap& positions, double t) {
  const double cutoff = t - window_s_;
  for (Bone& bone : bones_) {
    const Eigen::Vector3d* parent = positions.find(bone.parent);
    const Eigen::Vector3d* child = positions.find(bone.child);
    if (parent != nullptr && child != nullptr) {
      const double length = (*child - *parent).norm();
      if (std::isfinite(length) && length > 0.0) bone.samples.push(t, length);
    }
    // Runs for unmeasured bones as well, so a bone that stays out of sight falls back to its seed
    // once its samples expire.
    bone.samples.drop_older_than(cutoff);
  }
  refresh_lengths();
}

void RollingBoneLengths::reset() {
  for (Bone& bone : bones_) bone.samples.clear();
  refresh_lengths();
}

void RollingBoneLengths::refresh_lengths() {
  lengths_.clear();
  for (const Bone& bone : bones_) {
    lengths_.set(bone.key, bone.samples.empty() ? bone.seed : bone.samples.median());
  }
}

OrderedMap<std::pair<std::string, std::string>> RollingBoneLengths::endpoints() const {
  OrderedMap<std::pair<std::string, std::string>> result;
  for (const Bone& bone : bones_) result.emplace(bone.key, std::pair{bone.parent, bone.child});
  return result;
}

OrderedMap<double> RollingBoneLengths::seeds() const {
  OrderedMap<double> result;
  for (const Bone& bone : bones_) result.emplace(bone.key, double{bone.seed});
  return result;
}

}  // namespace quiltra::skeleton
