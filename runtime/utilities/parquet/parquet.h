#pragma once
// Parquet files of flat tables: int64, double and UTF-8 string columns, one row group, PLAIN
// encoding, Snappy-compressed data pages, file-level key-value metadata. Nothing else in the
// system needs to know the format.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quiltra::runtime {

struct ParquetColumn {
  std::string name;
  std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<std::string>> values;
  // double columns are OPTIONAL in the schema: NaN is written as null (and read back as NaN);
  // int64 and string columns are REQUIRED (no nulls).
};

struct ParquetTable {
  std::vector<ParquetColumn> columns;                                   // equal lengths
  std::vector<std::pair<std::string, std::string>> key_value_metadata;  // written in this order
  std::int64_t num_rows() const;  // the length of the first column, 0 without columns
};

// Writes the table to a temporary file beside `path` and renames it into place, so no reader ever
// sees a partial file. Columns of unequal lengths are a ValueError; a failed write an OSError.
void write_parquet(const std::filesystem::path& path, const ParquetTable& table);

// Reads a file as write_parquet writes it. A missing file is a FileNotFoundError; a file that is
// not Parquet, is damaged, or uses features outside that form (other encodings or codecs, nested
// schemas, other physical types) a ValueError naming the problem.
ParquetTable read_parquet(const std::filesystem::path& path);

}  // namespace quiltra::runtime
