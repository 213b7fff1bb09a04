/*
 * Narrows a JSON integer to int by checking its range at 64 bits first.
 */
#include "runtime/utilities/json_int.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace quiltra::runtime {

std::optional<int> json_int(const nlohmann::ordered_json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  constexpr auto lowest = std::numeric_limits<int>::min();
  constexpr auto highest = std::numeric_limits<int>::max();
  // Unsigned values are checked apart: read as a signed 64-bit number, 18446744073709551615 would
  // become -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(highest)) return std::nullopt;
    return static_cast<int>(number);
  }
  const auto number = value.get<std::int64_t>();
  if (number < lowest || number > highest) return std::nullopt;
  return static_cast<int>(number);
}

}  // namespace quiltra::runtime
