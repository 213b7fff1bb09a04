/*
 * Turns the bytes of a TFLite file into a serialized ONNX model: parse, drop operators the kept
 * outputs do not need, record the signatures, then write nodes into the graph. TfliteConversion
 * holds, per TFLite tensor, either a named ONNX value with its layout or folded constant floats.
 * Its accessors hand a tensor out in the layout asked for and remember the transposed twin, while
 * define and fold record results. convert has to run before finish_outputs, which binds the
 * results to the TFLite output names.
 */
#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_constants.h"
#include "tracking/detectors/mediapipe/tflite/tflite_conversion.h"

namespace quiltra::tracking::tflite {

namespace {

// ONNX Runtime runs every operator the converter emits at this opset; Debian's ONNX (1.12)
// knows it too.
constexpr std::int64_t kOnnxOpset = 17;
// The file format version that belongs to ONNX 1.12, like the opset above.
constexpr std::int64_t kOnnxIrVersion = 8;

void set_float_type(onnx::ValueInfoProto& info, const std::string& name,
                    const std::vector<std::int64_t>& shape) {
  info.set_name(name);
  auto& tensor_type = *info.mutable_type()->mutable_tensor_type();
  tensor_type.set_elem_type(onnx::TensorProto::FLOAT);
  // Taking the shape even when `shape` is empty declares a scalar; without it the rank would be
  // unknown.
  auto& dims = *tensor_type.mutable_shape();
  for (const auto d : shape) dims.add_dim()->set_dim_value(d);
}

// Custom operators share one builtin code, so only their string tells them apart.
std::string operator_name(const Model& model, const Operator& op) {
  const auto& code = model.operator_codes[op.opcode_index];
  return code.builtin_code == static_cast<std::int32_t>(BuiltinOperator::CUSTOM)
             ? code.custom_code
             : builtin_operator_name(code.builtin_code);
}

// Keeps the outputs `kept` of `model` and the operators they need, in their order.
void prune_to_outputs(Model& model, std::span<const std::size_t> kept, std::string_view what) {
  if (kept.empty()) return;
  std::vector<std::int32_t> outputs;
  std::vector<bool> needed(model.tensors.size(), false);
  for (const auto index : kept) {
    if (index >= model.outputs.size()) {
      throw ValueError(fmt::format("{}: the network has {} outputs, output {} is read", what,
                                   model.outputs.size(), index));
    }
    outputs.push_back(model.outputs[index]);
    // Seeds the walk below: a tensor is needed when it is a kept output or a kept operator reads
    // it.
    needed[model.outputs[index]] = true;
  }
  // Operators run in file order, so walking back meets every reader before its writers.
  std::vector<bool> kept_operators(model.operators.size(), false);
  // Example: A makes tensor 1, B turns 1 into 2, C turns 1 into 3, and 2 is kept. The walk skips
  // C, keeps B and so marks 1, then keeps A.
  for (std::size_t i = model.operators.size(); i-- > 0;) {
    const auto& op = model.operators[i];
    if (std::none_of(op.outputs.begin(), op.outputs.end(),
                     [&](std::int32_t t) { return t >= 0 && needed[t]; })) {
      continue;
    }
    kept_operators[i] = true;
    // TFLite writes -1 for an optional input that is left out, such as a missing bias.
    for (const auto t : op.inputs) {
      if (t >= 0) needed[t] = true;
    }
  }
  std::vector<Operator> operators;
  for (std::size_t i = 0; i < model.operators.size(); ++i) {
    if (kept_operators[i]) operators.push_back(std::move(model.operators[i]));
  }
  // The tensor list stays whole, because operators, inputs and outputs address it by index.
  model.operators = std::move(operators);
  model.outputs = std::move(outputs);
}

}  // namespace

// Walks the output in row-major order and moves a source offset along with it, so no index is
// multiplied out per element. Output axis i is source axis perm[i]. `values` must hold exactly the
// product of `dims`, and `perm` must be a permutation of the axes. Example: dims {2,3} with perm
// {1,0} has source strides {3,1}, so out_dims is {3,2}, out_strides is {1,3}, and the source is
// read at 0, 3, 1, 4, 2, 5.
std::vector<float> transposed(std::span<const float> values, std::span<const std::int64_t> dims,
                              std::span<const std::int64_t> perm) {
  const std::size_t rank = dims.size();
  std::vector<std::int64_t> strides(rank, 1);
  for (std::size_t d = rank; d-- > 1;) strides[d - 1] = strides[d] * dims[d];
  std::vector<std::int64_t> out_dims(rank), out_strides(rank);  // strides in the source
  for (std::size_t i = 0; i < rank; ++i) {
    out_dims[i] = dims[perm[i]];
    out_strides[i] = strides[perm[i]];
  }
  std::vector<float> out(values.size());
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t source = 0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = values[source];
    // Counts like an odometer, last axis first: an axis that has not run out ends the loop; one
    // that has is rewound to 0 and carries into the axis before it.
    for (std::size_t d = rank; d-- > 0;) {
      source += out_strides[d];
      if (++index[d] < out_dims[d]) break;
      source -= out_strides[d] * out_dims[d];
      index[d] = 0;
    }
  }
  return out;
}

// Both tables start with one empty slot per TFLite tensor, so a tensor index addresses them
// directly.
TfliteConversion::TfliteConversion(const Model& model, std::string_view what,
                                   onnx::GraphProto& graph)
    : model_(model),
      what_(what),
      graph_(graph),
      writer_(graph),
      values_(model.tensors.size()),
      folded_(model.tensors.size()) {}

// Throws on each call, so code after a failed check is not reached.
void TfliteConversion::fail(std::string_view cause) const {
  throw ValueError(fmt::format("{}: {}", what_, cause));
}

std::vector<std::int64_t> TfliteConversion::shape(std::int32_t index) const {
  const auto& dims = tensor(index).shape;
  element_count(dims, fmt::format("{}: tensor '{}'", what_, tensor(index).name));
  return {dims.begin(), dims.end()};
}

// Folded floats count as constant at once; otherwise the tensor needs a non-empty buffer and no
// entry in values_.
bool TfliteConversion::is_constant(std::int32_t index) const {
  if (folded_[index]) return true;
  const auto& t = tensor(index);
  return !values_[index] && t.buffer < model_.buffers.size() && !model_.buffers[t.buffer].empty();
}

std::vector<float> TfliteConversion::floats(std::int32_t index) const {
  if (folded_[index]) return *folded_[index];
  if (!is_constant(index)) {
    fail(fmt::format("TFLite tensor '{}' must be a constant here", tensor(index).name));
  }
  return constant_floats(model_, tensor(index), false, what_);
}

// Folded tensors are refused because fold keeps floats only.
std::vector<std::int64_t> TfliteConversion::ints(std::int32_t index) const {
  if (!is_constant(index) || folded_[index]) {
    fail(fmt::format("TFLite tensor '{}' must be an integer constant here", tensor(index).name));
  }
  return constant_ints(model_, tensor(index), what_);
}

// Records a tensor's contents as known floats. Nothing enters the graph until a reader asks for
// the tensor by name. The size has to match the shape, since constant_value later pairs the two.
void TfliteConversion::fold(std::int32_t index, std::vector<float> values) {
  if (static_cast<std::int64_t>(values.size()) != element_count(tensor(index).shape, what_)) {
    fail(fmt::format("constant '{}' has {} values for shape [{}]", tensor(index).name,
                     values.size(), fmt::join(tensor(index).shape, ",")));
  }
  folded_[index] = std::move(values);
}

// Gives the tensor's entry, creating it on first use for a constant, in its TFLite layout. A
// tensor that is neither written nor constant means the operators are out of order.
TfliteConversion::Value& TfliteConversion::value(std::int32_t index) {
  if (!values_[index]) {
    if (!is_constant(index)) {
      fail(fmt::format("TFLite tensor '{}' is read before it is written", tensor(index).name));
    }
    values_[index] = Value{constant_value(index, false), false, {}};
  }
  return *values_[index];
}

// With `nchw` the tensor must have rank 4, which the caller checks. Data and dims are permuted
// together: {1,5,7,2} becomes {1,2,5,7}.
std::string TfliteConversion::constant_value(std::int32_t index, bool nchw) {
  const auto values = floats(index);
  const auto dims = shape(index);
  if (!nchw) return writer_.floats(values, dims);
  const std::vector<std::int64_t> nchw_dims{dims[0], dims[3], dims[1], dims[2]};
  return writer_.floats(transposed(values, dims, NHWC_TO_NCHW), nchw_dims);
}

bool TfliteConversion::is_nchw(std::int32_t index) const {
  return values_[index] && values_[index]->nchw;
}

// Returns the value in whichever layout it has, without adding a Transpose; is_nchw tells which
// one that is.
std::string TfliteConversion::current(std::int32_t index) { return value(index).name; }

std::string TfliteConversion::nchw(std::int32_t index) {
  if (rank(index) != 4) {
    fail(fmt::format("TFLite tensor '{}' of shape [{}] where an image is expected",
                     tensor(index).name, fmt::join(tensor(index).shape, ",")));
  }
  // A constant not yet in the graph is transposed here, during conversion, which saves a Transpose
  // node at run time.
  if (is_constant(index) && !values_[index]) {
    values_[index] = Value{constant_value(index, true), true, {}};
  }
  Value& v = value(index);
  if (v.nchw) return v.name;
  // `other` caches the name in the opposite layout, so several readers share one Transpose.
  if (v.other.empty()) {
    v.other = writer_.fresh_name();
    writer_.set(writer_.node("Transpose", {v.name}, {v.other}), "perm", NHWC_TO_NCHW);
  }
  return v.other;
}

// The mirror of nchw: gives the TFLite layout. Tensors of a rank other than 4 are stored that way
// already, as define drops their NCHW flag.
std::string TfliteConversion::native(std::int32_t index) {
  Value& v = value(index);
  if (!v.nchw) return v.name;
  if (v.other.empty()) {
    v.other = writer_.fresh_name();
    writer_.set(writer_.node("Transpose", {v.name}, {v.other}), "perm", NCHW_TO_NHWC);
  }
  return v.other;
}

std::string TfliteConversion::nchw_broadcast(std::int32_t index) {
  const auto r = rank(index);
  if (r == 4) return nchw(index);
  if (r > 4) fail(fmt::format("TFLite tensor '{}' has more than 4 dimensions", tensor(index).name));
  // Broadcasting lines shapes up from the last axis, so missing axes go in front. A constant of
  // shape [3] becomes {1,1,1,3} in NHWC and {1,3,1,1} in NCHW, one value per channel.
  auto dims = shape(index);
  dims.insert(dims.begin(), 4 - r, 1);
  const std::vector<std::int64_t> nchw_dims{dims[0], dims[3], dims[1], dims[2]};
  if (is_constant(index)) {
    return writer_.floats(transposed(floats(index), dims, NHWC_TO_NCHW), nchw_dims);
  }
  return writer_.apply("Reshape",
                       {native(index), writer_.ints(nchw_dims, {std::vector<std::int64_t>{4}})});
}

// Registers the ONNX value `name` as the contents of a TFLite tensor. Each tensor is written once;
// graph inputs already have an entry, so an operator that writes to one is refused too.
void TfliteConversion::define(std::int32_t index, std::string name, bool nchw) {
  const auto& t = tensor(index);
  if (t.type != TensorType::FLOAT32) {
    fail(fmt::format("unsupported TFLite tensor type '{}' of tensor '{}'", tensor_type_name(t.type),
                     t.name));
  }
  if (values_[index] || folded_[index]) {
    fail(fmt::format("TFLite tensor '{}' is written twice", t.name));
  }
  values_[index] = Value{std::move(name), nchw && t.shape.size() == 4, {}};
}

// Appends the activation fused into a TFLite operator and returns the name to use from there on;
// NONE adds no node.
std::string TfliteConversion::activate(std::string value, std::int8_t activation) {
  switch (static_cast<Activation>(activation)) {
    case Activation::NONE:
      return value;
    case Activation::RELU:
      return writer_.apply("Relu", {value});
    case Activation::RELU_N1_TO_1: {
      const float low = -1.0f, high = 1.0f;
      // Clip takes its bounds as inputs at this opset, and they must be scalars, hence the empty
      // dims.
      return writer_.apply("Clip",
                           {value, writer_.floats({&low, 1}, {}), writer_.floats({&high, 1}, {})});
    }
    case Activation::RELU6: {
      const float low = 0.0f, high = 6.0f;
      return writer_.apply("Clip",
                           {value, writer_.floats({&low, 1}, {}), writer_.floats({&high, 1}, {})});
    }
    case Activation::TANH:
      return writer_.apply("Tanh", {value});
  }
  fail(fmt::format("unsupported TFLite fused activation {}", activation));
}

void TfliteConversion::convert() {
  for (const auto index : model_.inputs) {
    const auto& t = tensor(index);
    if (t.type != TensorType::FLOAT32) {
      fail(fmt::format("unsupported TFLite tensor type '{}' of input '{}'",
                       tensor_type_name(t.type), t.name));
    }
    set_float_type(*graph_.add_input(), t.name, shape(index));
    // An input arrives in the TFLite layout under its own name; the first nchw call on it adds the
    // Transpose.
    values_[index] = Value{t.name, false, {}};
  }
  // Every operator is known before any is converted, so the first error names the unknown one.
  std::vector<const OperatorConverter*> converters;
  for (const auto& op : model_.operators) {
    const auto& code = model_.operator_codes[op.opcode_index];
    const OperatorConverter* converter =
        code.builtin_code == static_cast<std::int32_t>(BuiltinOperator::CUSTOM)
            ? custom_converter(code.custom_code)
            : builtin_converter(code.builtin_code);
    if (!converter) {
      fail(fmt::format("unsupported TFLite operator '{}'", operator_name(model_, op)));
    }
    converters.push_back(converter);
  }
  // converters[i] belongs to operators[i], as the loop above pushed one per operator.
  for (std::size_t i = 0; i < model_.operators.size(); ++i) {
    const auto& op = model_.operators[i];
    if (op.outputs.empty()) fail(fmt::format("operator {} has no output", i));
    (*converters[i])(*this, op);
  }
}

void TfliteConversion::finish_outputs() {
  for (const auto index : model_.outputs) {
    const auto& t = tensor(index);
    // A constant may be an output: native then places it in the graph.
    if (!values_[index] && !is_constant(index)) {
      fail(fmt::format("graph output '{}' is never written", t.name));
    }
    const std::string source = native(index);
    // The value has an internal name and perhaps other readers; Identity gives it the TFLite name,
    // after native has restored the TFLite layout.
    writer_.node("Identity", {source}, {t.name});
    set_float_type(*graph_.add_output(), t.name, shape(index));
  }
}

OnnxConversion convert_to_onnx(std::span<const std::byte> tflite, std::string_view what,
                               std::span<const std::size_t> kept_outputs) {
  const FlatFile file(tflite, what);
  Model model = read_tflite_model(file);
  // Pruning comes before the signatures, so these list the kept outputs in the order asked for.
  // Inputs are left alone, even one that no kept operator reads.
  prune_to_outputs(model, kept_outputs, what);

  OnnxConversion conversion;
  // One set covers inputs and outputs, so a tensor that is both, or an output asked for twice, is
  // refused as repeated.
  std::set<std::string> names;
  const auto signature = [&](std::int32_t index) {
    const auto& t = model.tensors[index];
    if (t.name.empty() || t.name.front() == '~' || !names.insert(t.name).second) {
      throw ValueError(
          fmt::format("{}: graph input or output name '{}' is empty, reserved or "
                      "repeated",
                      what, t.name));
    }
    return TensorSignature{t.name, {t.shape.begin(), t.shape.end()}};
  };
  for (const auto index : model.inputs) conversion.inputs.push_back(signature(index));
  for (const auto index : model.outputs) conversion.outputs.push_back(signature(index));

  onnx::ModelProto onnx_model;
  onnx_model.set_ir_version(kOnnxIrVersion);
  onnx_model.set_producer_name("quiltra");
  auto& opset = *onnx_model.add_opset_import();
  opset.set_domain("");
  opset.set_version(kOnnxOpset);
  auto& graph = *onnx_model.mutable_graph();
  graph.set_name(std::string(what));

  // Writes into the graph inside onnx_model, so serialization has to wait until both calls are
  // done.
  TfliteConversion conversion_state(model, what, graph);
  conversion_state.convert();
  conversion_state.finish_outputs();
  if (!onnx_model.SerializeToString(&conversion.model)) {
    throw ValueError(fmt::format("{}: the converted ONNX graph does not serialize", what));
  }
  return conversion;
}

}  // namespace quiltra::tracking::tflite
