/*
 * Converts between arrays in memory and .npy files. When saving, the typed overloads go through
 * save_typed, which copies the elements into an NpyArray and checks their number against the
 * shape; header_block then lays out the header and the raw bytes follow it. When loading, load_npy
 * reads the whole file, finds the header by its stored length, parses it with HeaderParser and has
 * check_descr settle the element type before the array bytes are copied out. Elements are moved as
 * raw bytes in both directions, with no conversion.
 */
#include "runtime/utilities/npy.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string_view>

namespace quiltra::runtime {
namespace {

constexpr std::string_view kMagic = "\x93NUMPY";
constexpr std::size_t kAlign = 64;             // header + prefix is padded to this
constexpr std::size_t kGrowthAxisDigits = 21;  // spare room numpy leaves to grow the first axis

// An empty shape gives 1, the start value of the product, because a 0-d array holds one element.
// An extent of 0 makes the count 0.
std::int64_t element_count(std::span<const std::int64_t> shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Spells the shape as a Python tuple: {} gives (), {3} gives (3,) and {2, 3} gives (2, 3). One
// axis needs its own case because (3) without the comma is a plain number in Python.
std::string shape_repr(std::span<const std::int64_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// For '<f8' and shape {3} the text has 57 characters, 20 growth spaces make 77 and the newline 78.
// With the 10-byte prefix that is 88, so 40 spaces of padding follow: the stored length is 118 and
// the data starts at byte 128.
std::string header_block(const std::string& descr, std::span<const std::int64_t> shape) {
  std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}",
                                   descr, shape_repr(shape));
  if (!shape.empty()) {
    // A signed 64-bit number prints in at most 20 characters, so this unsigned subtraction cannot
    // wrap.
    header.append(kGrowthAxisDigits - std::to_string(shape[0]).size(), ' ');
  }
  const std::size_t text_length = header.size() + 1;  // with the closing newline
  // Version 1 stores the length in two bytes and is tried first; a length above 65535 moves on to
  // version 2 with four. The padding is worked out anew because the prefix grows from 10 to 12
  // bytes.
  for (int version : {1, 2}) {
    const std::size_t size_field = version == 1 ? 2 : 4;
    const std::size_t prefix = kMagic.size() + 2 + size_field;
    // Ranges from 1 to 64: a header that already ends on the boundary still gets 64 more spaces,
    // as numpy does, and matching its bytes depends on that.
    const std::size_t padding = kAlign - (prefix + text_length) % kAlign;
    const std::size_t length = text_length + padding;
    if (version == 1 && length > 0xFFFF) continue;
    std::string block(kMagic);
    block += static_cast<char>(version);
    block += '\0';
    // The length goes out lowest byte first, so 118 in version 1 becomes 76 00 in hex.
    for (std::size_t i = 0; i < size_field; ++i)
      block += static_cast<char>((length >> (8 * i)) & 0xFF);
    block += header;
    block.append(padding, ' ');
    block += '\n';
    return block;
  }
  throw ValueError("The array header is too large");
}

template <class T>
void save_typed(const std::filesystem::path& path, std::span<const T> values,
                std::span<const std::int64_t> shape) {
  NpyArray array{npy_descr<T>(), {shape.begin(), shape.end()}, {}};
  const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
  array.bytes.assign(first, first + values.size_bytes());
  // Checked before save_npy opens the file, so a mismatch leaves an existing file as it was.
  if (static_cast<std::int64_t>(values.size()) != array.size()) {
    throw ValueError(
        fmt::format("{} values do not fill the shape {}", values.size(), shape_repr(shape)));
  }
  save_npy(path, array);
}

// The few Python literals a header holds: 'text', True/False, and tuples of integers.
class HeaderParser {
 public:
  // Keeps a view, so the text must outlive the parser.
  explicit HeaderParser(std::string_view text) : text_(text) {}

  void expect(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) fail();
    ++pos_;
  }
  bool accept(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads up to the next quote of the same kind; backslash escapes are not interpreted.
  std::string string() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) fail();
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail();
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += std::strlen(word);
        return value;
      }
    }
    fail();
  }
  // Accepts (), a trailing comma as in (3,), and (2, 3). After each number either a comma
  // continues the loop, which may then meet the closing bracket, or the bracket must follow at
  // once.
  std::vector<std::int64_t> int_tuple() {
    std::vector<std::int64_t> values;
    expect('(');
    while (!accept(')')) {
      skip_space();
      std::size_t used = 0;
      try {
        // A 64-bit integer needs at most 20 characters, so 24 are enough and the rest of the
        // header is not copied for each number. No digits or a value out of range makes stoll
        // throw, which ends in fail().
        values.push_back(std::stoll(std::string(text_.substr(pos_, 24)), &used));
      } catch (const std::exception&) {
        fail();
      }
      pos_ += used;
      if (values.back() < 0) fail();
      if (!accept(',')) {
        expect(')');
        break;
      }
    }
    return values;
  }

  [[noreturn]] void fail() const {
    throw ValueError(fmt::format("Cannot parse the .npy header: {}", text_));
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The element size of a plain numeric descr; its byte order normalised to numpy's own spelling.
std::size_t check_descr(std::string& descr, const std::filesystem::path& path) {
  const auto refuse = [&] {
    return ValueError(fmt::format("{}: unsupported array type '{}' (little-endian numbers only)",
                                  path.string(), descr));
  };
  if (descr.size() < 3 || std::string_view("<>|=").find(descr[0]) == std::string_view::npos ||
      std::string_view("biufc").find(descr[1]) == std::string_view::npos) {
    throw refuse();
  }
  std::size_t size = 0;
  try {
    std::size_t used = 0;
    size = std::stoul(descr.substr(2), &used);
    // The digits must reach the end of the descr, so '<f8x' is refused, and so is a size of 0.
    if (used != descr.size() - 2 || size == 0) throw refuse();
  } catch (const std::logic_error&) {
    throw refuse();
  }
  // Byte order means nothing for one byte, so '<u1' becomes '|u1'; for wider types '=' becomes
  // '<'. NpyArray::values compares the descr text exactly, so a spelling left as found would not
  // match.
  if (size == 1) {
    descr[0] = '|';
  } else if (descr[0] == '>' || descr[0] == '|') {
    throw refuse();
  } else {
    descr[0] = '<';
  }
  return size;
}

}  // namespace

std::int64_t NpyArray::size() const { return element_count(shape); }

// Writes descr, shape and bytes as they are given; the check that shape and element count agree is
// in save_typed.
void save_npy(const std::filesystem::path& path, const NpyArray& array) {
  const std::string header = header_block(array.descr, array.shape);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  file.write(reinterpret_cast<const char*>(array.bytes.data()),
             static_cast<std::streamsize>(array.bytes.size()));
  file.close();
  // One check covers opening, writing and the flush in close(), because a stream keeps its failure
  // state.
  if (!file) throw OSError(fmt::format("Could not write {}", path.string()));
}

void save_npy(const std::filesystem::path& path, std::span<const double> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}
void save_npy(const std::filesystem::path& path, std::span<const float> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}
void save_npy(const std::filesystem::path& path, std::span<const std::int64_t> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}
void save_npy(const std::filesystem::path& path, std::span<const std::int32_t> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}
void save_npy(const std::filesystem::path& path, std::span<const std::uint8_t> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}
void save_npy(const std::filesystem::path& path, std::span<const bool> values,
              std::span<const std::int64_t> shape) {
  save_typed(path, values, shape);
}

NpyArray load_npy(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  }
  const std::string content((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  const auto not_npy = [&] {
    return ValueError(fmt::format("{} is not a .npy file", path.string()));
  };
  if (content.size() < kMagic.size() + 4 || !std::string_view(content).starts_with(kMagic)) {
    throw not_npy();
  }
  // The casts to unsigned char here and in the length below keep bytes from 0x80 up from turning
  // into negative numbers.
  const int major = static_cast<unsigned char>(content[kMagic.size()]);
  const std::size_t size_field = major == 1 ? 2 : (major == 2 || major == 3) ? 4 : 0;
  if (size_field == 0 || content.size() < kMagic.size() + 2 + size_field) throw not_npy();
  std::size_t header_length = 0;
  for (std::size_t i = 0; i < size_field; ++i) {
    header_length |=
        static_cast<std::size_t>(static_cast<unsigned char>(content[kMagic.size() + 2 + i]))
        << (8 * i);
  }
  const std::size_t data_start = kMagic.size() + 2 + size_field + header_length;
  if (data_start > content.size()) throw not_npy();

  HeaderParser parser(
      std::string_view(content).substr(kMagic.size() + 2 + size_field, header_length));
  NpyArray array;
  bool fortran_order = false;
  bool seen_descr = false, seen_shape = false;
  parser.expect('{');
  // Keys may come in any order, and a repeated key overwrites the earlier value. Without
  // fortran_order the array counts as C order; the other two keys are required.
  while (!parser.accept('}')) {
    const std::string key = parser.string();
    parser.expect(':');
    if (key == "descr") {
      array.descr = parser.string();
      seen_descr = true;
    } else if (key == "fortran_order") {
      fortran_order = parser.boolean();
    } else if (key == "shape") {
      array.shape = parser.int_tuple();
      seen_shape = true;
    } else {
      parser.fail();
    }
    if (!parser.accept(',')) {
      parser.expect('}');
      break;
    }
  }
  if (!seen_descr || !seen_shape) parser.fail();
  if (fortran_order) {
    throw ValueError(fmt::format("{}: Fortran-order arrays are not supported", path.string()));
  }
  std::size_t expected = check_descr(array.descr, path);
  // Grows from the element size to the byte count: '<f8' with shape {2, 3} gives 8, 16, 48. An
  // empty shape leaves the size of one element. int_tuple has refused negative extents, so the
  // cast keeps their value.
  for (const std::int64_t extent : array.shape) {
    if (__builtin_mul_overflow(expected, static_cast<std::size_t>(extent), &expected))
      parser.fail();
  }
  // data_start is at most the file size by now, so the subtraction cannot wrap. Bytes after the
  // expected ones are ignored.
  if (content.size() - data_start < expected) {
    throw ValueError(fmt::format("{} holds {} bytes of array data, {} expected", path.string(),
                                 content.size() - data_start, expected));
  }
  array.bytes.assign(content.begin() + static_cast<std::ptrdiff_t>(data_start),
                     content.begin() + static_cast<std::ptrdiff_t>(data_start + expected));
  return array;
}

}  // namespace quiltra::runtime
