#pragma once
// The GPUs of this machine as the start-up report lists them, from the inventory programs each
// platform offers (nvidia-smi first; then lspci, wmic or system_profiler). Every program runs
// with a time limit, never through a shell; one that is missing, too slow, failing or silent
// only finds no GPUs. The parsers take the programs' output text and never fail.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltra::server {

struct GpuEntry {
  std::string name;
  std::optional<std::string> vram = std::nullopt;                // "8.0 GB"
  std::optional<std::string> driver_version = std::nullopt;      // NVIDIA only
  std::optional<std::string> compute_capability = std::nullopt;  // NVIDIA only, "8.6"
  bool operator==(const GpuEntry&) const = default;
};

inline constexpr std::chrono::seconds GPU_PROGRAM_TIME_LIMIT{10};

// Lines of "name, memory.total, driver_version[, compute_cap]" (csv, noheader).
std::vector<GpuEntry> parse_nvidia_smi_output(std::string_view text);
// Lines that mention "VGA", "3D" or "Display", named by the text after the second colon.
std::vector<GpuEntry> parse_lspci_output(std::string_view text);
// "Node,AdapterRAM,Name" csv text (already decoded from UTF-16).
std::vector<GpuEntry> parse_wmic_output(std::string_view text);
// "Chipset Model:" opens a GPU, "VRAM ...:" sets its memory text.
std::vector<GpuEntry> parse_system_profiler_output(std::string_view text);

// UTF-16 little-endian bytes as UTF-8, undecodable units replaced by U+FFFD.
std::string decode_utf16le(std::string_view bytes);

// nvidia-smi (with, then without, the compute capability), else the platform's program.
std::vector<GpuEntry> detect_gpus(
    std::chrono::duration<double> time_limit = GPU_PROGRAM_TIME_LIMIT);

}  // namespace quiltra::server
