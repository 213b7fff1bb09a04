// The websocket of the built `quiltra` program, seen by an independent client (npm "ws" under
// node, server/app/testdata/websocket_client.mjs): the handshake, the state, log records and
// client messages without cameras; frames of three synthetic cameras with back-pressure, display
// sizes and frame rates; clients that reset their connection in the middle of frames while a take
// records; refused origins; and "/shutdown" with clients connected.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/system/subprocess.h"
#include "server/app/process_test_support.h"

namespace quiltra::server {
namespace {

using Json = nlohmann::ordered_json;

// Adds log reading and synthetic cameras to the base fixture. Logs and the cameras' home folder
// both lie below base_folder_.
class WebsocketProcessTest : public WebsocketClientProcessTest {
 protected:
  // The limit covers the whole client run, so the waits and timeouts of a plan have to fit inside
  // it.
  static Json run_client(const Json& plan, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return run_websocket_client(plan, limit);
  }

  // Reads each .log file below the base folder afresh on every call. Directory order is
  // unspecified, so the result suits a search for a substring but not a check of order between
  // files.
  std::string log_text() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_folder_)) {
      if (entry.path().extension() == ".log") {
        std::ifstream file(entry.path());
        text.append(std::istreambuf_iterator<char>(file), {});
      }
    }
    return text;
  }

  // Waits until the log holds `text` (log lines reach the file shortly after they happen).
  bool log_shows(const std::string& text) const {
    // 50 attempts with 100 ms between them give a late line about 5 s to appear, plus the time
    // spent reading.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The server with three synthetic cameras and a home folder of its own.
  std::unique_ptr<ServerProcess> start_with_cameras() {
    // HOME points into the test's own folder, so that a "~" path such as the take test's "~/takes"
    // does not touch the real home.
    const auto home = base_folder_ / "home";
    std::filesystem::create_directories(home);
    return start({"QUILTRA_SYNTHETIC_CAMERAS=3", "HOME=" + home.string()});
  }

  // A camera group of the three synthetic cameras at 640x480; gives the camera ids.
  static std::vector<std::string> open_camera_group() {
    // The fixed resolution is what makes image sizes predictable in the frame test: half of
    // 640x480 is 320x240.
    const Json configs = synthetic_camera_configs([](Json& edited) {
      for (auto& [id, config] : edited.items()) config["resolution"] = {{"height", 480}, {"width", 640}};
    });
    auto applied = testing::http_request(PORT, "POST", "/tamselcam/camera/group/apply",
                                         Json{{"camera_configs", configs}}.dump());
    // An ASSERT cannot be used in a function that returns a value, so a failed request is reported
    // here and the callers assert on the number of ids.
    EXPECT_EQ(applied.status, 200) << applied.body;
    std::vector<std::string> ids;
    for (const auto& [id, config] : configs.items()) ids.push_back(id);
    return ids;
  }
};

// One line per event but log records, for failure messages.
std::string summary(const Json& events) {
  // Keys are printed when present, in the order of the list below, so a frame might read: binary
  // t=1520 frame_number=7 type=0.
  std::string text;
  for (const auto& event : events) {
    if (event.value("message_type", "") == "log_record") continue;
    text += event["kind"].get<std::string>() + " t=" + event["t"].dump();
    for (const char* key : {"message_type", "what", "found", "frame_number", "code", "type", "status"}) {
      if (event.contains(key)) text += std::string(" ") + key + "=" + event[key].dump();
    }
    text += "\n";
  }
  return text;
}

// Type 0 marks an image message; type 3, tested elsewhere, marks keypoints. The kind is checked
// first because reading a missing key of a const Json is undefined.
bool is_frame(const Json& event) { return event["kind"] == "binary" && event["type"] == 0; }

TEST_F(WebsocketProcessTest, HandshakeStateLogRecordsAndClientMessagesWithoutCameras) {
  auto server = start();
  // The unknown and malformed messages stand between pings, so the pong for the last ping shows
  // that the connection survived them all.
  const Json plan = {
      {"steps",
       {{{"waitFor", "app_state"}, {"timeout", 20000}},
        {{"wait", 2500}},
        {{"send", "ping"}},
        {{"send", "pingXYZ"}},
        {{"send", "pong"}},
        {{"send", "hello there"}},
        {{"sendBinary", 10}},
        {{"send", "[1,2]"}},
        {{"send", "{broken"}},
        {{"send", R"({"frameNumber": "x"})"}},
        {{"send", R"({"frameNumber": 3, "displayImageSizes": {"0": {"width": "wide", "height": 1}}})"}},
        {{"send", R"({"other": 1, "keys": 2})"}},
        {{"send", "ping"}},
        {{"wait", 1000}},
        {{"close", 1000}}}}};
  const Json report = run_client(plan);
  const Json& events = events_of(report);
  ASSERT_FALSE(events.empty()) << report.dump();

  // The schemas first, each with its name, points and connections.
  ASSERT_EQ(events[0].value("message_type", ""), "tracker_schemas") << events[0].dump().substr(0, 300);
  // The Json type keeps insertion order, so names follows the order in the message, and the
  // comparison below fails if the schemas are reordered.
  std::vector<std::string> names;
  for (const auto& [name, schema] : events[0]["json"]["schemas"].items()) {
    names.push_back(name);
    EXPECT_EQ(schema["name"], name);
    EXPECT_TRUE(schema["tracked_points"].is_array() && !schema["tracked_points"].empty()) << name;
    EXPECT_TRUE(schema["connections"].is_array()) << name;
    // Exactly name, tracked_points and connections; a further field has to be added to this count.
    EXPECT_EQ(schema.size(), 3u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"rtmpose_wholebody", "mediapipe_wholebody", "canonical_body",
                                             "canonical_hand"}));

  // Then, after any log records, the state once (it does not change).
  int app_states = 0, pongs = 0, log_records = 0;
  // Cleared by an event that comes before the first state and is neither a log record nor text. A
  // "waited" entry is exempt because the client writes it itself when a waitFor step ends.
  bool only_logs_before_state = true;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const Json& event = events[i];
    if (event.value("message_type", "") == "app_state") {
      ++app_states;
      EXPECT_EQ(event["json"]["server_pid"], server->pid());
      EXPECT_EQ(event["json"]["state"], Json::parse(R"({"camera_groups": {}, "realtime_pipelines": []})"));
    } else if (event.value("message_type", "") == "log_record") {
      ++log_records;
      // The count is exact, so adding or removing a field of the log record means changing this
      // number.
      EXPECT_EQ(event["key_count"], 26) << event.dump();
    } else if (event["kind"] == "text") {
      EXPECT_EQ(event["text"], "pong");
      ++pongs;
    } else if (app_states == 0 && event["kind"] != "waited") {
      only_logs_before_state = false;
    }
    EXPECT_NE(event["kind"], "binary") << "no frames without cameras";
    EXPECT_NE(event.value("message_type", ""), "frontend_payload");
  }
  EXPECT_TRUE(only_logs_before_state);
  // The plan keeps the connection open for at least 3.5 s after the first state, which gives a
  // wrongly repeated state time to be counted.
  EXPECT_EQ(app_states, 1);
  EXPECT_GT(log_records, 0);
  EXPECT_EQ(pongs, 3) << "\"ping\", \"pingXYZ\" and the last \"ping\"; nothing for the rest";
  EXPECT_EQ(events.back()["kind"], "close");

  // Each line answers one step of the plan. "{broken" cannot be parsed, while "[1,2]" parses but
  // is no object; "x" is no frame number and "wide" is no width. The last two lines depend on the
  // client having closed, so the search comes after the run.
  for (const std::string line :
       {"Websocket received message: `hello there`", "Received binary websocket message (10 bytes)",
        "Failed to decode JSON message: ", "Ignoring JSON message that is not an object",
        "Ignoring frame acknowledgement whose frameNumber is not a number",
        "Ignoring displayImageSizes that is not a map of camera ids to maps of numbers",
        "Received unhandled JSON message: ['other', 'keys']", "Received websocket disconnect (code=1000)",
        "Websocket closed"}) {
    EXPECT_TRUE(log_shows(line)) << line;
  }
  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);

  // A message above 1 MiB closes that connection with 1009; the server goes on.
  const Json too_big = run_client({{"steps", {{{"waitFor", "app_state"}}, {{"sendRepeat", {"x", (1 << 20) + 1}}},
                                              {{"waitFor", "close"}, {"timeout", 10000}}}}});
  ASSERT_FALSE(events_of(too_big).empty());
  // The close satisfies the waitFor step, and the client then adds its own "waited" entry. The
  // close is therefore not the last event and has to be searched for.
  EXPECT_EQ(events_of(too_big).back()["kind"], "waited");
  bool closed_1009 = false;
  // The kind is tested before the code, since other kinds of event need not have a code.
  for (const auto& event : events_of(too_big)) closed_1009 |= event["kind"] == "close" && event["code"] == 1009;
  EXPECT_TRUE(closed_1009) << too_big.dump().substr(0, 2000);

  // A foreign Origin is refused; the front end's development origin is not.
  const Json foreign = run_client({{"origin", "http://evil.example"}, {"steps", {{{"waitFor", "close"}}}}});
  ASSERT_FALSE(events_of(foreign).empty());
  // The refusal happens during the HTTP handshake, so it is the first event and carries an HTTP
  // status, not a websocket close code.
  EXPECT_EQ(events_of(foreign)[0]["kind"], "refused");
  EXPECT_EQ(events_of(foreign)[0]["status"], 403);
  const Json local = run_client({{"origin", "http://localhost:5173"}, {"steps", {{{"waitFor", "tracker_schemas"}}}}});
  ASSERT_FALSE(events_of(local).empty());
  EXPECT_EQ(events_of(local)[0].value("message_type", ""), "tracker_schemas");

  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Checks flow control by counting the frames between the client's steps, then the layout and size
// of the images, then the pace of the frame-rate messages.
TEST_F(WebsocketProcessTest, FramesOfThreeSyntheticCamerasFollowAcknowledgements) {
  auto server = start_with_cameras();
  const auto camera_ids = open_camera_group();
  ASSERT_EQ(camera_ids.size(), 3u);
  const std::string first_camera = camera_ids.front();

  const Json plan = {
      {"steps",
       {{{"waitFor", "frame"}, {"timeout", 30000}},
        {{"wait", 1500}},  // no acknowledgement: no further frame
        {{"ack", "last"}},
        {{"waitFor", "frame"}},
        {{"ack", "last"}, {"offset", -300}},  // 300 behind: one frame more, and the warning
        {{"waitFor", "frame"}},
        {{"wait", 1500}},
        {{"ack", "last"}, {"sizes", {{first_camera, {{"width", 320}, {"height", 180}}}}}},
        {{"waitFor", "frame"}},
        {{"autoAck", true}},
        {{"wait", 3000}},
        {{"close", 1000}}}}};
  const Json report = run_client(plan);
  const Json& events = events_of(report);

  // Frames in arrival order, and what came between the steps.
  std::vector<Json> frames;
  // Starts with one open phase, and each "waited" event opens another. The four waitFor steps
  // therefore give 1 + 4 = 5 phases; plain wait steps add none.
  std::vector<std::size_t> frames_per_phase(1, 0);
  // Holds the payload whose image has not yet come. It is emptied after each image, so one payload
  // cannot vouch for two images.
  std::optional<Json> pending_payload;
  std::vector<double> framerate_times;
  for (const auto& event : events) {
    if (event["kind"] == "waited") {
      EXPECT_TRUE(event["found"].get<bool>()) << event.dump();
      frames_per_phase.push_back(0);
    }
    if (event.value("message_type", "") == "framerate_update") {
      framerate_times.push_back(event["t"].get<double>());
      for (const char* key : {"backend_framerate", "frontend_framerate"}) {
        EXPECT_EQ(event["json"][key].size(), 10u) << event.dump();
      }
    }
    EXPECT_FALSE(event["kind"] == "binary" && event["type"] == 3) << "no keypoints without a live pipeline";
    if (event.value("message_type", "") == "frontend_payload") {
      const Json& payload = event["json"];
      EXPECT_TRUE(payload["frame_number"].is_number());
      EXPECT_TRUE(payload["camera_group_id"].is_string());
      // Nine fields: the two checked above, the six that are null without a pipeline, and one that
      // is not examined here.
      EXPECT_EQ(payload.size(), 9u);
      for (const char* key : {"pipeline_id", "charuco_overlays", "skeleton_overlays", "center_of_mass", "xcom", "body_kinematics"}) {
        EXPECT_TRUE(payload[key].is_null()) << key;
      }
      pending_payload = payload;
    }
    if (is_frame(event)) {
      // Has to stop the test, because the next line dereferences the optional.
      ASSERT_TRUE(pending_payload) << "the payload comes before its image";
      EXPECT_EQ(event["frame_number"], (*pending_payload)["frame_number"]);
      pending_payload.reset();
      EXPECT_EQ(event["number_of_cameras"], 3);
      // A message is 48 bytes plus, for each camera, 56 bytes and its JPEG. Three JPEGs of 10000
      // bytes give 48 + 3 * 10056 = 30216.
      std::int64_t expected_size = 48;
      for (const auto& camera : event["cameras"]) {
        expected_size += 56 + camera["jpeg"].get<std::int64_t>();
        EXPECT_TRUE(camera["jpeg_starts_ok"].get<bool>());
      }
      EXPECT_EQ(event["size"], expected_size);
      EXPECT_EQ(event["footer_type"], 2);
      frames.push_back(event);
      ++frames_per_phase.back();
    }
  }
  // Phases end where the client waited for a frame: the first frame; after 1.5 s without an
  // acknowledgement, then one, the next frame; after an acknowledgement 300 behind, one frame
  // more; after 1.5 s and an acknowledgement with sizes, the next; then a steady stream.
  ASSERT_EQ(frames_per_phase.size(), 5u) << summary(events);
  EXPECT_EQ(frames_per_phase[0], 1u) << summary(events);
  // This phase includes the 1.5 s without an acknowledgement. A frame sent during that time would
  // be counted here too and make it 2.
  EXPECT_EQ(frames_per_phase[1], 1u) << summary(events);
  EXPECT_EQ(frames_per_phase[2], 1u) << summary(events);
  EXPECT_EQ(frames_per_phase[3], 1u) << summary(events);
  // The floor is low: more than 20 frames in the 3 s of automatic acknowledgement is about 7 per
  // second.
  EXPECT_GT(frames_per_phase[4], 20u) << summary(events);
  // The plan acknowledges the last frame number minus 300, which meets the threshold exactly.
  EXPECT_TRUE(log_shows("Frontend ack lag reached 300 frames (threshold=300) — resetting ack counter"));

  // Display sizes shrink the listed camera's image to fit (never above half size); the others stay at half size.
  const Json& sized = frames[3];
  // The first four phases hold one frame each, so index 3 is the first frame after the
  // acknowledgement with sizes. For the listed camera the factors are 0.5, 0.375 and 0.5; the
  // smallest gives 640 * 0.375 = 240 by 480 * 0.375 = 180.
  for (const auto& camera : sized["cameras"]) {
    if (camera["camera_id"] == first_camera) {
      EXPECT_EQ(camera["width"], 240);  // 640x480 scaled by min(320/640, 180/480, 0.5)
      EXPECT_EQ(camera["height"], 180);
    } else {
      EXPECT_EQ(camera["width"], 320);
      EXPECT_EQ(camera["height"], 240);
    }
  }
  // The frame just before the sizes were sent shows that the first camera too started at half
  // size.
  for (const auto& camera : frames[2]["cameras"]) EXPECT_EQ(camera["width"], 320);
  // Every acknowledgement without sizes clears them: the auto-acknowledged frames are half size.
  for (const auto& camera : frames.back()["cameras"]) EXPECT_EQ(camera["width"], 320);

  ASSERT_FALSE(framerate_times.empty()) << "frame rates while frames flow";
  // Times are in milliseconds as the client saw them. The bound of 200 instead of 250 leaves 50 ms
  // for uneven delivery.
  for (std::size_t i = 1; i < framerate_times.size(); ++i) {
    EXPECT_GE(framerate_times[i] - framerate_times[i - 1], 200) << "at most one frame-rate message per 0.25 s";
  }
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Follows the message order with a small state machine: payload, keypoints, image, then payload
// again.
TEST_F(WebsocketProcessTest, LivePipelineFramesArriveAsPayloadKeypointsImage) {
  auto server = start_with_cameras();
  // Skeleton tracking is switched off, yet a keypoints message is still expected for each frame.
  const Json charuco_only = {{"camera_node_config", {{"skeleton_tracking_enabled", false}}}};
  auto applied = testing::http_request(PORT, "POST", "/quiltra/realtime/apply",
                                       Json{{"cameraConfigs", synthetic_camera_configs()}, {"realtimeConfig", charuco_only}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;

  const Json report = run_client({{"steps",
                                   {{{"waitFor", "frame"}, {"timeout", 60000}},
                                    {{"autoAck", true}},
                                    {{"wait", 3000}},
                                    {{"close", 1000}}}}});
  const Json& events = events_of(report);
  // Per frame: its payload, its keypoints message, its image message, in that order (other
  // messages may come between them).
  enum { PAYLOAD, KEYPOINTS, IMAGE } expected = PAYLOAD;
  std::int64_t frame_number = -1;
  int frames = 0;
  // Each branch sets the next expected state from the message that really came, so the check falls
  // back into step after a mistake. If keypoints are missing, the image fails once and the next
  // payload is judged normally. A frame cut off by the close is no failure, since nothing is
  // checked after the last event.
  for (const auto& event : events) {
    if (event.value("message_type", "") == "frontend_payload") {
      EXPECT_EQ(expected, PAYLOAD) << summary(events);
      EXPECT_TRUE(event["json"]["pipeline_id"].is_string()) << event.dump();
      frame_number = event["json"]["frame_number"];
      expected = KEYPOINTS;
    } else if (event["kind"] == "binary" && event["type"] == 3) {
      EXPECT_EQ(expected, KEYPOINTS) << summary(events);
      expected = IMAGE;
    } else if (is_frame(event)) {
      EXPECT_EQ(expected, IMAGE) << summary(events);
      // Ties the image to the payload before it: after payload 12 the image must carry 12 as well.
      EXPECT_EQ(event["frame_number"], frame_number);
      EXPECT_EQ(event["number_of_cameras"], 3);
      expected = PAYLOAD;
      ++frames;
    }
  }
  EXPECT_GT(frames, 5) << summary(events);
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
}

// Counts of the frames of each video of a take, by ffprobe.
std::vector<std::int64_t> video_frame_counts(const std::filesystem::path& recording) {
  // The counts come in directory order, which is unspecified, so they cannot be matched to
  // cameras; the caller compares them with each other.
  std::vector<std::int64_t> counts;
  for (const auto& entry : std::filesystem::directory_iterator(recording / "synchronized_videos")) {
    if (entry.path().extension() != ".mp4") continue;
    // With -count_frames ffprobe decodes the stream and counts what it gets, instead of relying on
    // a number stored in the container. The csv options reduce the output to the bare number.
    const std::vector<std::string> argv{"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                        entry.path().string()};
    auto probe = runtime::Subprocess::spawn(argv);
    // Output is drained before waiting, since a child blocked on a full pipe would not exit. Each
    // video has its own 60 s.
    probe.drain_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(probe.wait(), 0) << probe.stderr_text();
    // Parses the leading number and ignores the line end. Empty output makes stoll throw, which
    // fails the test.
    counts.push_back(std::stoll(probe.stdout_text()));
  }
  return counts;
}

// Runs in three stages on one server: clients that reset during a take, a new client afterwards,
// and a shutdown with clients still connected.
TEST_F(WebsocketProcessTest, ResettingClientsStopNothingAndShutdownClosesEveryWebsocket) {
  auto server = start_with_cameras();
  ASSERT_EQ(open_camera_group().size(), 3u);

  auto started = testing::http_request(PORT, "POST", "/tamselcam/camera/group/all/record/start",
                                       R"({"recording_name": "churn_take", "recording_directory": "~/takes"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // Blocks until the clients are done, so all their resets fall between the start and the stop of
  // the recording.
  const Json churn = run_client({{"mode", "churn"}, {"clients", 50}, {"seconds", 5}});
  auto stopped = testing::http_request(PORT, "GET", "/tamselcam/camera/group/all/record/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_GE(churn["connections"].get<int>(), 50) << churn.dump();
  EXPECT_GT(churn["frames_seen"].get<int>(), 0) << churn.dump();
  EXPECT_EQ(churn["refused"], 0);

  EXPECT_EQ(testing::http_request(PORT, "GET", "/health").status, 200);
  // lifespan_shutdown logs this text as its first step, so its absence shows that the resets did
  // not set off a shutdown.
  EXPECT_EQ(server->output_so_far().find("Quiltra API shutting down..."), std::string::npos)
      << "the stop flag stayed clear";
  const auto counts = video_frame_counts(stopped.json()[0]["recording_path"].get<std::string>());
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_GT(counts[0], 0);
  // Equal, non-zero counts mean that no camera lost frames the others kept while clients were
  // resetting.
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(counts[0], counts[2]);

  // A fresh client still gets frames.
  const Json fresh = run_client({{"steps", {{{"waitFor", "frame"}, {"timeout", 20000}}}}});
  ASSERT_FALSE(events_of(fresh).empty());
  // The last event is the client's "waited" entry, whose found is true if the frame came within
  // the 20 s.
  EXPECT_TRUE(events_of(fresh).back()["found"].get<bool>());

  // "/shutdown" with two clients connected: both are closed with 1001 and the server ends.
  Json held;
  // The thread writes held, which must not be read before the join. Nothing between here and the
  // join may leave the test, so no ASSERT belongs there: destroying a thread that is still
  // joinable ends the whole process.
  std::thread holder([&] { held = run_client({{"mode", "hold"}, {"clients", 2}, {"seconds", 60}}); });
  // Gives both clients time to connect before the shutdown; the check of "opened" below confirms
  // that they did.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(testing::http_request(PORT, "GET", "/shutdown").status, 200);
  expect_orderly_end(*server);
  holder.join();
  EXPECT_EQ(held["opened"], Json::parse("[true, true]")) << held.dump();
  for (const auto& client : held["clients"]) {
    ASSERT_FALSE(client["events"].empty());
    EXPECT_EQ(client["events"].back()["kind"], "close");
    // 1001 is the websocket code for an endpoint that is going away, in contrast to the 1000 of a
    // normal close.
    EXPECT_EQ(client["events"].back()["code"], 1001);
  }
}

}  // namespace
}  // namespace quiltra::server
