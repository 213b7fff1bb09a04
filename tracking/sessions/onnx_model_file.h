#pragma once
// Whether a file holds an ONNX model at all. An empty or cut-off download still parses when it
// ends between two fields, and then lacks the graph or the operator sets; ONNX Runtime refuses such
// a file with the same error codes it uses for faults of its own, so the file is asked directly.

#include <onnx/onnx_pb.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quiltra::tracking {

// What makes `model` no usable model (no graph, no node, no output or no operator set); nullopt
// when it has them all.
std::optional<std::string> model_defect(const onnx::ModelProto& model);

// The same for the file at `path`, which also fails when it does not parse as a model. A file that
// cannot be opened is not judged (nullopt): its fault is not the content's.
std::optional<std::string> model_file_defect(const std::filesystem::path& path);

}  // namespace quiltra::tracking
