#pragma once
// The TensorRT engine cache: compiled engines ("*.engine") and timing caches ("*.timing") written
// by ONNX Runtime's TensorRT provider, beside "cache_manifest.json" recording the TensorRT and ONNX
// Runtime versions they were built with. Engines of other versions are deleted before a build.

#include <filesystem>
#include <string>

namespace quiltra::tracking {

// ~/.cache/tamseltracker/trt_engines
std::filesystem::path default_engine_cache_dir();

// "10.3.0" from the TensorRT library, or "unavailable" when it cannot be loaded.
std::string tensorrt_version();
// The ONNX Runtime library's version text.
std::string onnxruntime_version();

// Compares the manifest with the current versions, deletes stale engines and timing caches (files
// directly in `folder`) on any difference, and writes the current manifest.
void validate_engine_cache(const std::filesystem::path& folder);
void validate_engine_cache(const std::filesystem::path& folder, const std::string& trt_version,
                           const std::string& ort_version);

}  // namespace quiltra::tracking
