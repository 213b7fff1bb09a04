/*
 * Runs the live skeleton inference node against synthetic images and a local model server, and
 * checks what it publishes and how it fails. Each node test sets up cameras, writes frames into
 * their rings, creates the node, publishes frame requests and then reads results, timing samples
 * or log records from queues. The order matters: the rings and the config must be ready before the
 * node is created, because creation takes both. The failure tests also check how far a fault
 * spreads, by looking at the worker, the pipeline's shutdown flag and the fixture's own flag.
 */
#include "processing/pipeline/realtime/realtime_skeleton_inference_node.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "processing/pipeline/realtime/live_node_fixture.h"
#include "processing/pubsub/pubsub_topics.h"
#include "processing/testing/python_oracle.h"
#include "processing/testing/tracking_model_server.h"
#include "processing/tracking/tracker_factory.h"
#include "runtime/errors.h"
#include "tracking/detectors/rtmpose/rtmpose_detector.h"
#include "tracking/sessions/session.h"

namespace quiltra::processing {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

TEST(SkeletonInferenceMemoryExhaustion, IsRecognisedByTypeOrByTheArenaTexts) {
  struct Case {
    std::function<void()> raise;
    bool exhausted;
  };
  // The last two InferencePipelineError cases share a type and differ only in their text, so the
  // text must decide there. The VRAMExhaustionError text holds neither arena phrase, so that case
  // rests on the type.
  const std::vector<Case> cases{
      {[] { throw std::bad_alloc(); }, true},
      {[] {
         throw tracking::VRAMExhaustionError(
             "Out of GPU memory running model rtmw (provider=cuda, device=0)");
       },
       true},
      {[] { throw tracking::InferencePipelineError("... BFCArena::AllocateRawInternal ..."); },
       true},
      {[] { throw RuntimeError("Available memory of 0 is smaller than requested bytes"); }, true},
      {[] { throw tracking::InferencePipelineError("ONNX Runtime error running model m: shape"); },
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].raise();
    } catch (const std::exception& error) {
      // Caught by reference to the base class, so the error keeps its dynamic type and a check by
      // type still works.
      EXPECT_EQ(is_memory_exhaustion(error), cases[i].exhausted) << i << ": " << error.what();
    }
  }
}

class SkeletonInference : public test_support::LiveNodeTest {
 protected:
  // Call once per test and before node(): ids are appended, and node() reads the rings built here.
  // The 240 by 320 size matches the image from person().
  void cameras(int n) {
    camera::CameraConfigs configs;
    for (int i = 0; i < n; ++i) {
      ids.push_back("cam_" + std::to_string(i));
      configs[ids.back()] = test_support::ring_camera(ids.back(), i, 240, 320);
    }
    make_rings(configs);
  }
  // A bright blue square with a red cross: a person box and points for the stand-in models.
  static cv::Mat person() {
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
    image(cv::Rect(100, 60, 120, 120)).setTo(cv::Scalar(255, 0, 0));
    image.col(160).setTo(cv::Scalar(255, 0, 255));
    image.row(120).setTo(cv::Scalar(255, 0, 255));
    return image;
  }
  // Each call creates another node from the current config, so a test changes config first and
  // keeps the returned reference if it needs the node again.
  RealtimeSkeletonInferenceNode& node() {
    return keep(RealtimeSkeletonInferenceNode::create("grp001", ids, registry, rings->to_dto(),
                                                      config, ipc, *bus));
  }
  void request(runtime::FrameNumberInt frame) {
    bus->publish(ProcessFrameNumberTopic, ProcessFrameNumberMessage(frame));
  }
  // The long default covers a first result that has to wait for the model fetch and the session
  // build. A timeout gives nullopt, which tests also use to show that nothing was published.
  std::optional<SkeletonInferenceResultMessage> next_result(double timeout = 120.0) {
    auto message = results->get_message(timeout);
    if (!message) return std::nullopt;
    return SkeletonInferenceResultMessage::from_message(*message);
  }

  std::vector<std::string> ids;
  RealtimePipelineConfig config;
  // Both subscriptions are taken while the fixture is constructed, before a test can create a
  // node, so no early message is missed.
  QueueHandle results = bus->get_subscription(SkeletonInferenceResultTopic);
  QueueHandle timing = bus->get_subscription(PipelineTimingTopic);
};

TEST_F(SkeletonInference, ProcessesTheNewestRequestAndReportsAnUnreadableRingAsNull) {
  test_support::TrackingModelServer models;
  cameras(3);
  for (int frame = 0; frame <= 12; ++frame) {
    write_frame("cam_0", frame, person());
    write_frame("cam_1", frame, person());  // cam_2 never delivers a frame
  }
  auto& inference = node();
  // Both requests are queued after creation has subscribed the node but before its worker starts.
  // It therefore finds 10 and 11 waiting together and must drop 10, whatever the timing.
  request(10);
  request(11);
  inference.start();
  inference.wait_until_ready([] { return std::nullopt; });  // its model fetched

  const auto first = next_result();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->frame_number, 11);
  ASSERT_EQ(first->per_camera_skeleton.size(), 3u);
  for (const auto& id : {"cam_0", "cam_1"}) {
    const auto& observation = first->per_camera_skeleton.at(id);
    ASSERT_TRUE(observation.has_value()) << id;
    EXPECT_EQ(observation->frame_number, 11);
    EXPECT_EQ(observation->stages.at("body").keypoints->n_points(), 133);
  }
  // at() throws on an absent key, so this also proves that the silent camera has an entry, and
  // that the entry is null.
  EXPECT_FALSE(first->per_camera_skeleton.at("cam_2").has_value());
  EXPECT_FALSE(next_result(0.3).has_value()) << "frame 10 was processed too";

  // The timer sends its samples once 5 s have passed, with the next processed frame.
  std::this_thread::sleep_for(5s);
  request(12);
  ASSERT_TRUE(next_result().has_value());
  bool dropped_once = false;
  ASSERT_TRUE(wait_until(
      [&] {
        while (auto message = timing->get_message(0.0)) {
          const auto samples = PipelineTimingMessage::from_message(*message).samples;
          // The list must be exactly one sample of 1.0, for request 10 passed over in favour of
          // 11. It is read before the predict_batch check below, since one message may carry both.
          if (const auto* dropped = samples.get("dropped_frames"))
            dropped_once = *dropped == std::vector<double>{1.0};
          if (samples.get("predict_batch")) return true;
        }
        return false;
      },
      30s));
  EXPECT_TRUE(dropped_once);
  EXPECT_FALSE(runtime::is_set(flag));
}

TEST_F(SkeletonInference, TenCamerasShareOneSessionCappedAtEight) {
  test_support::TrackingModelServer models;
  cameras(10);
  // Ten images exceed this cap, yet the single result must still hold an observation for each of
  // the ten cameras.
  config.skeleton_inference_node_config.max_batch_size = 8;
  for (const auto& id : ids) write_frame(id, 0, person());
  node().start();
  // No wait for readiness is needed: the node subscribed when it was created, so the request stays
  // queued while the model loads.
  request(0);
  const auto result = next_result();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->per_camera_skeleton.size(), 10u);
  for (const auto& [id, observation] : result->per_camera_skeleton) {
    EXPECT_TRUE(observation.has_value()) << id;
  }
  EXPECT_FALSE(runtime::is_set(flag));
}

// An RTMPose stand-in that asks ONNX Runtime for some 400 GB whenever its normalised input holds a
// value above 1 (any bright pixel), and for nothing on the warm-up's zeros.
void serve_memory_hungry_rtmpose(const test_support::TrackingModelServer& models) {
  const auto& model = tracking::RTMPOSE_MODEL_SPECS().at(DEFAULT_RTMPOSE_MODEL_NAME);
  // This replaces the file served for the default model, so it must run before a node starts and
  // fetches it.
  const auto target = models.served_file(*model.source.url);
  // A peak of 1 or less gives 0 steps, so an empty tensor is expanded. A peak of 1.5 gives an
  // excess of 0.5, rounded up to 1 step, hence 100,000,000,000 floats of 4 bytes, or 400 GB. The
  // sum is multiplied by zero but still feeds both outputs, which keeps the allocation on the path
  // to them. The script splits its input on whitespace, so the target path must contain none.
  test_rig::run_python(R"(
import io, sys, zipfile
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
target, h, w = sys.stdin.read().split()
h, w, k = int(h), int(w), 133
init = lambda name, value: numpy_helper.from_array(np.asarray(value), name)
nodes = [
    helper.make_node("ReduceMax", ["input"], ["peak"], keepdims=0),
    helper.make_node("Sub", ["peak", "one"], ["excess"]),
    helper.make_node("Relu", ["excess"], ["positive"]),
    helper.make_node("Ceil", ["positive"], ["steps"]),
    helper.make_node("Cast", ["steps"], ["count"], to=TensorProto.INT64),
    helper.make_node("Mul", ["count", "huge"], ["elements"]),
    helper.make_node("Reshape", ["elements", "one_dim"], ["hungry_shape"]),
    helper.make_node("Expand", ["unit", "hungry_shape"], ["hungry"]),
    helper.make_node("ReduceSum", ["hungry"], ["total"], keepdims=1),
    helper.make_node("Mul", ["total", "nothing"], ["zero"]),
    helper.make_node("Shape", ["input"], ["in_shape"]),
    helper.make_node("Gather", ["in_shape", "first"], ["n"], axis=0),
    helper.make_node("Concat", ["n", "kbx"], ["shape_x"], axis=0),
    helper.make_node("Concat", ["n", "kby"], ["shape_y"], axis=0),
    helper.make_node("Expand", ["zero", "shape_x"], ["simcc_x"]),
    helper.make_node("Expand", ["zero", "shape_y"], ["simcc_y"]),
]
inits = [init("one", np.float32(1.0)), init("huge", np.int64(100_000_000_000)),
         init("one_dim", np.array([1], np.int64)), init("unit", np.array([1.0], np.float32)),
         init("nothing", np.float32(0.0)), init("first", np.array([0], np.int64)),
         init("kbx", np.array([k, 2 * w], np.int64)), init("kby", np.array([k, 2 * h], np.int64))]
graph = helper.make_graph(
    nodes, "hungry_simcc",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 3, h, w])],
    [helper.make_tensor_value_info("simcc_x", TensorProto.FLOAT, ["batch", k, 2 * w]),
     helper.make_tensor_value_info("simcc_y", TensorProto.FLOAT, ["batch", k, 2 * h])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
with zipfile.ZipFile(target, "w") as archive:
    archive.writestr("model/end2end.onnx", model.SerializeToString())
)",
                       target.string() + " " + std::to_string(model.input_size[0]) + " " +
                           std::to_string(model.input_size[1]));
}

TEST_F(SkeletonInference, ThreeMemoryExhaustionsRebuildAndTheFourthEndsThePipeline) {
  test_support::TrackingModelServer models;
  serve_memory_hungry_rtmpose(models);
  cameras(2);
  for (int frame = 0; frame < 4; ++frame) {
    for (const auto& id : ids) write_frame(id, frame, person());
  }
  auto& inference = node();
  inference.start();
  std::vector<std::string> logs;
  // Waits until `text` has been logged `times` times.
  auto logged = [&](const std::string& text, long times = 1) {
    // Drained records stay in logs, so a line read while waiting for another text still counts
    // later. Counting is needed because the rebuild text is the same after each restart.
    return wait_until(
        [&] {
          while (auto record = ipc.ws_queue()->get_message(0.0))
            logs.push_back(record->value("message", ""));
          return std::count_if(logs.begin(), logs.end(), [&](const auto& line) {
                   return line.find(text) != std::string::npos;
                 }) >= times;
        },
        60s);
  };
  for (int frame = 0; frame < 3; ++frame) {
    request(frame);
    EXPECT_TRUE(logged(fmt::format("GPU OOM during inference (restart {}/3)", frame + 1)));
    // The next request must wait for the rebuild. If frames 1 and 2 were both waiting, the node
    // would drop 1 and one exhaustion would be lost from the count.
    EXPECT_TRUE(logged("tracker rebuilt successfully after", frame + 1));
  }
  request(3);
  EXPECT_TRUE(
      logged("RealtimeSkeletonInferenceNode [grp001] exceeded max session restarts — giving up."));
  EXPECT_TRUE(wait_until([&] { return !inference.is_alive(); }, 30s));
  // No result was read earlier in this test, so an empty queue here covers all four frames.
  EXPECT_FALSE(next_result(0.1).has_value());
  EXPECT_TRUE(runtime::is_set(ipc.pipeline_shutdown_flag()));
  EXPECT_FALSE(runtime::is_set(flag));
}

// Never ready: the cause reaches the waiting owner, and the node ends alone.
TEST_F(SkeletonInference, ATrackerThatCannotBeBuiltIsReportedAndEndsOnlyTheNode) {
  test_support::TrackingModelServer models;  // its MediaPipe bundles are placeholders
  cameras(1);
  config.camera_node_config.detector_type = "mediapipe";
  auto& inference = node();
  inference.start();
  // Stays in place if the wait returns without throwing, so the prefix check below then fails and
  // shows that the node became ready.
  std::string cause = "<ready>";
  try {
    inference.wait_until_ready([] { return std::nullopt; });
  } catch (const RuntimeError& error) {
    cause = error.what();
  }
  // rfind from position 0 is a starts-with test; it stops before the complexity value, so the test
  // does not depend on it.
  EXPECT_EQ(
      cause.rfind("RealtimeSkeletonInferenceNode [grp001] could not construct tracker/session "
                  "for MediaPipe (model complexity ",
                  0),
      0u)
      << cause;
  EXPECT_NE(cause.find("is not a MediaPipe task bundle"), std::string::npos) << cause;
  EXPECT_TRUE(wait_until([&] { return !inference.is_alive(); }, 30s));
  // The node was created with readiness awaited, so its owner gets the cause and the pipeline is
  // left running.
  EXPECT_FALSE(runtime::is_set(ipc.pipeline_shutdown_flag()));
  EXPECT_FALSE(runtime::is_set(flag));
}

}  // namespace
}  // namespace quiltra::processing
