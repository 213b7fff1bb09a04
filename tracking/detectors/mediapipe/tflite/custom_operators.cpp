// MediaPipe's custom TFLite operators (version 2, the one its runtime registers) as ONNX nodes:
// Landmarks2TransformMatrix (a crop's affine matrix from landmarks), TransformTensorBilinear (an
// affine bilinear crop of a feature map) and TransformLandmarks (landmarks through an affine
// matrix). Matrices are [1, 4, 4], row-major, mapping output pixel coordinates to input ones.

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "tracking/detectors/mediapipe/tflite/flexbuffer_map.h"
#include "tracking/detectors/mediapipe/tflite/tflite_conversion.h"

namespace quiltra::tracking::tflite {

namespace {

using Dims = std::vector<std::int64_t>;

// Each converter calls this first, so that its later reads of op.inputs[0], op.inputs[1] and
// op.outputs[0] stay in range. The checks here and below rely on c.fail not returning.
void require_custom_arity(TfliteConversion& c, const Operator& op, std::string_view name,
                          std::size_t inputs) {
  // Version 1 of these operators computes other coordinates; MediaPipe's runtime runs version 2.
  const auto version = c.model().operator_codes[op.opcode_index].version;
  if (version != 2) {
    c.fail(fmt::format("unsupported TFLite operator '{}' version {}", name, version));
  }
  if (op.inputs.size() != inputs || op.outputs.size() != 1) {
    c.fail(fmt::format("custom operator {} with {} inputs and {} outputs", name, op.inputs.size(),
                       op.outputs.size()));
  }
  // TFLite marks an omitted optional tensor with a negative index, which could not be used to look
  // up a shape.
  for (const auto in : op.inputs) {
    if (in < 0) c.fail(fmt::format("custom operator {} without an input", name));
  }
}

// The match is exact, so a [4,4] or [1,16] tensor fails too. It guards matrices that are read as
// well as the one Landmarks2TransformMatrix produces.
void require_matrix(TfliteConversion& c, std::int32_t index, std::string_view name) {
  if (c.shape(index) != Dims{1, 4, 4}) c.fail(fmt::format("{} matrix is not [1,4,4]", name));
}

// Empty dims make a rank-0 constant, which broadcasts against a tensor of any shape without adding
// a dimension to the result.
std::string scalar(TfliteConversion& c, float value) { return c.writer().floats({&value, 1}, {}); }

// The matrix entries at `indexes` (row-major in the 4×4 matrix) as a tensor of shape `dims`.
std::string matrix_entries(TfliteConversion& c, std::int32_t matrix, const Dims& indexes,
                           const Dims& dims) {
  // Row r, column k sits at 4r + k once flattened, so index 7 is m13. Gather's result takes the
  // shape of its index tensor, which is how `dims` shapes the entries; its product must equal the
  // number of indexes.
  auto& w = c.writer();
  const std::string flat = w.apply("Reshape", {c.native(matrix), w.ints({16})});
  return w.apply("Gather", {flat, w.ints(indexes, dims)});
}

// Applies only the x and y part of the matrix, as one MatMul and one Add over all N landmarks.
void convert_transform_landmarks(TfliteConversion& c, const Operator& op) {
  require_custom_arity(c, op, "TransformLandmarks", 2);
  const auto landmarks = op.inputs[0], matrix = op.inputs[1];
  const Dims dims = c.shape(landmarks);
  if (dims.size() != 3 || dims[0] != 1 || (dims[2] != 2 && dims[2] != 3)) {
    c.fail("TransformLandmarks landmarks are not [1, N, 2 or 3]");
  }
  require_matrix(c, matrix, "TransformLandmarks");
  if (c.shape(op.outputs[0]) != dims) c.fail("TransformLandmarks output shape");
  auto& w = c.writer();
  // (x, y) · [[m00, m10], [m01, m11]] + (m03, m13); z passes through.
  const std::string linear = matrix_entries(c, matrix, {0, 4, 1, 5}, {2, 2});
  // Entries 3 and 7 are the translation column of rows 0 and 1; shape {2} broadcasts over the N
  // points.
  const std::string shift = matrix_entries(c, matrix, {3, 7}, {2});
  std::string xy = c.native(landmarks);
  if (dims[2] == 3) {
    xy = w.apply("Slice", {xy, w.ints({0}), w.ints({2}), w.ints({2})});
  }
  // Points are rows here, so the 2×2 part is gathered transposed. With m00 = 2, m11 = 3, m03 = 10,
  // m13 = 20 and no cross terms, (1, 1) becomes (12, 23).
  std::string out = w.apply("Add", {w.apply("MatMul", {xy, linear}), shift});
  if (dims[2] == 3) {
    const std::string z =
        w.apply("Slice", {c.native(landmarks), w.ints({2}), w.ints({3}), w.ints({2})});
    const std::string joined = w.fresh_name();
    OnnxGraphWriter::set(w.node("Concat", {out, z}, {joined}), "axis", std::int64_t{2});
    out = joined;
  }
  c.define(op.outputs[0], out, false);
}

// Works backwards from the output: it computes the input position of each output pixel, samples
// the input there, then zeroes the pixels whose position falls outside.
void convert_transform_tensor_bilinear(TfliteConversion& c, const Operator& op) {
  require_custom_arity(c, op, "TransformTensorBilinear", 2);
  const auto input = op.inputs[0], matrix = op.inputs[1];
  const Dims in = c.shape(input), out = c.shape(op.outputs[0]);
  // Shapes are [1, height, width, channels]. Input sides need at least 2 because the grid scale
  // divides by side − 1, and channels must agree because sampling leaves their number unchanged.
  if (in.size() != 4 || out.size() != 4 || in[0] != 1 || out[0] != 1 || in[3] != out[3] ||
      in[1] < 2 || in[2] < 2 || out[1] < 1 || out[2] < 1) {
    c.fail("TransformTensorBilinear on shapes it does not take");
  }
  require_matrix(c, matrix, "TransformTensorBilinear");
  auto& w = c.writer();
  const std::int64_t height = out[1], width = out[2], pixels = height * width;
  // Output pixel centres (x + 0.5, y + 0.5, 1): the matrix maps them to input positions, from
  // which half a pixel is taken back, so that input pixel centres sit at integer positions.
  std::vector<float> centres;
  centres.reserve(pixels * 3);
  // Rows outside, columns inside: the Reshapes to [1, height, width, 2] and [1, 1, height, width]
  // below depend on this order.
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      centres.insert(centres.end(),
                     {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, 1.0f});
    }
  }
  // One row per component of the centre: (m00, m10), (m01, m11) and (m03, m13). The constant 1 in
  // each centre picks up the translation row, and the product is [pixels, 2] with x before y.
  const std::string affine = matrix_entries(c, matrix, {0, 4, 1, 5, 3, 7}, {3, 2});
  // With an identity matrix, output pixel 0 has centre 0.5 and lands on 0.5 − 0.5 = 0, exactly on
  // input pixel 0.
  const std::string position = w.apply(
      "Sub", {w.apply("MatMul", {w.floats(centres, Dims{pixels, 3}), affine}), scalar(c, 0.5f)});
  // GridSample with align_corners maps −1…1 onto the first…last pixel centre.
  const float to_grid[] = {2.0f / static_cast<float>(in[2] - 1),
                           2.0f / static_cast<float>(in[1] - 1)};
  // For an input 5 wide the factor is 2 / 4, so positions 0, 2 and 4 become −1, 0 and 1.
  // GridSample expects x before y in the last dimension, hence width before height in to_grid.
  const std::string grid = w.apply(
      "Reshape",
      {w.apply("Sub", {w.apply("Mul", {position, w.floats(to_grid, Dims{2})}), scalar(c, 1.0f)}),
       w.ints({1, height, width, 2})});
  const std::string sampled = w.fresh_name();
  auto& sample = w.node("GridSample", {c.nchw(input), grid}, {sampled});
  // This spelling of the mode belongs to opsets 16 to 19; opset 20 renames it "linear".
  OnnxGraphWriter::set(sample, "mode", "bilinear");
  OnnxGraphWriter::set(sample, "padding_mode", "zeros");
  OnnxGraphWriter::set(sample, "align_corners", std::int64_t{1});
  // MediaPipe gives 0 to every position outside the outer pixel centres (GridSample would blend
  // the border with zeros there).
  const float last[] = {static_cast<float>(in[2] - 1), static_cast<float>(in[1] - 1)};
  // Both bounds are inclusive and tested per coordinate. In an input 5 wide, x = 4.0 is kept,
  // while x = 4.2 is cleared instead of keeping 0.8 of the border value.
  const std::string inside =
      w.apply("And", {w.apply("GreaterOrEqual", {position, scalar(c, 0.0f)}),
                      w.apply("LessOrEqual", {position, w.floats(last, Dims{2})})});
  const std::string inside_float = w.fresh_name();
  OnnxGraphWriter::set(w.node("Cast", {inside}, {inside_float}), "to",
                       std::int64_t{onnx::TensorProto::FLOAT});
  // The minimum of the two 0/1 flags is 1 only when x and y are both inside, so it acts as a
  // logical AND across the pair.
  const std::string both = w.fresh_name();
  auto& reduce = w.node("ReduceMin", {inside_float}, {both});
  // ReduceMin takes its axes as an attribute only up to opset 17; from 18 on they are an input.
  OnnxGraphWriter::set(reduce, "axes", Dims{1});
  OnnxGraphWriter::set(reduce, "keepdims", std::int64_t{0});
  const std::string mask = w.apply("Reshape", {both, w.ints({1, 1, height, width})});
  // The mask's single channel broadcasts over all channels. The result is in channels-first order,
  // and this is the one define here that passes true.
  c.define(op.outputs[0], w.apply("Mul", {sampled, mask}), true);
}

// An entry that does not hold exactly one number counts as absent: it yields the fallback if there
// is one and fails the conversion otherwise.
double option(TfliteConversion& c, const FlexNumbers& options, std::string_view key,
              std::optional<double> fallback) {
  const auto found = options.find(key);
  if (found == options.end() || found->second.size() != 1) {
    if (fallback) return *fallback;
    c.fail(fmt::format("Landmarks2TransformMatrix without its option '{}'", key));
  }
  return found->second.front();
}

// Options are checked and folded into constants at conversion time; only the landmark-dependent
// arithmetic becomes graph nodes.
void convert_landmarks_to_transform_matrix(TfliteConversion& c, const Operator& op) {
  require_custom_arity(c, op, "Landmarks2TransformMatrix", 1);
  const auto landmarks = op.inputs[0];
  const Dims dims = c.shape(landmarks);
  if (dims.size() != 3 || dims[0] != 1 || dims[2] != 3) {
    c.fail("Landmarks2TransformMatrix landmarks are not [1, N, 3]");
  }
  require_matrix(c, op.outputs[0], "Landmarks2TransformMatrix");
  const FlexNumbers options = read_flex_map(op.custom_options, c.what());
  const auto count = dims[1];
  const auto landmark = [&](std::string_view key) {
    const double index = option(c, options, key, std::nullopt);
    // Besides fractions, the floor comparison rejects NaN, which passes both range tests.
    if (index < 0 || index >= static_cast<double>(count) || index != std::floor(index)) {
      c.fail(fmt::format("Landmarks2TransformMatrix option '{}' names landmark {}", key, index));
    }
    return static_cast<std::int64_t>(index);
  };
  const auto left = landmark("left_rotation_idx"), right = landmark("right_rotation_idx");
  const double target = option(c, options, "target_rotation_radians", 0.0);
  const double out_width = option(c, options, "output_width", std::nullopt);
  const double out_height = option(c, options, "output_height", std::nullopt);
  const double scale_x = option(c, options, "scale_x", std::nullopt);
  const double scale_y = option(c, options, "scale_y", std::nullopt);
  // Written as a negated conjunction so that a NaN fails as well. The output sizes are divisors
  // further down.
  if (!(out_width > 0 && out_height > 0 && scale_x > 0 && scale_y > 0)) {
    c.fail("Landmarks2TransformMatrix with a non-positive size or scale");
  }
  Dims xs, ys;
  const auto subset = options.find("subset_idxs");
  // Stored as pairs, the last one completed with its own first index when the count is odd: only
  // the set of landmarks counts for the box.
  if (subset == options.end() || subset->second.empty()) {
    c.fail("Landmarks2TransformMatrix without its subset of landmarks");
  }
  for (const double index : subset->second) {
    if (index < 0 || index >= static_cast<double>(count) || index != std::floor(index)) {
      c.fail(fmt::format("Landmarks2TransformMatrix subset names landmark {}", index));
    }
    // Offsets into the flattened [N, 3] landmarks: landmark 5 has its x at 15 and its y at 16.
    xs.push_back(static_cast<std::int64_t>(index) * 3);
    ys.push_back(static_cast<std::int64_t>(index) * 3 + 1);
  }

  auto& w = c.writer();
  // The index tensor is always one-dimensional, so even a single entry comes back with shape [1],
  // as the final Concat needs.
  const auto gather = [&](const std::string& data, const Dims& indexes) {
    return w.apply("Gather",
                   {data, w.ints(indexes, Dims{static_cast<std::int64_t>(indexes.size())})});
  };
  // Without axes the reduction covers the whole tensor, and keepdims leaves shape [1] rather than
  // a rank-0 value.
  const auto reduce = [&](std::string_view kind, const std::string& value) {
    const std::string out = w.fresh_name();
    OnnxGraphWriter::set(w.node(kind, {value}, {out}), "keepdims", std::int64_t{1});
    return out;
  };
  const auto mul = [&](const std::string& a, const std::string& b) {
    return w.apply("Mul", {a, b});
  };
  const auto add = [&](const std::string& a, const std::string& b) {
    return w.apply("Add", {a, b});
  };
  const auto sub = [&](const std::string& a, const std::string& b) {
    return w.apply("Sub", {a, b});
  };
  const std::string flat = w.apply("Reshape", {c.native(landmarks), w.ints({count * 3})});

  // Rotation r = target − atan2(dy, dx) of the left→right landmark direction, as its cosine and
  // sine: (cos r, sin r) = (cos θ, sin θ) · [[cos t, sin t], [sin t, −cos t]]; a zero direction
  // has θ = 0, as atan2(0, 0).
  const std::string direction =
      sub(gather(flat, {right * 3, right * 3 + 1}), gather(flat, {left * 3, left * 3 + 1}));
  const std::string length = w.apply("Sqrt", {reduce("ReduceSumSquare", direction)});
  const float no_turn[] = {1.0f, 0.0f};
  // Where evaluates both branches, so a zero length still produces NaN in the Div, but that branch
  // is not selected.
  const std::string unit =
      w.apply("Where", {w.apply("Greater", {length, scalar(c, 0.0f)}),
                        w.apply("Div", {direction, length}), w.floats(no_turn, Dims{2})});
  const float ct = static_cast<float>(std::cos(target)), st = static_cast<float>(std::sin(target));
  const float turn[] = {ct, st, st, -ct};
  // For a unit direction of (0, 1) and a target of 0, the product is (0, −1): a rotation of −90°,
  // which turns the left→right line onto the x axis.
  const std::string cos_sin = w.apply("MatMul", {unit, w.floats(turn, Dims{2, 2})});
  const std::string cos_r = gather(cos_sin, {0}), sin_r = gather(cos_sin, {1});

  // The subset's bounding box in the frame rotated by r; its centre rotated back.
  const std::string x = gather(flat, xs), y = gather(flat, ys);
  const std::string rx = sub(mul(cos_r, x), mul(sin_r, y));
  const std::string ry = add(mul(sin_r, x), mul(cos_r, y));
  const std::string max_x = reduce("ReduceMax", rx), min_x = reduce("ReduceMin", rx);
  const std::string max_y = reduce("ReduceMax", ry), min_y = reduce("ReduceMin", ry);
  const std::string half = scalar(c, 0.5f);
  const std::string mid_x = mul(add(max_x, min_x), half), mid_y = mul(add(max_y, min_y), half);
  // The inverse rotation, with the sine terms' signs swapped. The box centre has to be found in
  // the rotated frame first, since a box aligned to other axes has another centre.
  const std::string centre_x = add(mul(cos_r, mid_x), mul(sin_r, mid_y));
  const std::string centre_y = sub(mul(cos_r, mid_y), mul(sin_r, mid_x));
  // Input units per output pixel: a box 100 wide with scale_x 1.5 and output_width 50 gives 3. If
  // all subset points coincide the size is 0 and every output position maps to the centre.
  const std::string size_x =
      mul(sub(max_x, min_x), scalar(c, static_cast<float>(scale_x / out_width)));
  const std::string size_y =
      mul(sub(max_y, min_y), scalar(c, static_cast<float>(scale_y / out_height)));

  // shift(centre) · rotate(−r) · scale(size) · shift(−output / 2)
  const std::string a = mul(cos_r, size_x), b = mul(sin_r, size_y);
  // a and b form the first matrix row, d and e the second. The sizes scale columns, because they
  // apply to output x and y before the rotation.
  const std::string d = w.apply("Neg", {mul(sin_r, size_x)}), e = mul(cos_r, size_y);
  const std::string half_w = scalar(c, static_cast<float>(out_width / 2.0));
  const std::string half_h = scalar(c, static_cast<float>(out_height / 2.0));
  // Chosen so that the output's middle (half_w, half_h) maps exactly onto the box centre: a ·
  // half_w + b · half_h + tx = centre_x.
  const std::string tx = sub(centre_x, add(mul(a, half_w), mul(b, half_h)));
  const std::string ty = sub(centre_y, add(mul(d, half_w), mul(e, half_h)));
  // Shape [1] instead of scalar(), because Concat does not accept rank-0 inputs.
  const std::string zero = w.floats(std::vector<float>{0.0f}, Dims{1});
  const std::string one = w.floats(std::vector<float>{1.0f}, Dims{1});
  // Sixteen one-element tensors in row-major order. tx and ty land at indexes 3 and 7, where the
  // other two converters read the translation; the third row passes z through.
  const std::string rows = w.fresh_name();
  OnnxGraphWriter::set(
      w.node("Concat",
             {a, b, zero, tx, d, e, zero, ty, zero, zero, one, zero, zero, zero, zero, one},
             {rows}),
      "axis", std::int64_t{0});
  c.define(op.outputs[0], w.apply("Reshape", {rows, w.ints({1, 4, 4})}), false);
}

struct CustomEntry {
  std::string_view code;
  OperatorConverter convert;
};

// Codes are compared whole and case-sensitively, so a new operator needs its exact custom code
// here.
constexpr CustomEntry kCustomConverters[] = {
    {"Landmarks2TransformMatrix", convert_landmarks_to_transform_matrix},
    {"TransformLandmarks", convert_transform_landmarks},
    {"TransformTensorBilinear", convert_transform_tensor_bilinear},
};

}  // namespace

// The pointer refers into the static table, so it stays valid for the whole run and the caller
// must not free it; an unknown code gives nullptr.
const OperatorConverter* custom_converter(std::string_view custom_code) {
  for (const auto& entry : kCustomConverters) {
    if (entry.code == custom_code) return &entry.convert;
  }
  return nullptr;
}

}  // namespace quiltra::tracking::tflite
