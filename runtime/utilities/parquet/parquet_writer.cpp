/*
 * Writes a table of integer, double and text columns as a Parquet file with one row group and
 * Snappy-compressed pages. Row counts are checked first, then the columns go out in table order,
 * and the sizes recorded for each are what the footer is built from. That footer must come after
 * the column data, because it holds offsets and totals known only once the pages are written. Page
 * buffers are shared by the columns and overwritten page by page. An exception on the way skips
 * the final commit.
 */
#include <fmt/format.h>
#include <snappy.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/errors.h"
#include "runtime/system/atomic_file.h"
#include "runtime/utilities/parquet/definition_levels.h"
#include "runtime/utilities/parquet/parquet.h"
#include "runtime/utilities/parquet/parquet_format.h"
#include "runtime/utilities/parquet/thrift_compact.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;
namespace pf = parquet_format;
using thrift::CompactWriter;

// Pages end once their values reach this many bytes, so no page nears the format's 2 GiB limit and
// readers can stream.
constexpr std::size_t kPageValueBytes = 1 << 20;

// Filled while a column is written and read back when the footer is built. Both totals include the
// page headers, which are stored uncompressed, so the header bytes count equally in each.
struct ChunkSizes {
  std::int64_t start = 0;
  std::int64_t uncompressed = 0;  // page headers and page bodies before compression
  std::int64_t compressed = 0;    // as stored
};

// Copies the value's bytes as they lie in memory. Parquet's plain encoding is little-endian, so
// this relies on a little-endian host and on T being a plain number.
template <class T>
void append_raw(const T& value, std::string& out) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The end of the page that starts at row `begin`.
template <class T>
std::size_t page_end(const std::vector<T>& values, std::size_t begin) {
  if constexpr (std::is_same_v<T, std::string>) {
    // The limit is tested before a text is added, so the text that crosses it still belongs to the
    // page. A page therefore takes at least one row when rows remain, however long that text is,
    // and the loop in write_column_chunk keeps advancing. The 4 is the length prefix stored with
    // each text.
    std::size_t bytes = 0;
    std::size_t end = begin;
    while (end < values.size() && bytes < kPageValueBytes) bytes += 4 + values[end++].size();
    return end;
  } else {
    // For 8-byte values this gives 1048576 / 8 = 131072 rows, so a column of 300000 rows has pages
    // ending at 131072, 262144 and 300000. NaN rows count here too, although they store no value.
    return std::min(values.size(), begin + kPageValueBytes / sizeof(T));
  }
}

// Reused between pages and columns so that writing allocates per page at most.
struct PageBuffers {
  // One entry per row of the current page, used for double columns alone: 1 for a value, 0 for
  // null.
  std::vector<std::uint8_t> levels;
  std::string body;
  std::string compressed;
  std::string header;
};

// The plain values of rows [begin, end), preceded for double columns by their length-prefixed
// definition levels (NaN is null and has no value).
template <class T>
void encode_page_body(const std::vector<T>& values, std::size_t begin, std::size_t end,
                      PageBuffers& buffers) {
  std::string& body = buffers.body;
  body.clear();
  if constexpr (std::is_same_v<T, double>) {
    buffers.levels.resize(end - begin);
    for (std::size_t row = begin; row < end; ++row) {
      buffers.levels[row - begin] = std::isnan(values[row]) ? 0 : 1;
    }
    // The length of the encoded levels is not known yet, so four bytes are reserved and filled in
    // once the encoder has appended to the body. For rows 1.5, NaN, 2.0 the levels are 1, 0, 1 and
    // just two doubles (16 bytes) follow them.
    body.append(4, '\0');
    encode_definition_levels(buffers.levels, body);
    const auto levels_size = static_cast<std::uint32_t>(body.size() - 4);
    std::memcpy(body.data(), &levels_size, 4);
    for (std::size_t row = begin; row < end; ++row) {
      // The test must match the one that set the levels: a reader takes one stored value for each
      // level of 1, so a difference would shift the later values of the page.
      if (!std::isnan(values[row])) append_raw(values[row], body);
    }
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    body.append(reinterpret_cast<const char*>(values.data() + begin), (end - begin) * sizeof(T));
  } else {
    for (std::size_t row = begin; row < end; ++row) {
      // The length is narrowed to 32 bits, but the whole text is still appended, so a text too
      // long for the prefix also pushes the body past the limit that write_column_chunk checks
      // before it writes the page.
      append_raw(static_cast<std::uint32_t>(values[row].size()), body);
      body += values[row];
    }
  }
}

// Cuts the column into pages and writes each as a Thrift header followed by its compressed body.
// The header states both body sizes, so encoding and compression must be finished before it can be
// built.
template <class T>
ChunkSizes write_column_chunk(const std::vector<T>& values, AtomicFileWriter& file,
                              PageBuffers& buffers) {
  // The offset is taken before the first page header. The footer uses it both as the start of the
  // chunk and as the position of its first data page.
  ChunkSizes sizes{file.offset(), 0, 0};
  std::size_t begin = 0;
  do {  // an empty column still gets one (empty) page
    const std::size_t end = page_end(values, begin);
    encode_page_body(values, begin, end, buffers);
    snappy::Compress(buffers.body.data(), buffers.body.size(), &buffers.compressed);
    // The header stores both sizes as signed 32-bit numbers, so this check has to precede the
    // casts below.
    if (buffers.body.size() > INT32_MAX || buffers.compressed.size() > INT32_MAX) {
      throw ValueError("A Parquet page would exceed 2 GiB (a single text is too long)");
    }

    buffers.header.clear();
    CompactWriter header(buffers.header);
    header.begin_struct();
    header.i32_field(pf::page_header::kType, pf::kDataPage);
    header.i32_field(pf::page_header::kUncompressedPageSize,
                     static_cast<std::int32_t>(buffers.body.size()));
    header.i32_field(pf::page_header::kCompressedPageSize,
                     static_cast<std::int32_t>(buffers.compressed.size()));
    header.struct_field(pf::page_header::kDataPageHeader);
    // Counts rows, nulls included, and not the values stored. A reader needs it to know how many
    // definition levels to decode.
    header.i32_field(pf::data_page_header::kNumValues, static_cast<std::int32_t>(end - begin));
    header.i32_field(pf::data_page_header::kEncoding, pf::kPlain);
    header.i32_field(pf::data_page_header::kDefinitionLevelEncoding, pf::kRle);
    header.i32_field(pf::data_page_header::kRepetitionLevelEncoding, pf::kRle);
    header.end_struct();
    header.end_struct();

    file.write(buffers.header);
    file.write(buffers.compressed);
    sizes.uncompressed += static_cast<std::int64_t>(buffers.header.size() + buffers.body.size());
    sizes.compressed +=
        static_cast<std::int64_t>(buffers.header.size() + buffers.compressed.size());
    // For an empty column begin and end are both 0, so the loop stops after its one page.
    begin = end;
  } while (begin < values.size());
  return sizes;
}

struct ColumnKind {
  pf::PhysicalType type;
  pf::Repetition repetition;
  bool is_string;
};

// The case numbers follow the order of the alternatives in the column's variant. Reordering them
// there would still compile but would label columns with the wrong type. Doubles alone are
// optional, which matches encode_page_body: it writes definition levels for them and for no other
// type.
ColumnKind kind_of(const ParquetColumn& column) {
  switch (column.values.index()) {
    case 0:
      return {pf::kInt64, pf::kRequired, false};
    case 1:
      return {pf::kDouble, pf::kOptional, false};
    default:
      return {pf::kByteArray, pf::kRequired, true};
  }
}

// Parquet stores the schema tree as a flat list, parent before children. Three columns give four
// elements: a root that names 3 children, then one leaf per column.
void write_schema(const ParquetTable& table, CompactWriter& out) {
  out.list_field(pf::file_metadata::kSchema, thrift::Type::kStruct, table.columns.size() + 1);
  out.begin_struct();
  out.binary_field(pf::schema_element::kName, "schema");
  out.i32_field(pf::schema_element::kNumChildren, static_cast<std::int32_t>(table.columns.size()));
  out.end_struct();
  for (const ParquetColumn& column : table.columns) {
    const ColumnKind kind = kind_of(column);
    out.begin_struct();
    out.i32_field(pf::schema_element::kType, kind.type);
    out.i32_field(pf::schema_element::kRepetitionType, kind.repetition);
    out.binary_field(pf::schema_element::kName, column.name);
    // Texts carry both the older converted type and the newer logical type, so readers of either
    // kind see UTF-8. The logical type is a union whose string member is an empty struct, hence
    // two structs closed in a row.
    if (kind.is_string) {
      out.i32_field(pf::schema_element::kConvertedType, pf::kUtf8);
      out.struct_field(pf::schema_element::kLogicalType);
      out.struct_field(pf::logical_type::kString);
      out.end_struct();
      out.end_struct();
    }
    out.end_struct();
  }
}

void write_column_metadata(const ParquetColumn& column, const ChunkSizes& sizes,
                           std::int64_t num_rows, CompactWriter& out) {
  const ColumnKind kind = kind_of(column);
  out.begin_struct();
  out.i64_field(pf::column_chunk::kFileOffset, sizes.start);
  out.struct_field(pf::column_chunk::kMetaData);
  out.i32_field(pf::column_metadata::kType, kind.type);
  // The list header promises two elements, so exactly two must follow; a different number would
  // make a reader misread the fields after them.
  out.list_field(pf::column_metadata::kEncodings, thrift::Type::kI32, 2);
  out.i32(pf::kPlain);
  out.i32(pf::kRle);
  out.list_field(pf::column_metadata::kPathInSchema, thrift::Type::kBinary, 1);
  out.binary(column.name);
  out.i32_field(pf::column_metadata::kCodec, pf::kSnappy);
  out.i64_field(pf::column_metadata::kNumValues, num_rows);
  out.i64_field(pf::column_metadata::kTotalUncompressedSize, sizes.uncompressed);
  out.i64_field(pf::column_metadata::kTotalCompressedSize, sizes.compressed);
  out.i64_field(pf::column_metadata::kDataPageOffset, sizes.start);
  out.end_struct();
  out.end_struct();
}

// Pairs chunks[i] with table.columns[i], so the chunks must be in column order. The row group's
// totals are the sums over its chunks.
std::string footer(const ParquetTable& table, const std::vector<ChunkSizes>& chunks) {
  const std::int64_t num_rows = table.num_rows();
  std::int64_t uncompressed = 0, compressed = 0;
  for (const ChunkSizes& chunk : chunks) {
    uncompressed += chunk.uncompressed;
    compressed += chunk.compressed;
  }
  std::string bytes;
  CompactWriter out(bytes);
  out.begin_struct();
  out.i32_field(pf::file_metadata::kVersion, 2);
  write_schema(table, out);
  out.i64_field(pf::file_metadata::kNumRows, num_rows);

  out.list_field(pf::file_metadata::kRowGroups, thrift::Type::kStruct, 1);
  out.begin_struct();
  out.list_field(pf::row_group::kColumns, thrift::Type::kStruct, chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    write_column_metadata(table.columns[i], chunks[i], num_rows, out);
  }
  out.i64_field(pf::row_group::kTotalByteSize, uncompressed);
  out.i64_field(pf::row_group::kNumRows, num_rows);
  // Without columns there is no first chunk, so the row group is said to start right after the
  // 4-byte magic.
  out.i64_field(pf::row_group::kFileOffset, chunks.empty() ? 4 : chunks.front().start);
  out.i64_field(pf::row_group::kTotalCompressedSize, compressed);
  out.end_struct();

  if (!table.key_value_metadata.empty()) {
    out.list_field(pf::file_metadata::kKeyValueMetadata, thrift::Type::kStruct,
                   table.key_value_metadata.size());
    for (const auto& [key, value] : table.key_value_metadata) {
      out.begin_struct();
      out.binary_field(pf::key_value::kKey, key);
      out.binary_field(pf::key_value::kValue, value);
      out.end_struct();
    }
  }
  out.binary_field(pf::file_metadata::kCreatedBy, "quiltra");
  out.end_struct();
  return bytes;
}

}  // namespace

// Takes the length of the first column for the whole table; write_parquet is where the other
// columns are compared with it.
std::int64_t ParquetTable::num_rows() const {
  if (columns.empty()) return 0;
  return static_cast<std::int64_t>(
      std::visit([](const auto& values) { return values.size(); }, columns.front().values));
}

void write_parquet(const std::filesystem::path& path, const ParquetTable& table) {
  const std::int64_t num_rows = table.num_rows();
  // Runs before the writer is created, so a table with uneven columns is refused before any output
  // starts.
  for (const ParquetColumn& column : table.columns) {
    const auto size = std::visit([](const auto& values) { return values.size(); }, column.values);
    if (static_cast<std::int64_t>(size) != num_rows) {
      throw ValueError(fmt::format("Column '{}' has {} rows, but '{}' has {}", column.name, size,
                                   table.columns.front().name, num_rows));
    }
  }

  AtomicFileWriter file(path);
  file.write(pf::kMagic);
  std::vector<ChunkSizes> chunks;
  chunks.reserve(table.columns.size());
  PageBuffers buffers;
  for (const ParquetColumn& column : table.columns) {
    chunks.push_back(
        std::visit([&](const auto& values) { return write_column_chunk(values, file, buffers); },
                   column.values));
  }
  const std::string metadata = footer(table, chunks);
  file.write(metadata);
  // The file ends with the footer, its length in four bytes and the magic again. A reader works
  // backwards from the end, so this order is fixed.
  const auto length = static_cast<std::uint32_t>(metadata.size());
  file.write(std::string_view(reinterpret_cast<const char*>(&length), 4));
  file.write(pf::kMagic);
  file.commit();
}

}  // namespace quiltra::runtime
