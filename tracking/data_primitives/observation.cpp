/*
 * Flattens an observation's tree of stages into one point set: a recursive walk gathers point sets
 * and name prefixes in step, and one call stacks them.
 */
#include "tracking/data_primitives/observation.h"

namespace quiltra::tracking {

namespace {

void collect(const StageObservation& stage, std::vector<const Keypoints*>& clouds,
             std::vector<std::string>& prefixes) {
  if (stage.keypoints) {
    // Points into the observation itself, so it must outlive the list.
    clouds.push_back(&*stage.keypoints);
    prefixes.push_back(stage.name + ".");
  }
  for (const auto& [name, child] : stage.children) collect(child, clouds, prefixes);
}

}  // namespace

Keypoints Observation::to_keypoints() const {
  std::vector<const Keypoints*> clouds;
  std::vector<std::string> prefixes;
  for (const auto& [name, stage] : stages) collect(stage, clouds, prefixes);
  return Keypoints::concatenate_prefixed(
      clouds, std::vector<std::string_view>(prefixes.begin(), prefixes.end()));
}

}  // namespace quiltra::tracking
