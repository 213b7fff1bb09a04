#pragma once
// ONNX Runtime's names of the execution providers, the automatic choice among those available and
// the check of a requested one. The table order is the preference order of the automatic choice and
// the order in which providers are listed to users.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracking/sessions/execution_provider.h"

namespace quiltra::tracking {

inline constexpr std::array<std::pair<ExecutionProviderName, std::string_view>, 5> PROVIDER_EP_NAME = {{
    {ExecutionProviderName::trt, "TensorrtExecutionProvider"},
    {ExecutionProviderName::cuda, "CUDAExecutionProvider"},
    {ExecutionProviderName::coreml, "CoreMLExecutionProvider"},
    {ExecutionProviderName::directml, "DmlExecutionProvider"},
    {ExecutionProviderName::cpu, "CPUExecutionProvider"},
}};

#if defined(__APPLE__)
inline constexpr bool kIsMacos = true;
#else
inline constexpr bool kIsMacos = false;
#endif

// ONNX Runtime's provider name for a short name.
std::string_view ort_provider_name(ExecutionProviderName name);

// The providers this ONNX Runtime build offers. RuntimeError when it cannot answer or lists none.
std::vector<std::string> available_ort_providers();

// First of "trt", "cuda", "coreml" (macOS only), "cpu" whose provider is available; "cpu" when none.
ExecutionProviderName auto_detect_provider();
ExecutionProviderName auto_detect_provider(const std::vector<std::string>& available, bool is_macos);

// SessionCreationError when the provider is not available; there is no fallback.
void require_provider(ExecutionProviderName name);
void require_provider(ExecutionProviderName name, const std::vector<std::string>& available);

// Short names whose provider is available, in table order ("coreml" only on macOS).
std::vector<std::string> usable_provider_names();
std::vector<std::string> usable_provider_names(const std::vector<std::string>& available, bool is_macos);

// "['A', 'B']": texts in single quotes, sorted.
std::string sorted_quoted_list(std::vector<std::string> names);

}  // namespace quiltra::tracking
