#pragma once
// Rewrites a downloaded YOLOX model (fixed batch 1, built-in non-maximum suppression whose Squeeze
// works for one image only) into two derived files beside it, so all cameras of a frame go through
// one inference: "<model>.dynbatch_v2.onnx" (symbolic batch "N", batch-independent Reshapes, the
// candidates before suppression exposed as extra outputs) and "<model>.prenms.onnx" (only the
// sub-graph up to those outputs). Derived files are rebuilt only when older than their source; one
// process builds each under a "<file>.lock" file lock (300 s) and renames it into place atomically.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quiltra::tracking {

inline constexpr std::string_view BATCH_PARAM = "N";
inline constexpr std::string_view DYNBATCH_SUFFIX = ".dynbatch_v2.onnx";
inline constexpr std::string_view PRENMS_SUFFIX = ".prenms.onnx";
inline constexpr std::string_view PRENMS_BBOX_OUTPUT = "_db_bbox_prenms";
inline constexpr std::string_view PRENMS_CONF_OUTPUT = "_db_conf_prenms";

// The model to load: the pre-NMS model, or the dynamic-batch model when there is no suppression.
std::filesystem::path prepare_yolox_onnx(const std::filesystem::path& src_path);

// The fresh dynamic-batch file of `src_path`, built when missing or older than the source.
std::filesystem::path ensure_dynamic_batch(const std::filesystem::path& src_path);

// The fresh pre-NMS file, or none when the model has no bypass outputs and no suppression.
// RuntimeError when it holds a NonMaxSuppression node but lacks the bypass outputs.
std::optional<std::filesystem::path> ensure_prenms_model(const std::filesystem::path& dynbatch_path);

// The rewrite itself, written to `dst_path` (no freshness test, no lock).
std::filesystem::path make_dynamic_batch_onnx(const std::filesystem::path& src_path,
                                              const std::filesystem::path& dst_path);

}  // namespace quiltra::tracking
