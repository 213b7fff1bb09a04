/*
 * Checks the Parquet writer and reader against each other and against an independent decoder. The
 * round-trip tests build a ParquetTable in memory, write it, then decode the file both with
 * hyparquet in a Node subprocess and with read_parquet, and compare each result with the original
 * table. NaN in a double column stands for a null, so the comparison helpers count two NaNs as
 * equal while staying bit-exact for other doubles. The refusal tests exercise read_parquet on its
 * own, feeding it truncated files, randomly damaged files and small files assembled field by field
 * with the Thrift writer. The tests share a fixture that supplies a scratch folder.
 */
#include "runtime/types/numbers.h"
#include "runtime/utilities/parquet/parquet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"
#include "runtime/utilities/parquet/parquet_format.h"
#include "runtime/utilities/parquet/thrift_compact.h"
#include "testing/scratch_folder.h"
#include "source_dir.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;
namespace pf = parquet_format;
using nlohmann::json;


class ParquetTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  // What the npm reader hyparquet reads from the file (see testdata/read_with_hyparquet.mjs).
  static json hyparquet(const fs::path& file) {
    const fs::path source(QUILTRA_SOURCE_DIR);
    const std::vector<std::string> argv = {
        "node", (source / "runtime/utilities/parquet/testdata/read_with_hyparquet.mjs").string(),
        (source / "third_party/node/node_modules").string(), file.string()};
    // Runs node without a shell string: the script path, the module folder and the file are
    // separate arguments. The time limit turns a hung reader into a bounded wait.
    const ProgramOutput result = run_program(argv, {.time_limit = std::chrono::minutes(2)});
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. Stdout
    // is parsed as JSON only after exit code 0; otherwise stderr goes into the failure message.
    if (result.exit_code != 0) {
      ADD_FAILURE() << "hyparquet could not read " << file << ": " << result.stderr_text;
      return json::object();
    }
    return json::parse(result.stdout_text);
  }

  static std::string read_bytes(const fs::path& file) {
    // Binary mode and istreambuf_iterator keep each byte as it is, with no newline translation or
    // whitespace skipping, so offsets computed on the string match offsets in the file.
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  }
  static void write_bytes(const fs::path& file, std::string_view bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
    // before a caller reads the file. Opening also truncates, so one path can be reused for
    // shorter contents.
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Must stay declared before dir_, which is initialised from it; members are initialised in
  // declaration order.
  test_helpers::ScratchFolder scratch_{"parquet"};
  const fs::path& dir_ = scratch_.path();
};

bool same_double(double a, double b) {
  // The bytes are compared rather than using ==, which would accept 0.0 for -0.0. NaNs are handled
  // first because their payload bits may differ and carry no meaning here.
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Whether a value hyparquet printed (tagged by its JavaScript type) is the written value: int64 as
// BigInt, doubles as numbers (NaN as null), texts as strings.
bool matches(const json& read, std::int64_t value) { return read == fmt::format("i:{}", value); }
bool matches(const json& read, const std::string& value) { return read == "s:" + value; }
// A number arrives as text such as "d:0.1"; strtod starts after the two-character tag and the
// result must have the same bits as the written value. A JSON null matches only NaN, and another
// tag, such as "i:" for an integer, is a mismatch even when the number is equal.
bool matches(const json& read, double value) {
  if (std::isnan(value)) return read.is_null();
  if (!read.is_string() || !read.get<std::string>().starts_with("d:")) return false;
  return same_double(std::strtod(read.get<std::string>().c_str() + 2, nullptr), value);
}

// Compares every cell, reporting the first difference of each column (not one failure per cell).
void expect_hyparquet_values(const json& read, const ParquetTable& table) {
  // Fatal, because the loop below indexes the JSON columns by the table's positions.
  ASSERT_EQ(read["columns"].size(), table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ParquetColumn& column = table.columns[c];
    const json& values = read["columns"][c]["values"];
    EXPECT_EQ(read["columns"][c]["name"], column.name);
    // The generic lambda is instantiated for each vector type the column can hold, and overload
    // resolution then picks the matching matches(). A return or failed ASSERT inside it leaves
    // only the lambda, so the remaining columns are still compared.
    std::visit(
        [&](const auto& written) {
          ASSERT_EQ(values.size(), written.size()) << column.name;
          for (std::size_t row = 0; row < written.size(); ++row) {
            if (!matches(values[row], written[row])) {
              ADD_FAILURE() << column.name << " row " << row << ": hyparquet read " << values[row];
              return;
            }
          }
        },
        column.values);
  }
}

void expect_same_table(const ParquetTable& read, const ParquetTable& written) {
  EXPECT_EQ(read.key_value_metadata, written.key_value_metadata);
  ASSERT_EQ(read.columns.size(), written.columns.size());
  for (std::size_t c = 0; c < written.columns.size(); ++c) {
    const ParquetColumn& expected = written.columns[c];
    const ParquetColumn& actual = read.columns[c];
    EXPECT_EQ(actual.name, expected.name);
    // Both variants must hold the same alternative before the std::get below, which would throw on
    // a different one.
    ASSERT_EQ(actual.values.index(), expected.values.index()) << expected.name;
    // Doubles need their own path: vector equality would reject each NaN and would let -0.0 pass
    // for 0.0. The sizes are asserted first because this form of std::equal trusts the second
    // range to be long enough.
    if (const auto* doubles = std::get_if<std::vector<double>>(&expected.values)) {
      const auto& got = std::get<std::vector<double>>(actual.values);
      ASSERT_EQ(got.size(), doubles->size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), doubles->begin(), same_double))
          << expected.name;
    } else {
      EXPECT_TRUE(actual.values == expected.values) << expected.name;
    }
  }
}

// Null patterns that exercise both run kinds of the level encoding: long runs, scattered nulls,
// alternation, and short runs at the very end.
std::vector<double> with_nulls(std::size_t rows, unsigned seed) {
  // The seed fixes the sequence, so a given row count and seed give the same column on each run.
  std::mt19937 random(seed);
  std::vector<double> values(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Rows are grouped in blocks of 40 that cycle through four patterns, repeating every 160 rows.
    // Row 130, for example, is in block 130 / 40 = 3, where no row is null.
    const std::size_t block = (i / 40) % 4;
    const bool null = block == 0   ? (i % 40) < 17      // a long run of nulls
                      : block == 1 ? random() % 5 == 0  // scattered
                      : block == 2 ? i % 2 == 0         // alternating
                                   : false;             // a long run of values
    // The 32-bit draw is scaled by 2^-20 and shifted, giving fractional values from -2000 up to
    // just under 2096, both signs included. Scaling and subtraction are exact in a double.
    values[i] = null ? NaN : std::ldexp(static_cast<double>(random()), -20) - 2000.0;
  }
  // Leaves a single null followed by the final row. With 100,000 rows the table ends on a block of
  // values, so row 99,998 becomes a lone null and row 99,999 a lone value.
  if (rows >= 3) values[rows - 2] = NaN;  // a short trailing run
  return values;
}

// Each column has six rows chosen for edge cases: the int64 extremes, negative zero, infinity, the
// smallest subnormal double, a column that is null throughout, multi-byte UTF-8, an empty string,
// and text with quotes and control characters. The second metadata value is itself JSON text and
// must come back as a plain string.
ParquetTable sample_table() {
  ParquetTable table;
  table.columns.push_back(
      {"frame", std::vector<std::int64_t>{0, 1, -2, std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min(), 1LL << 53}});
  table.columns.push_back({"x", std::vector<double>{0.1, NaN, -0.0, INFINITY, 5e-324, -1e300}});
  table.columns.push_back({"nothing", std::vector<double>(6, NaN)});
  table.columns.push_back(
      {"label", std::vector<std::string>{"Grüße ✓ 日本語", "", "a,b", "\"quoted\"", "line\nbreak",
                                         "tab\tend"}});
  table.key_value_metadata = {{"quiltra_version", "1.0"},
                              {"model", R"({"name": "human", "points": ["nose", "eye"]})"}};
  return table;
}

TEST_F(ParquetTest, HyparquetReadsValuesNullsTypesAndMetadata) {
  ParquetTable table = sample_table();
  table.columns.push_back({"patterned", with_nulls(6, 1)});
  write_parquet(dir_ / "table.parquet", table);

  const json read = hyparquet(dir_ / "table.parquet");
  EXPECT_EQ(read["num_rows"], 6);
  EXPECT_EQ(read["row_groups"], 1);
  EXPECT_EQ(read["created_by"], "quiltra");
  EXPECT_EQ(read["key_value_metadata"], json::parse(R"([["quiltra_version", "1.0"],
                            ["model", "{\"name\": \"human\", \"points\": [\"nose\", \"eye\"]}"]])"));
  // Only the double columns are OPTIONAL, since they alone can hold nulls; integers and strings
  // are REQUIRED. Strings carry both the older converted type and the newer logical type.
  const json expected_schema = json::parse(R"([
    {"name": "frame", "type": "INT64", "repetition_type": "REQUIRED", "converted_type": null, "logical_type": null},
    {"name": "x", "type": "DOUBLE", "repetition_type": "OPTIONAL", "converted_type": null, "logical_type": null},
    {"name": "nothing", "type": "DOUBLE", "repetition_type": "OPTIONAL", "converted_type": null, "logical_type": null},
    {"name": "label", "type": "BYTE_ARRAY", "repetition_type": "REQUIRED", "converted_type": "UTF8", "logical_type": "STRING"},
    {"name": "patterned", "type": "DOUBLE", "repetition_type": "OPTIONAL", "converted_type": null, "logical_type": null}
  ])");
  EXPECT_EQ(read["schema"], expected_schema);
  expect_hyparquet_values(read, table);
  expect_same_table(read_parquet(dir_ / "table.parquet"), table);
}

TEST_F(ParquetTest, HundredThousandRowsReadBackIdentically) {
  constexpr std::size_t kRows = 100'000;
  ParquetTable table;
  std::vector<std::int64_t> frames(kRows), times(kRows);
  std::vector<std::string> names(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    frames[i] = static_cast<std::int64_t>(i);
    // These values are far above 2^53, so any detour through a double would round them and show up
    // as a mismatch.
    times[i] = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 33'333'333;
    names[i] = fmt::format("frame_{:06d}_{}", i, std::string(i % 23, 'x'));  // spans several pages
  }
  table.columns.push_back({"frame_number", std::move(frames)});
  table.columns.push_back({"timestamp_ns", std::move(times)});
  for (unsigned k = 0; k < 5; ++k) {
    // The column index doubles as the seed, so the five columns differ in their values and
    // scattered nulls.
    table.columns.push_back({fmt::format("point_{}", k), with_nulls(kRows, k)});
  }
  table.columns.push_back({"name", std::move(names)});
  table.key_value_metadata = {{"first", "1"}, {"second", "2"}};
  write_parquet(dir_ / "large.parquet", table);

  const json read = hyparquet(dir_ / "large.parquet");
  EXPECT_EQ(read["num_rows"], kRows);
  expect_hyparquet_values(read, table);
  expect_same_table(read_parquet(dir_ / "large.parquet"), table);
}

TEST_F(ParquetTest, EmptyTableKeepsItsColumnsAndMetadata) {
  ParquetTable table;
  table.columns.push_back({"frame", std::vector<std::int64_t>{}});
  table.columns.push_back({"x", std::vector<double>{}});
  table.columns.push_back({"label", std::vector<std::string>{}});
  table.key_value_metadata = {{"k", "v"}};
  write_parquet(dir_ / "empty.parquet", table);

  // With no rows there are no cells to compare, so the schema size and the metadata show that the
  // columns were still recorded.
  const json read = hyparquet(dir_ / "empty.parquet");
  EXPECT_EQ(read["num_rows"], 0);
  EXPECT_EQ(read["schema"].size(), 3u);
  EXPECT_EQ(read["key_value_metadata"], json::parse(R"([["k", "v"]])"));
  const ParquetTable back = read_parquet(dir_ / "empty.parquet");
  EXPECT_EQ(back.num_rows(), 0);
  expect_same_table(back, table);
}

TEST_F(ParquetTest, WritingReplacesTheFileWholeAndLeavesNothingElse) {
  write_parquet(dir_ / "t.parquet", sample_table());
  ParquetTable smaller;
  smaller.columns.push_back({"only", std::vector<std::int64_t>{7}});
  // The second table is much smaller than the first, so leftovers of the old contents would show
  // when reading back.
  write_parquet(dir_ / "t.parquet", smaller);
  expect_same_table(read_parquet(dir_ / "t.parquet"), smaller);

  ParquetTable uneven = sample_table();
  // Column "x" drops to five rows while the others keep six, which the writer must refuse with a
  // ValueError.
  std::get<std::vector<double>>(uneven.columns[1].values).pop_back();
  EXPECT_THROW(write_parquet(dir_ / "t.parquet", uneven), ValueError);
  EXPECT_THROW(write_parquet(dir_ / "missing_folder" / "t.parquet", smaller), OSError);
  // Exactly one entry, t.parquet, may remain: neither the successful nor the failed writes may
  // leave a temporary file behind. The next check shows that the refused write also left the
  // previous contents intact.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  expect_same_table(read_parquet(dir_ / "t.parquet"), smaller);
  EXPECT_THROW(read_parquet(dir_ / "absent.parquet"), FileNotFoundError);
}

// A file cut short anywhere, or with any byte changed, is refused with a ValueError or (for a
// change inside a value) read as some table; it never crashes the reader.
TEST_F(ParquetTest, DamagedFilesAreRefusedCleanly) {
  write_parquet(dir_ / "good.parquet", sample_table());
  const std::string good = read_bytes(dir_ / "good.parquet");
  const fs::path bad = dir_ / "bad.parquet";

  // Covers each proper prefix, from the empty file to one byte short. The footer length and
  // closing magic sit at the very end, so each cut loses part of them.
  for (std::size_t length = 0; length < good.size(); ++length) {
    write_bytes(bad, std::string_view(good).substr(0, length));
    EXPECT_THROW(read_parquet(bad), ValueError) << "cut to " << length << " bytes";
  }

  // Returns the error text, or "read" when the file was accepted. Only ValueError is caught, so
  // another exception type escapes and fails the test.
  const auto message_for = [&](const std::string& bytes) -> std::string {
    write_bytes(bad, bytes);
    try {
      read_parquet(bad);
    } catch (const ValueError& error) {
      return error.what();
    }
    return "read";
  };
  std::string no_magic = good;
  no_magic[0] = 'X';
  EXPECT_NE(message_for(no_magic).find("not a Parquet file"), std::string::npos);
  std::string huge_footer = good;
  // The last eight bytes are the four-byte footer length and the closing magic. Setting the length
  // to 0xFFFFFFFF claims about 4 GiB, while the intact magic lets the reader get as far as
  // checking it.
  std::memset(huge_footer.data() + good.size() - 8, 0xFF, 4);
  EXPECT_NE(message_for(huge_footer).find("footer length"), std::string::npos);

  std::mt19937 random(7);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string damaged = good;
    // Trials cycle through one, two and three overwritten bytes; the fixed seed makes a failing
    // trial repeatable.
    for (int k = 0; k < 1 + trial % 3; ++k) {
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    const std::string outcome = message_for(damaged);
    // Either outcome is acceptable here. What the loop demands is that the reader returns or
    // throws ValueError, and that an error has some text.
    EXPECT_FALSE(outcome.empty());
  }
}

// Files using what the reader does not handle, built by hand: one INT64 column of two values in
// one uncompressed PLAIN page, with a single feature changed.
struct Feature {
  std::string name;
  std::function<void(std::int32_t& codec, std::int32_t& encoding, std::int32_t& page_type,
                     std::int32_t& physical_type, std::int32_t& leaf_children)>
      change;
  std::string message;  // part of the expected error ("" when the file reads)

  // Found by GoogleTest when it prints a parameter, so reports show the name instead of raw bytes.
  friend void PrintTo(const Feature& feature, std::ostream* out) { *out << feature.name; }
};

// Builds magic, page header, page body, footer, footer length and closing magic, in that order.
// Offsets and sizes in the footer depend on this layout, so a change to one part must be carried
// into the others.
std::string hand_made_file(const Feature& feature) {
  std::int32_t codec = pf::kUncompressed, encoding = pf::kPlain, page_type = pf::kDataPage;
  std::int32_t physical_type = pf::kInt64, leaf_children = 0;
  feature.change(codec, encoding, page_type, physical_type, leaf_children);

  // Two int64 values of 8 bytes each fill the 16 bytes declared in the page header. The body stays
  // the same for each feature, so a changed codec or type exists only in the metadata. Copying
  // host bytes assumes a little-endian machine, as PLAIN encoding is little-endian.
  std::string page_body(16, '\0');
  const std::int64_t values[] = {41, 42};
  std::memcpy(page_body.data(), values, 16);
  std::string file(pf::kMagic);
  std::string header;
  thrift::CompactWriter page(header);
  page.begin_struct();
  page.i32_field(pf::page_header::kType, page_type);
  page.i32_field(pf::page_header::kUncompressedPageSize, 16);
  page.i32_field(pf::page_header::kCompressedPageSize, 16);
  page.struct_field(pf::page_header::kDataPageHeader);
  page.i32_field(pf::data_page_header::kNumValues, 2);
  page.i32_field(pf::data_page_header::kEncoding, encoding);
  // The level encodings are declared, but the column is REQUIRED and flat, so no level bytes
  // precede the values in the body.
  page.i32_field(pf::data_page_header::kDefinitionLevelEncoding, pf::kRle);
  page.i32_field(pf::data_page_header::kRepetitionLevelEncoding, pf::kRle);
  page.end_struct();
  page.end_struct();
  file += header + page_body;

  std::string footer;
  thrift::CompactWriter meta(footer);
  meta.begin_struct();
  meta.i32_field(pf::file_metadata::kVersion, 1);
  // The count must equal the structs that follow: a root with one child, then the leaf column "v".
  meta.list_field(pf::file_metadata::kSchema, thrift::Type::kStruct, 2);
  meta.begin_struct();
  meta.binary_field(pf::schema_element::kName, "schema");
  meta.i32_field(pf::schema_element::kNumChildren, 1);
  meta.end_struct();
  meta.begin_struct();
  // The same physical_type goes into the column metadata below, so a changed type is consistent
  // across the footer.
  meta.i32_field(pf::schema_element::kType, physical_type);
  meta.i32_field(pf::schema_element::kRepetitionType, pf::kRequired);
  meta.binary_field(pf::schema_element::kName, "v");
  if (leaf_children != 0) meta.i32_field(pf::schema_element::kNumChildren, leaf_children);
  meta.end_struct();
  meta.i64_field(pf::file_metadata::kNumRows, 2);
  meta.list_field(pf::file_metadata::kRowGroups, thrift::Type::kStruct, 1);
  meta.begin_struct();
  meta.list_field(pf::row_group::kColumns, thrift::Type::kStruct, 1);
  meta.begin_struct();
  // The page starts at offset 4, right after the opening magic; the data page offset below repeats
  // it.
  meta.i64_field(pf::column_chunk::kFileOffset, 4);
  meta.struct_field(pf::column_chunk::kMetaData);
  meta.i32_field(pf::column_metadata::kType, physical_type);
  meta.i32_field(pf::column_metadata::kCodec, codec);
  meta.i64_field(pf::column_metadata::kNumValues, 2);
  // The chunk size covers the serialized page header as well as the 16 body bytes.
  meta.i64_field(pf::column_metadata::kTotalCompressedSize,
                 static_cast<std::int64_t>(header.size() + page_body.size()));
  meta.i64_field(pf::column_metadata::kDataPageOffset, 4);
  // The four end_struct calls from here on close, in order, the column metadata, the column chunk,
  // the row group and the file metadata.
  meta.end_struct();
  meta.end_struct();
  meta.i64_field(pf::row_group::kNumRows, 2);
  meta.end_struct();
  meta.end_struct();
  const auto footer_size = static_cast<std::uint32_t>(footer.size());
  file += footer;
  file.append(reinterpret_cast<const char*>(&footer_size), 4);
  file += pf::kMagic;
  return file;
}

// WithParamInterface adds only the parameter, because ParquetTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class UnsupportedFeatureTest : public ParquetTest, public ::testing::WithParamInterface<Feature> {};

TEST_P(UnsupportedFeatureTest, IsNamedInTheError) {
  const Feature& feature = GetParam();
  const fs::path file = dir_ / "hand_made.parquet";
  write_bytes(file, hand_made_file(feature));
  // The unchanged file is the control: it must read as 41 and 42, which shows that the other cases
  // fail because of their single change and not because of the hand-made layout.
  if (feature.message.empty()) {
    const ParquetTable table = read_parquet(file);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(table.columns.at(0).values),
              (std::vector<std::int64_t>{41, 42}));
    return;
  }
  try {
    read_parquet(file);
    ADD_FAILURE() << "read without error";
  } catch (const ValueError& error) {
    // The error has to name both the feature and the file path, so a user can tell which file was
    // refused and why.
    EXPECT_NE(std::string(error.what()).find(feature.message), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
  }
}

// Each lambda names only the parameter it changes, by position: codec, encoding, page type,
// physical type, leaf children. Gzip, for instance, sets codec to 2 and expects that number in the
// message. The feature names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    HandMade, UnsupportedFeatureTest,
    ::testing::Values(
        Feature{"Uncompressed", [](auto&...) {}, ""},
        Feature{"Gzip", [](auto& codec, auto&...) { codec = 2; }, "compression codec 2"},
        Feature{"DeltaEncoding", [](auto&, auto& encoding, auto&...) { encoding = 5; },
                "encoding 5"},
        Feature{"DictionaryPage",
                [](auto&, auto&, auto& page_type, auto&...) { page_type = pf::kDictionaryPage; },
                "dictionary"},
        Feature{"PageV2",
                [](auto&, auto&, auto& page_type, auto&...) { page_type = pf::kDataPageV2; },
                "version 2"},
        Feature{"Int32", [](auto&, auto&, auto&, auto& type, auto&) { type = pf::kInt32; },
                "INT32"},
        Feature{"Nested", [](auto&, auto&, auto&, auto&, auto& children) { children = 1; },
                "nested"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quiltra::runtime
