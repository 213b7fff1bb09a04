/*
 * Judges a model by parsing it and naming the first required part it lacks.
 */
#include "tracking/sessions/onnx_model_file.h"

#include <fstream>

namespace quiltra::tracking {

std::optional<std::string> model_defect(const onnx::ModelProto& model) {
  // Asked before graph() is read, because protobuf returns an empty default for an absent message,
  // which would be reported as a graph without nodes.
  if (!model.has_graph()) return "the model has no graph";
  if (model.graph().node_size() == 0) return "the model's graph has no node";
  if (model.graph().output_size() == 0) return "the model's graph has no output";
  if (model.opset_import_size() == 0) return "the model imports no operator set";
  return std::nullopt;
}

std::optional<std::string> model_file_defect(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&file)) return "the file does not parse as an ONNX model";
  return model_defect(model);
}

}  // namespace quiltra::tracking
