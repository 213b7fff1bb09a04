#pragma once
// The one JSON reader for text from outside the process: request bodies, websocket messages and
// every JSON file of a recording or data folder. nlohmann's copies, comparisons and printers
// recurse once per nesting level, so a document is read only when it is at most MAX_JSON_DEPTH
// levels deep; reading costs time linear in the size of the text whatever its keys or shape.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace quiltra::runtime {

inline constexpr int MAX_JSON_DEPTH = 256;
// Larger than any metadata file the system writes (schemas, manifests, statistics, settings).
inline constexpr std::size_t MAX_JSON_FILE_BYTES = 64 * 1024 * 1024;

// A document nested deeper than MAX_JSON_DEPTH; `byte` is the offset of the bracket that goes
// too deep.
class JsonTooDeepError : public ValueError {
 public:
  explicit JsonTooDeepError(std::size_t byte);
  std::size_t byte() const { return byte_; }

 private:
  std::size_t byte_;
};

// A number beyond the range of a double (1e400). `loc` is the path of keys and array positions
// from the document's root to the number; `token` its text, cut when long.
class JsonNumberRangeError : public ValueError {
 public:
  JsonNumberRangeError(nlohmann::ordered_json loc, std::string token);
  const nlohmann::ordered_json& loc() const { return loc_; }
  const std::string& token() const { return token_; }

 private:
  nlohmann::ordered_json loc_;
  std::string token_;
};

// A JSON file that cannot be read within the bounds above, or is not JSON; the message names the
// file and the reason.
class JsonFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The document. ordered_json::parse_error when the text is not JSON; JsonTooDeepError, found by
// a scan before any parsing, when it is nested too deep; JsonNumberRangeError. A repeated key
// keeps its first place and its last value.
nlohmann::ordered_json parse_json(std::string_view text);

// The document in the file; JsonFileError when the file cannot be read, is larger than
// `max_bytes` or does not hold a document parse_json accepts.
nlohmann::ordered_json read_json_file(const std::filesystem::path& path,
                                      std::size_t max_bytes = MAX_JSON_FILE_BYTES);

}  // namespace quiltra::runtime
