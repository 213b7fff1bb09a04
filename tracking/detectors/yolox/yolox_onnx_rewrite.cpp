/*
 * Turns a one-image detection graph into a batch-capable one, then cuts off the part that
 * suppresses overlapping boxes. The source is loaded, its Reshape targets and declared shapes are
 * edited in memory, and the score and box tensors ahead of the suppression become extra graph
 * outputs. A second step walks backwards from those outputs and saves just the nodes they depend
 * on. Both steps share one helper that compares modification times, takes a file lock and renames
 * a finished temporary file into place. The second step reads what the first one wrote, so the
 * dynamic-batch file has to come first.
 */
#include "tracking/detectors/yolox/yolox_onnx_rewrite.h"

#include <fmt/format.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

#include "runtime/errors.h"
#include "runtime/logs/logger.h"
#include "tracking/sessions/file_lock.h"
#include "tracking/sessions/model_cache.h"
#include "tracking/sessions/onnx_model_file.h"

namespace quiltra::tracking {

namespace fs = std::filesystem;

namespace {

auto& yolox_onnx_rewrite_logger = runtime::get_logger("tracking.detectors.yolox.onnx_rewrite");

constexpr std::chrono::seconds kLockTimeout{300};

onnx::ModelProto load_model(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw FileNotFoundError(fmt::format("ONNX model not found: {}", path.string()));
  onnx::ModelProto model;
  // Protobuf reads an empty file without error as an empty message, so a successful parse alone
  // does not show that a model was read; model_defect is asked as well.
  if (!model.ParseFromIstream(&file)) {
    throw InvalidModelFileError(fmt::format("Could not parse ONNX model: {}", path.string()));
  }
  if (const auto defect = model_defect(model)) {
    throw InvalidModelFileError(
        fmt::format("Could not parse ONNX model: {} ({})", path.string(), *defect));
  }
  return model;
}

void save_model(const onnx::ModelProto& model, const fs::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The flush belongs to the test: bytes still in the stream buffer can fail to reach the disk,
  // and the destructor would drop that error silently.
  if (!file || !model.SerializeToOstream(&file) || !(file.flush())) {
    throw OSError(fmt::format("Could not write ONNX model: {}", path.string()));
  }
}

// A missing target is stale. Equal times count as fresh, so a target written within the same clock
// tick as its source is not built again.
bool is_fresh(const fs::path& target, const fs::path& source) {
  std::error_code error;
  const auto target_time = fs::last_write_time(target, error);
  if (error) return false;
  const auto source_time = fs::last_write_time(source, error);
  // When the source's time cannot be read, an existing target is still accepted, so a derived file
  // stays usable after its source is gone.
  return error || target_time >= source_time;
}

// Builds `target` with `write` under its lock unless it is fresh; the result appears atomically.
// `write` returns false when there is nothing to build (none is returned, nothing is left behind).
std::optional<fs::path> build_locked(const fs::path& target, const fs::path& source,
                                     std::string_view hit_message, std::string_view written_message,
                                     const std::function<bool(const fs::path&)>& write) {
  // Tested before locking so that the usual case, a file already built, neither waits for nor
  // creates a lock.
  if (is_fresh(target, source)) {
    yolox_onnx_rewrite_logger.debug("{}{}", hit_message, target.string());
    return target;
  }
  FileLock lock(target.string() + ".lock", kLockTimeout);
  // Tested again because another process may have built the target while this one waited for the
  // lock; without it each waiting process would repeat the work.
  if (is_fresh(target, source)) {
    yolox_onnx_rewrite_logger.debug("{}{}", hit_message, target.string());
    return target;
  }
  // A bare file name has an empty parent path, which create_directories cannot use, so the current
  // folder stands in for it.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder);
  // The temporary file lies in the target's own folder because a rename is atomic only within one
  // file system.
  std::string pattern = (folder / (target.filename().string() + ".XXXXXX.onnx.tmp")).string();
  // mkstemps replaces the six X characters inside pattern itself; the length tells it that nine
  // characters, ".onnx.tmp", follow them. The descriptor is closed at once because write opens the
  // file again by its path.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::strlen(".onnx.tmp")));
  if (fd < 0)
    throw OSError(fmt::format("Could not create a temporary file beside {}", target.string()));
  ::close(fd);
  const fs::path temporary = pattern;
  bool written = false;
  try {
    written = write(temporary);
    // The rename comes last, so readers of target see the previous file or the complete new one.
    // If write or the rename throws, the temporary file is removed and target keeps its old
    // content.
    if (written) fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::nullopt;
  }
  if (!written_message.empty())
    yolox_onnx_rewrite_logger.info("{}{}", written_message, target.string());
  return target;
}

// ONNX keeps int64 data either as raw bytes or in a typed list, so both forms are read. The bytes
// are copied with memcpy because a string buffer need not be aligned for int64.
std::vector<std::int64_t> int64_values(const onnx::TensorProto& tensor) {
  if (tensor.has_raw_data()) {
    const std::string& raw = tensor.raw_data();
    std::vector<std::int64_t> values(raw.size() / sizeof(std::int64_t));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(std::int64_t));
    return values;
  }
  return {tensor.int64_data().begin(), tensor.int64_data().end()};
}

// The raw bytes must go too: int64_values prefers them and would keep returning the old numbers.
// The dims are left alone, so callers have to pass as many values as the tensor held.
void set_int64_values(onnx::TensorProto& tensor, const std::vector<std::int64_t>& values) {
  tensor.clear_raw_data();
  tensor.clear_int64_data();
  for (const auto v : values) tensor.add_int64_data(v);
}

onnx::TensorProto int64_initializer(const std::string& name,
                                    const std::vector<std::int64_t>& values) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto::INT64);
  // The tensor is one-dimensional even for a single value: {0} gets dims {1}, not a scalar. The
  // Gather built from it therefore yields a one-element list that Concat can join.
  tensor.add_dims(static_cast<std::int64_t>(values.size()));
  set_int64_values(tensor, values);
  return tensor;
}

// The pointer leads into the graph, so changes through it take effect there. Null means that the
// name is not an initializer, for example because a node computes it.
onnx::TensorProto* find_initializer(onnx::GraphProto& graph, const std::string& name) {
  for (auto& tensor : *graph.mutable_initializer()) {
    if (tensor.name() == name) return &tensor;
  }
  return nullptr;
}

// Replaces a fixed or unknown first dimension by the symbolic batch name. A value without a shape
// or of rank zero is left alone, and so is a dimension that already has a name, such as "batch".
void symbolise_batch(onnx::ValueInfoProto& value) {
  if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return;
  auto* shape = value.mutable_type()->mutable_tensor_type()->mutable_shape();
  if (shape->dim_size() == 0) return;
  auto* dim = shape->mutable_dim(0);
  if (dim->has_dim_param() && !dim->dim_param().empty()) return;
  // The name and the number share a oneof, so setting the name also clears a fixed 1.
  dim->set_dim_param(std::string(BATCH_PARAM));
}

// Collects the names of tensors that do not depend on the image: initializers, constants, and
// whatever is computed from these alone. Reshapes of such data must keep their leading 1, because
// it is not a batch size.
std::set<std::string> constant_tensors(const onnx::GraphProto& graph) {
  std::set<std::string> constants;
  for (const auto& tensor : graph.initializer()) constants.insert(tensor.name());
  for (const auto& node : graph.node()) {
    if (node.op_type() == "Constant" || node.op_type() == "ConstantOfShape") {
      for (const auto& output : node.output()) constants.insert(output);
    }
  }
  // Repeated until a pass adds nothing, since a node may stand before the one that feeds it. If B
  // reads A but comes first, pass one adds A, pass two adds B and pass three ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& node : graph.node()) {
      const bool all_constant =
          std::all_of(node.input().begin(), node.input().end(),
                      [&](const std::string& in) { return in.empty() || constants.contains(in); });
      if (!all_constant) continue;
      // The insert stands on the left of the "or" so that it runs for each output; the other way
      // round it would be skipped once changed is true.
      for (const auto& output : node.output()) changed = constants.insert(output).second || changed;
    }
  }
  return constants;
}

// Boxes are searched for only by way of the scores, so boxes is empty whenever scores is.
struct PrenmsTensors {
  std::optional<std::string> scores;
  std::optional<std::string> boxes;
};

// Recognises the start of the suppression by its wiring: a Squeeze of axis 0 feeding a TopK gives
// the scores, and a Gather that uses the TopK's indices gives the boxes. The first match wins. The
// consumer table points at nodes of graph, so the graph must not change while this runs.
PrenmsTensors find_prenms_tensors(const onnx::GraphProto& graph,
                                  const std::set<std::string>& constants) {
  std::unordered_map<std::string, std::vector<const onnx::NodeProto*>> consumers;
  for (const auto& node : graph.node()) {
    for (const auto& input : node.input()) consumers[input].push_back(&node);
  }
  auto consumers_of = [&](const std::string& name) -> const std::vector<const onnx::NodeProto*>& {
    // A static empty list lets the lambda return a reference for names that nothing consumes.
    static const std::vector<const onnx::NodeProto*> none;
    const auto found = consumers.find(name);
    return found == consumers.end() ? none : found->second;
  };
  // Squeeze carries its axes as an attribute up to opset 12 and as a second input from opset 13.
  // An empty result, for axes that are omitted or computed, makes the caller pass over the node.
  auto squeeze_axes = [&](const onnx::NodeProto& node) -> std::vector<std::int64_t> {
    for (const auto& attribute : node.attribute()) {
      if (attribute.name() == "axes") return {attribute.ints().begin(), attribute.ints().end()};
    }
    if (node.input_size() >= 2) {
      for (const auto& tensor : graph.initializer()) {
        if (tensor.name() == node.input(1)) return int64_values(tensor);
      }
    }
    return {};
  };
  PrenmsTensors found;
  const onnx::NodeProto* squeeze = nullptr;
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Squeeze" || node.input_size() < 1 || node.output_size() < 1) continue;
    if (constants.contains(node.input(0))) continue;
    const auto axes = squeeze_axes(node);
    if (std::find(axes.begin(), axes.end(), 0) == axes.end()) continue;
    const auto& users = consumers_of(node.output(0));
    if (std::none_of(users.begin(), users.end(),
                     [](const auto* n) { return n->op_type() == "TopK"; }))
      continue;
    squeeze = &node;
    break;
  }
  if (squeeze == nullptr) return found;
  // The input of the Squeeze is taken, not its output, because the input still has the batch
  // dimension.
  found.scores = squeeze->input(0);
  const onnx::NodeProto* topk = nullptr;
  for (const auto* node : consumers_of(squeeze->output(0))) {
    if (node->op_type() == "TopK" && node->output_size() >= 2) {
      topk = node;
      break;
    }
  }
  if (topk == nullptr) return found;
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Gather" || node.input_size() < 2 || constants.contains(node.input(0)))
      continue;
    // TopK's second output holds the indices of the best candidates, so a Gather reading it picks
    // from the full list of boxes.
    if (std::find(node.input().begin(), node.input().end(), topk->output(1)) == node.input().end())
      continue;
    found.boxes = node.input(0);
    break;
  }
  return found;
}

bool is_graph_output(const onnx::GraphProto& graph, const std::string& name) {
  return std::any_of(graph.output().begin(), graph.output().end(),
                     [&](const auto& output) { return output.name() == name; });
}

// Gives an inner tensor a second, fixed name by which it can be fetched. Node, tensor and graph
// output share that name. The output is declared as float without a shape.
void add_identity_output(onnx::GraphProto& graph, const std::string& from, std::string_view name) {
  auto* node = graph.add_node();
  node->set_op_type("Identity");
  node->set_name(std::string(name));
  node->add_input(from);
  node->add_output(std::string(name));
  auto* output = graph.add_output();
  output->set_name(std::string(name));
  output->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
}

// The sub-model computing `outputs` from `inputs`: the nodes they need, in graph order.
onnx::ModelProto extract_model(const onnx::ModelProto& model,
                               const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs) {
  const auto& graph = model.graph();
  // Grows during the walk: it begins with the wanted outputs and gains the inputs of each kept
  // node. Names in stops are not added, so the walk ends there.
  std::set<std::string> needed(outputs.begin(), outputs.end());
  const std::set<std::string> stops(inputs.begin(), inputs.end());
  std::vector<bool> keep(static_cast<std::size_t>(graph.node_size()), false);
  for (bool changed = true; changed;) {  // repeated: nodes need not be in topological order
    changed = false;
    // Going from last to first usually marks a whole chain in one pass, as consumers mostly stand
    // behind their producers.
    for (int i = graph.node_size() - 1; i >= 0; --i) {
      if (keep[i]) continue;
      const auto& node = graph.node(i);
      if (std::none_of(node.output().begin(), node.output().end(),
                       [&](const auto& o) { return needed.contains(o); })) {
        continue;
      }
      keep[i] = true;
      changed = true;
      for (const auto& input : node.input()) {
        if (!input.empty() && !stops.contains(input)) needed.insert(input);
      }
    }
  }
  // Copying the whole model keeps its opset imports and other header fields, without which the
  // nodes could not be interpreted. The graph's lists are then cleared and refilled with what is
  // needed.
  onnx::ModelProto sub = model;
  auto* out = sub.mutable_graph();
  out->clear_node();
  out->clear_initializer();
  out->clear_input();
  out->clear_output();
  out->clear_value_info();
  for (int i = 0; i < graph.node_size(); ++i) {
    if (keep[i]) *out->add_node() = graph.node(i);
  }
  for (const auto& tensor : graph.initializer()) {
    if (needed.contains(tensor.name())) *out->add_initializer() = tensor;
  }
  for (const auto& name : inputs) {
    for (const auto& input : graph.input()) {
      if (input.name() == name) *out->add_input() = input;
    }
  }
  // Outputs follow the order of the argument, not that of the graph.
  // YoloxPersonDetector::postprocess relies on this when it reads boxes at index 0 and scores at
  // index 1. A name that is not already a graph output is skipped.
  for (const auto& name : outputs) {
    for (const auto& output : graph.output()) {
      if (output.name() == name) *out->add_output() = output;
    }
  }
  for (const auto& info : graph.value_info()) {
    if (needed.contains(info.name())) *out->add_value_info() = info;
  }
  return sub;
}

}  // namespace

// Edits the model in memory in a fixed order: declared shapes, Reshape targets, then the extra
// outputs. The source file is only read, so src_path and dst_path should differ if the original is
// to be kept.
fs::path make_dynamic_batch_onnx(const fs::path& src_path, const fs::path& dst_path) {
  onnx::ModelProto model = load_model(src_path);
  onnx::GraphProto& graph = *model.mutable_graph();
  if (graph.input_size() > 0) symbolise_batch(*graph.mutable_input(0));
  for (auto& output : *graph.mutable_output()) symbolise_batch(output);

  // Taken before the loop adds nodes, so it describes the graph as it was loaded.
  const std::set<std::string> constants = constant_tensors(graph);
  std::vector<onnx::NodeProto> new_nodes;
  std::vector<onnx::TensorProto> new_initializers;
  int pass1 = 0;
  int pass2 = 0;
  for (auto& node : *graph.mutable_node()) {
    if (node.op_type() != "Reshape" || node.input_size() < 2 || constants.contains(node.input(0)))
      continue;
    onnx::TensorProto* target = find_initializer(graph, node.input(1));
    // Only a one-dimensional int64 initializer can be edited here; a target computed by a node is
    // left as it is.
    if (target == nullptr || target->data_type() != onnx::TensorProto::INT64 ||
        target->dims_size() != 1)
      continue;
    auto values = int64_values(*target);
    // Only a leading 1 is taken for a fixed batch. {2, 96} and {-1, 4} stay as they are.
    if (values.size() < 2 || values[0] != 1) continue;
    // Reshape allows a single -1. {1, 12, 4, 4} has none, so it becomes {-1, 12, 4, 4} and the
    // batch size is inferred.
    if (std::find(values.begin(), values.end(), -1) == values.end()) {
      values[0] = -1;  // same name, same place: later Reshapes sharing it see -1 and stay
      set_int64_values(*target, values);
      ++pass1;
      continue;
    }
    // Here -1 is already in use, as in {1, -1, 4}, so the batch size has to be read at run time:
    // Shape of the data, Gather of entry 0, Concat with the tail {-1, 4}. For three images the
    // target becomes {3, -1, 4}.
    const int k = ++pass2;
    const std::string shape = fmt::format("_db_shape_{}", k);
    const std::string idx = fmt::format("_db_idx_{}", k);
    const std::string batch = fmt::format("_db_batch_{}", k);
    const std::string tail = fmt::format("_db_tail_{}", k);
    const std::string joined = fmt::format("_db_target_{}", k);
    onnx::NodeProto shape_node;
    shape_node.set_op_type("Shape");
    shape_node.set_name(shape);
    shape_node.add_input(node.input(0));
    shape_node.add_output(shape);
    new_initializers.push_back(int64_initializer(idx, {0}));
    onnx::NodeProto gather;
    gather.set_op_type("Gather");
    gather.set_name(batch);
    gather.add_input(shape);
    gather.add_input(idx);
    gather.add_output(batch);
    auto* axis = gather.add_attribute();
    axis->set_name("axis");
    axis->set_type(onnx::AttributeProto::INT);
    axis->set_i(0);
    new_initializers.push_back(int64_initializer(tail, {values.begin() + 1, values.end()}));
    onnx::NodeProto concat;
    concat.set_op_type("Concat");
    concat.set_name(joined);
    concat.add_input(batch);
    concat.add_input(tail);
    concat.add_output(joined);
    auto* concat_axis = concat.add_attribute();
    concat_axis->set_name("axis");
    concat_axis->set_type(onnx::AttributeProto::INT);
    concat_axis->set_i(0);
    // Only this Reshape is redirected. The old initializer keeps its values, since other nodes may
    // read it.
    node.set_input(1, joined);
    // Collected and added after the loop, because adding to the node list while iterating over it
    // could invalidate the iteration.
    new_nodes.push_back(std::move(shape_node));
    new_nodes.push_back(std::move(gather));
    new_nodes.push_back(std::move(concat));
  }
  // The new nodes end up behind the Reshapes that read them, so the list is no longer in
  // topological order. This is why extract_model needs more than one pass.
  for (auto& node : new_nodes) *graph.add_node() = std::move(node);
  for (auto& tensor : new_initializers) *graph.add_initializer() = std::move(tensor);
  // The recorded shapes of inner tensors may still state a batch of 1 and would contradict the
  // rewritten graph.
  graph.clear_value_info();
  yolox_onnx_rewrite_logger.debug("Pass-1 Reshape fixes: {}  Pass-2 (dynamic) Reshape fixes: {}",
                                  pass1, pass2);

  const auto prenms = find_prenms_tensors(graph, constants);
  if (prenms.scores) {
    if (!is_graph_output(graph, *prenms.scores))
      add_identity_output(graph, *prenms.scores, PRENMS_CONF_OUTPUT);
    // Scores may be exposed without boxes; ensure_prenms_model then refuses the file if it holds a
    // NonMaxSuppression node.
    if (prenms.boxes && !is_graph_output(graph, *prenms.boxes)) {
      add_identity_output(graph, *prenms.boxes, PRENMS_BBOX_OUTPUT);
    }
  }
  if (dst_path.has_parent_path()) fs::create_directories(dst_path.parent_path());
  save_model(model, dst_path);
  // When called from ensure_dynamic_batch, dst_path is the temporary name, and that is what this
  // record shows.
  yolox_onnx_rewrite_logger.info("Wrote dynamic-batch YOLOX ONNX: {}", dst_path.string());
  return dst_path;
}

fs::path ensure_dynamic_batch(const fs::path& src_path) {
  // The suffix goes after the full name: "yolox.onnx" gives "yolox.onnx.dynbatch_v2.onnx".
  const fs::path target = src_path.string() + std::string(DYNBATCH_SUFFIX);
  // The result can be dereferenced because the callback returns true or throws, so build_locked
  // has no path to an empty result here. The written message is empty because
  // make_dynamic_batch_onnx logs its own.
  return *build_locked(
      target, src_path, "Dynamic-batch ONNX cache hit: ", "", [&](const fs::path& temporary) {
        yolox_onnx_rewrite_logger.info("Rewriting YOLOX ONNX for dynamic batch: {} -> {}",
                                       src_path.string(), target.string());
        make_dynamic_batch_onnx(src_path, temporary);
        return true;
      });
}

std::optional<fs::path> ensure_prenms_model(const fs::path& dynbatch_path) {
  std::string base = dynbatch_path.string();
  // The suffix is swapped, not stacked: "yolox.onnx.dynbatch_v2.onnx" leads to
  // "yolox.onnx.prenms.onnx". A path without the suffix just gets the new one appended.
  if (base.ends_with(DYNBATCH_SUFFIX)) base.resize(base.size() - DYNBATCH_SUFFIX.size());
  const fs::path target = base + std::string(PRENMS_SUFFIX);
  return build_locked(
      target, dynbatch_path,
      "Pre-NMS ONNX cache hit: ", "Wrote pre-NMS ONNX: ", [&](const fs::path& temporary) {
        const onnx::ModelProto model = load_model(dynbatch_path);
        const auto& graph = model.graph();
        if (!is_graph_output(graph, std::string(PRENMS_BBOX_OUTPUT)) ||
            !is_graph_output(graph, std::string(PRENMS_CONF_OUTPUT))) {
          const bool has_nms =
              std::any_of(graph.node().begin(), graph.node().end(),
                          [](const auto& node) { return node.op_type() == "NonMaxSuppression"; });
          if (has_nms) {
            throw RuntimeError(
                fmt::format("{} contains a NonMaxSuppression subgraph but is missing the pre-NMS "
                            "bypass outputs ('{}', "
                            "'{}'), so the batch=1-only Squeeze inside NMS cannot be stripped. "
                            "This usually means the "
                            "cached dynamic-batch ONNX was written by an older version of this "
                            "module — delete {} to "
                            "regenerate it.",
                            dynbatch_path.string(), PRENMS_BBOX_OUTPUT, PRENMS_CONF_OUTPUT,
                            dynbatch_path.string()));
          }
          yolox_onnx_rewrite_logger.debug(
              "Dynbatch ONNX has no pre-NMS Identity outputs and no NonMaxSuppression node; "
              "nothing to strip — "
              "skipping prenms extraction.");
          // No file records this outcome, so each later call loads the dynamic-batch model again
          // to reach the same answer.
          return false;
        }
        yolox_onnx_rewrite_logger.info("Extracting pre-NMS ONNX backbone subgraph: {} -> {}",
                                       dynbatch_path.string(), target.string());
        // All graph inputs are passed on, so the extracted model is fed in the same way as the
        // full one.
        std::vector<std::string> inputs;
        for (const auto& input : graph.input()) inputs.push_back(input.name());
        save_model(
            extract_model(model, inputs,
                          {std::string(PRENMS_BBOX_OUTPUT), std::string(PRENMS_CONF_OUTPUT)}),
            temporary);
        return true;
      });
}

fs::path prepare_yolox_onnx(const fs::path& src_path) {
  const fs::path dynbatch = ensure_dynamic_batch(src_path);
  const auto prenms = ensure_prenms_model(dynbatch);
  if (!prenms) {
    yolox_onnx_rewrite_logger.info("No baked-in NMS found in {}; using dynbatch model.",
                                   src_path.filename().string());
    return dynbatch;
  }
  return *prenms;
}

}  // namespace quiltra::tracking
