#pragma once
// TOML writing and reading for data models. A model gives its plain form through nlohmann's
// to_json / from_json (its own validation in from_json); TomlMixin adds the TOML methods:
//
//   struct CameraIntrinsics : TomlMixin<CameraIntrinsics> { ... };
//   intrinsics.model_dump_toml_file(path);
//   auto loaded = CameraIntrinsics::model_validate_toml_file(path);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "runtime/errors.h"

namespace quiltra::runtime {

// The TOML text of a plain value tree (an object). Fields whose value is null are left out, in
// tables and in tables inside lists alike, since TOML has no empty value; a null directly inside a
// list cannot be written (ValueError). Key order is kept; floats are written as Python prints them.
std::string model_dump_toml(const nlohmann::ordered_json& plain);

// Writes model_dump_toml(plain) to `path` as UTF-8, creating missing parent folders and replacing
// the file.
void model_dump_toml_file(const nlohmann::ordered_json& plain, const std::filesystem::path& path);

// The plain value tree of a TOML text; invalid TOML is a ValueError naming line and column. Dates
// and times become their TOML texts.
nlohmann::ordered_json parse_toml(std::string_view text);

// Far larger than any TOML file the system writes (calibrations and settings are kilobytes), and
// small enough that a file's parsed tree (some 50 bytes per value) stays within tens of MiB.
inline constexpr std::size_t MAX_TOML_FILE_BYTES = 1024 * 1024;

// The text of a file, read for TOML loading: "TOML file not found: {path}" (FileNotFoundError) when
// the path is not an existing file; OSError naming the file when it cannot be read or is larger
// than MAX_TOML_FILE_BYTES.
std::string read_toml_file_text(const std::filesystem::path& path);

// Nested lists of an N-d array given in C order: a 2 x 3 array becomes [[a, b, c], [d, e, f]], a
// 0-d array the bare number.
nlohmann::ordered_json to_plain_values(std::span<const double> values,
                                       std::span<const std::int64_t> shape);

template <class Model>
Model model_validate_toml(std::string_view text) {
  return parse_toml(text).template get<Model>();
}

template <class Model>
Model model_validate_toml_file(const std::filesystem::path& path) {
  return model_validate_toml<Model>(read_toml_file_text(path));
}

// Gives a model with to_json / from_json the four TOML methods.
template <class Derived>
class TomlMixin {
 public:
  std::string model_dump_toml() const {
    return quiltra::runtime::model_dump_toml(nlohmann::ordered_json(derived()));
  }
  void model_dump_toml_file(const std::filesystem::path& path) const {
    quiltra::runtime::model_dump_toml_file(nlohmann::ordered_json(derived()), path);
  }
  static Derived model_validate_toml(std::string_view text) {
    return quiltra::runtime::model_validate_toml<Derived>(text);
  }
  static Derived model_validate_toml_file(const std::filesystem::path& path) {
    return quiltra::runtime::model_validate_toml_file<Derived>(path);
  }

 private:
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

}  // namespace quiltra::runtime
