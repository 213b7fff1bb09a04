/*
 * Keeps compiled TensorRT engines from being reused under library versions they were not built
 * with. The short validate_engine_cache asks the installed libraries for their versions and passes
 * them to the long one, which compares them with the manifest, deletes outdated files on a
 * difference and rewrites the manifest. It has to run before a session opens the cache.
 */
#include "tracking/sessions/trt_engine_cache.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"
#include "runtime/utilities/json_parse.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& trt_engine_cache_logger = runtime::get_logger("tracking.sessions.trt_engine_cache");

// A damaged manifest becomes an empty object, which equals no current version pair and so leads to
// deletion.
nlohmann::ordered_json read_manifest(const fs::path& path) {
  try {
    return runtime::read_json_file(path);
  } catch (const runtime::JsonFileError&) {
    return nlohmann::ordered_json::object();
  }
}

}  // namespace

fs::path default_engine_cache_dir() {
  const char* home = std::getenv("HOME");
  // Without HOME the path is relative to the working directory.
  return fs::path(home != nullptr ? home : ".") / ".cache" / "tamseltracker" / "trt_engines";
}

std::string tensorrt_version() {
  // The first name that loads decides; if it lacks the version function, the answer is
  // "unavailable" and later names are not tried.
  for (const char* name : {"libnvinfer.so.10", "libnvinfer.so.8", "libnvinfer.so", "nvinfer_10.dll",
                           "nvinfer.dll"}) {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto get_version = reinterpret_cast<int (*)()>(::dlsym(handle, "getInferLibVersion"));
    std::string version = "unavailable";
    if (get_version != nullptr) {
      // TensorRT 10 encodes major*10000 + minor*100 + patch, earlier releases major*1000 + ...
      const int v = get_version();
      // 100300 gives 10.3.0 and 8601 gives 8.6.1.
      version = v >= 10000 ? fmt::format("{}.{}.{}", v / 10000, (v / 100) % 100, v % 100)
                           : fmt::format("{}.{}.{}", v / 1000, (v / 100) % 10, v % 100);
    }
    ::dlclose(handle);
    return version;
  }
  return "unavailable";
}

std::string onnxruntime_version() { return Ort::GetVersionString(); }

void validate_engine_cache(const fs::path& folder) {
  validate_engine_cache(folder, tensorrt_version(), onnxruntime_version());
}

void validate_engine_cache(const fs::path& folder, const std::string& trt_version,
                           const std::string& ort_version) {
  const nlohmann::ordered_json current = {{"trt_version", trt_version}, {"ort_version", ort_version}};
  const fs::path manifest = folder / "cache_manifest.json";
  // Without a manifest nothing is deleted, and existing engines are taken to match the current
  // versions.
  if (fs::exists(manifest)) {
    const auto stored = read_manifest(manifest);
    // Member order does not matter, only names and values.
    if (nlohmann::json::parse(stored.dump()) != nlohmann::json::parse(current.dump())) {
      trt_engine_cache_logger.warning(
          "TRT engine cache version mismatch (stored={}, current={}). Deleting stale engines in {} "
          "— "
          "they will be recompiled on this run.",
          runtime::py_repr(stored), runtime::py_repr(current), folder.string());
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto extension = entry.path().extension();
        std::error_code ignored;  // a file removed meanwhile is no error
        if (entry.is_regular_file(ignored) && (extension == ".engine" || extension == ".timing")) {
          fs::remove(entry.path(), ignored);
        }
      }
    }
  }
  // The folder must already exist, since opening a stream creates no directories.
  std::ofstream file(manifest, std::ios::trunc);
  file << runtime::py_json_dumps(current, 2);
}

}  // namespace quiltra::tracking
