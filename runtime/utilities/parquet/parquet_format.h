/*
 * Names the numbers that stand in the bytes of a Parquet file, so the code that writes them and
 * the code that reads them agree. The values belong to the file format: changing one makes
 * existing files unreadable.
 */
#pragma once
// The numbers of the Parquet format that the writer and the reader share: magic, enumerations and
// the Thrift field ids of the footer and page-header structures.

#include <cstdint>
#include <string_view>

namespace quiltra::runtime::parquet_format {

// Stands at both the start and the end of a file; its length also enters the reader's offset
// calculations.
constexpr std::string_view kMagic = "PAR1";

// These enums are unscoped so that they compare directly with the raw 32-bit numbers read from a
// file, which may match no enumerator. Their names therefore share one namespace and must differ.
enum PhysicalType : std::int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};
enum Repetition : std::int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };
enum ConvertedType : std::int32_t { kUtf8 = 0 };
enum Encoding : std::int32_t { kPlain = 0, kPlainDictionary = 2, kRle = 3 };
enum Codec : std::int32_t { kUncompressed = 0, kSnappy = 1 };
enum PageType : std::int32_t {
  kDataPage = 0,
  kIndexPage = 1,
  kDictionaryPage = 2,
  kDataPageV2 = 3
};

// Field ids, one namespace per structure.
namespace file_metadata {
// The same name can carry different ids: kNumValues is 5 in column_metadata but 1 in
// data_page_header.
constexpr std::int16_t kVersion = 1, kSchema = 2, kNumRows = 3, kRowGroups = 4,
                       kKeyValueMetadata = 5, kCreatedBy = 6;
}
namespace schema_element {
constexpr std::int16_t kType = 1, kRepetitionType = 3, kName = 4, kNumChildren = 5,
                       kConvertedType = 6, kLogicalType = 10;
}
namespace logical_type {
constexpr std::int16_t kString = 1;
}
namespace key_value {
constexpr std::int16_t kKey = 1, kValue = 2;
}
namespace row_group {
constexpr std::int16_t kColumns = 1, kTotalByteSize = 2, kNumRows = 3, kFileOffset = 5,
                       kTotalCompressedSize = 6;
}
namespace column_chunk {
constexpr std::int16_t kFilePath = 1, kFileOffset = 2, kMetaData = 3;
}
namespace column_metadata {
constexpr std::int16_t kType = 1, kEncodings = 2, kPathInSchema = 3, kCodec = 4, kNumValues = 5,
                       kTotalUncompressedSize = 6, kTotalCompressedSize = 7, kDataPageOffset = 9,
                       kDictionaryPageOffset = 11;
}
namespace page_header {
constexpr std::int16_t kType = 1, kUncompressedPageSize = 2, kCompressedPageSize = 3,
                       kDataPageHeader = 5;
}
namespace data_page_header {
constexpr std::int16_t kNumValues = 1, kEncoding = 2, kDefinitionLevelEncoding = 3,
                       kRepetitionLevelEncoding = 4;
}

}  // namespace quiltra::runtime::parquet_format
