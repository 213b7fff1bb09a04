#pragma once
// Short names of the ONNX Runtime execution providers. Depends on nothing, so configuration records
// can name a provider without loading ONNX Runtime; an absent provider means automatic choice.

#include <array>
#include <optional>
#include <string_view>

namespace quiltra::tracking {

enum class ExecutionProviderName { trt, cuda, coreml, directml, cpu };

inline constexpr std::array<std::string_view, 5> EXECUTION_PROVIDER_NAMES = {
    "trt", "cuda", "coreml", "directml", "cpu"};

constexpr std::string_view to_string(ExecutionProviderName name) {
  return EXECUTION_PROVIDER_NAMES[static_cast<std::size_t>(name)];
}

// The provider of that short name, or absent for any other text.
constexpr std::optional<ExecutionProviderName> parse_execution_provider_name(std::string_view text) {
  for (std::size_t i = 0; i < EXECUTION_PROVIDER_NAMES.size(); ++i) {
    if (EXECUTION_PROVIDER_NAMES[i] == text) return static_cast<ExecutionProviderName>(i);
  }
  return std::nullopt;
}

}  // namespace quiltra::tracking
