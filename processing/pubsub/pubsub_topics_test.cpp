/*
 * Checks that bus messages survive their codec form, refuse bad field values and fit the queues of
 * their topics. Builder functions make realistic observations, configurations and aggregation
 * outputs, with NaN placed on purpose, and the tests share them. One test sends every sample
 * message to a worker process, which decodes it, encodes it again and returns it for a byte
 * comparison. The others decode within the test process, provoke constructor errors, or publish
 * through a real bus to check message class, size limits and queue depth.
 */
#include "processing/pubsub/pubsub_topics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "processing/pubsub/pubsub_manager.h"
#include "processing/pubsub/topic_queues.h"
#include "processing/testing/shared_memory_check.h"
#include "runtime/errors.h"
#include "runtime/ipc/interprocess_queue_layout.h"
#include "runtime/ipc/test_support.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/types/numbers.h"
#include "source_dir.h"
#include "tracking/io/keypoint_schema.h"

namespace quiltra::processing {
namespace {

using runtime::testing::error_text;
using runtime::NaN;

// Every message kind: its codec form decoded into the record and encoded again.
Message reencoded(std::string_view type, const Message& body) {
  // Each `from_message` is a static function of its own class and returns that class, so a lambda
  // per kind brings them to one signature. The map is built on the first call and kept for the
  // life of the process; its `string_view` keys stay valid because they point at `constexpr`
  // names.
  static const std::map<std::string_view, std::function<Message(const Message&)>> kinds{
      {ProcessFrameNumberMessage::TYPE_NAME,
       [](const Message& m) { return ProcessFrameNumberMessage::from_message(m).to_message(); }},
      {PipelineConfigUpdateMessage::TYPE_NAME,
       [](const Message& m) { return PipelineConfigUpdateMessage::from_message(m).to_message(); }},
      {CameraNodeOutputMessage::TYPE_NAME,
       [](const Message& m) { return CameraNodeOutputMessage::from_message(m).to_message(); }},
      {SkeletonInferenceResultMessage::TYPE_NAME,
       [](const Message& m) {
         return SkeletonInferenceResultMessage::from_message(m).to_message();
       }},
      {VideoNodeOutputMessage::TYPE_NAME,
       [](const Message& m) { return VideoNodeOutputMessage::from_message(m).to_message(); }},
      {AggregationNodeOutputMessage::TYPE_NAME,
       [](const Message& m) { return AggregationNodeOutputMessage::from_message(m).to_message(); }},
      {PipelineTimingMessage::TYPE_NAME,
       [](const Message& m) { return PipelineTimingMessage::from_message(m).to_message(); }},
      {CalibrationRecordingStateMessage::TYPE_NAME,
       [](const Message& m) {
         return CalibrationRecordingStateMessage::from_message(m).to_message();
       }},
      {SkeletonFitterResetMessage::TYPE_NAME,
       [](const Message& m) { return SkeletonFitterResetMessage::from_message(m).to_message(); }},
  };
  // `at` throws `std::out_of_range` for a type without an entry, so a new message kind must be
  // added to the map before it can be a sample in `message_cases`.
  return kinds.at(type)(body);
}

// Reads every message of its subscription, decodes and re-encodes it in this worker process and
// sends it back through "out", until the test sends {"type": "end"}.
const auto& ECHOES =
    runtime::register_worker_entry("test.topics.echoes", [](const runtime::WorkerContext& c) {
      // The keys "in" and "out" must match those the test passes to `create_worker`. The arguments
      // carry only descriptions of the queues, and attaching opens the queues the test created.
      auto in = attach_queue(c.kwargs.at("in"));
      auto out = attach_queue(c.kwargs.at("out"));
      // An empty result after 30 seconds also ends the loop, so the worker does not wait forever
      // when the test stops early on a failed assertion.
      while (auto message = in->get_message(30.0)) {
        const auto type = message->at("type").get<std::string>();
        // The end message carries no "body", so the type has to be tested before the body is read
        // below.
        if (type == "end") return;
        out->put_message({{"type", type}, {"body", reencoded(type, message->at("body"))}}, 30.0);
      }
    });

// Builds an observation with one stage and coordinates that differ for every point: index 2 gets
// (102.5, 199.0, 0.0) and visibility 0.502. Row 0 is then overwritten with NaN and visibility 0,
// so `names` must hold at least one entry.
tracking::Observation observation_with(std::vector<std::string> names, std::int64_t frame,
                                       std::string stage) {
  // The count is taken before `names` is moved into the keypoints further down.
  const auto n = static_cast<Eigen::Index>(names.size());
  Eigen::MatrixXd xyz(n, 3);
  Eigen::VectorXd visibility(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    xyz.row(i) << 100.0 + i * 1.25, 200.0 - i * 0.5, 0.0;
    visibility(i) = 0.5 + 0.001 * i;
  }
  xyz.row(0).setConstant(NaN);  // undetected
  visibility(0) = 0.0;
  tracking::Observation observation;
  observation.frame_number = frame;
  observation.image_size = {1080, 1920};
  tracking::StageObservation s;
  // Copied rather than moved, because `stage` is needed again as the key under which the stage is
  // appended.
  s.name = stage;
  s.bounding_boxes = {tracking::BoundingBox(10, 20, 640, 1000, 0.93)};
  s.keypoints = tracking::Keypoints(std::move(names), xyz, visibility);
  observation.stages.append_new(stage, std::move(s));
  return observation;
}

std::vector<std::string> wholebody_names() {
  return tracking::load_point_names(
      std::string(QUILTRA_SOURCE_DIR) +
      "/data/tracking/keypoint_detectors/rtmpose/wholebody/rtmpose_wholebody.yaml");
}

// Gives 8 board corners and 7 × 4 = 28 marker corners, 36 names in all, running from
// "CharucoCorner-0" to "ArucoMarkerCorner-6-3".
std::vector<std::string> charuco_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("CharucoCorner-" + std::to_string(i));
  for (int m = 0; m < 7; ++m) {
    for (int j = 0; j < 4; ++j) names.push_back(fmt::format("ArucoMarkerCorner-{}-{}", m, j));
  }
  return names;
}

// Several of these values are read back after a round trip in `DecodedRecordsHoldWhatWasSent`,
// among them the 7 by 5 board with 58.0 mm squares and the height of 1620.0, so change both places
// together. Note that `useOutlierRejection` is spelled in camel case here, while the C++ field is
// `use_outlier_rejection`.
RealtimePipelineConfig full_config() {
  auto config = RealtimePipelineConfig::from_json(Json::parse(R"({
    "camera_node_config": {"worker_mode": "thread", "detector_type": "mediapipe",
                           "charuco_board": {"squares_x": 7, "squares_y": 5, "square_length_mm": 58.0},
                           "keypoint_filter_beta": 0.25},
    "aggregator_config": {"calibration_toml_path": "/tmp/cal.toml", "filter_enabled": true,
                          "realtime_filter_config": {"height_mm": 1620.0},
                          "triangulation_config": {"useOutlierRejection": false}},
    "use_centralized_inference": false,
    "skeleton_inference_node_config": {"execution_provider": "cpu", "max_batch_size": 3}})"));
  return config;
}

// The message and both its observations carry the same frame number. The stage names "charuco" and
// "body" are the keys by which a test finds the keypoints again.
CameraNodeOutputMessage camera_output(std::string camera_id, std::int64_t frame,
                                      std::vector<std::string> skeleton_names = wholebody_names()) {
  return CameraNodeOutputMessage(camera_id, frame,
                                 observation_with(charuco_names(), frame, "charuco"),
                                 observation_with(std::move(skeleton_names), frame, "body"));
}

// Fills every field of the record. The camera outputs must be built with frame 12 like the record
// itself, since the constructor refuses an output of another frame.
AggregationNodeOutputMessage aggregation_output(int cameras, std::vector<std::string> names) {
  AggregationNodeOutputFields f;
  f.frame_number = 12;
  f.pipeline_id = "3f2a1b";
  f.pipeline_config = full_config();
  f.camera_group_id = "9c1d2e";
  for (int i = 0; i < cameras; ++i) {
    f.camera_node_outputs.append_new("cam" + std::to_string(i),
                                     camera_output("cam" + std::to_string(i), 12, names));
  }
  for (const auto& name : names) f.keypoints_arrays.append_new(name, {1.0, 2.0, 3.0});
  // A point that is wholly NaN follows the finite ones, while `left_wrist` and the head segment
  // below have NaN in one coordinate only, so both forms pass through the codec.
  f.keypoints_arrays.append_new("CharucoCorner-0", {NaN, NaN, NaN});
  skeleton::CenterOfMassResult com;
  com.total_body_com = {10.0, 20.0, 950.5};
  com.segment_coms.set("head", {1.0, 2.0, NaN});
  com.directly_observed_mass = 0.8;
  com.confidence = skeleton::CoMConfidence::medium;
  f.center_of_mass_result = com;
  f.xcom = skeleton::Point3d{12.5, -3.0, 0.0};
  // The optional has to be given an empty map first; `append_new` through `->` on an absent
  // optional would be undefined behaviour.
  f.skeleton = PointPositions();
  f.skeleton->append_new("left_wrist", {5.0, NaN, 7.0});
  skeleton::BodyKinematicsState kinematics;
  kinematics.center_of_mass = {1.0, 2.0, 3.0};
  kinematics.xcom = skeleton::Point3d{4.0, 5.0, 0.0};
  f.body_kinematics = kinematics;
  return AggregationNodeOutputMessage(std::move(f));
}

// Pairs a label for failure output with a factory. The pointer to the abstract base lets one list
// hold every message kind, and each message is built only when its case runs.
struct MessageCase {
  std::string name;
  std::function<std::unique_ptr<TopicMessageABC>()> make;
};

// Samples of every message kind, most kinds both filled and with their optional parts absent, so
// that absence has to survive the codec as well as values do.
std::vector<MessageCase> message_cases() {
  auto info = camera::RecordingInfo::create("calibration_take", "/tmp/recordings", "uuid-1", 2);
  return {
      {"FrameNumber", [] { return std::make_unique<ProcessFrameNumberMessage>(7); }},
      {"FullConfig", [] { return std::make_unique<PipelineConfigUpdateMessage>(full_config()); }},
      {"AbsentConfig", [] { return std::make_unique<PipelineConfigUpdateMessage>(); }},
      {"CameraOutputWithNaNPoints",
       [] { return std::make_unique<CameraNodeOutputMessage>(camera_output("a1b2", 4)); }},
      {"CameraOutputAbsentObservations",
       [] { return std::make_unique<CameraNodeOutputMessage>("a1b2", 4); }},
      {"InferenceResult",
       [] {
         tracking::OrderedMap<std::optional<tracking::Observation>> per_camera;
         per_camera.append_new("cam1", observation_with(wholebody_names(), 5, "body"));
         // cam1 goes in before cam0, so insertion order differs from name order, and cam0 has an
         // entry without an observation.
         per_camera.append_new("cam0", std::nullopt);
         return std::make_unique<SkeletonInferenceResultMessage>(5, std::move(per_camera));
       }},
      {"VideoOutput",
       [] {
         return std::make_unique<VideoNodeOutputMessage>(
             "0", 99, observation_with(wholebody_names(), 99, "body"));
       }},
      {"VideoOutputAbsent", [] { return std::make_unique<VideoNodeOutputMessage>("0", 0); }},
      {"AggregationFull",
       [] {
         return std::make_unique<AggregationNodeOutputMessage>(
             aggregation_output(3, wholebody_names()));
       }},
      {"AggregationMinimal", [] { return std::make_unique<AggregationNodeOutputMessage>(); }},
      {"Timing",
       [] {
         auto timing = std::make_unique<PipelineTimingMessage>();
         timing->node_kind = "camera";
         timing->node_label = "camera-cam0";
         timing->camera_id = "cam0";
         timing->samples.append_new("grab", {1.5, 2.25, NaN});
         // A stage without samples stands beside one that holds a NaN, so the codec meets both an
         // empty and a non-finite list.
         timing->samples.append_new("empty", {});
         return timing;
       }},
      {"TimingWithoutCamera", [] { return std::make_unique<PipelineTimingMessage>(); }},
      {"CalibrationStarted",
       [info] {
         auto state = std::make_unique<CalibrationRecordingStateMessage>();
         state->recording_info = info;
         state->is_active = true;
         return state;
       }},
      {"CalibrationStopped", [] { return std::make_unique<CalibrationRecordingStateMessage>(); }},
      {"FitterReset", [] { return std::make_unique<SkeletonFitterResetMessage>(); }},
  };
}

class TopicMessages : public test_support::SharedMemoryCheckedTest {};

// Uses a real worker process, so the messages truly leave this address space. Sending and
// receiving alternate, so at most one sample is under way and a failure belongs to the case named
// by the trace.
TEST_F(TopicMessages, EveryMessageCrossesAProcessUnchanged) {
  auto flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry(flag, runtime::WorkerMode::PROCESS);
  auto in =
      std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(4, 4 << 20));
  auto out =
      std::make_shared<runtime::InterprocessQueue>(runtime::InterprocessQueue::create(4, 4 << 20));
  auto worker = registry.create_worker(ECHOES, "echo", nullptr, true,
                                       {{"in", queue_argument(in)}, {"out", queue_argument(out)}});
  worker->start();
  for (const auto& c : message_cases()) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    const auto body = message->to_message();
    ASSERT_TRUE(in->put_message({{"type", message->type_name()}, {"body", body}}, 30.0));
    auto echoed = out->get_message(30.0);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->at("type"), message->type_name());
    // Encoded bytes are compared instead of the decoded values, because NaN never equals itself
    // and a value comparison would fail on correct data.
    EXPECT_EQ(runtime::encode_message(echoed->at("body")), runtime::encode_message(body));
  }
  // The worker leaves its loop only on this message or a timeout, so it has to be sent before the
  // join. Exit code 0 then shows that the entry function returned normally.
  in->put_message({{"type", "end"}}, 30.0);
  ASSERT_TRUE(worker->join(30.0));
  EXPECT_EQ(worker->exitcode(), 0);
}

// Reads single fields after a round trip. The byte comparison of the echo test cannot notice a
// field that `to_message` and `from_message` both leave out, since the two encodings would still
// agree.
TEST_F(TopicMessages, DecodedRecordsHoldWhatWasSent) {
  const auto sent = aggregation_output(2, wholebody_names());
  const auto got = AggregationNodeOutputMessage::from_message(
      runtime::decode_message(runtime::encode_message(sent.to_message())));
  EXPECT_EQ(got.camera_ids(), (std::vector<std::string>{"cam0", "cam1"}));
  EXPECT_TRUE(std::isnan(got.keypoints_arrays.at("CharucoCorner-0")[1]));
  // The first key must still be the first name, which shows that the order of insertion is kept.
  EXPECT_EQ(got.keypoints_arrays.begin()->first, wholebody_names().front());
  // Row 0 is the one `observation_with` sets to NaN, here read from the innermost level of
  // nesting: record, camera output, observation, stage, keypoints.
  EXPECT_TRUE(std::isnan(
      got.camera_node_outputs.at("cam1").skeleton_observation->stages.at("body").keypoints->xyz()(
          0, 0)));
  EXPECT_EQ(got.center_of_mass_result->confidence, skeleton::CoMConfidence::medium);
  EXPECT_TRUE(std::isnan((*got.center_of_mass_result->segment_coms.find("head"))(2)));
  EXPECT_EQ(got.xcom, (skeleton::Point3d{12.5, -3.0, 0.0}));
  EXPECT_EQ(got.pipeline_config->camera_node_config.tracker_board(),
            tracking::CharucoBoardDefinition(7, 5, 58.0));
  EXPECT_EQ(got.pipeline_config->aggregator_config.realtime_filter_config.height_mm, 1620.0);
  EXPECT_FALSE(got.pipeline_config->aggregator_config.triangulation_config.use_outlier_rejection);
  EXPECT_EQ(got.body_kinematics->xcom, (skeleton::Point3d{4.0, 5.0, 0.0}));
}

TEST_F(TopicMessages, ConstructionErrors) {
  const std::string negative = "frame_number must be >= 0, got -1";
  EXPECT_EQ(error_text<ValueError>([] { ProcessFrameNumberMessage(-1); }), negative);
  EXPECT_EQ(error_text<ValueError>([] { CameraNodeOutputMessage("a", -1); }), negative);
  EXPECT_EQ(error_text<ValueError>([] { SkeletonInferenceResultMessage(-1); }), negative);
  EXPECT_EQ(error_text<ValueError>([] { VideoNodeOutputMessage("a", -1); }), negative);
  AggregationNodeOutputFields negative_fields;
  negative_fields.frame_number = -1;
  // The braces matter: with parentheses the statement would declare a new variable called
  // `negative_fields`, built from default fields, and nothing would throw. The same holds for
  // `mismatched` below.
  EXPECT_EQ(error_text<ValueError>([&] { AggregationNodeOutputMessage{negative_fields}; }),
            negative);
  // Decoding must apply the same check as direct construction, so a negative number arriving from
  // another process is refused with the same text.
  EXPECT_EQ(error_text<ValueError>([] {
              ProcessFrameNumberMessage::from_message({{"frame_number", -1}});
            }),
            negative);
  // cam0 agrees with frame 5 and cam1 does not, so the check has to go past the first entry and
  // name the camera at fault.
  AggregationNodeOutputFields mismatched;
  mismatched.frame_number = 5;
  mismatched.camera_node_outputs.append_new("cam0", CameraNodeOutputMessage("cam0", 5));
  mismatched.camera_node_outputs.append_new("cam1", CameraNodeOutputMessage("cam1", 4));
  EXPECT_EQ(error_text<ValueError>([&] { AggregationNodeOutputMessage{mismatched}; }),
            "CameraNodeOutputMessage for camera cam1 has frame number 4 which does not match "
            "AggregationNodeOutputMessage frame number 5");
  // A number in place of the camera id must surface as `ValueError`, not as an exception type of
  // the JSON library.
  EXPECT_THROW(CameraNodeOutputMessage::from_message({{"camera_id", 3}}), ValueError);
}

TEST_F(TopicMessages, TheBusHoldsTheNineTopicsAndChecksMessageClassAndSize) {
  auto flag = runtime::SharedFlag::create(0);
  auto bus = PubSubTopicManager::create(flag);
  for (const auto* topic :
       {&ProcessFrameNumberTopic, &PipelineConfigUpdateTopic, &CameraNodeOutputTopic,
        &SkeletonInferenceResultTopic, &VideoNodeOutputTopic, &AggregationNodeOutputTopic,
        &PipelineTimingTopic, &CalibrationRecordingStateTopic, &SkeletonFitterResetTopic}) {
    EXPECT_NO_THROW(find_topic(bus->topics(), *topic)) << topic->name;
    // Topics are told apart by address. A maximum size of 0 means unbounded, which only the video
    // topic uses; the other eight hold 100 messages.
    EXPECT_EQ(topic->queue_maxsize, topic == &VideoNodeOutputTopic ? 0u : 100u) << topic->name;
  }
  EXPECT_EQ(CameraNodeOutputTopic.name, "CameraNodeOutputTopic");
  EXPECT_EQ(error_text<TypeError>(
                [&] { bus->publish(ProcessFrameNumberTopic, CameraNodeOutputMessage("a", 1)); }),
            "Message must be of type ProcessFrameNumberMessage, got CameraNodeOutputMessage");

  // The largest messages (eight cameras, MediaPipe-sized whole-body sets of long names) fit.
  std::vector<std::string> large_names;
  // The zero padding gives every name the same length of 25 characters, so the message size
  // depends only on the number of points and cameras.
  for (int i = 0; i < 240; ++i)
    large_names.push_back(fmt::format("right_hand_thumb_tip_{:04d}", i));
  // Measures the encoded form, the same bytes that are checked against the topic's limit when a
  // message is put.
  const auto size = [](const TopicMessageABC& m) {
    return runtime::encode_message(m.to_message()).size();
  };
  EXPECT_LE(size(aggregation_output(8, large_names)), AggregationNodeOutputTopic.max_message_bytes);
  EXPECT_LE(size(camera_output("cam0", 1, large_names)), CameraNodeOutputTopic.max_message_bytes);
  EXPECT_LE(size(PipelineConfigUpdateMessage(full_config())),
            PipelineConfigUpdateTopic.max_message_bytes);
  tracking::OrderedMap<std::optional<tracking::Observation>> eight;
  for (int i = 0; i < 8; ++i)
    eight.append_new("cam" + std::to_string(i), observation_with(large_names, 1, "body"));
  EXPECT_LE(size(SkeletonInferenceResultMessage(1, eight)),
            SkeletonInferenceResultTopic.max_message_bytes);
  // A hundred of them are queued without loss.
  auto subscription = bus->get_subscription(AggregationNodeOutputTopic);
  const auto largest = aggregation_output(8, large_names);
  // Nothing is read until all hundred are published, so they must wait in the queue together. That
  // is exactly the topic's maximum of 100, at the largest expected size.
  for (int i = 0; i < 100; ++i) bus->publish(AggregationNodeOutputTopic, largest);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(subscription->get_message(30.0).has_value()) << i;

  // One larger than a whole queue is refused at its put, with the sizes.
  std::vector<std::string> huge_names(60000, "a_very_long_point_name_for_a_huge_message");
  const auto huge = camera_output("cam0", 1, huge_names);
  const auto text =
      error_text<MessageTooLargeError>([&] { bus->publish(CameraNodeOutputTopic, huge); });
  // The expected text is computed from the live sizes, so it follows changes to the codec or the
  // topic. The usable limit is the queue's capacity less the bytes that frame one message.
  EXPECT_EQ(text,
            fmt::format("CameraNodeOutputMessage of {} bytes is larger than a queue of "
                        "CameraNodeOutputTopic ({} bytes)",
                        size(huge),
                        CameraNodeOutputTopic.queue_capacity_bytes() - runtime::QUEUE_FRAME_BYTES));
  bus->close();
}

}  // namespace
}  // namespace quiltra::processing
