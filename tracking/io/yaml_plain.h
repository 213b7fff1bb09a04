#pragma once
// YAML read as plain data only (texts, whole numbers, reals, booleans, null, lists, mappings), in
// file order, with the scalar rules of YAML 1.1 that Python's safe loader applies. No tags, no
// objects.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace quiltra::tracking {

// FileNotFoundError when the file is missing; ValueError naming the file for malformed YAML.
// An empty file gives null.
nlohmann::ordered_json load_yaml_plain(const std::filesystem::path& path);
nlohmann::ordered_json parse_yaml_plain(std::string_view text);

// The kind name of a plain value: "str", "int", "float", "bool", "list", "dict", "NoneType".
std::string plain_kind_name(const nlohmann::ordered_json& value);

}  // namespace quiltra::tracking
