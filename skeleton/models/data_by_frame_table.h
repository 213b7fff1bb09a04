#pragma once
// The per-frame table of every trajectory of every aspect of an actor, and the text and Parquet
// forms of the result tables. CSV cells follow what pandas writes: floats in their shortest
// round-trip form ("1.0" for whole values), NaN as an empty cell, text quoted only when it holds a
// comma, a quote or a line break.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/utilities/parquet/parquet.h"
#include "skeleton/data_models/json_fields.h"
#include "skeleton/models/trajectory.h"

namespace quiltra::skeleton {

// Parquet key-value metadata keys: the table's attributes as one JSON text, and the pandas schema
// description (column types and the row numbering as a range index).
inline constexpr const char* PARQUET_ATTRS_KEY = "PANDAS_ATTRS";
inline constexpr const char* PARQUET_PANDAS_KEY = "pandas";

struct DataByFrameTable {
  std::vector<std::int64_t> frame;  // frame index, 0-based
  std::vector<std::string> keypoint;
  std::vector<double> x, y, z;          // NaN where missing
  std::vector<std::string> model;       // "{model}.{aspect}"
  std::vector<std::string> trajectory;  // trajectory name
  std::vector<double> reprojection_error;
  // Table attributes ("metadata", "model_info"); an empty object when the table has none.
  Json attributes = Json::object();

  std::int64_t num_rows() const { return static_cast<std::int64_t>(frame.size()); }
  // Appends one trajectory's rows (frame-major, markers in column order). The error column holds
  // `errors`' value of the row's keypoint at the row's frame, NaN for keypoints it lacks or when
  // `errors` is null; IndexError for a frame beyond the errors' frames.
  void append(const Trajectory& trajectory, const std::string& model_name, const Error* errors);
  // Stable sort by frame, then model, then trajectory (text in code-point order).
  void sort_rows();

  // Header "frame,keypoint,x,y,z,model,trajectory,reprojection_error"; replaces the file.
  void to_csv(const std::filesystem::path& path) const;
  // The same columns; NaN stored as null; key-value metadata: the pandas schema description, then
  // the attributes JSON when there are attributes. Replaces the file.
  // The rvalue forms hand the columns over instead of copying them.
  void to_parquet(const std::filesystem::path& path) const&;
  void to_parquet(const std::filesystem::path& path) &&;
  runtime::ParquetTable to_parquet_table() const&;
  runtime::ParquetTable to_parquet_table() &&;
  // Reads a table as to_parquet writes it (attributes restored when present). ValueError for a
  // file without the table's columns.
  static DataByFrameTable from_parquet(const std::filesystem::path& path);
};

// FileNotFoundError "No such file or directory: '{path}'" when the folder of `path` is missing;
// result writers check this before writing, so they never create folders.
void require_parent_folder(const std::filesystem::path& path);

// A trajectory's tidy table as CSV: header "frame,keypoint,x,y,z". Replaces the file.
void write_tidy_table_csv(const std::filesystem::path& path, const TidyTable& table);

}  // namespace quiltra::skeleton
