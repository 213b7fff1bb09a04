#pragma once
// The start-up system report: one INFO record of many lines with the operating system, processor,
// memory, runtime and product versions, the GPUs, what ONNX Runtime offers for GPU inference and
// the versions of the system's components. Collecting it never fails: whatever cannot be read is
// shown as unknown, "n/a", "Not installed" or left out.

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it before its own headers with g++ 12.
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/system/gpu_detection.h"

namespace quiltra::server {

struct OnnxRuntimeInfo {
  std::optional<std::string> version;  // absent: the library cannot be loaded
  std::vector<std::string> providers;  // in the library's order
};

OnnxRuntimeInfo onnx_runtime_info();

std::string format_gpu_section(const std::vector<GpuEntry>& gpus);
std::string format_onnx_section(const std::optional<std::string>& version,
                                const std::vector<std::string>& providers,
                                const std::vector<GpuEntry>& gpus);

// The report's text (it begins with a line break).
std::string system_report_text();
// Collects everything and logs the report.
void log_system_info();
// The same, run on a thread of its own so that the event loop is never held by the programs.
boost::asio::awaitable<void> log_system_info_off_event_loop();

}  // namespace quiltra::server
