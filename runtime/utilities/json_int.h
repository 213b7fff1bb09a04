#pragma once
// Whole numbers of JSON documents read into the C++ int a field keeps, without wrapping.

#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quiltra::runtime {

// The value as an int; none for a value that is not a JSON integer or lies beyond int
// (4294967298 is not 2).
std::optional<int> json_int(const nlohmann::ordered_json& value);

}  // namespace quiltra::runtime
