/*
 * Runs the rewrite on small generated graphs and checks the files it leaves on disk. The tests
 * reload the derived models to compare names, Reshape targets and node order, and one also runs
 * the result through a session with three images. Others cover graphs without a complete bypass,
 * the modification-time rule, and two processes deriving the same file at once. For that last case
 * the test binary starts itself again, with an environment variable that switches on a helper test
 * which is otherwise skipped.
 */
#include "tracking/detectors/yolox/yolox_onnx_rewrite.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "runtime/errors.h"
#include "runtime/logs/logging_config.h"
#include "tracking/sessions/file_lock.h"
#include "tracking/sessions/onnx_session.h"
#include "tracking/detectors/yolox/yolox_test_graphs.h"

namespace quiltra::tracking {
namespace {

namespace fs = std::filesystem;

fs::path graph(const std::string& kind, const std::string& name) {
  return test_support::yolox_test_graph(kind, name);
}

onnx::ModelProto load(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromIstream(&file)) << path;
  return model;
}

// Reads both storage forms, since untouched tensors may keep raw bytes while rewritten ones use
// the typed list. An unknown name fails the test and yields an empty list.
std::vector<std::int64_t> initializer(const onnx::ModelProto& model, const std::string& name) {
  for (const auto& tensor : model.graph().initializer()) {
    if (tensor.name() != name) continue;
    if (tensor.has_raw_data()) {
      std::vector<std::int64_t> values(tensor.raw_data().size() / 8);
      std::memcpy(values.data(), tensor.raw_data().data(), values.size() * 8);
      return values;
    }
    return {tensor.int64_data().begin(), tensor.int64_data().end()};
  }
  ADD_FAILURE() << "no initializer " << name;
  return {};
}

// Needs a value with at least one dimension. A named dimension gives its name, a fixed one its
// number as text.
std::string leading_dim(const onnx::ValueInfoProto& value) {
  const auto& dim = value.type().tensor_type().shape().dim(0);
  return dim.has_dim_param() ? dim.dim_param() : std::to_string(dim.dim_value());
}

std::vector<std::string> output_names(const onnx::ModelProto& model) {
  std::vector<std::string> names;
  for (const auto& output : model.graph().output()) names.push_back(output.name());
  return names;
}

TEST(YoloxRewrite, DynamicBatchRulesAndPrenmsModelRunAtBatchThree) {
  const fs::path source = graph("nms", "yolox.onnx");
  const fs::path loaded = prepare_yolox_onnx(source);
  EXPECT_EQ(loaded, source.string() + ".prenms.onnx");

  const auto dyn = load(source.string() + ".dynbatch_v2.onnx");
  EXPECT_EQ(leading_dim(dyn.graph().input(0)), "N");
  // The original outputs keep their places. Scores come before boxes here because the rewrite
  // exposes them in that order.
  EXPECT_EQ(output_names(dyn), (std::vector<std::string>{"dets", "grid", "grid2", "_db_conf_prenms", "_db_bbox_prenms"}));
  EXPECT_EQ(leading_dim(dyn.graph().output(0)), "N");      // unknown
  EXPECT_EQ(leading_dim(dyn.graph().output(1)), "batch");  // already symbolic
  EXPECT_EQ(leading_dim(dyn.graph().output(2)), "N");      // fixed 1
  EXPECT_EQ(initializer(dyn, "shape_b"), (std::vector<std::int64_t>{-1, 12, 4, 4}));  // pass 1, once
  EXPECT_EQ(initializer(dyn, "shape_a"), (std::vector<std::int64_t>{1, -1, 4}));      // pass 2 keeps it
  EXPECT_EQ(initializer(dyn, "_db_idx_1"), std::vector<std::int64_t>{0});
  EXPECT_EQ(initializer(dyn, "_db_tail_1"), (std::vector<std::int64_t>{-1, 4}));
  // The first Reshape now reads the computed target, while the initializer shape_a it used before
  // is unchanged.
  EXPECT_EQ(dyn.graph().node(0).input(1), "_db_target_1");
  EXPECT_EQ(dyn.graph().node(1).input(1), "shape_b");
  EXPECT_EQ(dyn.graph().value_info_size(), 0);
  std::vector<std::string> tail;
  // The last five nodes are the ones the rewrite appended: three that compute a target shape, then
  // one Identity for each exposed tensor.
  for (int i = dyn.graph().node_size() - 5; i < dyn.graph().node_size(); ++i) tail.push_back(dyn.graph().node(i).op_type());
  EXPECT_EQ(tail, (std::vector<std::string>{"Shape", "Gather", "Concat", "Identity", "Identity"}));

  const auto prenms = load(loaded);
  // The order is reversed against the dynamic-batch file, because the extraction lists its outputs
  // with boxes first.
  EXPECT_EQ(output_names(prenms), (std::vector<std::string>{"_db_bbox_prenms", "_db_conf_prenms"}));
  // Both node types lie behind the exposed tensors, so a walk back from those tensors must not
  // reach them.
  for (const auto& node : prenms.graph().node()) {
    EXPECT_NE(node.op_type(), "NonMaxSuppression");
    EXPECT_NE(node.op_type(), "TopK");
  }

  // Loaded through the session with the rewrite as its preparation step, warmed up at batch 3.
  OnnxSessionConfig config(3);
  OnnxModelSpec model_entry;
  model_entry.name = "yolox";
  model_entry.source.local_path = source.string();
  model_entry.input_size = {8, 8};
  model_entry.prepare = prepare_yolox_onnx;
  config.models = {model_entry};
  auto session = OnnxSession::create(config);
  std::vector<float> images(3 * 3 * 8 * 8);
  // Gives whole numbers from 0 to 100, which a float holds exactly, so outputs can be compared for
  // equality. Neighbouring values differ, which would reveal rows that are shifted or mixed
  // between images.
  for (std::size_t i = 0; i < images.size(); ++i) images[i] = static_cast<float>((i * 37) % 101);
  const std::vector<std::int64_t> shape = {3, 3, 8, 8};
  const OnnxInput input{"images", shape, images};
  const auto outputs = session->run("yolox", std::span(&input, 1));
  ASSERT_EQ(outputs.size(), 2u);
  // Each image has 3 * 8 * 8 = 192 values, which make 48 boxes of four.
  EXPECT_EQ(outputs[0].shape, (std::vector<std::int64_t>{3, 48, 4}));
  EXPECT_EQ(outputs[0].values, images);
  EXPECT_EQ(outputs[1].shape, (std::vector<std::int64_t>{3, 48}));
  for (std::size_t row = 0; row < 3 * 48; ++row) {
    // In this graph a box's score is the largest of its four values, so row 0 is checked against
    // images 0 to 3 and row 1 against images 4 to 7.
    EXPECT_EQ(outputs[1].values[row], *std::max_element(&images[4 * row], &images[4 * row + 4])) << row;
  }
}

TEST(YoloxRewrite, ReshapesOutsideTheRulesStayAndNoSuppressionMeansTheDynamicModel) {
  const fs::path source = graph("rules", "plain.onnx");
  const fs::path loaded = prepare_yolox_onnx(source);
  EXPECT_EQ(loaded, source.string() + ".dynbatch_v2.onnx");
  EXPECT_FALSE(fs::exists(source.string() + ".prenms.onnx"));
  EXPECT_EQ(ensure_prenms_model(loaded), std::nullopt);
  const auto dyn = load(loaded);
  EXPECT_EQ(initializer(dyn, "minus"), (std::vector<std::int64_t>{-1, 4}));
  EXPECT_EQ(initializer(dyn, "two"), (std::vector<std::int64_t>{2, 96}));
  EXPECT_EQ(initializer(dyn, "one_first"), (std::vector<std::int64_t>{1, 4, 2}));  // constant data
  // This Reshape takes its target from another node, not from an initializer, so it keeps that
  // input.
  EXPECT_EQ(dyn.graph().node(3).input(1), "computed");
  // No helper node and no Identity was appended.
  EXPECT_EQ(dyn.graph().node_size(), 6);
  EXPECT_EQ(output_names(dyn), (std::vector<std::string>{"r_two", "r_const", "sum"}));
  // The pre-NMS attempt creates a temporary file before it finds that there is nothing to build,
  // so this also checks its removal.
  for (const auto& entry : fs::directory_iterator(source.parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(YoloxRewrite, ScoresWithoutBoxesBeforeASuppressionFail) {
  const fs::path source = graph("score_only", "scores.onnx");
  const fs::path dyn = ensure_dynamic_batch(source);
  // Only the scores were found, so one bypass output is present and the other is not.
  EXPECT_EQ(output_names(load(dyn)), (std::vector<std::string>{"dets", "_db_conf_prenms"}));
  try {
    ensure_prenms_model(dyn);
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()),
              dyn.string() +
                  " contains a NonMaxSuppression subgraph but is missing the pre-NMS bypass outputs "
                  "('_db_bbox_prenms', '_db_conf_prenms'), so the batch=1-only Squeeze inside NMS cannot "
                  "be stripped. This usually means the cached dynamic-batch ONNX was written by an older "
                  "version of this module — delete " +
                  dyn.string() + " to regenerate it.");
  }
  // The error is thrown inside the write callback, before the rename, so the target must not
  // exist.
  EXPECT_FALSE(fs::exists(source.string() + ".prenms.onnx"));
}

TEST(YoloxRewrite, DerivedFilesFollowTheirSourcesModificationTime) {
  const fs::path source = graph("rules", "fresh.onnx");
  const fs::path dyn = ensure_dynamic_batch(source);
  // Same modification time as the source: fresh, not rebuilt (the marker content stays).
  std::ofstream(dyn, std::ios::trunc) << "marker";
  // Writing the marker gave the file a newer time; it is set back to exactly the source's time to
  // test the limit of the rule.
  fs::last_write_time(dyn, fs::last_write_time(source));
  ensure_dynamic_batch(source);
  std::ifstream marker(dyn);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "marker");
  // A newer source (a fresh download) makes it stale.
  fs::last_write_time(source, fs::last_write_time(dyn) + std::chrono::seconds(5));
  ensure_dynamic_batch(source);
  // Three outputs can be read again, so the marker was replaced by a real model.
  EXPECT_EQ(output_names(load(dyn)).size(), 3u);
  // An unreadable source fails and leaves the target as it was.
  std::ofstream(source, std::ios::trunc) << "garbage";
  // Set ahead explicitly: after the write alone, both times could be equal and the target would
  // count as fresh.
  fs::last_write_time(source, fs::last_write_time(dyn) + std::chrono::seconds(10));
  EXPECT_THROW(ensure_dynamic_batch(source), RuntimeError);
  // Loading fails before the rename, so the previous target is still complete.
  EXPECT_EQ(output_names(load(dyn)).size(), 3u);
}

// Run by the test below in two child processes: derives the model named by the environment.
TEST(YoloxDeriveChild, Run) {
  const char* source = std::getenv("QUILTRA_YOLOX_DERIVE");
  if (source == nullptr) GTEST_SKIP() << "helper for TwoProcessesDeriveOnce";
  // The parent counts the rewrite's log line, so this process prints its records.
  runtime::configure_logging(runtime::LogLevels::TRACE, nullptr, std::nullopt, std::nullopt,
                             /*use_websocket=*/false, /*use_file_handler=*/false);
  // The parent judges this process by its log output and its exit status.
  ensure_dynamic_batch(source);
}

TEST(YoloxRewrite, TwoProcessesDeriveOnce) {
  const fs::path source = graph("nms", "shared.onnx");
  const std::string target = source.string() + ".dynbatch_v2.onnx";
  // Linux offers the running binary under this link, so the children run the same build as the
  // parent.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // popen passes on standard output only, so standard error is merged into it to catch log records
  // on either stream.
  const std::string command = "QUILTRA_YOLOX_DERIVE='" + source.string() + "' '" + self +
                              "' --gtest_filter=YoloxDeriveChild.Run 2>&1";
  std::vector<FILE*> children;
  {
    // Both children start while the lock is held, so both wait for it and then race.
    FileLock hold(target + ".lock", std::chrono::seconds(10));
    for (int i = 0; i < 2; ++i) children.push_back(::popen(command.c_str(), "r"));
    // Gives the children time to start and reach the lock, which is released at the end of this
    // block. A child that comes later finds the finished file, so the expected count stays 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int rewrites = 0;
  for (FILE* child : children) {
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) output.append(buffer, n);
    // The output is read to its end first, because a child blocked on a full pipe would not exit.
    // Status 0 means that the helper test passed.
    EXPECT_EQ(::pclose(child), 0) << output;
    for (std::size_t pos = 0; (pos = output.find("Rewriting YOLOX ONNX for dynamic batch", pos)) != std::string::npos; ++pos) {
      ++rewrites;
    }
  }
  // The loser of the race must find the target fresh in the second test under the lock and skip
  // the rewrite.
  EXPECT_EQ(rewrites, 1);
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace quiltra::tracking
