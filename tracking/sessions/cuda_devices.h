#pragma once
// The GPU survey: the CUDA runtime library is opened at run time (never linked), so a machine
// without CUDA simply reports no device. Nothing here throws for a missing library or a failed
// query; the answers fall back to device 0 with unknown memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quiltra::tracking {

struct CudaDeviceChoice {
  int device_id = 0;
  std::int64_t free_bytes = 0;
  // -1 when no device could be queried, 0 when there is no CUDA runtime or no device.
  std::int64_t total_bytes = 0;
};

// One surveyed device; `free_bytes`/`total_bytes` absent when its selection or memory query failed.
struct CudaDeviceInfo {
  int index = 0;
  std::string name;
  std::optional<std::int64_t> free_bytes;
  std::optional<std::int64_t> total_bytes;
};

// The library names tried in order on this platform ("libcudart.so.12", "libcudart.so.11.0",
// "libcudart.so" on Linux).
std::vector<std::string> cuda_runtime_library_names();

// The device with the most free memory (ties: larger total, then lower index), with the survey
// logged. `library_names` replaces the platform's list (tests load a fake runtime this way).
CudaDeviceChoice select_best_cuda_device(
    const std::optional<std::vector<std::string>>& library_names = std::nullopt);

// Total memory of one device, absent on any failure.
std::optional<std::int64_t> cuda_device_total_bytes(
    int device_index, const std::optional<std::vector<std::string>>& library_names = std::nullopt);

// The survey table and the summary lines below it, as logged.
std::string format_cuda_device_survey(const std::vector<CudaDeviceInfo>& devices, int selected);

// "12,345": whole MiB (rounded down) with thousands separators.
std::string mib_with_separators(std::int64_t bytes);

}  // namespace quiltra::tracking
