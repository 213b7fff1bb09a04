/*
 * Pairs a numeric array with marker names and gives named access to it. The constructors check
 * that shape and names fit, and the accessors index on that basis. A trajectory can also be built
 * from tracked points and a structure, in which case virtual markers are computed once and stored
 * as extra columns after the tracked ones. The per-marker accessors return views into the array
 * rather than copies, so a view must not outlive that array.
 */
#include "skeleton/models/trajectory.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/errors.h"

namespace quiltra::skeleton {
namespace {

// Values lie frame by frame, so a marker starts at marker * 3 and its next frame follows dim(1) *
// 3 values later. With 5 markers, marker 2 is at offsets 6, 21, 36 and so on.
MarkerView marker_view(NdArray& array, std::int64_t marker) {
  double* first = array.values().data() + marker * 3;
  return MarkerView(first, array.dim(0), 3, Eigen::OuterStride<>(array.dim(1) * 3));
}

std::string data_columns_message(const std::string& name, std::int64_t columns, std::size_t names) {
  return fmt::format("{}: data has {} columns but {} marker names supplied", name, columns, names);
}

}  // namespace

Trajectory::Trajectory(std::string name, NdArrayPtr array, std::vector<std::string> landmark_names)
    : name_(std::move(name)), array_(std::move(array)), landmark_names_(std::move(landmark_names)) {
  if (!array_) throw ValueError(fmt::format("{}: array is required", name_));
  // Tested before the last dimension, so data wrong in both ways is reported by its column count.
  // The ndim test comes first because dim(1) needs at least two dimensions.
  if (array_->ndim() >= 2 && array_->dim(1) != static_cast<std::int64_t>(landmark_names_.size())) {
    throw ValueError(data_columns_message(name_, array_->dim(1), landmark_names_.size()));
  }
  if (array_->ndim() != 3 || array_->dim(2) != 3) {
    throw ValueError(fmt::format("{}: last dim must be 3 (xyz)", name_));
  }
}

Trajectory Trajectory::from_tracked_points_data(std::string name, NdArrayPtr tracked_points,
                                                const AnatomicalStructure& structure) {
  std::vector<std::string> landmark_names = structure.tracked_point_names();
  const auto& definitions = structure.virtual_markers_definitions();
  // Without virtual markers the caller's array is passed on uncopied, and the constructor does the
  // checks.
  if (!definitions || definitions->empty()) {
    return Trajectory(std::move(name), std::move(tracked_points), std::move(landmark_names));
  }
  const NdArray& tracked = *tracked_points;
  const auto tracked_count = static_cast<std::int64_t>(landmark_names.size());
  const auto virtual_count = static_cast<std::int64_t>(definitions->size());
  // The constructor's checks are made here in advance because the copy loops index the array
  // before it runs. Both counts include the virtual markers to match the combined layout: 32
  // columns for 33 points and 4 virtual markers read as 36 against 37.
  if (tracked.ndim() >= 2 && tracked.dim(1) != tracked_count) {
    throw ValueError(data_columns_message(name, tracked.dim(1) + virtual_count,
                                          landmark_names.size() + definitions->size()));
  }
  if (tracked.ndim() != 3 || tracked.dim(2) != 3) {
    throw ValueError(fmt::format("{}: last dim must be 3 (xyz)", name));
  }
  const std::int64_t frames = tracked.dim(0);
  const std::int64_t columns = tracked_count + virtual_count;
  auto combined = make_array(std::vector<std::int64_t>{frames, columns, 3});
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < tracked_count; ++m) {
      for (int k = 0; k < 3; ++k) (*combined)(f, m, k) = tracked(f, m, k);
    }
  }
  std::int64_t column = tracked_count;
  for (const auto& [marker, definition] : *definitions) {
    std::vector<std::int64_t> components;
    for (const auto& component : definition.marker_names) {
      // The search ends at tracked_count because landmark_names grows with each virtual marker
      // while tracked has no columns for them.
      const auto it =
          std::find(landmark_names.begin(), landmark_names.begin() + tracked_count, component);
      components.push_back(it - landmark_names.begin());
    }
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int k = 0; k < 3; ++k) {
        // Weights are applied as given, without dividing by their sum: 0.5 and 0.5 on 100 and 300
        // give 200. A NaN in one component makes this coordinate NaN for the frame, even at weight
        // 0.
        double sum = 0.0;
        for (std::size_t c = 0; c < components.size(); ++c) {
          sum += definition.marker_weights[c] * tracked(f, components[c], k);
        }
        (*combined)(f, column, k) = sum;
      }
    }
    // Name and column advance together, which keeps each name at the index of its data.
    landmark_names.push_back(marker);
    ++column;
  }
  return Trajectory(std::move(name), std::move(combined), std::move(landmark_names));
}

std::optional<MarkerView> Trajectory::find_marker(std::string_view name) const {
  // If a name occurs twice, the first column wins.
  const auto it = std::find(landmark_names_.begin(), landmark_names_.end(), name);
  if (it == landmark_names_.end()) return std::nullopt;
  return marker_view(*array_, it - landmark_names_.begin());
}

MarkerView Trajectory::marker(std::string_view name) const {
  if (auto view = find_marker(name)) return *view;
  throw KeyError(fmt::format("'{}'", name));
}

OrderedMap<MarkerView> Trajectory::as_dict() const {
  OrderedMap<MarkerView> views;
  for (std::size_t m = 0; m < landmark_names_.size(); ++m) {
    views.emplace(landmark_names_[m], marker_view(*array_, static_cast<std::int64_t>(m)));
  }
  return views;
}

TidyTable Trajectory::as_dataframe() const {
  TidyTable table;
  const std::int64_t frames = num_frames();
  const std::int64_t markers = num_markers();
  const auto rows = static_cast<std::size_t>(frames * markers);
  table.frame.reserve(rows);
  table.keypoint.reserve(rows);
  table.x.reserve(rows);
  table.y.reserve(rows);
  table.z.reserve(rows);
  // The marker runs fastest, so marker m of frame f is row f * markers + m. Unseen points keep
  // their row, with NaN as stored.
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < markers; ++m) {
      table.frame.push_back(f);
      table.keypoint.push_back(landmark_names_[static_cast<std::size_t>(m)]);
      table.x.push_back((*array_)(f, m, 0));
      table.y.push_back((*array_)(f, m, 1));
      table.z.push_back((*array_)(f, m, 2));
    }
  }
  return table;
}

OrderedMap<SegmentData> Trajectory::segment_data(
    const std::optional<OrderedMap<SegmentConnection>>& connections) const {
  OrderedMap<SegmentData> segments;
  if (!connections) return segments;
  for (const auto& [segment, connection] : *connections) {
    // An endpoint without a marker is stored as nullopt instead of raising an error, so readers
    // have to test both ends.
    segments.emplace(segment,
                     SegmentData{find_marker(connection.proximal), find_marker(connection.distal)});
  }
  return segments;
}

std::string Trajectory::to_string() const {
  return fmt::format("Trajectory with {} frames and {} markers", num_frames(), num_markers());
}

Error::Error(std::string name, NdArrayPtr array, std::vector<std::string> marker_names)
    : name_(std::move(name)), array_(std::move(array)), marker_names_(std::move(marker_names)) {
  // Null is tested first, and two dimensions are settled before dim(1) is read below.
  if (!array_ || array_->ndim() != 2) {
    throw ValueError(fmt::format("{}: error data must be a frames x markers array", name_));
  }
  if (array_->dim(1) != static_cast<std::int64_t>(marker_names_.size())) {
    throw ValueError(fmt::format(
        "Error data must have the same number of markers as input name list. Data has {} markers "
        "and list has {} markers.",
        array_->dim(1), marker_names_.size()));
  }
}

OrderedMap<ErrorColumnView> Error::as_dict() const {
  OrderedMap<ErrorColumnView> columns;
  for (std::size_t m = 0; m < marker_names_.size(); ++m) {
    // Column m starts at offset m and steps by the number of markers. With 3 markers, column 1
    // takes values 1, 4, 7 and so on.
    columns.emplace(marker_names_[m], ErrorColumnView(array_->values().data() + m, num_frames(),
                                                      Eigen::InnerStride<>(num_markers())));
  }
  return columns;
}

OrderedMap<double> Error::get_frame(std::int64_t frame_index) const {
  const std::int64_t frames = num_frames();
  // Negative indices count from the end: with 10 frames, -1 is frame 9, while -11 becomes -1 and
  // is rejected. The error shows the index as the caller gave it.
  const std::int64_t index = frame_index < 0 ? frame_index + frames : frame_index;
  if (index < 0 || index >= frames) {
    throw IndexError(
        fmt::format("index {} is out of bounds for axis 0 with size {}", frame_index, frames));
  }
  OrderedMap<double> values;
  for (std::size_t m = 0; m < marker_names_.size(); ++m) {
    // Stores plain numbers, so unlike the views of as_dict the result does not depend on the array
    // afterwards.
    values.emplace(marker_names_[m], double{(*array_)(index, static_cast<std::int64_t>(m))});
  }
  return values;
}

std::string Error::to_string() const {
  return fmt::format("Error with {} frames and {} markers", num_frames(), num_markers());
}

}  // namespace quiltra::skeleton
