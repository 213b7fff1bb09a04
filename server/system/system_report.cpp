#include "server/system/system_report.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "server/app/server_constants.h"
#include "tracking/core/sessions/onnx_providers.h"
#include "tracking/core/sessions/trt_engine_cache.h"

namespace quiltra::server {
namespace {

namespace asio = boost::asio;
auto& logger = runtime::get_logger("server.system.system_report");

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

struct CpuInfo {
  std::string name = "unknown";
  std::optional<int> physical_cores;
  std::optional<double> frequency_mhz;  // mean of the processors' current frequencies
};

std::string value_after_colon(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {};
  auto start = line.find_first_not_of(" \t", colon + 1);
  return start == std::string::npos ? std::string{} : line.substr(start);
}

// /proc/cpuinfo: the model name, distinct (package, core) pairs and the mean "cpu MHz".
CpuInfo read_cpu_info() {
  CpuInfo info;
  std::ifstream file("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package = "0";
  double mhz_sum = 0;
  int mhz_count = 0;
  while (std::getline(file, line)) {
    if (line.starts_with("model name") && info.name == "unknown")
      info.name = value_after_colon(line);
    else if (line.starts_with("physical id"))
      package = value_after_colon(line);
    else if (line.starts_with("core id"))
      cores.emplace(package, value_after_colon(line));
    else if (line.starts_with("cpu MHz")) {
      try {
        mhz_sum += std::stod(value_after_colon(line));
        ++mhz_count;
      } catch (const std::exception&) {
      }
    }
  }
  if (!cores.empty()) info.physical_cores = static_cast<int>(cores.size());
  if (mhz_count > 0) info.frequency_mhz = mhz_sum / mhz_count;
  return info;
}

struct MemoryInfo {
  std::optional<double> total_bytes;
  std::optional<double> available_bytes;
};

MemoryInfo read_memory_info() {
  MemoryInfo info;
  std::ifstream file("/proc/meminfo");
  std::string key;
  double kib = 0;
  std::string unit;
  while (file >> key >> kib) {
    std::getline(file, unit);
    if (key == "MemTotal:") info.total_bytes = kib * 1024;
    if (key == "MemAvailable:") info.available_bytes = kib * 1024;
  }
  return info;
}

std::string gigabytes(std::optional<double> bytes) {
  return bytes ? runtime::py_format_fixed(*bytes / 1e9, 1) : std::string(UNKNOWN_COUNT);
}

std::string os_line() {
  utsname name{};
  if (::uname(&name) != 0) return "    OS:          unknown";
  return fmt::format("    OS:          {} {} ({})", name.sysname, name.release, name.version);
}

}  // namespace

OnnxRuntimeInfo onnx_runtime_info() {
  OnnxRuntimeInfo info;
  try {
    info.version = tracking::onnxruntime_version();
    info.providers = tracking::available_ort_providers();
  } catch (const std::exception& error) {
    logger.debug("ONNX Runtime could not be asked: {}", error.what());
  }
  return info;
}

std::string format_gpu_section(const std::vector<GpuEntry>& gpus) {
  if (gpus.empty()) return "    GPU:                       None detected";
  std::string text = "    GPU:";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const GpuEntry& gpu = gpus[i];
    text += fmt::format("\n      GPU {}: {}", i, gpu.name);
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
  const auto any_provider_with = [&](std::string_view part) {
    for (const auto& provider : providers) {
      if (provider.find(part) != std::string::npos) return true;
    }
    return false;
  };
  text += "\n      GPU acceleration:       ";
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
    packages += fmt::format("\n      {}={}", name, *version ? version : "n/a");
  }
  const MemoryInfo memory = read_memory_info();
  const CpuInfo cpu = read_cpu_info();
  const long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::string frequency =
      cpu.frequency_mhz ? runtime::py_format_fixed(*cpu.frequency_mhz / 1000.0, 2) + " GHz"
                        : "unknown";
  const auto gpus = detect_gpus();
  const auto onnx = onnx_runtime_info();

  std::vector<std::string> lines = {
      "",
      "  System info:",
      os_line(),
      fmt::format("    CPU:         {} -- {} physical / {} logical cores @ {}", cpu.name,
                  cpu.physical_cores ? std::to_string(*cpu.physical_cores) : UNKNOWN_COUNT,
                  logical > 0 ? std::to_string(logical) : UNKNOWN_COUNT, frequency),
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

void log_system_info() { logger.info("{}", system_report_text()); }

asio::awaitable<void> log_system_info_off_event_loop() {
  asio::thread_pool thread(1);
  co_await asio::co_spawn(
      thread.get_executor(),
      []() -> asio::awaitable<void> {
        try {
          log_system_info();
        } catch (const std::exception& error) {  // informational: the start goes on
          logger.warning("The system report could not be written: {}", error.what());
        }
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace quiltra::server
