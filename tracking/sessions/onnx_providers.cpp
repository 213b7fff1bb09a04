/*
 * Matches the program's provider names against those the installed ONNX Runtime reports. The
 * overloads taking `available` and `is_macos` decide from their arguments alone, so they can be
 * run for any install or platform; the shorter ones pass in the real values. Automatic choice ends
 * at the CPU, whereas a provider asked for by name is either present or an error.
 */
#include "tracking/sessions/onnx_providers.h"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/sessions/session.h"

namespace quiltra::tracking {

namespace {

auto& onnx_providers_logger = runtime::get_logger("tracking.sessions.onnx_providers");

bool contains(const std::vector<std::string>& available, std::string_view name) {
  return std::find(available.begin(), available.end(), name) != available.end();
}

}  // namespace

// A name without a table entry gives an empty view, not an error.
std::string_view ort_provider_name(ExecutionProviderName name) {
  for (const auto& [short_name, ort_name] : PROVIDER_EP_NAME) {
    if (short_name == name) return ort_name;
  }
  return {};
}

// Takes a copy, so sorting leaves the caller's order alone: {"b", "a"} gives "['a', 'b']", and an
// empty list gives "[]".
std::string sorted_quoted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(fmt::format("'{}'", name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

std::vector<std::string> available_ort_providers() {
  std::vector<std::string> available;
  try {
    available = Ort::GetAvailableProviders();
  } catch (const std::exception& error) {
    throw RuntimeError(fmt::format(
        "The ONNX Runtime installation is broken: its provider query is missing ({}). This happens "
        "when a CPU build and a GPU build of ONNX Runtime were installed over each other; reinstall "
        "a single build.",
        error.what()));
  }
  if (available.empty()) {
    throw RuntimeError("ONNX Runtime reports no execution providers. The install is broken.");
  }
  return available;
}

// The order of the loop decides, not that of `available`: with CPU and CUDA reported, cuda wins.
ExecutionProviderName auto_detect_provider(const std::vector<std::string>& available, bool is_macos) {
  for (const auto name : {ExecutionProviderName::trt, ExecutionProviderName::cuda,
                          ExecutionProviderName::coreml, ExecutionProviderName::cpu}) {
    // CoreML is passed over off macOS even when the runtime lists it.
    if (name == ExecutionProviderName::coreml && !is_macos) continue;
    if (contains(available, ort_provider_name(name))) {
      onnx_providers_logger.info("auto_detect_provider: selected '{}' (available: {})",
                                 to_string(name), sorted_quoted_list(available));
      return name;
    }
  }
  // Reached when no candidate matched; cpu is returned without having been found in the list.
  return ExecutionProviderName::cpu;
}

ExecutionProviderName auto_detect_provider() {
  return auto_detect_provider(available_ort_providers(), kIsMacos);
}

void require_provider(ExecutionProviderName name, const std::vector<std::string>& available) {
  if (contains(available, ort_provider_name(name))) return;
  throw SessionCreationError(fmt::format(
      "Requested execution_provider='{}' is not available in this ONNX Runtime install "
      "(available: {}). Install the matching onnxruntime build (e.g. onnxruntime-gpu for cuda/trt) "
      "or choose a different provider. No fallback will be used.",
      to_string(name), sorted_quoted_list(available)));
}

void require_provider(ExecutionProviderName name) { require_provider(name, available_ort_providers()); }

std::vector<std::string> usable_provider_names() { return usable_provider_names(available_ort_providers(), kIsMacos); }

// The result follows the order of PROVIDER_EP_NAME, and runtime providers absent from that table
// are left out.
std::vector<std::string> usable_provider_names(const std::vector<std::string>& available, bool is_macos) {
  std::vector<std::string> names;
  for (const auto& [name, ort_name] : PROVIDER_EP_NAME) {
    if (name == ExecutionProviderName::coreml && !is_macos) continue;
    if (contains(available, ort_name)) names.emplace_back(to_string(name));
  }
  return names;
}

}  // namespace quiltra::tracking
