// TFLite's builtin operators as ONNX nodes. Images (4-D activations) run as NCHW; each converter
// reads the options it needs from the operator's builtin options table (field numbers of TFLite's
// schema) and checks its result against the output shape TFLite recorded.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "tracking/detectors/mediapipe/tflite/tflite_constants.h"
#include "tracking/detectors/mediapipe/tflite/tflite_conversion.h"

namespace quiltra::tracking::tflite {

namespace {

using Dims = std::vector<std::int64_t>;

// SAME is 0, which is also the default the converters pass for a padding field absent from the
// options table.
constexpr std::int8_t kPaddingSame = 0;
constexpr std::int8_t kPaddingValid = 1;

// NHWC axis → NCHW axis.
constexpr std::array<std::int64_t, 4> kNchwAxis{0, 2, 3, 1};

// A negative index marks an input that was left out. Just the first input is checked for that
// here; a converter that needs its second one, or has an optional third, tests it itself. Callers
// pass a minimum of at least 1, so inputs[0] exists when it is read. Converters index shapes right
// after such checks, so they count on c.fail not returning.
void require_arity(TfliteConversion& c, const Operator& op, std::string_view name,
                   std::size_t min_inputs, std::size_t max_inputs) {
  if (op.inputs.size() < min_inputs || op.inputs.size() > max_inputs || op.outputs.size() != 1 ||
      op.inputs[0] < 0) {
    c.fail(fmt::format("TFLite operator {} with {} inputs and {} outputs", name, op.inputs.size(),
                       op.outputs.size()));
  }
}

// Both shapes are in TFLite's axis order, whatever layout the ONNX value has. The comparison shows
// up a misread option or a wrong padding rule during conversion, before the network runs.
void require_shape(TfliteConversion& c, std::string_view name, std::int32_t output,
                   const Dims& computed) {
  if (c.shape(output) != computed) {
    c.fail(fmt::format("TFLite operator {} computes shape [{}] where the model records [{}]", name,
                       fmt::join(computed, ","), fmt::join(c.shape(output), ",")));
  }
}

// The output length along one axis, and the padding pixels before and after it.
struct Window {
  std::int64_t out, before, after;
};

// One spatial dimension of a convolution or pooling with TFLite's padding: SAME puts the odd pixel
// of padding after.
Window window(TfliteConversion& c, std::int64_t in, std::int64_t kernel, std::int64_t stride,
              std::int64_t dilation, std::int8_t padding) {
  // A stride below 1 would break the divisions below. The upper limits keep the product of kernel
  // and dilation near 2^32 at most, well within 64 bits.
  if (kernel < 1 || stride < 1 || dilation < 1 || kernel > (1 << 16) || dilation > (1 << 16)) {
    c.fail(
        fmt::format("TFLite window of size {}, stride {}, dilation {}", kernel, stride, dilation));
  }
  // Dilation spreads the kernel: size 3 with dilation 2 covers 5 pixels.
  const std::int64_t extent = (kernel - 1) * dilation + 1;
  if (padding == kPaddingSame) {
    // Rounds up: 224 pixels with stride 2 give 112. A kernel of 3 then needs 111 * 2 + 3 - 224 = 1
    // pixel of padding, split into 0 before and 1 after. The total is held at 0 for strides that
    // step over pixels, such as kernel 1 with stride 2.
    const std::int64_t out = (in + stride - 1) / stride;
    const std::int64_t total = std::max<std::int64_t>((out - 1) * stride + extent - in, 0);
    return {out, total / 2, total - total / 2};
  }
  if (padding != kPaddingValid) c.fail(fmt::format("unknown TFLite padding {}", padding));
  // VALID adds no padding: 7 pixels with extent 3 and stride 2 give 4 / 2 + 1 = 3.
  return {std::max<std::int64_t>((in - extent) / stride + 1, 0), 0, 0};
}

void set_window(onnx::NodeProto& node, const Dims& kernel, const Window& h, const Window& w,
                const Dims& strides, const Dims& dilations) {
  OnnxGraphWriter::set(node, "kernel_shape", kernel);
  OnnxGraphWriter::set(node, "strides", strides);
  // Pooling passes no dilations, and the attribute is then left out.
  if (!dilations.empty()) OnnxGraphWriter::set(node, "dilations", dilations);
  // ONNX lists the starts of all axes before their ends: top, left, bottom, right.
  const Dims pads{h.before, w.before, h.after, w.after};
  OnnxGraphWriter::set(node, "pads", pads);
}

// Both kinds of convolution become one ONNX Conv and differ in how the filter is laid out and how
// the group count follows from it. The filter and bias are read as numbers and written out again
// as new constants, since the filter's axes have to be reordered.
void convert_convolution(TfliteConversion& c, const Operator& op, bool depthwise) {
  const std::string_view name = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D";
  require_arity(c, op, name, 2, 3);
  const auto& options = op.builtin_options;
  // Conv2DOptions: padding, stride_w, stride_h, activation, dilation_w, dilation_h.
  // DepthwiseConv2DOptions: padding, stride_w, stride_h, depth_multiplier, activation, dilations.
  const int shift = depthwise ? 1 : 0;
  const auto padding = options.scalar<std::int8_t>(0, 0);
  const std::int64_t stride_w = options.scalar<std::int32_t>(1, 1);
  const std::int64_t stride_h = options.scalar<std::int32_t>(2, 1);
  // The depthwise table has depth_multiplier at field 3, so its later fields sit one higher than
  // in the plain table; shift makes up for that.
  const auto activation = options.scalar<std::int8_t>(3 + shift, 0);
  const std::int64_t dilation_w = options.scalar<std::int32_t>(4 + shift, 1);
  const std::int64_t dilation_h = options.scalar<std::int32_t>(5 + shift, 1);

  const Dims in = c.shape(op.inputs[0]);
  const Dims filter = c.shape(op.inputs[1]);
  if (in.size() != 4 || filter.size() != 4) c.fail(fmt::format("{} on a non-image", name));
  // A depthwise filter holds its output channels in the last axis, a plain one in the first. The
  // depth multiplier is not read from the options because it is already part of this count.
  const std::int64_t out_channels = depthwise ? filter[3] : filter[0];
  std::int64_t group = 1;
  std::vector<float> weights;
  Dims weight_dims;
  if (depthwise) {
    // [1, KH, KW, C*M] → [C*M, 1, KH, KW]; ONNX groups follow TFLite's channel order c*M + m.
    if (filter[0] != 1 || in[3] < 1 || out_channels % in[3] != 0) {
      c.fail(
          fmt::format("{} filter [{}] for {} input channels", name, fmt::join(filter, ","), in[3]));
    }
    // Each input channel is a group of its own. With 32 input channels and a filter of [1, 3, 3,
    // 64], there are 32 groups that each give 2 output channels, and the weights become [64, 1, 3,
    // 3].
    group = in[3];
    weights = transposed(c.floats(op.inputs[1]), filter, std::array<std::int64_t, 4>{3, 0, 1, 2});
    weight_dims = {out_channels, 1, filter[1], filter[2]};
  } else {
    // [O, KH, KW, I] → [O, I, KH, KW]
    if (filter[3] < 1 || in[3] % filter[3] != 0 || out_channels % (in[3] / filter[3]) != 0) {
      c.fail(
          fmt::format("{} filter [{}] for {} input channels", name, fmt::join(filter, ","), in[3]));
    }
    // A filter shallower than the input means a grouped convolution: 32 input channels with a
    // filter depth of 8 give 4 groups. The check above makes sure that both the input and the
    // output channels divide evenly.
    group = in[3] / filter[3];
    weights = transposed(c.floats(op.inputs[1]), filter, NHWC_TO_NCHW);
    weight_dims = {filter[0], filter[3], filter[1], filter[2]};
  }
  const Window h = window(c, in[1], filter[1], stride_h, dilation_h, padding);
  const Window w = window(c, in[2], filter[2], stride_w, dilation_w, padding);
  require_shape(c, name, op.outputs[0], {in[0], h.out, w.out, out_channels});

  std::vector<std::string> inputs{c.nchw(op.inputs[0]), c.writer().floats(weights, weight_dims)};
  // The bias is optional; without it Conv gets two inputs and adds nothing.
  if (TfliteConversion::present(op, 2)) {
    const auto bias = c.floats(op.inputs[2]);
    if (static_cast<std::int64_t>(bias.size()) != out_channels)
      c.fail(fmt::format("{} bias", name));
    inputs.push_back(c.writer().floats(bias, Dims{out_channels}));
  }
  const std::string out = c.writer().fresh_name();
  auto& node = c.writer().node("Conv", inputs, {out});
  set_window(node, {filter[1], filter[2]}, h, w, {stride_h, stride_w}, {dilation_h, dilation_w});
  OnnxGraphWriter::set(node, "group", group);
  // The last argument records that the result is NCHW. Later converters ask for this through
  // is_nchw and can then go on without a transpose.
  c.define(op.outputs[0], c.activate(out, activation), true);
}

void convert_conv_2d(TfliteConversion& c, const Operator& op) { convert_convolution(c, op, false); }
void convert_depthwise_conv_2d(TfliteConversion& c, const Operator& op) {
  convert_convolution(c, op, true);
}

// Max and average pooling share the windows, shape check and activation, and differ in the node
// type and in how average pooling counts its padding. Pooling has no dilation, so window gets 1.
void convert_pool(TfliteConversion& c, const Operator& op, bool average) {
  const std::string_view name = average ? "AVERAGE_POOL_2D" : "MAX_POOL_2D";
  require_arity(c, op, name, 1, 1);
  // Pool2DOptions: padding, stride_w, stride_h, filter_width, filter_height, activation.
  const auto& options = op.builtin_options;
  const auto padding = options.scalar<std::int8_t>(0, 0);
  const std::int64_t stride_w = options.scalar<std::int32_t>(1, 1);
  const std::int64_t stride_h = options.scalar<std::int32_t>(2, 1);
  const std::int64_t filter_w = options.scalar<std::int32_t>(3, 1);
  const std::int64_t filter_h = options.scalar<std::int32_t>(4, 1);
  const auto activation = options.scalar<std::int8_t>(5, 0);
  const Dims in = c.shape(op.inputs[0]);
  if (in.size() != 4) c.fail(fmt::format("{} on a non-image", name));
  const Window h = window(c, in[1], filter_h, stride_h, 1, padding);
  const Window w = window(c, in[2], filter_w, stride_w, 1, padding);
  require_shape(c, name, op.outputs[0], {in[0], h.out, w.out, in[3]});
  const std::string out = c.writer().fresh_name();
  auto& node = c.writer().node(average ? "AveragePool" : "MaxPool", {c.nchw(op.inputs[0])}, {out});
  // The options give width before height, while ONNX's attributes take height first, hence the
  // swapped order here.
  set_window(node, {filter_h, filter_w}, h, w, {stride_h, stride_w}, {});
  // TFLite averages over the pixels inside the image only.
  if (average) OnnxGraphWriter::set(node, "count_include_pad", std::int64_t{0});
  c.define(op.outputs[0], c.activate(out, activation), true);
}

void convert_max_pool_2d(TfliteConversion& c, const Operator& op) { convert_pool(c, op, false); }
void convert_average_pool_2d(TfliteConversion& c, const Operator& op) { convert_pool(c, op, true); }

// Element-wise binary operators with TFLite's (numpy) broadcasting; images stay NCHW.
void convert_binary(TfliteConversion& c, const Operator& op, std::string_view name,
                    std::string_view onnx_op, int activation_field) {
  require_arity(c, op, name, 2, 2);
  if (op.inputs[1] < 0) c.fail(fmt::format("TFLite operator {} without its second input", name));
  // Only the sign of activation_field matters: a negative value, as MAXIMUM and MINIMUM pass,
  // means the operator has no activation option, and otherwise field 0 is read.
  const auto activation =
      activation_field < 0 ? std::int8_t{0} : op.builtin_options.scalar<std::int8_t>(0, 0);
  const auto a = op.inputs[0], b = op.inputs[1];
  // One operand already in NCHW is enough to stay there, provided the result is 4-D. The other
  // operand cannot be used as it stands: a vector of C values lines up with the last axis, which
  // is channels in NHWC but width in NCHW. nchw_broadcast takes care of that.
  const bool image = c.rank(op.outputs[0]) == 4 && (c.is_nchw(a) || c.is_nchw(b));
  const std::string out =
      image ? c.writer().apply(onnx_op, {c.nchw_broadcast(a), c.nchw_broadcast(b)})
            : c.writer().apply(onnx_op, {c.native(a), c.native(b)});
  c.define(op.outputs[0], c.activate(out, activation), image);
}

void convert_add(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "ADD", "Add", 0);
}
void convert_sub(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "SUB", "Sub", 0);
}
void convert_mul(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "MUL", "Mul", 0);
}
void convert_div(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "DIV", "Div", 0);
}
void convert_maximum(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "MAXIMUM", "Max", -1);
}
void convert_minimum(TfliteConversion& c, const Operator& op) {
  convert_binary(c, op, "MINIMUM", "Min", -1);
}

// An element-wise function gives the same values in either layout, so the input is taken as it
// currently is and the result is marked with the same layout. No transpose is needed.
void convert_unary(TfliteConversion& c, const Operator& op, std::string_view name,
                   std::string_view onnx_op) {
  require_arity(c, op, name, 1, 1);
  const auto in = op.inputs[0];
  const bool image = c.is_nchw(in);
  c.define(op.outputs[0], c.writer().apply(onnx_op, {c.current(in)}), image);
}

void convert_relu(TfliteConversion& c, const Operator& op) { convert_unary(c, op, "RELU", "Relu"); }
void convert_logistic(TfliteConversion& c, const Operator& op) {
  convert_unary(c, op, "LOGISTIC", "Sigmoid");
}
void convert_tanh(TfliteConversion& c, const Operator& op) { convert_unary(c, op, "TANH", "Tanh"); }
void convert_hard_swish(TfliteConversion& c, const Operator& op) {
  convert_unary(c, op, "HARD_SWISH", "HardSwish");
}

// A standalone clipping operator goes through the same c.activate that other converters use for
// their fused activations, so both forms yield the same nodes. As in convert_unary, the layout
// carries over.
void convert_clip(TfliteConversion& c, const Operator& op, std::string_view name,
                  Activation activation) {
  require_arity(c, op, name, 1, 1);
  const auto in = op.inputs[0];
  const bool image = c.is_nchw(in);
  c.define(op.outputs[0], c.activate(c.current(in), static_cast<std::int8_t>(activation)), image);
}
void convert_relu6(TfliteConversion& c, const Operator& op) {
  convert_clip(c, op, "RELU6", Activation::RELU6);
}
void convert_relu_n1_to_1(TfliteConversion& c, const Operator& op) {
  convert_clip(c, op, "RELU_N1_TO_1", Activation::RELU_N1_TO_1);
}

void convert_leaky_relu(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "LEAKY_RELU", 1, 1);
  const auto in = op.inputs[0];
  const std::string out = c.writer().fresh_name();
  auto& node = c.writer().node("LeakyRelu", {c.current(in)}, {out});
  // An absent alpha reads as 0, which makes the node a plain ReLU.
  OnnxGraphWriter::set(node, "alpha", op.builtin_options.scalar<float>(0, 0.0f));
  c.define(op.outputs[0], out, c.is_nchw(in));
}

void convert_prelu(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "PRELU", 2, 2);
  const auto in = op.inputs[0], alpha = op.inputs[1];
  // The slope has to follow the input's layout, because its axes line up with the input's. An NCHW
  // slope alone switches to NCHW only if both tensors are 4-D; otherwise both are taken in
  // TFLite's order.
  if (c.is_nchw(in) || (c.rank(in) == 4 && c.rank(alpha) == 4 && c.is_nchw(alpha))) {
    c.define(op.outputs[0], c.writer().apply("PRelu", {c.nchw(in), c.nchw_broadcast(alpha)}), true);
  } else {
    c.define(op.outputs[0], c.writer().apply("PRelu", {c.native(in), c.native(alpha)}), false);
  }
}

void convert_softmax(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "SOFTMAX", 1, 1);
  const float beta = op.builtin_options.scalar<float>(0, 1.0f);
  // TFLite normalises over the last axis, so the input is brought to its native order, where axis
  // -1 is the channels of an image.
  std::string in = c.native(op.inputs[0]);
  // ONNX's Softmax has no beta, so the input is multiplied by it beforehand. The empty shape makes
  // the constant a scalar, which broadcasts to any input; a beta of 1 needs no node.
  if (beta != 1.0f) in = c.writer().apply("Mul", {in, c.writer().floats({&beta, 1}, {})});
  const std::string out = c.writer().fresh_name();
  OnnxGraphWriter::set(c.writer().node("Softmax", {in}, {out}), "axis", std::int64_t{-1});
  c.define(op.outputs[0], out, false);
}

void convert_pad(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "PAD", 2, 2);
  const auto in = op.inputs[0];
  const Dims in_dims = c.shape(in);
  // The table holds a before and after pair for each TFLite axis, flattened to 2 * rank values.
  const auto paddings = c.ints(op.inputs[1]);
  const std::size_t r = in_dims.size();
  if (paddings.size() != 2 * r) c.fail("PAD paddings do not match the input rank");
  const bool image = r == 4;
  Dims pads(2 * r), out_dims(r);
  for (std::size_t d = 0; d < r; ++d) {
    // ONNX wants all the before values and then all the after values, in the data's own axis
    // order. For an image, NHWC pairs (0,0), (1,2), (3,4), (0,5) become 0, 0, 1, 3 followed by 0,
    // 5, 2, 4.
    const std::size_t to = image ? kNchwAxis[d] : d;
    pads[to] = paddings[2 * d];
    pads[r + to] = paddings[2 * d + 1];
    // ONNX's Pad would take a negative count as cropping, so it is refused here.
    if (paddings[2 * d] < 0 || paddings[2 * d + 1] < 0) c.fail("PAD with negative padding");
    out_dims[d] = in_dims[d] + paddings[2 * d] + paddings[2 * d + 1];
  }
  require_shape(c, "PAD", op.outputs[0], out_dims);
  const std::string data = image ? c.nchw(in) : c.native(in);
  const std::string pads_value = c.writer().ints(pads, Dims{static_cast<std::int64_t>(2 * r)});
  c.define(op.outputs[0], c.writer().apply("Pad", {data, pads_value}), image);
}

void convert_resize_bilinear(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "RESIZE_BILINEAR", 2, 2);
  // ResizeBilinearOptions: new_height, new_width (unused), align_corners, half_pixel_centers.
  const bool align_corners = op.builtin_options.scalar<std::uint8_t>(2, 0) != 0;
  const bool half_pixel = op.builtin_options.scalar<std::uint8_t>(3, 0) != 0;
  const auto in = op.inputs[0];
  const Dims in_dims = c.shape(in);
  // The second input holds the new height and width, in that order.
  const auto size = c.ints(op.inputs[1]);
  if (in_dims.size() != 4 || size.size() != 2 || size[0] < 1 || size[1] < 1) {
    c.fail("RESIZE_BILINEAR on a non-image or to an empty size");
  }
  if (align_corners && half_pixel) c.fail("RESIZE_BILINEAR with align_corners and half pixels");
  require_shape(c, "RESIZE_BILINEAR", op.outputs[0], {in_dims[0], size[0], size[1], in_dims[3]});
  // The target is in NCHW order, with batch and channels as in the input, so that only height and
  // width are resampled.
  const Dims sizes{in_dims[0], in_dims[3], size[0], size[1]};
  const std::string out = c.writer().fresh_name();
  // The two empty names stand for Resize's optional roi and scales inputs. Scales must be left out
  // when sizes are given.
  auto& node =
      c.writer().node("Resize", {c.nchw(in), "", "", c.writer().ints(sizes, Dims{4})}, {out});
  OnnxGraphWriter::set(node, "mode", "linear");
  // TFLite's source coordinates: align_corners x·(in−1)/(out−1); half pixel (x+0.5)·in/out − 0.5
  // clamped at the edges; otherwise x·in/out. ONNX's modes of those names compute the same.
  OnnxGraphWriter::set(node, "coordinate_transformation_mode",
                       align_corners ? "align_corners"
                       : half_pixel  ? "half_pixel"
                                     : "asymmetric");
  c.define(op.outputs[0], out, true);
}

void convert_depth_to_space(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "DEPTH_TO_SPACE", 1, 1);
  // The default of 0 is not a usable block size, so a model without this field is rejected by the
  // check below. That check tests the block before dividing by its square.
  const std::int64_t block = op.builtin_options.scalar<std::int32_t>(0, 0);
  const Dims in = c.shape(op.inputs[0]);
  if (in.size() != 4 || block < 1 || in[3] % (block * block) != 0) {
    c.fail(fmt::format("DEPTH_TO_SPACE with block size {}", block));
  }
  // With block 2, [1, 16, 16, 12] becomes [1, 32, 32, 3].
  require_shape(c, "DEPTH_TO_SPACE", op.outputs[0],
                {in[0], in[1] * block, in[2] * block, in[3] / (block * block)});
  // TFLite takes output pixel (i, j) of a block from input channel (i·block + j)·C_out + c: DCR.
  const std::string out = c.writer().fresh_name();
  auto& node = c.writer().node("DepthToSpace", {c.nchw(op.inputs[0])}, {out});
  OnnxGraphWriter::set(node, "blocksize", block);
  OnnxGraphWriter::set(node, "mode", "DCR");
  c.define(op.outputs[0], out, true);
}

// Whether an NCHW image's elements are already in NHWC order (one pixel, or one channel).
bool layout_free(const Dims& nhwc) {
  // Both [1, 1, 1, 99] and [1, 8, 8, 1] qualify: moving the channel axis then passes only over
  // axes of size 1, or moves an axis of size 1 itself, so no element changes place.
  return nhwc.size() == 4 && (nhwc[1] * nhwc[2] == 1 || nhwc[3] == 1);
}

void convert_reshape(TfliteConversion& c, const Operator& op) {
  // The second input, the requested shape, is optional and is not read; the output shape recorded
  // in the model is used instead.
  require_arity(c, op, "RESHAPE", 1, 2);
  const auto in = op.inputs[0], out_index = op.outputs[0];
  const Dims in_dims = c.shape(in), out_dims = c.shape(out_index);
  if (element_count(c.tensor(in).shape, c.what()) !=
      element_count(c.tensor(out_index).shape, c.what())) {
    c.fail("RESHAPE changes the element count");
  }
  // Reshape keeps the elements in storage order, so an NCHW image must first go back to NHWC, or
  // its values would land in the wrong places. That transpose is saved when both orders are the
  // same.
  const std::string source = c.is_nchw(in) && layout_free(in_dims) ? c.current(in) : c.native(in);
  // An image whose layout is free comes out NCHW directly.
  const bool image = layout_free(out_dims);
  // An output of [1, 1, 1, 99] is written as [1, 99, 1, 1] and marked NCHW, so an image operator
  // that follows needs no transpose.
  const Dims target = image ? Dims{out_dims[0], out_dims[3], out_dims[1], out_dims[2]} : out_dims;
  const std::string shape = c.writer().ints(target, Dims{static_cast<std::int64_t>(target.size())});
  c.define(out_index, c.writer().apply("Reshape", {source, shape}), image);
}

std::int64_t normalized_axis(TfliteConversion& c, std::int64_t axis, std::size_t rank,
                             std::string_view name) {
  const auto r = static_cast<std::int64_t>(rank);
  // For rank 4 the axis may run from -4 to 3, and -1 becomes 3. Callers index vectors with the
  // result, so it has to be in range.
  if (axis < -r || axis >= r) c.fail(fmt::format("{} axis {} for rank {}", name, axis, rank));
  return axis < 0 ? axis + r : axis;
}

void convert_concatenation(TfliteConversion& c, const Operator& op) {
  // The number of inputs is open here, so require_arity is not used.
  if (op.inputs.empty() || op.outputs.size() != 1) c.fail("CONCATENATION without inputs");
  // ConcatenationOptions: axis, activation.
  const auto out_index = op.outputs[0];
  const std::size_t r = c.rank(out_index);
  const auto axis =
      normalized_axis(c, op.builtin_options.scalar<std::int32_t>(0, 0), r, "CONCATENATION");
  const auto activation = op.builtin_options.scalar<std::int8_t>(1, 0);
  bool image = false;
  Dims out_dims;
  for (const auto in : op.inputs) {
    if (in < 0 || c.rank(in) != r) c.fail("CONCATENATION of inputs of other ranks");
    // A single NCHW input makes the whole concatenation run in NCHW.
    image = image || (r == 4 && c.is_nchw(in));
    const Dims d = c.shape(in);
    if (out_dims.empty()) {
      out_dims = d;
    } else {
      // Sizes add up along the axis: three inputs of [1, 16, 16, 8] on axis 3 give [1, 16, 16,
      // 24].
      out_dims[axis] += d[axis];
    }
  }
  require_shape(c, "CONCATENATION", out_index, out_dims);
  std::vector<std::string> inputs;
  // The inputs are named in a second pass because the common layout is known only after all of
  // them have been seen.
  for (const auto in : op.inputs) inputs.push_back(image ? c.nchw(in) : c.native(in));
  const std::string out = c.writer().fresh_name();
  // The axis has to move with the layout: channels are axis 3 in NHWC and axis 1 in NCHW.
  OnnxGraphWriter::set(c.writer().node("Concat", inputs, {out}), "axis",
                       image ? kNchwAxis[axis] : axis);
  c.define(out_index, c.activate(out, activation), image);
}

void convert_mean(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "MEAN", 2, 2);
  const bool keep_dims = op.builtin_options.scalar<std::uint8_t>(0, 0) != 0;
  const auto in = op.inputs[0];
  const Dims in_dims = c.shape(in);
  // Flags rather than a list, so that an axis named twice, say as 3 and as -1 of a 4-D input,
  // counts once.
  std::vector<bool> reduced(in_dims.size(), false);
  for (const auto axis : c.ints(op.inputs[1])) {
    reduced[normalized_axis(c, axis, in_dims.size(), "MEAN")] = true;
  }
  Dims out_dims, axes;
  for (std::size_t d = 0; d < in_dims.size(); ++d) {
    if (!reduced[d]) out_dims.push_back(in_dims[d]);
    if (reduced[d] && keep_dims) out_dims.push_back(1);
  }
  require_shape(c, "MEAN", op.outputs[0], out_dims);
  // On an image, reduce in NCHW when what remains keeps TFLite's order (e.g. over H and W).
  bool image = c.is_nchw(in);
  if (image && !keep_dims) {
    // The axes that remain are listed in the order NCHW stores them and must come out ascending in
    // TFLite's numbering. Reducing H and W leaves 0, 3, which is fine. Reducing H alone leaves 0,
    // 3, 2, so the result would have its channels before its width, and the native order is used
    // instead.
    Dims remaining;
    for (const auto d : NHWC_TO_NCHW) {
      if (!reduced[d]) remaining.push_back(d);
    }
    image = std::is_sorted(remaining.begin(), remaining.end());
  }
  for (std::size_t d = 0; d < in_dims.size(); ++d) {
    if (reduced[d]) axes.push_back(image ? kNchwAxis[d] : static_cast<std::int64_t>(d));
  }
  // Mapping to NCHW can turn the order round: H and C, axes 1 and 3, become 2 and 1.
  std::sort(axes.begin(), axes.end());
  const std::string out = c.writer().fresh_name();
  auto& node = c.writer().node("ReduceMean", {image ? c.nchw(in) : c.native(in)}, {out});
  // ReduceMean takes its axes as an attribute only before opset 18, and HardSwish above needs at
  // least 14, so the opset of the written graph must lie between them.
  OnnxGraphWriter::set(node, "axes", axes);
  OnnxGraphWriter::set(node, "keepdims", std::int64_t{keep_dims ? 1 : 0});
  // Once the reduced dimensions are dropped, the result is no longer an image, even if it was
  // computed from one in NCHW.
  c.define(op.outputs[0], out, image && keep_dims);
}

void convert_fully_connected(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "FULLY_CONNECTED", 2, 3);
  // FullyConnectedOptions: activation, weights_format, keep_num_dims.
  const auto activation = op.builtin_options.scalar<std::int8_t>(0, 0);
  if (op.builtin_options.scalar<std::int8_t>(1, 0) != 0) {
    c.fail("FULLY_CONNECTED with shuffled weights");
  }
  const auto in = op.inputs[0], weights = op.inputs[1], out_index = op.outputs[0];
  const Dims in_dims = c.shape(in), weight_dims = c.shape(weights);
  if (weight_dims.size() != 2 || weight_dims[1] < 1) c.fail("FULLY_CONNECTED weights not 2-D");
  const std::int64_t units = weight_dims[0], depth = weight_dims[1];
  // The whole input is regrouped into rows as long as the weights are deep, whatever its rank: [1,
  // 7, 7, 64] with a depth of 3136 becomes one row.
  const std::int64_t count = element_count(c.tensor(in).shape, c.what());
  if (count % depth != 0) c.fail("FULLY_CONNECTED input does not divide into its weights");
  const Dims rows{count / depth, depth};
  // As in convert_reshape, flattening depends on element order, so an NCHW image goes back to NHWC
  // unless its layout is free.
  const std::string source = c.is_nchw(in) && layout_free(in_dims) ? c.current(in) : c.native(in);
  const std::string flat = c.writer().apply("Reshape", {source, c.writer().ints(rows, Dims{2})});
  std::vector<std::string> inputs{flat,
                                  c.is_constant(weights) ? c.current(weights) : c.native(weights)};
  if (TfliteConversion::present(op, 2)) inputs.push_back(c.native(op.inputs[2]));
  const std::string product = c.writer().fresh_name();
  // TFLite stores the weights as [units, depth], while the product needs [depth, units]; transB
  // spares a separate transpose.
  OnnxGraphWriter::set(c.writer().node("Gemm", inputs, {product}), "transB", std::int64_t{1});
  std::string out = c.activate(product, activation);
  const Dims out_dims = c.shape(out_index);
  if (element_count(c.tensor(out_index).shape, c.what()) != rows[0] * units) {
    c.fail("FULLY_CONNECTED output shape does not match its weights");
  }
  // Gemm gives [rows, units]. The recorded shape has the last word, which also covers
  // keep_num_dims without reading that option.
  if (out_dims != Dims{rows[0], units}) {
    out = c.writer().apply(
        "Reshape",
        {out, c.writer().ints(out_dims, Dims{static_cast<std::int64_t>(out_dims.size())})});
  }
  c.define(out_index, out, false);
}

// First spreads the slice entries over the input's dimensions, then turns each into absolute
// bounds and an output size, and last emits a Slice, with a Reshape where axes were dropped or
// added. The expected shape is checked before any node is written.
void convert_strided_slice(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "STRIDED_SLICE", 4, 4);
  // StridedSliceOptions: begin_mask, end_mask, ellipsis_mask, new_axis_mask, shrink_axis_mask,
  // offset.
  const auto& options = op.builtin_options;
  const auto begin_mask = options.scalar<std::int32_t>(0, 0);
  const auto end_mask = options.scalar<std::int32_t>(1, 0);
  const auto ellipsis_mask = options.scalar<std::int32_t>(2, 0);
  const auto new_axis_mask = options.scalar<std::int32_t>(3, 0);
  const auto shrink_mask = options.scalar<std::int32_t>(4, 0);
  const bool offset = options.scalar<std::uint8_t>(5, 0) != 0;
  const auto in = op.inputs[0];
  const Dims in_dims = c.shape(in);
  const auto begin = c.ints(op.inputs[1]), end = c.ints(op.inputs[2]),
             strides = c.ints(op.inputs[3]);
  const std::size_t n = begin.size();
  if (end.size() != n || strides.size() != n) {
    c.fail("STRIDED_SLICE begin, end and strides of unequal lengths");
  }
  // The masks are 32-bit integers with one bit per entry, so a larger index could not be shifted
  // to.
  if (n > 32) c.fail("STRIDED_SLICE with more than 32 slice entries");
  const std::size_t rank = in_dims.size();

  // The sliced entries expanded to one entry per input dimension (ellipsis filled with full ranges;
  // an implicit ellipsis at the end), new axes remembered for the output shape.
  struct Entry {
    std::int64_t begin = 0, end = 0, stride = 1;
    bool full = true, shrink = false, begin_all = false, end_all = false;
  };
  // Dimensions without an entry of their own keep full set and are left out of the Slice node.
  std::vector<Entry> dense(rank);
  std::vector<int> final_dims;  // input dimension, or -1 for a new axis
  std::size_t dim = 0;
  bool ellipsis_seen = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (((ellipsis_mask >> i) & 1) && !ellipsis_seen) {
      ellipsis_seen = true;
      std::size_t later = 0;  // entries after the ellipsis that consume a dimension
      // For a 4-D input and the entries [..., 0:10], one entry comes later, so the ellipsis covers
      // dimensions 0 to 2 and 0:10 falls on the last.
      for (std::size_t j = i + 1; j < n; ++j) later += ((new_axis_mask >> j) & 1) ? 0 : 1;
      // This also keeps the unsigned rank - later below from wrapping round.
      if (dim + later > rank) c.fail("STRIDED_SLICE slices more dimensions than its input has");
      for (const std::size_t stop = rank - later; dim < stop; ++dim) {
        final_dims.push_back(static_cast<int>(dim));
      }
      continue;
    }
    if ((new_axis_mask >> i) & 1) {
      // A new axis uses up an entry but no input dimension, so dim stays where it is.
      final_dims.push_back(-1);
      continue;
    }
    if (dim >= rank) c.fail("STRIDED_SLICE slices more dimensions than its input has");
    Entry& e = dense[dim];
    e.full = false;
    e.begin = begin[i];
    // With offset set, the end is counted from the begin: begin 4 and end 3 stop at 7.
    e.end = offset ? begin[i] + end[i] : end[i];
    e.stride = strides[i];
    e.begin_all = (begin_mask >> i) & 1;
    e.end_all = (end_mask >> i) & 1;
    e.shrink = (shrink_mask >> i) & 1;
    // A shrunk dimension is still sliced, to one element, but is missing from the output shape.
    if (!e.shrink) final_dims.push_back(static_cast<int>(dim));
    ++dim;
  }
  for (; dim < rank; ++dim) final_dims.push_back(static_cast<int>(dim));

  Dims starts, ends, axes, steps, sliced(in_dims);
  for (std::size_t d = 0; d < rank; ++d) {
    const Entry& e = dense[d];
    const std::int64_t size = in_dims[d];
    if (e.full) continue;
    if (e.stride == 0) c.fail("STRIDED_SLICE with stride 0");
    std::int64_t b, s;
    if (e.shrink) {
      // A shrunk dimension picks a single index, and its end and masks play no part: -1 on size 5
      // gives the range 4 to 5. Unlike a range, an index outside the input is refused, not
      // clamped.
      b = e.begin < 0 ? e.begin + size : e.begin;
      if (b < 0 || b >= size) c.fail("STRIDED_SLICE shrinks outside its input");
      starts.push_back(b);
      ends.push_back(b + 1);
      steps.push_back(1);
      axes.push_back(static_cast<std::int64_t>(d));
      sliced[d] = 1;
      continue;
    }
    const bool forward = e.stride > 0;
    // TF's clamping: forward ranges in [0, size], backward ones in [-1, size - 1].
    const auto clamp = [&](std::int64_t v) {
      // Negative positions count from the back, once: on size 5, -2 becomes 3, while -9 becomes -4
      // and is then clamped.
      if (v < 0) v += size;
      return forward ? std::clamp<std::int64_t>(v, 0, size)
                     : std::clamp<std::int64_t>(v, -1, size - 1);
    };
    // A masked begin or end means the whole way in the direction of travel, so a backward slice
    // starts at the last element and stops before index 0.
    b = e.begin_all ? (forward ? 0 : size - 1) : clamp(e.begin);
    const std::int64_t stop = e.end_all ? (forward ? size : -1) : clamp(e.end);
    s = e.stride;
    const std::int64_t span = forward ? stop - b : b - stop;
    const std::int64_t step = forward ? s : -s;
    // Rounds up: from 1 to 8 in steps of 3 the span is 7 and (7 + 2) / 3 = 3 elements, at 1, 4 and
    // 7. A range that runs against its stride is empty.
    sliced[d] = span <= 0 ? 0 : (span + step - 1) / step;
    starts.push_back(b);
    // ONNX reads a negative end as counted from the back: "before index 0" is the lowest int64.
    ends.push_back(stop < 0 ? std::numeric_limits<std::int64_t>::min() : stop);
    steps.push_back(s);
    axes.push_back(static_cast<std::int64_t>(d));
  }
  Dims out_dims;
  // Taking index 0 of a [2, 5, 4] input gives a sliced shape of [1, 5, 4] and an output shape of
  // [5, 4]; a new axis adds a 1.
  for (const int d : final_dims) out_dims.push_back(d < 0 ? 1 : sliced[d]);
  require_shape(c, "STRIDED_SLICE", op.outputs[0], out_dims);

  // An image sliced without changing its rank stays NCHW.
  const bool image = c.is_nchw(in) && out_dims.size() == 4 && sliced == out_dims;
  if (image) {
    // Starts, ends and steps pair with the axes by position, so only the axis numbers need
    // translating.
    for (auto& a : axes) a = kNchwAxis[a];
  }
  std::string out = image ? c.nchw(in) : c.native(in);
  if (!axes.empty()) {
    const Dims count{static_cast<std::int64_t>(axes.size())};
    auto& w = c.writer();
    out = w.apply("Slice", {out, w.ints(starts, count), w.ints(ends, count), w.ints(axes, count),
                            w.ints(steps, count)});
  }
  // Slice keeps the rank, so dropped and added axes are settled here. The data is in TFLite's
  // order on this path, as Reshape needs.
  if (!image && sliced != out_dims) {
    out = c.writer().apply(
        "Reshape",
        {out, c.writer().ints(out_dims, Dims{static_cast<std::int64_t>(out_dims.size())})});
  }
  // If nothing was sliced or reshaped, the name is still that of the input; Identity gives the
  // output a value of its own.
  if (out == c.current(in) || (!image && out == c.native(in)))
    out = c.writer().apply("Identity", {out});
  c.define(op.outputs[0], out, image);
}

// Constant folding: float16/int8 weights and sparse weights become dense float32 constants.
void convert_dequantize(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "DEQUANTIZE", 1, 1);
  const auto in = op.inputs[0];
  if (!c.is_constant(in)) {
    if (c.tensor(in).type != TensorType::FLOAT16) c.fail("DEQUANTIZE of a non-constant tensor");
    // A float16 tensor computed at run time is passed on without a Cast and keeps its layout.
    c.define(op.outputs[0], c.writer().apply("Identity", {c.current(in)}), c.is_nchw(in));
    return;
  }
  // Folding writes no node for the operator: the output becomes a constant itself, so a
  // convolution that follows can read it as its weights.
  c.fold(op.outputs[0], c.is_constant(in) && c.tensor(in).quantization
                            ? constant_floats(c.model(), c.tensor(in), true, c.what())
                            : c.floats(in));
}

void convert_densify(TfliteConversion& c, const Operator& op) {
  require_arity(c, op, "DENSIFY", 1, 1);
  const auto in = op.inputs[0];
  // Only constants stored in sparse form are taken; c.floats delivers them expanded.
  if (!c.is_constant(in) || !c.tensor(in).sparsity) c.fail("DENSIFY of a non-sparse constant");
  c.fold(op.outputs[0], c.floats(in));
}

struct BuiltinEntry {
  BuiltinOperator code;
  OperatorConverter convert;
};

// The table is searched by code, so the order of its entries has no effect. A new operator needs
// its converter and an entry here.
constexpr BuiltinEntry kBuiltinConverters[] = {
    {BuiltinOperator::ADD, convert_add},
    {BuiltinOperator::AVERAGE_POOL_2D, convert_average_pool_2d},
    {BuiltinOperator::CONCATENATION, convert_concatenation},
    {BuiltinOperator::CONV_2D, convert_conv_2d},
    {BuiltinOperator::DEPTHWISE_CONV_2D, convert_depthwise_conv_2d},
    {BuiltinOperator::DEPTH_TO_SPACE, convert_depth_to_space},
    {BuiltinOperator::DEQUANTIZE, convert_dequantize},
    {BuiltinOperator::DENSIFY, convert_densify},
    {BuiltinOperator::DIV, convert_div},
    {BuiltinOperator::FULLY_CONNECTED, convert_fully_connected},
    {BuiltinOperator::HARD_SWISH, convert_hard_swish},
    {BuiltinOperator::LEAKY_RELU, convert_leaky_relu},
    {BuiltinOperator::LOGISTIC, convert_logistic},
    {BuiltinOperator::MAX_POOL_2D, convert_max_pool_2d},
    {BuiltinOperator::MAXIMUM, convert_maximum},
    {BuiltinOperator::MEAN, convert_mean},
    {BuiltinOperator::MINIMUM, convert_minimum},
    {BuiltinOperator::MUL, convert_mul},
    {BuiltinOperator::PAD, convert_pad},
    {BuiltinOperator::PRELU, convert_prelu},
    {BuiltinOperator::RELU, convert_relu},
    {BuiltinOperator::RELU6, convert_relu6},
    {BuiltinOperator::RELU_N1_TO_1, convert_relu_n1_to_1},
    {BuiltinOperator::RESHAPE, convert_reshape},
    {BuiltinOperator::RESIZE_BILINEAR, convert_resize_bilinear},
    {BuiltinOperator::SOFTMAX, convert_softmax},
    {BuiltinOperator::STRIDED_SLICE, convert_strided_slice},
    {BuiltinOperator::SUB, convert_sub},
    {BuiltinOperator::TANH, convert_tanh},
};

}  // namespace

// The pointer refers to the static table and stays valid for the whole run. Null means there is no
// converter for this code, so the caller must test for it.
const OperatorConverter* builtin_converter(std::int32_t code) {
  for (const auto& entry : kBuiltinConverters) {
    if (static_cast<std::int32_t>(entry.code) == code) return &entry.convert;
  }
  return nullptr;
}

}  // namespace quiltra::tracking::tflite
