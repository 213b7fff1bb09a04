/*
 * Lists the machine's graphics cards by running command-line tools and reading their text.
 * detect_gpus tries nvidia-smi first and turns to the platform's own tool (wmic, system_profiler
 * or lspci) only when that yields nothing. run_inventory_program reports a tool that cannot start
 * as a result that is not ok, so the search goes on or ends with an empty list. The parse
 * functions start no program and depend only on the text given, so they work on any platform.
 */
#include "server/system/gpu_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>

#include "runtime/logs/logger.h"
#include "runtime/system/subprocess.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/text_cut.h"

namespace quiltra::server {
namespace {

auto& gpu_detection_logger = runtime::get_logger("server.system.gpu_detection");

bool blank(std::string_view text) { return runtime::trimmed(text).empty(); }

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b". A '\r' before the newline stays
// for the caller to trim.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits at the first `max_splits` commas; every part trimmed.
std::vector<std::string> split_commas(std::string_view line, std::size_t max_splits) {
  std::vector<std::string> parts;
  while (parts.size() < max_splits) {
    auto comma = line.find(',');
    if (comma == std::string_view::npos) break;
    parts.emplace_back(runtime::trimmed(line.substr(0, comma)));
    line.remove_prefix(comma + 1);
  }
  // The rest stays whole, commas included: with two splits, "PC,1024,Card, Rev 2" ends in "Card,
  // Rev 2". This also runs for a line without commas, so callers may rely on parts[0].
  parts.emplace_back(runtime::trimmed(line));
  return parts;
}

// A missing column counts like an empty one, as with the shorter nvidia-smi query, which has no
// fourth column.
std::optional<std::string> non_empty(const std::vector<std::string>& parts, std::size_t index) {
  if (index < parts.size() && !parts[index].empty()) return parts[index];
  return std::nullopt;
}

// A whole-text number as Python's float() reads it; 0 when it is none.
double number_or_zero(const std::string& text) {
  double value = 0;
  // from_chars stops at the first character it cannot use, so the end check refuses "12x" or "12
  // "; it also accepts "inf" and "nan", which isfinite turns away.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
    return 0;
  return value;
}

std::string gigabytes_text(double value) { return runtime::py_format_fixed(value, 1) + " GB"; }

// Expects a code point that is not a surrogate; decode_utf16le replaces lone ones first. Each byte
// after the first carries six bits: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text is filled in even when the exit code was not 0, so look at `ok` before parsing it.
struct ProgramText {
  bool ok = false;  // ran to its end with exit code 0
  std::string text;
};

// A GPU list is a few lines per device; a program that prints without end cannot grow the server.
constexpr std::size_t INVENTORY_OUTPUT_KEEP_BYTES = 64 * 1024;

ProgramText run_inventory_program(std::vector<std::string> argv,
                                  std::chrono::duration<double> time_limit) {
  try {
    // argv is not moved from, because both log lines still need argv[0].
    auto output = runtime::run_program(
        argv, {.time_limit = time_limit, .keep_output_bytes = INVENTORY_OUTPUT_KEEP_BYTES});
    if (output.timed_out)
      gpu_detection_logger.debug("{} did not finish within {} s", argv[0], time_limit.count());
    return {output.exit_code == 0, std::move(output.stdout_text)};
  } catch (const std::exception& error) {  // not installed, or cannot start
    gpu_detection_logger.debug("{} could not run: {}", argv[0], error.what());
    return {};
  }
}

// The second query leaves out compute_cap, for an nvidia-smi that does not accept that field; its
// entries then have no compute capability. The time limit applies to each query separately.
std::vector<GpuEntry> detect_nvidia_gpus(std::chrono::duration<double> time_limit) {
  for (const char* query : {"--query-gpu=name,memory.total,driver_version,compute_cap",
                            "--query-gpu=name,memory.total,driver_version"}) {
    auto result = run_inventory_program({"nvidia-smi", query, "--format=csv,noheader"}, time_limit);
    if (result.ok && !blank(result.text)) return parse_nvidia_smi_output(result.text);
  }
  return {};
}

}  // namespace

// A line "Card, 24564 MiB, 550.54, 8.9" gives 24564 / 1024 = 23.99, shown as "24.0 GB", driver
// "550.54" and capability "8.9".
std::vector<GpuEntry> parse_nvidia_smi_output(std::string_view text) {
  std::vector<GpuEntry> gpus;
  for (auto line : lines_of(text)) {
    if (blank(line)) continue;
    const auto parts = split_commas(line, 3);
    std::string memory = parts.size() > 1 ? parts[1] : "";
    if (auto unit = memory.find("MiB"); unit != std::string::npos) memory.erase(unit, 3);
    // The space left before the unit must go, or number_or_zero would refuse the text and the
    // memory size would be lost.
    std::erase_if(memory, [](unsigned char c) { return std::isspace(c); });
    const double mib = number_or_zero(memory);
    GpuEntry gpu;
    gpu.name = parts[0].empty() ? "Unknown NVIDIA GPU" : parts[0];
    // Memory that is absent or not a number reads as 0 and leaves vram unset instead of showing
    // "0.0 GB".
    if (mib > 0) gpu.vram = gigabytes_text(mib / 1024.0);
    gpu.driver_version = non_empty(parts, 2);
    gpu.compute_capability = non_empty(parts, 3);
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GpuEntry> parse_lspci_output(std::string_view text) {
  std::vector<GpuEntry> gpus;
  for (auto line : lines_of(text)) {
    if (line.find("VGA") == std::string_view::npos && line.find("3D") == std::string_view::npos &&
        line.find("Display") == std::string_view::npos) {
      continue;
    }
    std::string_view name = line;
    // The first colon belongs to the bus address and the second ends the device class: "01:00.0
    // VGA compatible controller: Card A" gives "Card A". With a single colon the text after it is
    // taken, with none the whole line.
    if (auto first = line.find(':'); first != std::string_view::npos) {
      auto second = line.find(':', first + 1);
      name = line.substr((second != std::string_view::npos ? second : first) + 1);
    }
    gpus.push_back({std::string(runtime::trimmed(name))});
  }
  return gpus;
}

// The columns are node, memory in bytes and name. Only two splits are made, so a name containing
// commas stays whole; a row without a name is dropped.
std::vector<GpuEntry> parse_wmic_output(std::string_view text) {
  std::vector<GpuEntry> gpus;
  for (auto line : lines_of(text)) {
    if (blank(line) || line.find("Node,") != std::string_view::npos) continue;
    const auto parts = split_commas(line, 2);
    if (parts.size() < 3 || parts[2].empty()) continue;
    GpuEntry gpu{parts[2]};
    const std::string& memory = parts[1];
    // Digits only: number_or_zero alone would also take a sign or an exponent such as "1e9".
    if (!memory.empty() && std::all_of(memory.begin(), memory.end(),
                                       [](unsigned char c) { return std::isdigit(c); })) {
      const double bytes = number_or_zero(memory);
      // Divides by 1e9, not by a power of 1024: 4293918720 bytes become "4.3 GB".
      if (bytes > 0) gpu.vram = gigabytes_text(bytes / 1e9);
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GpuEntry> parse_system_profiler_output(std::string_view text) {
  std::vector<GpuEntry> gpus;
  // The card being read. Nothing marks the end of a card's block, so it is stored when the next
  // "Chipset Model:" appears or the text ends; a VRAM line before the first model is ignored.
  std::optional<GpuEntry> open;
  const auto after_colon = [](std::string_view line) {
    auto colon = line.find(':');
    return std::string(
        runtime::trimmed(colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1)));
  };
  for (auto raw : lines_of(text)) {
    const auto line = runtime::trimmed(raw);
    if (line.starts_with("Chipset Model:")) {
      if (open) gpus.push_back(std::move(*open));
      open = GpuEntry{after_colon(line)};
    } else if (open && line.starts_with("VRAM")) {
      open->vram = after_colon(line);
    }
    // "Metal:" support is read by the platform but not reported.
  }
  if (open) gpus.push_back(std::move(*open));
  return gpus;
}

// Malformed input never fails: a lone surrogate or an odd last byte becomes U+FFFD. A byte order
// mark is not removed but decoded like any other character.
std::string decode_utf16le(std::string_view bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Each half of the pair gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra ++i then skips the second half.
      append_utf8(out,
                  0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) append_utf8(out, 0xFFFD);
  return out;
}

// Once nvidia-smi lists a card, the platform's tool is not asked, so cards of other makers beside
// it do not appear. Each program gets the full time limit, so up to three runs may add up to three
// times that. An empty list can mean no card or no working tool.
std::vector<GpuEntry> detect_gpus(std::chrono::duration<double> time_limit) {
  auto gpus = detect_nvidia_gpus(time_limit);
  if (!gpus.empty()) return gpus;
#if defined(_WIN32)
  auto wmic = run_inventory_program(
      {"wmic", "path", "win32_videocontroller", "get", "name,adapterram", "/format:csv"},
      time_limit);
  if (wmic.ok && !wmic.text.empty()) return parse_wmic_output(decode_utf16le(wmic.text));
  return {};
#elif defined(__APPLE__)
  auto profiler = run_inventory_program({"system_profiler", "SPDisplaysDataType"}, time_limit);
  return profiler.ok ? parse_system_profiler_output(profiler.text) : std::vector<GpuEntry>{};
#elif defined(__linux__)
  auto lspci = run_inventory_program({"lspci"}, time_limit);
  return lspci.ok ? parse_lspci_output(lspci.text) : std::vector<GpuEntry>{};
#else
  return {};
#endif
}

}  // namespace quiltra::server
