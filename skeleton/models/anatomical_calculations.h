#pragma once
// Trajectories derived from an aspect's post-processed "3d_xyz" and its anatomy: segment and
// whole-body centres of mass, and a rigid copy of the skeleton whose bones keep their median length
// over the recording. A calculation whose anatomy lacks what it needs is skipped with a message.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skeleton/data_models/anatomical_structure.h"
#include "skeleton/data_models/nd_array.h"
#include "skeleton/models/aspect.h"

namespace quiltra::skeleton {

struct CalculationResult {
  bool success = false;
  OrderedMap<NdArrayPtr> data;  // trajectory name -> array
  std::vector<std::string> messages;
};

class AnatomicalCalculation {
 public:
  virtual ~AnatomicalCalculation() = default;
  virtual CalculationResult calculate(const Aspect& aspect) = 0;
  virtual void store(Aspect& aspect, const CalculationResult& result) = 0;
  // Runs calculate, and store when it succeeded; returns the result either way.
  CalculationResult calculate_and_store(Aspect& aspect);
};

// "total_body_center_of_mass" and "segment_center_of_mass" from "rigid_3d_xyz" when present, else
// from "3d_xyz".
class CenterOfMassCalculation : public AnatomicalCalculation {
 public:
  CalculationResult calculate(const Aspect& aspect) override;
  void store(Aspect& aspect, const CalculationResult& result) override;
};

// "rigid_3d_xyz" from "3d_xyz" and the joint hierarchy.
class RigidBonesEnforcement : public AnatomicalCalculation {
 public:
  CalculationResult calculate(const Aspect& aspect) override;
  void store(Aspect& aspect, const CalculationResult& result) override;
};

struct CalculationPipeline {
  // Each task makes a new calculation.
  std::vector<std::function<std::unique_ptr<AnatomicalCalculation>()>> tasks;
  // Runs every task in order on the aspect; returns their messages. A failure propagates at once.
  std::vector<std::string> run(Aspect& aspect) const;
};

// Centre of mass, then rigid bones.
extern const CalculationPipeline STANDARD_PIPELINE;

struct CenterOfMassArrays {
  NdArrayPtr total;     // frames × 1 × 3
  NdArrayPtr segments;  // frames × segments × 3, table order
};

// Segment centre = proximal + (distal − proximal) × segment_com_length; total = Σ centre ×
// segment_com_percentage (not normalised). NaN in an endpoint makes that frame's centre and total
// NaN. KeyError for a table segment without both endpoints in `segment_positions`.
CenterOfMassArrays calculate_center_of_mass(
    const OrderedMap<SegmentData>& segment_positions,
    const OrderedMap<SegmentCenterOfMassDefinition>& center_of_mass_definitions,
    std::int64_t num_frames);

// Every bone below the hierarchy's first key held at its median length (over all frames, NaN
// ignored), placed breadth first along the observed direction (or the previous edge's direction
// when the child is missing or on its parent). Returns frames × markers × 3 in the mapping's order;
// the input is not changed. ValueError when a cycle is reachable from the root; KeyError for a
// hierarchy marker missing from `markers`.
NdArrayPtr enforce_rigid_bones(const OrderedMap<MarkerView>& markers,
                               const JointHierarchy& joint_hierarchy);

}  // namespace quiltra::skeleton
