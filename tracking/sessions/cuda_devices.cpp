#include "tracking/sessions/cuda_devices.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "runtime/logs/logger.h"

namespace quiltra::tracking {

namespace {

auto& cuda_devices_logger = runtime::get_logger("tracking.sessions.cuda_devices");

constexpr std::int64_t kMiB = 1048576;

// The few CUDA runtime entry points the survey needs, from a library opened with dlopen.
class CudaRuntime {
 public:
  // Tries the names in order and returns the first library that has all the needed functions. One
  // that lacks a function is closed by the unique_ptr before the next name is tried.
  static std::unique_ptr<CudaRuntime> open(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      // RTLD_NOW resolves the library's undefined functions at once, so a broken library fails
      // here and not in a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
      // later.
      if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // The constructor is private, so std::make_unique cannot call it.
        auto runtime = std::unique_ptr<CudaRuntime>(new CudaRuntime(handle));
        if (runtime->complete()) return runtime;
        cuda_devices_logger.debug("CUDA runtime {} lacks the device query functions", name);
      }
    }
    cuda_devices_logger.debug("CUDA runtime library not found (tried {})", fmt::join(names, ", "));
    return nullptr;
  }
  // The function pointers lead into the library and are dead after this call. Copying is disabled
  // because a second owner would close the handle twice.
  ~CudaRuntime() { ::dlclose(handle_); }
  CudaRuntime(const CudaRuntime&) = delete;
  CudaRuntime& operator=(const CudaRuntime&) = delete;

  std::optional<int> device_count() const {
    int count = 0;
    // Here and in the queries below, any result other than 0 counts as a failure and the output
    // values are not used.
    if (get_device_count_(&count) != 0) return std::nullopt;
    return count;
  }
  // The properties record starts with the 256-byte name; the rest is read into a generous buffer.
  std::optional<std::string> device_name(int index) const {
    // The callee writes its whole record whatever its version, so this buffer must stay larger
    // than the largest one.
    std::array<char, 16384> properties{};
    if (get_device_properties_(properties.data(), index) != 0) return std::nullopt;
    // Takes all 256 bytes, zeros included; clean_device_name cuts the text at the first zero.
    return std::string(properties.data(), 256);
  }
  // (free, total) of one device after making it current.
  std::optional<std::pair<std::int64_t, std::int64_t>> memory(int index) const {
    // cudaMemGetInfo reports on the current device, so this call must come first. The device stays
    // current for the calling thread afterwards.
    if (set_device_(index) != 0) return std::nullopt;
    std::size_t free = 0;
    std::size_t total = 0;
    if (mem_get_info_(&free, &total) != 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(free),
                                                 static_cast<std::int64_t>(total));
  }

 private:
  // A function that is not found leaves its pointer null. The constructor does not fail; open()
  // asks complete() before it hands the object out.
  explicit CudaRuntime(void* handle) : handle_(handle) {
    get_device_count_ = symbol<int (*)(int*)>("cudaGetDeviceCount");
    // CUDA 12 keeps the old entry point beside the versioned one; prefer the current record.
    get_device_properties_ = symbol<int (*)(void*, int)>("cudaGetDeviceProperties_v2");
    if (get_device_properties_ == nullptr) {
      get_device_properties_ = symbol<int (*)(void*, int)>("cudaGetDeviceProperties");
    }
    set_device_ = symbol<int (*)(int)>("cudaSetDevice");
    mem_get_info_ = symbol<int (*)(std::size_t*, std::size_t*)>("cudaMemGetInfo");
  }
  // Nothing checks F against the real function, so the signature given by the caller must match
  // the C declaration.
  template <class F>
  F symbol(const char* name) const {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  bool complete() const {
    return get_device_count_ && get_device_properties_ && set_device_ && mem_get_info_;
  }

  void* handle_;
  int (*get_device_count_)(int*) = nullptr;
  int (*get_device_properties_)(void*, int) = nullptr;
  int (*set_device_)(int) = nullptr;
  int (*mem_get_info_)(std::size_t*, std::size_t*) = nullptr;
};

// No list means the platform's default names. A list that is given replaces them entirely, and an
// empty one yields no runtime.
std::unique_ptr<CudaRuntime> open_runtime(const std::optional<std::vector<std::string>>& names) {
  const auto list = names ? *names : cuda_runtime_library_names();
  if (list.empty()) {
    cuda_devices_logger.debug("CUDA device selection: no CUDA runtime on this platform");
    return nullptr;
  }
  return CudaRuntime::open(list);
}

// Trailing zero bytes dropped, invalid UTF-8 replaced by U+FFFD, blanks trimmed.
std::string clean_device_name(const std::string& raw, int index) {
  // Without a zero byte, find returns npos and the whole text is kept.
  std::string bytes = raw.substr(0, raw.find('\0'));
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length of the sequence: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and
    // 0xF0 gives 4. A stray continuation byte such as 0x80 gives 0 and is invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                                                : (lead >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end first, so the loop below never reads past the text.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    }
    if (valid) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // Only one byte is skipped, so a good character right after a bad byte survives: 0xC3
      // followed by "A" becomes U+FFFD and then "A".
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // A name that is empty or all blanks is replaced, for example by "device 0".
  if (first == std::string::npos) return fmt::format("device {}", index);
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Display width in characters (UTF-8 code points).
std::size_t display_width(const std::string& text) {
  // Continuation bytes, those of the form 10xxxxxx, are not counted, so a box character of three
  // bytes counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad(const std::string& text, std::size_t width) {
  const std::size_t used = display_width(text);
  // Text wider than the column is returned uncut. The comparison also keeps the unsigned
  // subtraction from wrapping round.
  return text + std::string(width > used ? width - used : 0, ' ');
}

// The box characters take several bytes, so the std::string constructor that repeats a single char
// cannot be used.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

// The order is a preference, since open() keeps the first usable library. On other platforms the
// empty list makes every query report no runtime.
std::vector<std::string> cuda_runtime_library_names() {
#if defined(_WIN32)
  return {"cudart64_12.dll", "cudart64_11.dll"};
#elif defined(__linux__)
  return {"libcudart.so.12", "libcudart.so.11.0", "libcudart.so"};
#else
  return {};
#endif
}

// Rounds down to whole MiB: 25757220864 bytes are 24564 MiB and give "24,564".
std::string mib_with_separators(std::int64_t bytes) {
  const std::string digits = std::to_string(bytes / kMiB);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in 24564 that is before index
    // 2. The last test stops -123 from becoming "-,123".
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_cuda_device_survey(const std::vector<CudaDeviceInfo>& devices, int selected) {
  std::size_t longest = 0;
  for (const auto& device : devices) longest = std::max(longest, display_width(device.name));
  // The name column grows with the longest name, so a 30-character name makes it 34 wide; the
  // others are fixed.
  const std::array<std::size_t, 5> widths = {4, std::max<std::size_t>(28, longest + 4), 16, 16, 14};
  // The leading blank is part of the width, so a padded cell fills its column exactly and lines up
  // with the rules.
  auto cell = [](const std::string& text, std::size_t width) { return " " + pad(text, width - 1); };
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line(left);
    for (std::size_t i = 0; i < widths.size(); ++i) {
      line += repeat("═", widths[i]);
      line += i + 1 < widths.size() ? mid : right;
    }
    return line + "\n";
  };
  auto row = [&](const std::array<std::string, 5>& cells) {
    std::string line = "║";
    for (std::size_t i = 0; i < widths.size(); ++i) line += cell(cells[i], widths[i]) + "║";
    return line + "\n";
  };
  // The title row spans all columns and the four separators between them: with a name column of 28
  // that is 78 + 4 = 82.
  std::size_t inner = widths.size() - 1;
  for (auto width : widths) inner += width;

  std::string out = "\n";
  out += "╔" + repeat("═", inner) + "╗\n";
  out += "║" + cell(fmt::format("CUDA DEVICE SURVEY  —  {} CUDA-capable device(s) found", devices.size()), inner) + "║\n";
  out += rule("╠", "╦", "╣");
  out += row({"ID", "Device Name", "Total VRAM", "Free VRAM", "Status"});
  out += rule("╠", "╬", "╣");
  auto memory = [](const std::optional<std::int64_t>& bytes) {
    return bytes ? mib_with_separators(*bytes) + " MiB" : std::string("unavailable");
  };
  // Stays null when `selected` matches no listed device; the lines below the table then fall back
  // to "device N" and 0 MiB.
  const CudaDeviceInfo* chosen = nullptr;
  for (const auto& device : devices) {
    const bool is_selected = device.index == selected;
    if (is_selected) chosen = &device;
    out += row({std::to_string(device.index), device.name, memory(device.total_bytes),
                memory(device.free_bytes), is_selected ? "✓  SELECTED" : ""});
  }
  out += rule("╚", "╩", "╝");
  out += "\n";
  out += fmt::format("  Selected : device_id={}\n", selected);
  out += fmt::format("  Name     : {}\n", chosen ? chosen->name : fmt::format("device {}", selected));
  out += fmt::format("  VRAM     : {} MiB total\n",
                     chosen && chosen->total_bytes ? mib_with_separators(*chosen->total_bytes) : "0");
  const std::string reason =
      devices.size() == 1
          ? std::string("only CUDA device available")
          : fmt::format("most free VRAM ({} MiB free) of {} CUDA device(s)",
                        mib_with_separators(chosen && chosen->free_bytes ? *chosen->free_bytes : 0),
                        devices.size());
  out += fmt::format("  Reason   : {}\n", reason);
  out += "\n";
  return out;
}

CudaDeviceChoice select_best_cuda_device(const std::optional<std::vector<std::string>>& library_names) {
  const auto runtime = open_runtime(library_names);
  if (!runtime) return {};
  const auto count = runtime->device_count();
  // A failed count query and a count of zero return the same default choice but are logged
  // differently.
  if (!count) {
    cuda_devices_logger.debug("CUDA device selection: device count query failed");
    return {};
  }
  if (*count == 0) {
    cuda_devices_logger.info(
        "CUDA device selection: no CUDA-capable devices found -- using device_id=0");
    return {};
  }
  std::vector<CudaDeviceInfo> devices;
  // Stays 0 when no device answers the memory query, so the first device is then the choice.
  int best = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> best_memory;
  for (int index = 0; index < *count; ++index) {
    CudaDeviceInfo device{index, {}, std::nullopt, std::nullopt};
    const auto raw_name = runtime->device_name(index);
    device.name = raw_name ? clean_device_name(*raw_name, index)
                           : fmt::format("device {} (name unavailable)", index);
    if (const auto memory = runtime->memory(index)) {
      device.free_bytes = memory->first;
      device.total_bytes = memory->second;
      // With (free, total) pairs of (6, 8), (6, 12) and (6, 12), the second device replaces the
      // first by its total, and the third, being equal, does not replace the second.
      if (!best_memory || *memory > *best_memory) {  // free first, then total; first seen on ties
        best = index;
        best_memory = memory;
      }
    }
    devices.push_back(std::move(device));
  }
  cuda_devices_logger.info("{}", format_cuda_device_survey(devices, best));
  // Without any memory figures, 0 and -1 take the places of the free and total bytes.
  if (!best_memory) return {best, 0, -1};
  return {best, std::max<std::int64_t>(best_memory->first, 0), best_memory->second};
}

// Opens and closes the library on each call. An index that names no device fails when it is made
// current and gives nullopt.
std::optional<std::int64_t> cuda_device_total_bytes(
    int device_index, const std::optional<std::vector<std::string>>& library_names) {
  const auto runtime = open_runtime(library_names);
  if (!runtime) return std::nullopt;
  const auto memory = runtime->memory(device_index);
  if (!memory) return std::nullopt;
  return memory->second;
}

}  // namespace quiltra::tracking
