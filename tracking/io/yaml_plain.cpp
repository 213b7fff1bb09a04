/*
 * Converts YAML text to ordered JSON values, with yaml-cpp reading the structure and the patterns
 * here deciding the type of each unquoted scalar. Both entry points pass the document's root to
 * to_plain, which calls itself for list items, keys and values and hands unquoted scalars to
 * resolve_plain_scalar. Parser exceptions become ValueError at the entry points, so callers need
 * not know yaml-cpp.
 */
#include "tracking/io/yaml_plain.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
// GCC 12 at -O1 with the sanitizers takes the regex compiler's states, moved while being built, for
// uninitialised reads: a false positive placed in <regex>'s own templates, so silenced here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>

#include "runtime/errors.h"

namespace quiltra::tracking {

namespace {

using Json = nlohmann::ordered_json;

// std::stoll and std::stod stop at an underscore, so without this step 1_000 would be read as 1.
std::string without_underscores(std::string text) {
  std::erase(text, '_');
  return text;
}

// A plain (unquoted) scalar resolved as YAML 1.1 does.
Json resolve_plain_scalar(const std::string& text) {
  // The patterns are static because building a regex is slow; they are built once, on the first
  // call. The empty last alternative makes an empty scalar null.
  static const std::regex null_re("^(~|null|Null|NULL|)$");
  static const std::regex bool_true_re("^(yes|Yes|YES|true|True|TRUE|on|On|ON)$");
  static const std::regex bool_false_re("^(no|No|NO|false|False|FALSE|off|Off|OFF)$");
  static const std::regex int_re("^[-+]?(0|[1-9][0-9_]*)$");
  static const std::regex hex_re("^[-+]?0x[0-9a-fA-F_]+$");
  // After a dot, an exponent needs a sign: 1.5e+3 is the number 1500 but 1.5e3 stays text.
  static const std::regex float_re(
      "^[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?$|^[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+$");
  static const std::regex inf_re("^[-+]?\\.(inf|Inf|INF)$");
  static const std::regex nan_re("^\\.(nan|NaN|NAN)$");
  if (std::regex_match(text, null_re)) return nullptr;
  if (std::regex_match(text, bool_true_re)) return true;
  if (std::regex_match(text, bool_false_re)) return false;
  // A whole number beyond 64 bits becomes a double and may lose digits: 9223372036854775807 is the
  // largest kept exactly, and one more takes the fallback.
  try {
    if (std::regex_match(text, int_re)) return std::stoll(without_underscores(text));
    if (std::regex_match(text, hex_re)) return std::stoll(without_underscores(text), nullptr, 16);
  } catch (const std::out_of_range&) {
    return std::stod(without_underscores(text));
  }
  // A lone dot matches the pattern, whose digits are all optional, but std::stod would throw on
  // it. It stays text.
  if (text != "." && std::regex_match(text, float_re)) return std::stod(without_underscores(text));
  if (std::regex_match(text, inf_re)) {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  }
  if (std::regex_match(text, nan_re)) return std::numeric_limits<double>::quiet_NaN();
  return text;
}

Json to_plain(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // A quoted scalar ("!" tag) is always text.
      if (node.Tag() == "!") return node.Scalar();
      return resolve_plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json list = Json::array();
      for (const auto& item : node) list.push_back(to_plain(item));
      return list;
    }
    case YAML::NodeType::Map: {
      Json map = Json::object();
      // JSON keys must be texts, so other keys are written out: 3 becomes "3" and an unquoted yes
      // becomes "true". Keys that end up equal share one slot, and the later value wins.
      for (const auto& item : node) {
        const Json key = to_plain(item.first);
        map[key.is_string() ? key.get<std::string>() : key.dump()] = to_plain(item.second);
      }
      return map;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json parse_yaml_plain(std::string_view text) {
  try {
    return to_plain(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& error) {
    throw ValueError(fmt::format("Invalid YAML: {}", error.what()));
  }
}

nlohmann::ordered_json load_yaml_plain(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw FileNotFoundError(
        fmt::format("[Errno 2] No such file or directory: '{}'", path.string()));
  }
  std::stringstream text;
  // An empty file puts the string stream in a failed state, but str() still returns empty text,
  // which loads as null.
  text << file.rdbuf();
  try {
    return to_plain(YAML::Load(text.str()));
  } catch (const YAML::Exception& error) {
    throw ValueError(fmt::format("Invalid YAML in {}: {}", path.string(), error.what()));
  }
}

std::string plain_kind_name(const nlohmann::ordered_json& value) {
  if (value.is_string()) return "str";
  if (value.is_boolean()) return "bool";
  // This also holds for unsigned integers, so both JSON integer kinds are named "int".
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "float";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "NoneType";
}

}  // namespace quiltra::tracking
