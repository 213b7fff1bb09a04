/*
 * Tests read_tflite_model on three kinds of input: MediaPipe's installed networks, a tiny model
 * built in memory, and damaged copies of that model. small_model supplies the bytes, find and
 * put_u32 locate and overwrite chosen words in them, and the tests then expect either the right
 * contents or a ValueError. The bytes have to outlive the FlatFile and the Model, so each test
 * keeps them in a local variable.
 */
#include "tracking/detectors/mediapipe/tflite/tflite_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_builder.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_models.h"

namespace quiltra::tracking::tflite {
namespace {

using test_support::npm_models_folder;
using test_support::read_file;

// Uses opcode_index without a check because read_tflite_model has already refused an index outside
// operator_codes. A custom operator is labelled by its own code string, since its builtin code is
// the same for all of them.
std::string operator_label(const Model& model, const Operator& op) {
  const auto& code = model.operator_codes[op.opcode_index];
  return code.builtin_code == static_cast<int>(BuiltinOperator::CUSTOM)
             ? code.custom_code
             : builtin_operator_name(code.builtin_code);
}

// Prints a census of operators and a list of tensors for each network. What it verifies is that
// reading does not throw, that each tensor's buffer exists and that the graph has inputs and
// outputs.
TEST(TfliteModel, EveryNpmModelReadsConsistently) {
  const auto folder = npm_models_folder();
  if (!folder) GTEST_SKIP() << "MediaPipe's npm models are not installed";
  for (const auto& path : test_support::npm_model_files(*folder)) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = read_file(path);
    const FlatFile file(bytes, name);
    const Model model = read_tflite_model(file);
    std::map<std::string, int> census;
    for (const auto& op : model.operators) ++census[operator_label(model, op)];
    std::string line;
    for (const auto& [label, count] : census) line += fmt::format(" {}x{}", label, count);
    fmt::print("{}:{}\n", name, line);
    for (const auto& tensor : model.tensors) {
      // at() throws for a buffer number outside the list, which fails the test; plain indexing
      // would be undefined.
      const auto& data = model.buffers.at(tensor.buffer);
      std::int64_t elements = 1;
      for (const auto d : tensor.shape) elements *= d;
      fmt::print("  {} {} [{}] buf={} bytes={}{}\n", tensor.name, tensor_type_name(tensor.type),
                 fmt::join(tensor.shape, ","), tensor.buffer, data.size(),
                 tensor.sparsity ? " sparse" : "");
    }
    EXPECT_FALSE(model.inputs.empty());
    EXPECT_FALSE(model.outputs.empty());
  }
}

// A one-operator model whose tensor names and shapes can be found in its bytes.
std::vector<std::byte> small_model(std::vector<std::int32_t> op_inputs = {0, 1}) {
  test_support::TestGraph graph;
  graph.tensors = {{"input_tensor", {1, 5, 7, 2}},
                   {"weights", {2}, 0, test_support::bytes_of(std::vector<float>{1, 2})},
                   {"output_tensor", {1, 5, 7, 2}}};
  graph.inputs = {0};
  graph.outputs = {2};
  // Code 0 is ADD. The operator writes tensor 2, and op_inputs lets a test name tensors that do
  // not exist.
  graph.operators = {{0, "", std::move(op_inputs), {2}}};
  return test_support::tflite_file(graph);
}

// Returns the position of the first match, which matters for the shape {1, 5, 7, 2}: the input and
// output tensors both have it. A missing pattern is reported as a test failure, but the function
// still returns, with bytes.size().
std::size_t find(const std::vector<std::byte>& bytes, const void* pattern, std::size_t size) {
  const auto* p = static_cast<const std::byte*>(pattern);
  const auto at = std::search(bytes.begin(), bytes.end(), p, p + size);
  EXPECT_NE(at, bytes.end());
  return static_cast<std::size_t>(at - bytes.begin());
}

// Overwrites four bytes in place without a bounds check, so `at` + 4 must not exceed the size.
void put_u32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

TEST(TfliteModel, SmallModelReads) {
  const auto bytes = small_model();
  const FlatFile file(bytes, "small.tflite");
  const Model model = read_tflite_model(file);
  ASSERT_EQ(model.tensors.size(), 3u);
  EXPECT_EQ(model.tensors[0].name, "input_tensor");
  EXPECT_EQ(model.tensors[0].shape, (std::vector<std::int32_t>{1, 5, 7, 2}));
  // The weights are two floats of 4 bytes, which gives 8.
  EXPECT_EQ(model.buffers.at(model.tensors[1].buffer).size(), 8u);
  ASSERT_EQ(model.operators.size(), 1u);
  EXPECT_EQ(model.operators[0].inputs, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(model.operator_codes.at(0).builtin_code, 0);
}

// One way of breaking the small model: `apply` edits a fresh copy, and `cause` must then appear in
// the error message.
struct Damage {
  std::string name;
  std::function<void(std::vector<std::byte>&)> apply;
  std::string cause;  // a part of the message
};

// A damaged file is a ValueError naming the model and the cause, never a read outside it.
TEST(TfliteModel, DamagedFilesAreRefusedWithTheirCause) {
  const std::int32_t shape[] = {1, 5, 7, 2};
  // The cases follow the reader's path. Cut to 8 bytes, the file passes the header check, but its
  // root offset of 24 points past the end. Dropping the last byte shortens the weights' data,
  // which is written last, so its length of 8 no longer fits.
  const std::vector<Damage> cases{
      {"Empty", [](auto& b) { b.clear(); }, "header"},
      {"TruncatedInHeader", [](auto& b) { b.resize(6); }, "header"},
      {"TruncatedAfterHeader", [](auto& b) { b.resize(8); }, "past the end"},
      {"TruncatedInTheMiddle", [](auto& b) { b.resize(b.size() / 2); }, "past the end"},
      {"TruncatedByOneByte", [](auto& b) { b.pop_back(); }, "past the end"},
      {"NoIdentifier", [](auto& b) { b[4] = std::byte{'X'}; }, "no TFL3 file identifier"},
      {"RootPastTheEnd", [](auto& b) { put_u32(b, 0, 0x7fffff00); }, "past the end"},
      {"VtablePastTheEnd",
       [](auto& b) {
         std::uint32_t root;
         std::memcpy(&root, b.data(), 4);
         // A table's first word is subtracted from its position to find the vtable, so a large
         // negative value places the vtable far past the end.
         put_u32(b, root, static_cast<std::uint32_t>(-0x7fff0000));
       },
       "vtable offset"},
      {"VectorLengthPastTheEnd",
       [&](auto& b) { put_u32(b, find(b, shape, sizeof(shape)) - 4, 0x10000000); },
       "vector of 268435456 elements"},
      {"StringWithoutTerminator",
       [](auto& b) { b[find(b, "input_tensor", 12) + 12] = std::byte{'x'}; }, "without terminator"},
      {"TensorIndexOutOfRange",
       [](auto& b) {
         // Builds a new file instead of patching a byte, so the index 7 is the only thing wrong
         // with it.
         b = small_model({0, 7});
       },
       "names tensor 7 of 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = small_model();
    c.apply(bytes);
    const FlatFile file(bytes, "damaged.tflite");
    try {
      read_tflite_model(file);
      // Reached only when the damaged file was read without an exception.
      ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged.tflite: damaged TFLite model ("),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
  }
}

// Random bytes and every single-byte change of a small model read or fail cleanly (the sanitizer
// build shows any read outside the bytes).
TEST(TfliteModel, CorruptedBytesNeverReadOutsideTheFile) {
  // A fixed seed gives the same noise in each run. The identifier and a root offset of 64 are then
  // set by hand, so that reading gets past the header and starts on random tables.
  std::mt19937 random(7);
  std::vector<std::byte> noise(4096);
  for (auto& b : noise) b = static_cast<std::byte>(random());
  std::memcpy(noise.data() + 4, "TFL3", 4);
  put_u32(noise, 0, 64);
  EXPECT_THROW(read_tflite_model(FlatFile(noise, "noise.tflite")), ValueError);

  const auto original = small_model();
  for (std::size_t at = 0; at < original.size(); ++at) {
    // Three values stand for each byte: all bits clear, the largest positive signed byte, and all
    // bits set.
    for (const std::uint8_t value : {0x00, 0x7f, 0xff}) {
      auto bytes = original;
      bytes[at] = static_cast<std::byte>(value);
      try {
        // Either outcome passes, as a changed byte may be harmless, for example inside a name. An
        // exception of another type is not caught and fails the test.
        read_tflite_model(FlatFile(bytes, "changed.tflite"));
      } catch (const ValueError&) {
      }
    }
  }
}

}  // namespace
}  // namespace quiltra::tracking::tflite
