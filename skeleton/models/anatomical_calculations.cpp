/*
 * Derives new trajectories from an aspect's 3D marker positions and stores them back on the same
 * aspect. A pipeline builds each calculation afresh and runs it: calculate reads the aspect and
 * returns arrays, and store turns them into trajectories only after success. A calculation that
 * lacks its anatomy yields just a message, while one that has the anatomy but no positions throws.
 * The numeric work sits in two free functions that never touch an aspect. Tasks pass data to each
 * other only through the aspect, so their order decides which positions a later one can see.
 */
#include "skeleton/models/anatomical_calculations.h"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "skeleton/post_processing/nan_statistics.h"

namespace quiltra::skeleton {
namespace {

auto& anatomical_calculations_logger =
    runtime::get_logger("skeleton.models.anatomical_calculations");

// Leaves `success` at its default of false, so calculate_and_store does not call store, yet the
// message still reaches the pipeline's list.
CalculationResult skipped(std::string message) {
  CalculationResult result;
  result.messages.push_back(std::move(message));
  return result;
}

// Returns a reference into `markers`, so the map must outlive its use. The KeyError text is the
// name in single quotes, as Python prints a missing key.
const MarkerView& marker_or_throw(const OrderedMap<MarkerView>& markers, const std::string& name) {
  const auto it = markers.find(name);
  if (it == markers.end()) throw KeyError(fmt::format("'{}'", name));
  return it->second;
}

// Refuses a hierarchy in which a cycle is reachable from `root`: walking it would never end.
void require_tree_below(const std::string& root, const JointHierarchy& hierarchy) {
  // `open` marks a marker on the current path from the root, `done` one whose subtree has been
  // walked. Only an edge back to an open marker is a cycle: with a->b and b->a, the edge 'b->a'
  // finds `a` open and throws. An edge to a done marker passes, so one marker may hang below two
  // parents.
  enum class State { open, done };
  std::map<std::string, State> state;
  // Iterative depth-first walk: (marker, index of the next child to visit).
  std::vector<std::pair<std::string, std::size_t>> stack{{root, 0}};
  state[root] = State::open;
  while (!stack.empty()) {
    // These names refer into the top stack entry. The emplace_back below may reallocate the stack,
    // so they must not be used after it.
    auto& [marker, next] = stack.back();
    const auto it = hierarchy.find(marker);
    if (it == hierarchy.end() || next >= it->second.size()) {
      state[marker] = State::done;
      stack.pop_back();
      continue;
    }
    // Advancing `next` before descending makes the walk resume at the following child once this
    // one is popped.
    const std::string child = it->second[next++];
    const auto seen = state.find(child);
    if (seen != state.end() && seen->second == State::open) {
      throw ValueError(fmt::format(
          "Joint hierarchy is not a tree: the bone '{}->{}' closes a cycle, so rigid bones cannot "
          "be enforced",
          marker, child));
    }
    if (seen == state.end()) {
      state[child] = State::open;
      stack.emplace_back(child, 0);
    }
  }
}

}  // namespace

CalculationResult AnatomicalCalculation::calculate_and_store(Aspect& aspect) {
  CalculationResult result = calculate(aspect);
  if (result.success) store(aspect, result);
  return result;
}

CalculationResult CenterOfMassCalculation::calculate(const Aspect& aspect) {
  const auto& structure = aspect.anatomical_structure();
  const auto& table = structure.center_of_mass_definitions();
  if (!table || table->empty()) {
    return skipped(
        fmt::format("No COM definitions for aspect: {}, skipping COM calculation", aspect.name()));
  }
  // Rigid positions win if they are already stored. In the standard pipeline this calculation runs
  // first, so on an aspect without a rigid trajectory it reads "3d_xyz".
  const Trajectory* source = aspect.rigid_xyz() ? aspect.rigid_xyz() : aspect.xyz();
  if (source == nullptr) {
    throw ValueError(
        fmt::format("Aspect {} has no {} trajectory", aspect.name(), TrajectoryNames::XYZ));
  }
  const CenterOfMassArrays arrays = calculate_center_of_mass(
      source->segment_data(structure.segment_connections()), *table, source->num_frames());
  CalculationResult result;
  result.success = true;
  result.data.emplace(std::string(TrajectoryNames::TOTAL_BODY_COM), NdArrayPtr(arrays.total));
  result.data.emplace(std::string(TrajectoryNames::SEGMENT_COM), NdArrayPtr(arrays.segments));
  result.messages.push_back(
      fmt::format("Successfully calculated COM for aspect: {}", aspect.name()));
  return result;
}

// Dereferences the definitions unchecked, so it relies on a successful calculate for the same
// aspect. Names are gathered in table order, the order in which calculate_center_of_mass fills its
// columns; any other order would label columns with the wrong segment.
void CenterOfMassCalculation::store(Aspect& aspect, const CalculationResult& result) {
  std::vector<std::string> segment_names;
  for (const auto& [segment, definition] :
       *aspect.anatomical_structure().center_of_mass_definitions()) {
    segment_names.push_back(segment);
  }
  const std::string total_name(TrajectoryNames::TOTAL_BODY_COM);
  const std::string segments_name(TrajectoryNames::SEGMENT_COM);
  OrderedMap<Trajectory> trajectories;
  // The whole body is a single marker that carries the trajectory's own name.
  trajectories.emplace(total_name,
                       Trajectory(total_name, result.data.at(total_name), {total_name}));
  trajectories.emplace(segments_name,
                       Trajectory(segments_name, result.data.at(segments_name), segment_names));
  aspect.add_trajectory(trajectories);
}

CalculationResult RigidBonesEnforcement::calculate(const Aspect& aspect) {
  const auto& hierarchy = aspect.anatomical_structure().joint_hierarchy();
  if (!hierarchy || hierarchy->empty()) {
    return skipped(
        fmt::format("No joint hierarchy defined for aspect: {}, skipping rigid bones enforcement",
                    aspect.name()));
  }
  // Starts from "3d_xyz" even when a rigid trajectory exists, so a second run does not build on
  // the first one's output.
  const Trajectory* source = aspect.xyz();
  if (source == nullptr) {
    throw ValueError(
        fmt::format("Aspect {} has no {} trajectory", aspect.name(), TrajectoryNames::XYZ));
  }
  CalculationResult result;
  result.success = true;
  result.data.emplace(std::string(TrajectoryNames::RIGID_XYZ),
                      enforce_rigid_bones(source->as_dict(), *hierarchy));
  result.messages.push_back(
      fmt::format("Successfully enforced rigid bones for aspect: {}", aspect.name()));
  return result;
}

// Column names come from landmark_names(), while calculate laid the columns out in as_dict()
// order, so the two orders must agree.
void RigidBonesEnforcement::store(Aspect& aspect, const CalculationResult& result) {
  const std::string name(TrajectoryNames::RIGID_XYZ);
  aspect.add_trajectory(
      Trajectory(name, result.data.at(name), aspect.anatomical_structure().landmark_names()));
}

// If a task throws, the messages gathered so far are lost, but trajectories stored by earlier
// tasks stay on the aspect.
std::vector<std::string> CalculationPipeline::run(Aspect& aspect) const {
  std::vector<std::string> messages;
  for (const auto& make_task : tasks) {
    const CalculationResult result = make_task()->calculate_and_store(aspect);
    messages.insert(messages.end(), result.messages.begin(), result.messages.end());
  }
  return messages;
}

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to this source file.
const CalculationPipeline STANDARD_PIPELINE{{
    [] { return std::make_unique<CenterOfMassCalculation>(); },
    [] { return std::make_unique<RigidBonesEnforcement>(); },
}};

CenterOfMassArrays calculate_center_of_mass(
    const OrderedMap<SegmentData>& segment_positions,
    const OrderedMap<SegmentCenterOfMassDefinition>& center_of_mass_definitions,
    std::int64_t num_frames) {
  const auto segment_count = static_cast<std::int64_t>(center_of_mass_definitions.size());
  // The total is built up with +=, so it depends on make_array handing back zeros.
  CenterOfMassArrays arrays{make_array(std::vector<std::int64_t>{num_frames, 1, 3}),
                            make_array(std::vector<std::int64_t>{num_frames, segment_count, 3})};
  std::int64_t column = 0;
  for (const auto& [segment, definition] : center_of_mass_definitions) {
    const auto it = segment_positions.find(segment);
    if (it == segment_positions.end() || !it->second.proximal || !it->second.distal) {
      throw KeyError(fmt::format("'{}'", segment));
    }
    const MarkerView& proximal = *it->second.proximal;
    const MarkerView& distal = *it->second.distal;
    for (std::int64_t f = 0; f < num_frames; ++f) {
      for (int k = 0; k < 3; ++k) {
        // With proximal 2, distal 12 and a length fraction of 0.4 the centre is 2 + 10 × 0.4 = 6;
        // a percentage of 0.5 then adds 3 to the total.
        const double centre =
            proximal(f, k) + (distal(f, k) - proximal(f, k)) * definition.segment_com_length;
        (*arrays.segments)(f, column, k) = centre;
        (*arrays.total)(f, 0, k) += centre * definition.segment_com_percentage;
      }
    }
    ++column;
  }
  return arrays;
}

// Copies the markers into one array, takes the median bone lengths from the untouched input, then
// moves each child in the copy. Markers that the root does not reach keep their copied positions,
// though their bones are still measured and logged.
NdArrayPtr enforce_rigid_bones(const OrderedMap<MarkerView>& markers,
                               const JointHierarchy& joint_hierarchy) {
  // The first marker sets the frame count for all, so every view must have the same number of
  // rows.
  const std::int64_t frames = markers.empty() ? 0 : markers.begin()->second.rows();
  const auto marker_count = static_cast<std::int64_t>(markers.size());
  std::map<std::string, std::int64_t> column_of;
  auto rigid = make_array(std::vector<std::int64_t>{frames, marker_count, 3});
  {
    std::int64_t column = 0;
    for (const auto& [name, view] : markers) {
      column_of[name] = column;
      for (std::int64_t f = 0; f < frames; ++f) {
        for (int k = 0; k < 3; ++k) (*rigid)(f, column, k) = view(f, k);
      }
      ++column;
    }
  }
  if (joint_hierarchy.empty()) return rigid;

  // Bone statistics over the whole recording.
  std::map<std::pair<std::string, std::string>, double> median_length;
  Eigen::VectorXd lengths(frames);
  for (const auto& [parent, children] : joint_hierarchy) {
    anatomical_calculations_logger.info("\nBone lengths from '{}' to:", parent);
    // Looking up every parent and child here means the column and length lookups of the edge walk
    // below cannot miss.
    const MarkerView& parent_positions = marker_or_throw(markers, parent);
    for (const auto& child : children) {
      const MarkerView& child_positions = marker_or_throw(markers, child);
      lengths = (child_positions - parent_positions).rowwise().norm();
      const double median = nanmedian(lengths);
      median_length[{parent, child}] = median;
      anatomical_calculations_logger.info("  - '{}': median = {:.2f}, stdev = {:.2f}", child,
                                          median, nanstd(lengths));
    }
  }

  // Breadth-first edges from the first key.
  const std::string& root = joint_hierarchy.begin()->first;
  // Must precede the queue loop, which keeps no record of visited markers and would never end on a
  // cycle.
  require_tree_below(root, joint_hierarchy);
  // Edges are resolved to column numbers once, so the frame loop needs no name lookups. In this
  // order a marker is placed before the edges that leave it are used.
  std::vector<std::pair<std::int64_t, std::int64_t>> edges;
  std::vector<double> edge_lengths;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string marker = queue.front();
    queue.pop_front();
    const auto it = joint_hierarchy.find(marker);
    if (it == joint_hierarchy.end()) continue;
    for (const auto& child : it->second) {
      edges.emplace_back(column_of.at(marker), column_of.at(child));
      edge_lengths.push_back(median_length.at({marker, child}));
      queue.push_back(child);
    }
  }

  // Forward pass, frame by frame, carrying the last usable direction from edge to edge.
  for (std::int64_t f = 0; f < frames; ++f) {
    // Starting over in each frame keeps a gap from borrowing another frame's direction; the x axis
    // serves until the first usable bone.
    Eigen::Vector3d direction(1.0, 0.0, 0.0);
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const auto [parent, child] = edges[e];
      // The parent is read after its own move. With a parent at (0,0,0), a child seen at (3,4,0)
      // and a median of 10, the length is 5, the direction (0.6,0.8,0) and the child lands at
      // (6,8,0); its own children are then aimed from there.
      const Eigen::Vector3d parent_position((*rigid)(f, parent, 0), (*rigid)(f, parent, 1),
                                            (*rigid)(f, parent, 2));
      const Eigen::Vector3d child_position((*rigid)(f, child, 0), (*rigid)(f, child, 1),
                                           (*rigid)(f, child, 2));
      const Eigen::Vector3d bone = child_position - parent_position;
      const double length = bone.norm();
      // NaN fails isfinite, and a near-zero bone has no dependable direction, so both keep the
      // last one. A NaN parent still makes its child NaN, because the placement adds to the
      // parent's position.
      if (std::isfinite(length) && length > 1e-6) direction = bone / length;
      const Eigen::Vector3d placed = parent_position + direction * edge_lengths[e];
      for (int k = 0; k < 3; ++k) (*rigid)(f, child, k) = placed[k];
    }
  }
  return rigid;
}

}  // namespace quiltra::skeleton
