/*
 * Builds the start-up report as one string and logs it as a single record. system_report_text
 * reads the host figures, runs the GPU programs and asks ONNX Runtime, then gives the GPU list to
 * both section formatters, because the acceleration verdict depends on it too. The formatters work
 * on their arguments alone, which lets them be tested without the hardware. All the collecting
 * blocks its caller, so the coroutine at the end moves it to a separate thread and turns a failure
 * into a warning.
 */
#include "server/system/system_report.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "server/app/server_constants.h"
#include "server/system/host_info.h"
#include "tracking/sessions/onnx_providers.h"
#include "tracking/sessions/trt_engine_cache.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& system_report_logger = runtime::get_logger("server.system.system_report");

// The versions of the system's components in this build; empty: none.
constexpr std::array<std::pair<const char*, const char*>, 6> COMPONENT_VERSIONS = {{
    {"tamselcam", "v2.0.0-alpha.6"},
    {"tamseltracker", "v2024.09.1019"},
    {"tamselforge", "v2024.12.1009"},
    {"tamsellogs", ""},
    {"tamselpings", "0.1.0"},
    {"quiltra_blender_addon", "v2026.04.1041"},
}};

constexpr const char* UNKNOWN_COUNT = "?";

// Decimal gigabytes: 17179869184 bytes (16 GiB) show as "17.2".
std::string gigabytes(std::optional<double> bytes) {
  return bytes ? runtime::py_format_fixed(*bytes / 1e9, 1) : std::string(UNKNOWN_COUNT);
}

std::string os_line() {
  const OsInfo os = read_os_info();
  return fmt::format("    OS:          {} {} ({})", os.system, os.release, os.version);
}

}  // namespace

OnnxRuntimeInfo onnx_runtime_info() {
  OnnxRuntimeInfo info;
  try {
    // Stored before the providers are asked for, so if that second call throws, the version is
    // still reported, with an empty provider list.
    info.version = tracking::onnxruntime_version();
    info.providers = tracking::available_ort_providers();
  } catch (const std::exception& error) {
    system_report_logger.debug("ONNX Runtime could not be asked: {}", error.what());
  }
  return info;
}

std::string format_gpu_section(const std::vector<GpuEntry>& gpus) {
  if (gpus.empty()) return "    GPU:                       None detected";
  std::string text = "    GPU:";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const GpuEntry& gpu = gpus[i];
    text += fmt::format("\n      GPU {}: {}", i, gpu.name);
    // An empty text counts as absent here and for the two fields below, so no label is printed
    // without a value.
    if (gpu.vram && !gpu.vram->empty()) text += "\n        VRAM:                " + *gpu.vram;
    if (gpu.driver_version && !gpu.driver_version->empty()) {
      text += "\n        Driver Version:      " + *gpu.driver_version;
    }
    if (gpu.compute_capability && !gpu.compute_capability->empty()) {
      text += "\n        Compute Capability:  " + *gpu.compute_capability;
    }
  }
  return text;
}

std::string format_onnx_section(const std::optional<std::string>& version,
                                const std::vector<std::string>& providers,
                                const std::vector<GpuEntry>& gpus) {
  std::string text = "    ONNX Runtime:\n      Version:   " + version.value_or("Not installed");
  if (!providers.empty()) text += fmt::format("\n      Providers: {}", fmt::join(providers, ", "));
  // A case-sensitive substring search: "cudaExecutionProvider" does not match "CUDA".
  const auto any_provider_with = [&](std::string_view part) {
    for (const auto& provider : providers) {
      if (provider.find(part) != std::string::npos) return true;
    }
    return false;
  };
  text += "\n      GPU acceleration:       ";
  // The order of the branches decides the verdict. CUDA wins over Tensorrt wherever each stands in
  // the list, and a matching provider counts even when no GPU was found. With neither a GPU nor
  // ONNX Runtime the last branch applies, so the missing GPU is named rather than the missing
  // library.
  if (any_provider_with("CUDA")) {
    text += "Available (CUDAExecutionProvider)";
  } else if (any_provider_with("Tensorrt")) {
    text += "Available (TensorrtExecutionProvider)";
  } else if (!gpus.empty() && !version) {
    text += "Not available — ONNX Runtime not installed";
  } else if (!gpus.empty()) {
    text +=
        "Not available — this ONNX Runtime is a CPU-only build (the GPU build may not be "
        "installed)";
  } else {
    text += "Not available — no GPU detected";
  }
  return text;
}

std::string system_report_text() {
  std::string packages;
  for (const auto& [name, version] : COMPONENT_VERSIONS) {
    // `*version` tests the first character, not the pointer, so an empty string prints "n/a".
    packages += fmt::format("\n      {}={}", name, *version ? version : "n/a");
  }
  const MemoryInfo memory = read_memory_info();
  const CpuInfo cpu = read_cpu_info();
  const std::string frequency =
      cpu.frequency_mhz ? runtime::py_format_fixed(*cpu.frequency_mhz / 1000.0, 2) + " GHz"
                        : "unknown";
  // May block for several program time limits in a row; asked once and shared by the two sections
  // below.
  const auto gpus = detect_gpus();
  const auto onnx = onnx_runtime_info();

  // The join puts line breaks only between elements: an empty element becomes a blank line, and no
  // section may end with a break of its own.
  std::vector<std::string> lines = {
      "",
      "  System info:",
      os_line(),
      fmt::format("    CPU:         {} -- {} physical / {} logical cores @ {}", cpu.name,
                  cpu.physical_cores ? std::to_string(*cpu.physical_cores) : UNKNOWN_COUNT,
                  cpu.logical_cores ? std::to_string(*cpu.logical_cores) : UNKNOWN_COUNT,
                  frequency),
      fmt::format("    RAM:         {} GB total, {} GB available", gigabytes(memory.total_bytes),
                  gigabytes(memory.available_bytes)),
      fmt::format("    C++:         GCC {} (C++ standard {}L)", __VERSION__, __cplusplus),
      fmt::format("    Quiltra:   {}", PACKAGE_VERSION),
      "",
      format_gpu_section(gpus),
      "",
      format_onnx_section(onnx.version, onnx.providers, gpus),
      "",
      "    Tamsel Packages:" + packages,
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The text goes in as an argument, so braces in a GPU or processor name are not read as format
// fields.
void log_system_info() { system_report_logger.info("{}", system_report_text()); }

asio::awaitable<void> log_system_info_off_event_loop() {
  // Lives in the coroutine frame until the await below has finished; its destructor then joins the
  // thread, whose work is done by that time.
  asio::thread_pool thread(1);
  co_await asio::co_spawn(
      thread.get_executor(),
      []() -> asio::awaitable<void> {
        // Without this catch the exception would travel through use_awaitable and be rethrown in
        // the awaiting coroutine.
        try {
          log_system_info();
        } catch (const std::exception& error) {  // informational: the start goes on
          system_report_logger.warning("The system report could not be written: {}", error.what());
        }
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace quiltra::server
