/*
 * Reads a flat Parquet file into a ParquetTable. read_parquet loads the whole file and hands it to
 * read_table, which finds the footer from the end, parses it into plain structs and checks the
 * schema. It then goes through the row groups, where read_column_chunk splits each column chunk
 * into pages and decompresses them, and decode_page appends their values to the column. Sizes and
 * offsets from the file are checked before they are used to slice it. Problems surface as
 * ValueErrors, which gain the column name on the way up and finally the path.
 */
#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "runtime/errors.h"
#include "runtime/utilities/parquet/definition_levels.h"
#include "runtime/utilities/parquet/parquet.h"
#include "runtime/utilities/parquet/parquet_format.h"
#include "runtime/utilities/parquet/thrift_compact.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;
namespace pf = parquet_format;
using Bytes = std::span<const std::uint8_t>;
using thrift::CompactReader;
using thrift::Field;

// The footer fields this reader uses. Absent optional fields stay empty.
struct SchemaElement {
  // Present on leaves and absent on groups, which is how read_table tells a nested column.
  std::optional<std::int32_t> type;
  std::optional<std::int32_t> repetition;
  std::string name;
  std::int32_t num_children = 0;
};

// The defaults of -1 stand for a missing field and need no checks of their own: read_table
// compares each with a valid type, codec, count or range, and -1 fits none of them.
struct ColumnMetaData {
  std::int32_t type = -1;
  std::int32_t codec = -1;
  std::int64_t num_values = -1;
  std::int64_t total_compressed_size = -1;
  std::int64_t data_page_offset = -1;
  std::optional<std::int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  bool external = false;  // its data lives in another file
  std::optional<ColumnMetaData> meta_data;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  // Left at -1 when absent, which read_table refuses as a negative row count.
  std::int64_t num_rows = -1;
};

struct FileMetaData {
  std::vector<SchemaElement> schema;
  // The row groups add up to 0 or more, so a missing total cannot match.
  std::int64_t num_rows = -1;
  std::vector<RowGroup> row_groups;
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
};

// A missing field stays -1 and is refused by the page checks in read_column_chunk, the level
// encoding for optional columns only.
struct DataPageHeader {
  std::int32_t type = -1;
  std::int32_t uncompressed_size = -1;
  std::int32_t compressed_size = -1;
  std::int32_t num_values = -1;
  std::int32_t encoding = -1;
  std::int32_t definition_level_encoding = -1;
};

// Reads `count` list elements, each with `read_element`.
template <class ReadElement>
void read_list(CompactReader& in, const Field& field, thrift::Type element_type,
               ReadElement&& read_element) {
  // Each call of read_element must consume exactly one element, or the following ones are read
  // from the wrong place.
  const std::size_t count = in.list(field, element_type);
  for (std::size_t i = 0; i < count; ++i) read_element();
}

SchemaElement read_schema_element(CompactReader& in) {
  namespace id = pf::schema_element;
  SchemaElement element;
  // The callback returns true for a field it has read and false for one it has left unread. The
  // other read_struct callbacks follow the same rule, and a wrong answer would put the reader out
  // of step with the bytes.
  in.read_struct([&](const Field& f) {
    switch (f.id) {
      case id::kType:
        element.type = in.i32(f);
        return true;
      case id::kRepetitionType:
        element.repetition = in.i32(f);
        return true;
      case id::kName:
        element.name = in.binary(f);
        return true;
      case id::kNumChildren:
        element.num_children = in.i32(f);
        return true;
      default:
        return false;
    }
  });
  return element;
}

ColumnMetaData read_column_metadata(CompactReader& in) {
  namespace id = pf::column_metadata;
  ColumnMetaData meta;
  in.read_struct([&](const Field& f) {
    switch (f.id) {
      case id::kType:
        meta.type = in.i32(f);
        return true;
      case id::kCodec:
        meta.codec = in.i32(f);
        return true;
      case id::kNumValues:
        meta.num_values = in.i64(f);
        return true;
      case id::kTotalCompressedSize:
        meta.total_compressed_size = in.i64(f);
        return true;
      case id::kDataPageOffset:
        meta.data_page_offset = in.i64(f);
        return true;
      case id::kDictionaryPageOffset:
        meta.dictionary_page_offset = in.i64(f);
        return true;
      default:
        return false;
    }
  });
  return meta;
}

RowGroup read_row_group(CompactReader& in) {
  RowGroup group;
  in.read_struct([&](const Field& f) {
    switch (f.id) {
      case pf::row_group::kColumns:
        read_list(in, f, thrift::Type::kStruct, [&] {
          ColumnChunk& chunk = group.columns.emplace_back();
          in.read_struct([&](const Field& g) {
            switch (g.id) {
              case pf::column_chunk::kFilePath:
                // The presence of a path is all that matters, so it is noted and the text itself
                // is left unread, hence the false.
                chunk.external = true;
                return false;
              case pf::column_chunk::kMetaData:
                // Stays empty if the field is missing; read_table refuses such a chunk before
                // using it.
                chunk.meta_data = read_column_metadata(in);
                return true;
              default:
                return false;
            }
          });
        });
        return true;
      case pf::row_group::kNumRows:
        group.num_rows = in.i64(f);
        return true;
      default:
        return false;
    }
  });
  return group;
}

FileMetaData read_file_metadata(Bytes bytes) {
  namespace id = pf::file_metadata;
  CompactReader in(bytes);
  FileMetaData meta;
  in.read_struct([&](const Field& f) {
    switch (f.id) {
      case id::kSchema:
        read_list(in, f, thrift::Type::kStruct,
                  [&] { meta.schema.push_back(read_schema_element(in)); });
        return true;
      case id::kNumRows:
        meta.num_rows = in.i64(f);
        return true;
      case id::kRowGroups:
        read_list(in, f, thrift::Type::kStruct,
                  [&] { meta.row_groups.push_back(read_row_group(in)); });
        return true;
      case id::kKeyValueMetadata:
        read_list(in, f, thrift::Type::kStruct, [&] {
          // The bindings refer to the new pair in place, so a missing key or value remains an
          // empty string.
          auto& [key, value] = meta.key_value_metadata.emplace_back();
          in.read_struct([&](const Field& g) {
            switch (g.id) {
              case pf::key_value::kKey:
                key = in.binary(g);
                return true;
              case pf::key_value::kValue:
                value = in.binary(g);
                return true;
              default:
                return false;
            }
          });
        });
        return true;
      default:
        return false;
    }
  });
  return meta;
}

// Reads a page header from the front of `bytes`; returns it and its length.
std::pair<DataPageHeader, std::size_t> read_page_header(Bytes bytes) {
  // The header's length is not stored anywhere, so the caller passes all that is left of the chunk
  // and learns from position() where the page data begins.
  CompactReader in(bytes);
  DataPageHeader page;
  in.read_struct([&](const Field& f) {
    switch (f.id) {
      case pf::page_header::kType:
        page.type = in.i32(f);
        return true;
      case pf::page_header::kUncompressedPageSize:
        page.uncompressed_size = in.i32(f);
        return true;
      case pf::page_header::kCompressedPageSize:
        page.compressed_size = in.i32(f);
        return true;
      case pf::page_header::kDataPageHeader:
        in.read_struct([&](const Field& g) {
          namespace id = pf::data_page_header;
          switch (g.id) {
            case id::kNumValues:
              page.num_values = in.i32(g);
              return true;
            case id::kEncoding:
              page.encoding = in.i32(g);
              return true;
            case id::kDefinitionLevelEncoding:
              page.definition_level_encoding = in.i32(g);
              return true;
            default:
              return false;
          }
        });
        return true;
      default:
        return false;
    }
  });
  return {page, in.position()};
}

// Used for error messages, so it also covers types this reader refuses.
std::string_view type_name(std::int32_t type) {
  switch (type) {
    case pf::kBoolean:
      return "BOOLEAN";
    case pf::kInt32:
      return "INT32";
    case pf::kInt64:
      return "INT64";
    case pf::kInt96:
      return "INT96";
    case pf::kFloat:
      return "FLOAT";
    case pf::kDouble:
      return "DOUBLE";
    case pf::kByteArray:
      return "BYTE_ARRAY";
    case pf::kFixedLenByteArray:
      return "FIXED_LEN_BYTE_ARRAY";
    default:
      return "unknown";
  }
}

// One column of the file: its schema and the values read so far.
struct ColumnReader {
  std::string name;
  std::int32_t type;
  bool optional;
  // Points into the ParquetTable being built, which must not move its columns while this is in
  // use. Values can be appended through a const ColumnReader because the constness covers the
  // pointer, not its target.
  decltype(ParquetColumn::values)* values;

  [[noreturn]] void fail(std::string_view problem) const {
    throw ValueError(fmt::format("column '{}': {}", name, problem));
  }
};

// Appends the values of one decompressed data page of `count` rows to the column.
void decode_page(const ColumnReader& column, Bytes body, std::size_t count,
                 std::vector<std::uint8_t>& levels) {
  std::size_t present = count;
  // An optional column's page starts with a 4-byte length and the levels, followed by values for
  // the present rows alone. A page with 1.5, null, 2.5 holds the length 2, the bytes 03 05 and two
  // 8-byte values: 22 bytes in all.
  if (column.optional) {
    std::uint32_t levels_size = 0;
    if (body.size() < 4) column.fail("a page ends before its definition levels");
    std::memcpy(&levels_size, body.data(), 4);
    // Comparing with what remains, instead of adding 4 to the length, avoids overflow in 32 bits.
    if (levels_size > body.size() - 4) column.fail("the definition levels run past their page");
    decode_definition_levels(body.subspan(4, levels_size), count, levels);
    body = body.subspan(4 + levels_size);
    present = static_cast<std::size_t>(std::count(levels.begin(), levels.end(), 1));
    // An optional int64 or string column is accepted as long as it has no nulls, since there is no
    // value that could stand for one.
    if (present != count && column.type != pf::kDouble) {
      column.fail("holds nulls, which only double columns may");
    }
  }
  const auto fixed_width = [&]<class T>(std::vector<T>& out) {
    // Dividing the size, instead of multiplying the count, cannot overflow.
    if (body.size() / sizeof(T) < present) column.fail("a page holds fewer values than it counts");
    // With no rows the pointers may be null, and memcpy must not be given those.
    if (count == 0) return;
    const std::size_t first = out.size();
    out.resize(first + count);
    // A required column has to leave here: levels is a shared buffer that was not filled for it
    // and may still hold another column's flags.
    if (present == count) {
      std::memcpy(out.data() + first, body.data(), count * sizeof(T));
      return;
    }
    const std::uint8_t* next = body.data();
    for (std::size_t row = 0; row < count; ++row) {
      // next moves on for present rows alone. With levels 1, 0, 1 the two stored values land in
      // rows 0 and 2, and row 1 becomes NaN.
      if (levels[row]) {
        std::memcpy(&out[first + row], next, sizeof(T));
        next += sizeof(T);
      } else if constexpr (std::is_same_v<T, double>) {
        out[first + row] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  };
  if (column.type == pf::kInt64) {
    fixed_width(std::get<std::vector<std::int64_t>>(*column.values));
  } else if (column.type == pf::kDouble) {
    fixed_width(std::get<std::vector<double>>(*column.values));
  } else {
    auto& out = std::get<std::vector<std::string>>(*column.values);
    // Each value takes at least its 4-byte length, which bounds what can be reserved.
    if (body.size() / 4 < count) column.fail("a page holds fewer values than it counts");
    out.reserve(out.size() + count);
    std::size_t position = 0;
    for (std::size_t row = 0; row < count; ++row) {
      std::uint32_t length = 0;
      std::memcpy(&length, body.data() + position, 4);
      position += 4;
      // position is at most the body's size here, so the subtraction cannot wrap.
      if (length > body.size() - position) column.fail("a text runs past its page");
      out.emplace_back(reinterpret_cast<const char*>(body.data() + position), length);
      position += length;
      if (row + 1 < count && body.size() - position < 4) {
        column.fail("a page holds fewer values than it counts");
      }
    }
  }
}

// Appends the values of one column chunk, whose bytes are `chunk`.
void read_column_chunk(const ColumnReader& column, const ColumnMetaData& meta, Bytes chunk,
                       std::vector<std::uint8_t>& page_buffer, std::vector<std::uint8_t>& levels) {
  // Counts down to exactly 0, because a page with more values than remain is refused below.
  // Together with the count check in read_table this keeps all columns equally long.
  std::int64_t remaining = meta.num_values;
  while (remaining > 0) {
    // Running out of bytes early is an error here, while bytes left over after the last value are
    // ignored.
    if (chunk.empty()) column.fail("its pages hold fewer values than its metadata counts");
    const auto [page, header_size] = read_page_header(chunk);
    chunk = chunk.subspan(header_size);
    if (page.type == pf::kDictionaryPage) column.fail("dictionary encoding is not supported");
    if (page.type == pf::kDataPageV2) column.fail("data pages of version 2 are not supported");
    if (page.type != pf::kDataPage)
      column.fail(fmt::format("page type {} is not supported", page.type));
    // Must come before the sizes are cast and used: a negative one would turn into a huge unsigned
    // number, and a compressed size beyond the chunk would break the slicing below.
    if (page.compressed_size < 0 || static_cast<std::size_t>(page.compressed_size) > chunk.size() ||
        page.uncompressed_size < 0 || page.num_values < 0 || page.num_values > remaining) {
      column.fail("a page header is damaged");
    }
    if (page.encoding != pf::kPlain) {
      column.fail(fmt::format("encoding {} is not supported (only PLAIN)", page.encoding));
    }
    if (column.optional && page.definition_level_encoding != pf::kRle) {
      column.fail(fmt::format("definition-level encoding {} is not supported (only RLE)",
                              page.definition_level_encoding));
    }
    const Bytes stored = chunk.first(static_cast<std::size_t>(page.compressed_size));
    // Moves to the next page's header; stored still views this page's bytes.
    chunk = chunk.subspan(stored.size());

    Bytes body = stored;
    // read_table has let through Snappy and uncompressed chunks only, so the other branch means
    // uncompressed, where both sizes must agree.
    if (meta.codec == pf::kSnappy) {
      const auto* compressed = reinterpret_cast<const char*>(stored.data());
      std::size_t length = 0;
      // Validation checks the whole stream first, so the size allocated below is one the data
      // really expands to.
      if (!snappy::IsValidCompressedBuffer(compressed, stored.size()) ||
          !snappy::GetUncompressedLength(compressed, stored.size(), &length) ||
          length != static_cast<std::size_t>(page.uncompressed_size)) {
        column.fail("a page's Snappy data is damaged");
      }
      // The buffer is reused from page to page. That works because decode_page copies the values
      // out before the next page overwrites it.
      page_buffer.resize(length);
      if (!snappy::RawUncompress(compressed, stored.size(),
                                 reinterpret_cast<char*>(page_buffer.data()))) {
        column.fail("a page's Snappy data is damaged");
      }
      body = page_buffer;
    } else if (page.uncompressed_size != page.compressed_size) {
      column.fail("a page header is damaged");
    }
    decode_page(column, body, static_cast<std::size_t>(page.num_values), levels);
    remaining -= page.num_values;
  }
}

// In a file of 1000 bytes with a 200-byte footer, the end marker starts at 996, the footer length
// at 992 and the footer at 792, which is also data_end. Column data must lie between the leading
// marker and that point.
ParquetTable read_table(Bytes file) {
  const std::size_t magic = pf::kMagic.size();
  const auto has_magic = [&](std::size_t at) {
    return std::memcmp(file.data() + at, pf::kMagic.data(), magic) == 0;
  };
  // The smallest layout is two markers and a footer length, 12 bytes. The size is tested first
  // because has_magic and the offsets below rely on it.
  if (file.size() < 2 * magic + 4 || !has_magic(0)) throw ValueError("not a Parquet file");
  if (!has_magic(file.size() - magic)) throw ValueError("the file is truncated (no end marker)");
  std::uint32_t footer_size = 0;
  std::memcpy(&footer_size, file.data() + file.size() - magic - 4, 4);
  const std::size_t footer_end = file.size() - magic - 4;
  // footer_end is at least 8 after the size check, so this cannot wrap. It also keeps the footer
  // from overlapping the leading marker.
  if (footer_size > footer_end - magic) throw ValueError("the footer length runs past the file");
  const std::size_t data_end = footer_end - footer_size;
  const FileMetaData meta = read_file_metadata(file.subspan(data_end, footer_size));

  if (meta.schema.empty()) throw ValueError("the file has no schema");
  const std::vector<SchemaElement> leaves(meta.schema.begin() + 1, meta.schema.end());
  // The first element is the root. In a flat table all the others are its direct children, so the
  // counts agree; a root with one group of two leaves has 1 child but 3 further elements.
  if (meta.schema.front().num_children != static_cast<std::int32_t>(leaves.size())) {
    throw ValueError("nested schemas are not supported");
  }
  ParquetTable table;
  std::vector<ColumnReader> columns;
  // This reserve is needed for correctness: each ColumnReader keeps a pointer to its column's
  // values, and a reallocation while columns are added would leave those pointers dangling.
  table.columns.reserve(leaves.size());
  columns.reserve(leaves.size());
  for (const SchemaElement& leaf : leaves) {
    ParquetColumn& column = table.columns.emplace_back();
    column.name = leaf.name;
    const ColumnReader reader{leaf.name, leaf.type.value_or(-1), leaf.repetition == pf::kOptional,
                              &column.values};
    if (leaf.num_children != 0 || !leaf.type) reader.fail("nested schemas are not supported");
    // A missing repetition equals neither value, so it is refused here too.
    if (leaf.repetition != pf::kRequired && leaf.repetition != pf::kOptional) {
      reader.fail("repeated fields are not supported");
    }
    switch (reader.type) {
      case pf::kInt64:
        // Chooses the variant alternative that matches the physical type. decode_page picks its
        // std::get by the same type, so the two must be changed together, and a column without
        // rows still ends up with the right type.
        column.values = std::vector<std::int64_t>();
        break;
      case pf::kDouble:
        column.values = std::vector<double>();
        break;
      case pf::kByteArray:
        column.values = std::vector<std::string>();
        break;
      default:
        reader.fail(fmt::format("the physical type {} is not supported", type_name(reader.type)));
    }
    columns.push_back(reader);
  }

  std::int64_t rows = 0;
  std::vector<std::uint8_t> page_buffer, levels;
  // Several row groups are accepted and their rows appended in file order.
  for (const RowGroup& group : meta.row_groups) {
    // Chunks are matched to columns by position, so each group must have one for every column.
    if (group.columns.size() != columns.size() || group.num_rows < 0) {
      throw ValueError("a row group does not match the schema");
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnReader& column = columns[i];
      const ColumnChunk& chunk = group.columns[i];
      if (chunk.external) column.fail("column data in other files is not supported");
      if (!chunk.meta_data) column.fail("its column metadata is missing");
      const ColumnMetaData& chunk_meta = *chunk.meta_data;
      if (chunk_meta.type != column.type) column.fail("its chunk type differs from the schema");
      if (chunk_meta.codec != pf::kSnappy && chunk_meta.codec != pf::kUncompressed) {
        column.fail(
            fmt::format("compression codec {} is not supported (only Snappy)", chunk_meta.codec));
      }
      if (chunk_meta.dictionary_page_offset) column.fail("dictionary encoding is not supported");
      // Every column of the group must cover the same rows; this also refuses a missing count,
      // since num_rows is not negative here.
      if (chunk_meta.num_values != group.num_rows) {
        column.fail("its value count differs from the row count");
      }
      const std::int64_t start = chunk_meta.data_page_offset;
      const std::int64_t size = chunk_meta.total_compressed_size;
      // Written as a subtraction because start + size could overflow. With data_end at 792, a
      // chunk starting at 4 may take up to 788 bytes.
      if (start < static_cast<std::int64_t>(magic) || size < 0 ||
          start > static_cast<std::int64_t>(data_end) ||
          size > static_cast<std::int64_t>(data_end) - start) {
        column.fail("its data lies outside the file");
      }
      read_column_chunk(
          column, chunk_meta,
          file.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size)),
          page_buffer, levels);
    }
    // The counts come from the file, so the sum is guarded against signed overflow, which would be
    // undefined behaviour.
    if (__builtin_add_overflow(rows, group.num_rows, &rows)) {
      throw ValueError("the row groups do not add up to the row count");
    }
  }
  if (rows != meta.num_rows) throw ValueError("the row groups do not add up to the row count");
  table.key_value_metadata = meta.key_value_metadata;
  return table;
}

}  // namespace

ParquetTable read_parquet(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  }
  std::error_code error;
  // The error_code overload is used so that a failure becomes this runtime's OSError and not a
  // filesystem exception.
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw OSError(fmt::format("Cannot read {}: {}", path.string(), error.message()));
  std::vector<std::uint8_t> bytes(size);
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Catches a short read, for example when the file shrinks after its size was taken.
  if (stream.gcount() != static_cast<std::streamsize>(size)) {
    throw OSError(fmt::format("Cannot read {}", path.string()));
  }
  try {
    // The table owns copies of its values and texts, so bytes may go away when this returns.
    return read_table(bytes);
  } catch (const ValueError& problem) {
    // The code below knows no path, so it is added here, giving messages such as "path: column
    // 'x': problem".
    throw ValueError(fmt::format("{}: {}", path.string(), problem.what()));
  }
}

}  // namespace quiltra::runtime
