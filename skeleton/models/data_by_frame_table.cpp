/*
 * Gathers trajectories into one long table, a row per frame and marker, and moves it to and from
 * files. Rows are appended one trajectory at a time, can then be sorted by frame, and are written
 * as CSV or Parquet; Parquet can also be read back. The table is a set of parallel columns in
 * which index i is the same row everywhere, so whatever adds or reorders rows must treat all eight
 * alike. A smaller five-column table shares the CSV writer.
 */
#include "runtime/types/numbers.h"
#include "skeleton/models/data_by_frame_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

#include "runtime/errors.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/json_parse.h"

namespace quiltra::skeleton {
namespace {

using runtime::NaN;

// CSV lines written through a bounded buffer, so a large table never sits in memory as text.
class CsvWriter {
 public:
  // The folder check comes first so that a missing folder gives FileNotFoundError rather than the
  // general OSError. Binary mode keeps '\n' from being translated on Windows, and trunc discards
  // an existing file's content.
  explicit CsvWriter(const std::filesystem::path& path) : path_(path) {
    require_parent_folder(path);
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) throw OSError(fmt::format("Could not write {}", path.string()));
    buffer_.reserve(kFlushBytes + 4096);
  }
  // Quotes a value only if it holds a comma, quote or line break, and doubles inner quotes: a,"b
  // becomes "a,""b".
  void text(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
      buffer_ += value;
      return;
    }
    buffer_ += '"';
    for (const char c : value) {
      if (c == '"') buffer_ += '"';
      buffer_ += c;
    }
    buffer_ += '"';
  }
  // NaN becomes an empty field, so a missing value still keeps its place between the commas.
  void number(double value) {
    if (!std::isnan(value)) buffer_ += runtime::py_float_repr(value);
  }
  void integer(std::int64_t value) { fmt::format_to(std::back_inserter(buffer_), "{}", value); }
  void comma() { buffer_ += ','; }
  // Does no quoting, so the caller passes text that is already valid CSV, such as the header row.
  void line(std::string_view verbatim) {
    buffer_ += verbatim;
    end_line();
  }
  // Flushing happens only at row ends, so the buffer can exceed the limit by part of a row; the
  // extra reserve leaves room for that.
  void end_line() {
    buffer_ += '\n';
    if (buffer_.size() >= kFlushBytes) flush();
  }
  // Must be called after the last row: no destructor writes out `buffer_`, so the tail would be
  // lost. Stream errors persist, so this one check also reports a failed write from an earlier
  // flush.
  void close() {
    flush();
    file_.close();
    if (!file_) throw OSError(fmt::format("Could not write {}", path_.string()));
  }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  void flush() {
    file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::filesystem::path path_;
  std::ofstream file_;
  std::string buffer_;
};

// Element k of the result is the old element order[k]: {a,b,c} with order {2,0,1} becomes {c,a,b}.
// `order` must name each index exactly once, because a repeated one would read a value already
// moved from.
template <class T>
void permute(std::vector<T>& column, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(column.size());
  for (const std::size_t i : order) sorted.push_back(std::move(column[i]));
  column = std::move(sorted);
}

Json pandas_column(const std::string& name, const char* pandas_type, const char* numpy_type) {
  return Json{{"name", name},
              {"field_name", name},
              {"pandas_type", pandas_type},
              {"numpy_type", numpy_type},
              {"metadata", nullptr}};
}

// pandas' description of the stored frame: the row numbering as a range index (not a column) and
// each column's type, so pandas readers rebuild the same frame.
std::string pandas_schema(std::int64_t rows) {
  // Names, types and order repeat the columns of to_parquet_table, so a change to one needs the
  // same change in the other.
  Json columns = Json::array();
  for (const char* name : {"frame"}) columns.push_back(pandas_column(name, "int64", "int64"));
  columns.push_back(pandas_column("keypoint", "unicode", "object"));
  for (const char* name : {"x", "y", "z"}) {
    columns.push_back(pandas_column(name, "float64", "float64"));
  }
  for (const char* name : {"model", "trajectory"}) {
    columns.push_back(pandas_column(name, "unicode", "object"));
  }
  columns.push_back(pandas_column("reprojection_error", "float64", "float64"));
  // The range's stop is exclusive: 3 rows give start 0, stop 3, step 1, hence the labels 0, 1 and
  // 2.
  const Json schema{
      {"index_columns",
       Json::array({Json{
           {"kind", "range"}, {"name", nullptr}, {"start", 0}, {"stop", rows}, {"step", 1}}})},
      {"column_indexes", Json::array({Json{{"name", nullptr},
                                           {"field_name", nullptr},
                                           {"pandas_type", "unicode"},
                                           {"numpy_type", "object"},
                                           {"metadata", Json{{"encoding", "UTF-8"}}}}})},
      {"columns", columns},
      {"creator", Json{{"library", "quiltra"}}}};
  return runtime::py_json_dumps(schema);
}

// Returns a reference into `table`, which must outlive it. The first column with the name decides:
// if it holds another element type the call throws, with no conversion and no further search.
template <class T>
const std::vector<T>& column_of(const runtime::ParquetTable& table, const std::string& name,
                                const std::filesystem::path& path) {
  for (const auto& column : table.columns) {
    if (column.name != name) continue;
    if (const auto* values = std::get_if<std::vector<T>>(&column.values)) return *values;
    throw ValueError(fmt::format("Column '{}' of {} has the wrong type", name, path.string()));
  }
  throw ValueError(fmt::format("{} has no column '{}'", path.string(), name));
}

}  // namespace

// Adds frames × markers rows, all markers of frame 0 first: 2 frames of 3 markers give 6 rows.
// Markers are matched to errors by name, since the two may list different points, and one without
// a match gets NaN.
void DataByFrameTable::append(const Trajectory& trajectory, const std::string& model_name,
                              const Error* errors) {
  const std::int64_t frames = trajectory.num_frames();
  const std::int64_t markers = trajectory.num_markers();
  const auto& names = trajectory.landmark_names();
  // Each marker's column in the error array, or -1.
  std::vector<std::int64_t> error_column(names.size(), -1);
  if (errors != nullptr) {
    const auto& error_names = errors->marker_names();
    for (std::size_t m = 0; m < names.size(); ++m) {
      const auto it = std::find(error_names.begin(), error_names.end(), names[m]);
      if (it != error_names.end()) error_column[m] = it - error_names.begin();
    }
    // A short error array matters only if some marker reads from it; surplus error frames are
    // ignored. Throwing here, before the first push_back, leaves the table as it was.
    if (frames > errors->num_frames() &&
        std::any_of(error_column.begin(), error_column.end(), [](auto c) { return c >= 0; })) {
      throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}",
                                   errors->num_frames(), errors->num_frames()));
    }
  }
  const std::size_t rows = frame.size() + static_cast<std::size_t>(frames * markers);
  for (auto* column : {&x, &y, &z, &reprojection_error}) column->reserve(rows);
  frame.reserve(rows);
  // `this->` is needed because the parameter `trajectory` hides the column of that name.
  for (auto* column : {&keypoint, &model, &this->trajectory}) column->reserve(rows);
  const NdArray& positions = *trajectory.as_array();
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t m = 0; m < markers; ++m) {
      frame.push_back(f);
      keypoint.push_back(names[static_cast<std::size_t>(m)]);
      x.push_back(positions(f, m, 0));
      y.push_back(positions(f, m, 1));
      z.push_back(positions(f, m, 2));
      model.push_back(model_name);
      this->trajectory.push_back(trajectory.name());
      const std::int64_t c = error_column[static_cast<std::size_t>(m)];
      reprojection_error.push_back(c >= 0 ? (*errors->as_array())(f, c) : NaN);
    }
  }
}

// Row comparisons then use two integers instead of strings. The pairs (body, 3d_xyz), (body,
// rigid_3d_xyz) and (face, 3d_xyz) get ranks 0, 1 and 2, following the map's order by model and
// then trajectory.
void DataByFrameTable::sort_rows() {
  // Rank the distinct (model, trajectory) pairs once, then sort by (frame, rank).
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> ranks;
  for (std::size_t i = 0; i < frame.size(); ++i)
    ranks.emplace(std::pair{std::string_view(model[i]), std::string_view(trajectory[i])}, 0);
  // Numbering waits until every pair is in the map, since a later pair may sort ahead of an
  // earlier one.
  std::size_t next = 0;
  for (auto& [key, rank] : ranks) rank = next++;
  std::vector<std::size_t> rank_of(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    rank_of[i] = ranks.at({model[i], trajectory[i]});
  }
  std::vector<std::size_t> order(frame.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps the markers of one frame and trajectory in the order they were appended.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return frame[a] != frame[b] ? frame[a] < frame[b] : rank_of[a] < rank_of[b];
  });
  // The map's keys are views into `model` and `trajectory`, so `ranks` must not be used once the
  // columns start to move. A new column needs its own call here, or its values would end up on
  // other rows.
  permute(frame, order);
  permute(keypoint, order);
  permute(x, order);
  permute(y, order);
  permute(z, order);
  permute(model, order);
  permute(trajectory, order);
  permute(reprojection_error, order);
}

void DataByFrameTable::to_csv(const std::filesystem::path& path) const {
  CsvWriter csv(path);
  csv.line("frame,keypoint,x,y,z,model,trajectory,reprojection_error");
  for (std::size_t i = 0; i < frame.size(); ++i) {
    csv.integer(frame[i]);
    csv.comma();
    csv.text(keypoint[i]);
    for (const double value : {x[i], y[i], z[i]}) {
      csv.comma();
      csv.number(value);
    }
    csv.comma();
    csv.text(model[i]);
    csv.comma();
    csv.text(trajectory[i]);
    csv.comma();
    csv.number(reprojection_error[i]);
    csv.end_line();
  }
  csv.close();
}

// Works on a copy, so this table keeps its rows; the temporary selects the overload below.
runtime::ParquetTable DataByFrameTable::to_parquet_table() const& {
  return DataByFrameTable(*this).to_parquet_table();
}

runtime::ParquetTable DataByFrameTable::to_parquet_table() && {
  runtime::ParquetTable table;
  // Comes before the columns are moved out, so that the row count describes the full table.
  // Afterwards this object's columns are moved-from and must not be read as data.
  table.key_value_metadata.emplace_back(PARQUET_PANDAS_KEY, pandas_schema(num_rows()));
  if (!attributes.empty()) {
    table.key_value_metadata.emplace_back(PARQUET_ATTRS_KEY, runtime::py_json_dumps(attributes));
  }
  table.columns = {{"frame", std::move(frame)},
                   {"keypoint", std::move(keypoint)},
                   {"x", std::move(x)},
                   {"y", std::move(y)},
                   {"z", std::move(z)},
                   {"model", std::move(model)},
                   {"trajectory", std::move(trajectory)},
                   {"reprojection_error", std::move(reprojection_error)}};
  return table;
}

void DataByFrameTable::to_parquet(const std::filesystem::path& path) const& {
  DataByFrameTable(*this).to_parquet(path);
}

void DataByFrameTable::to_parquet(const std::filesystem::path& path) && {
  // Checked before the columns are given up, so a missing folder leaves the table intact.
  require_parent_folder(path);
  runtime::write_parquet(path, std::move(*this).to_parquet_table());
}

// Every column must be present with its exact type, while additional ones are ignored. Without an
// attributes entry, `attributes` keeps its default, which mirrors the writer leaving out empty
// attributes.
DataByFrameTable DataByFrameTable::from_parquet(const std::filesystem::path& path) {
  const runtime::ParquetTable stored = runtime::read_parquet(path);
  DataByFrameTable table;
  table.frame = column_of<std::int64_t>(stored, "frame", path);
  table.keypoint = column_of<std::string>(stored, "keypoint", path);
  table.x = column_of<double>(stored, "x", path);
  table.y = column_of<double>(stored, "y", path);
  table.z = column_of<double>(stored, "z", path);
  table.model = column_of<std::string>(stored, "model", path);
  table.trajectory = column_of<std::string>(stored, "trajectory", path);
  table.reprojection_error = column_of<double>(stored, "reprojection_error", path);
  for (const auto& [key, value] : stored.key_value_metadata) {
    if (key != PARQUET_ATTRS_KEY) continue;
    auto unreadable = [&](const std::exception& error) {
      return ValueError(
          fmt::format("Unreadable table attributes in {}: {}", path.string(), error.what()));
    };
    // Both exception types are turned into one ValueError that names the file, so callers handle a
    // single kind of failure.
    try {
      table.attributes = runtime::parse_json(value);
    } catch (const Json::exception& error) {
      throw unreadable(error);
    } catch (const ValueError& error) {
      throw unreadable(error);
    }
  }
  return table;
}

// Only checks and never creates the folder. A bare file name such as "out.csv" has an empty parent
// and passes, as it refers to the current directory.
void require_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder)) {
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  }
}

// Needs all five columns to be as long as `frame`, which alone sets the number of rows.
void write_tidy_table_csv(const std::filesystem::path& path, const TidyTable& table) {
  CsvWriter csv(path);
  csv.line("frame,keypoint,x,y,z");
  for (std::size_t i = 0; i < table.frame.size(); ++i) {
    csv.integer(table.frame[i]);
    csv.comma();
    csv.text(table.keypoint[i]);
    for (const double value : {table.x[i], table.y[i], table.z[i]}) {
      csv.comma();
      csv.number(value);
    }
    csv.end_line();
  }
  csv.close();
}

}  // namespace quiltra::skeleton
