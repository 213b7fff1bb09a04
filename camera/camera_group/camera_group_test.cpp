// Camera groups and their manager over synthetic cameras and microphones, with real capture
// worker processes of this test program and real video files.
#include "camera/camera_group/camera_group.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "camera/camera_group/camera_group_manager.h"
#include "runtime/ipc/test_support.h"
#include "runtime/logs/logging_config.h"
#include "runtime/system/subprocess.h"
#include "runtime/utilities/async_waits.h"
#include "runtime/utilities/waits.h"
#include "testing/process_table.h"
#include "testing/scratch_folder.h"

// Drives camera groups and their manager end to end, with capture workers in processes of their
// own, and checks results in shared memory, video files and tables. The environment is set before
// the call that either plays a child role or runs the tests, so the worker processes inherit four
// synthetic cameras and one microphone. Most tests share a pattern: make a group, wait until its
// newest common frame has advanced, send a request through run() on the one event loop, then
// inspect the state and files left behind. The system stop flag lives in the fixture's worker
// registry, and tests finish by checking that a failed or closed group did not raise it.
int main(int argc, char** argv) {
  ::setenv("QUILTRA_SYNTHETIC_CAMERAS", "4", 1);
  ::setenv("QUILTRA_SYNTHETIC_MICROPHONES", "1", 1);
  return quiltra::runtime::testing::child_role_or_test_main(argc, argv);
}

namespace quiltra::camera {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::is_set;
using runtime::testing::error_text;

// Holds every camera at frames 41 and 300 until the group pauses it, so the highest frame count
// a pause finds is exactly that frame.
const runtime::WorkerEntry& HOLD_AT_41_AND_300 = runtime::register_worker_entry(
    "test.camera_group.hold_at_41_and_300", [](const runtime::WorkerContext& context) {
      // The hook below refers to args and status by reference. Both are locals of this entry and
      // outlive it, because the worker method returns before they go out of scope.
      const auto args = CaptureWorkerArgs::from_kwargs(context.kwargs);
      const auto& status = args.orchestrator.status(args.camera_id);
      CaptureWorkerOptions options;
      options.after_frame_published = [&](const FrameRecord& record) {
        // Any other frame passes at once. At these two the worker stays in the hook until the
        // group asks for a pause, or until the worker is told not to continue, so closing a group
        // also frees a camera that is held here.
        if (record.frame_number() != 41 && record.frame_number() != 300) return;
        while (!is_set(status.should_pause) && args.ipc.should_continue()) runtime::wait_1ms();
      };
      opencv_camera_worker_method(args, options);
    });

// Camera "mute" captures and records like the others but its reports of finished takes reach
// nobody.
const runtime::WorkerEntry& ONE_MUTE = runtime::register_worker_entry(
    "test.camera_group.one_mute", [](const runtime::WorkerContext& context) {
      auto args = CaptureWorkerArgs::from_context(context);
      // The choice rests on the camera id alone: a group mixes normal and silent cameras under
      // this one entry, and any id other than "mute" keeps its subscriptions.
      if (args.camera_id == "mute") {
        args.ipc.pubsub->topic(pubsub::TopicTypes::RECORDING_FINISHED)
            .attach_subscriptions(nlohmann::ordered_json::array());
      }
      opencv_camera_worker_method(args);
    });

// Builds settings that tests may still alter before use. The resolution is given height first: the
// default preview checked further down is 160 wide and 120 high, half of 320 by 240.
CameraConfig synthetic_config(const std::string& camera_id, int camera_index) {
  CameraConfig config{.camera_id = camera_id, .camera_index = camera_index,
                      .resolution = {240, 320}};
  config.framerate = 200;
  // The writer that keeps every frame at any measured frame rate (the synthetic cameras' measured
  // rate swings on a loaded machine).
  config.writer_fourcc = std::string(FFMPEG_H264_FOURCC);
  // Checks one camera by itself. Two cameras with the same device index pass here and are refused
  // only when the group or manager sees them together.
  return config.validate();
}

// Maps each id to its settings. A repeated id would replace the earlier one, while a repeated
// device index is kept, which the tests of clashing indexes rely on.
CameraConfigs configs_of(std::initializer_list<std::pair<std::string, int>> cameras) {
  CameraConfigs configs;
  for (const auto& [camera_id, index] : cameras) configs[camera_id] = synthetic_config(camera_id, index);
  return configs;
}

// One event loop for the whole test: work handed to a group's thread may still hold the loop's
// executor for a moment after the coroutine that awaited it has ended.
asio::io_context test_loop;

// Runs one coroutine on the test's event loop until it ends; returns its result or raises.
template <class T>
T run(asio::awaitable<T> work) {
  // A loop that ran out of work in an earlier call stays stopped and would return from every run
  // call without running a handler, so it is restarted before new work is added.
  test_loop.restart();
  // While the coroutine waits for another thread, the loop itself may hold no work. The guard
  // keeps it from stopping in that gap, which would leave the wait below spinning and the
  // coroutine never resumed.
  auto guard = asio::make_work_guard(test_loop);
  // The future carries either the result or the exception. It is polled between steps of at most
  // 10 ms, so the end of the coroutine is noticed even when no further handler arrives.
  auto future = asio::co_spawn(test_loop, std::move(work), asio::use_future);
  while (future.wait_for(0s) != std::future_status::ready) test_loop.run_one_for(10ms);
  // Rethrows in the test's thread whatever the coroutine threw, which is how the tests can check
  // the error text of an asynchronous request.
  return future.get();
}

// Owns what a group needs to outlive it: the registry with the stop flag and heartbeat, the groups
// a test starts, and a scratch folder for takes. Tests that use a manager hand it the same
// registry.
class CameraGroupTest : public testing::Test {
 protected:
  CameraGroupTest()
      : registry_(std::make_shared<runtime::WorkerRegistry>(runtime::SharedFlag::create(0),
                                                            runtime::WorkerMode::PROCESS)) {
    // Runs before any group exists, since each group is given the registry's heartbeat timestamp
    // when it is made.
    registry_->start_heartbeat();
  }
  // Closes the groups that a test left open, including after a failed ASSERT that ended the test
  // early.
  ~CameraGroupTest() override {
    for (auto& group : groups_) {
      // A close empties the worker map, so groups the test has already closed are passed over here
      // instead of being closed twice.
      if (group->cameras && !group->cameras->camera_workers.empty()) {
        // An exception leaving a destructor would end the whole test program. A failed close is
        // therefore dropped, and the remaining groups still get theirs.
        try {
          run(group->close());
        } catch (const std::exception&) {
        }
      }
    }
  }

  // Returns once start() has ended, which does not mean that frames have arrived: callers wait for
  // a frame number or for alive() before relying on the cameras.
  std::shared_ptr<CameraGroup> started_group(
      const CameraConfigs& configs, const runtime::WorkerEntry& entry = capture_worker_entry()) {
    auto group = CameraGroup::create(configs, registry_->heartbeat_timestamp(), kill_flag(),
                                     *registry_, entry);
    // Stored before the start, so that the destructor still closes the group's workers if start()
    // throws.
    groups_.push_back(group);
    run(group->start());
    return group;
  }
  // The flag shared by the whole system. A test that finds it clear at its end has shown that the
  // failure or close stayed within the group.
  const runtime::SharedFlag& kill_flag() const { return registry_->global_kill_flag(); }

  // Polls until `done` or about 60 s.
  static bool wait_until(const std::function<bool()>& done) {
    // 6000 rounds of 10 ms make the 60 s, plus the time the checks take. The condition is tried
    // before the first sleep. The event loop does not run meanwhile, so the condition has to come
    // true through other threads or processes.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      runtime::wait_10ms();
    }
    return false;
  }
  // Gives -1 while the group has no shared memory, as after a close, so that a wait for any frame
  // number from 0 up simply goes on instead of reading an empty optional.
  static std::int64_t newest_common_frame(CameraGroup& group) {
    return group.shm ? group.shm->latest_multiframe_number() : -1;
  }

  std::shared_ptr<runtime::WorkerRegistry> registry_;
  // Declared after the registry and so destroyed before it: the groups hold on to the registry's
  // flag and heartbeat for as long as they live.
  std::vector<std::shared_ptr<CameraGroup>> groups_;
  test_helpers::ScratchFolder folder_{"camera_group"};
};

// Frame count of a video as ffprobe decodes it.
std::int64_t ffprobe_frame_count(const fs::path& video) {
  // With -count_frames the stream is decoded to its end, so the number is of frames that can
  // really be read and not a figure from the container. The csv=p=0 format prints the bare number;
  // empty output makes stoll throw and fails the test.
  const std::vector<std::string> argv{"/usr/bin/ffprobe", "-v",  "error", "-select_streams",
                                      "v:0",  "-count_frames", "-show_entries",
                                      "stream=nb_read_frames", "-of", "csv=p=0", video.string()};
  const auto output = runtime::run_program(argv);
  return std::stoll(output.stdout_text);
}

// Duration of a video or sound file by its container, as ffprobe reads it.
double ffprobe_duration(const fs::path& file) {
  const std::vector<std::string> argv{"/usr/bin/ffprobe", "-v",  "error",   "-show_entries",
                                      "format=duration",  "-of", "csv=p=0", file.string()};
  return std::stod(runtime::run_program(argv).stdout_text);
}

// "first last rows consecutive" of one numbered column per table, read with pandas.
std::vector<std::string> table_summaries(
    const std::vector<std::pair<fs::path, std::string>>& tables_and_columns) {
  // Under -c Python puts "-c" in argv[0], so the odd places hold paths and the even ones columns.
  // A column running 44, 45, up to 302 prints "44 302 259 True"; one gap or repeat makes a
  // difference other than 1 and turns the last word to False.
  std::vector<std::string> argv{
      "/usr/bin/python3", "-c",
      "import sys, pandas as p\n"
      "for path, column in zip(sys.argv[1::2], sys.argv[2::2]):\n"
      "    c = p.read_csv(path)[column]\n"
      "    print(int(c.iloc[0]), int(c.iloc[-1]), len(c), bool((c.diff().dropna() == 1).all()))\n"};
  // Path and column have to alternate, because the script pairs them by position. One run of
  // Python reads all the tables, which saves starting pandas for each.
  for (const auto& [table, column] : tables_and_columns) {
    argv.push_back(table.string());
    argv.push_back(column);
  }
  std::vector<std::string> lines;
  std::istringstream text(runtime::run_program(argv).stdout_text);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// (width, height) of every frame header of an image message, in camera order.
std::vector<std::pair<int, int>> frame_sizes(const FrontendImageMessage& message) {
  // Walks the message as it is laid out: a header, then for each camera a frame header followed by
  // its JPEG bytes, then a footer. It also checks that every frame carries the message's own frame
  // number.
  const auto& bytes = message.payload_bytes;
  FrontendPayloadHeaderFooter header;
  // Copied out instead of cast, because the byte buffer gives no promise of alignment for the
  // structure.
  std::memcpy(&header, bytes.data(), sizeof(header));
  std::vector<std::pair<int, int>> sizes;
  std::size_t offset = sizeof(header);
  for (int i = 0; i < header.number_of_cameras; ++i) {
    FrontendFrameHeader frame;
    std::memcpy(&frame, bytes.data() + offset, sizeof(frame));
    EXPECT_EQ(frame.frame_number, message.frame_number);
    sizes.emplace_back(frame.image_width, frame.image_height);
    // The JPEG length varies from camera to camera, so the next frame header can only be found by
    // adding this one's length.
    offset += sizeof(frame) + frame.jpeg_string_length;
  }
  // Header and footer share one type, so after the last image exactly sizeof(header) bytes must
  // remain. A wrong length or camera count shows up here.
  EXPECT_EQ(offset + sizeof(header), bytes.size());
  return sizes;
}

// Lists one level only, and folders count as names too: "camera_timestamps" is expected among the
// tables of a take. A missing folder throws, so a test that allows for one checks first.
std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Takes one group through its whole life: start, a partial settings update, two refused updates,
// the state report, pause and resume, and a close during which the event loop must stay
// responsive.
TEST_F(CameraGroupTest, StartUpdateOneCameraAndState) {
  auto group = started_group(configs_of({{"cam_a", 0}, {"cam_b", 1}}));
  EXPECT_TRUE(group->started);
  ASSERT_TRUE(group->shm.has_value());
  EXPECT_EQ(group->camera_ids(), (std::vector<std::string>{"cam_a", "cam_b"}));
  // Having five or more common frames shows that both cameras deliver, since the number counts
  // frames that every camera has reached.
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 5 && group->alive(); }));
  const auto frames = group->get_latest_frames();
  ASSERT_NE(frames, nullptr);
  EXPECT_EQ(frames->size(), 2u);

  // Only cam_a changes; cam_b keeps its settings and its place.
  CameraConfigs update;
  update["cam_a"] = synthetic_config("cam_a", 0);
  update["cam_a"].rotation = RotationTypes::CLOCKWISE_90;
  update["cam_a"].exposure = -6;
  update["cam_a"].exposure_mode = "MANUAL";
  // A copy, not a reference: the group's own settings are about to be updated, and the comparison
  // afterwards needs the values from before.
  const CameraConfig cam_b_before = group->configs.at("cam_b");
  const auto updated = run(group->update_camera_settings(update));
  EXPECT_EQ(updated.at("cam_a").rotation, RotationTypes::CLOCKWISE_90);
  EXPECT_EQ(updated.at("cam_a").exposure, -6);
  EXPECT_EQ(updated.at("cam_b"), cam_b_before);
  EXPECT_EQ(group->camera_ids(), (std::vector<std::string>{"cam_a", "cam_b"}));

  // A camera outside the group, and a camera taking another's device, fail the request alone.
  CameraConfigs stranger;
  // Device 3 is free and exists, so the unknown id is the only reason left for refusing this
  // request.
  stranger["cam_z"] = synthetic_config("cam_z", 3);
  EXPECT_NE(error_text<ValueError>([&] { run(group->update_camera_settings(stranger)); })
                .find("Camera cam_z is not in camera group"),
            std::string::npos);
  CameraConfigs clash;
  // Device 0 belongs to cam_a, which the request does not mention. The indexes must therefore be
  // checked on the merged settings of the group, not on the request alone.
  clash["cam_b"] = synthetic_config("cam_b", 0);
  EXPECT_NE(error_text<ValueError>([&] { run(group->update_camera_settings(clash)); })
                .find("Camera indexes must be unique"),
            std::string::npos);
  EXPECT_FALSE(is_set(kill_flag()));

  const nlohmann::ordered_json state = group->to_state();
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  // The keys are compared as a list, so their order is part of what is checked as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "configs", "cameras", "alive",
                                            "recording_in_progress", "paused"}));
  EXPECT_EQ(state["id"], group->id());
  EXPECT_EQ(state["id"].get<std::string>().size(), 6u);
  // The rotation is written as a number, and 0 stands for the CLOCKWISE_90 set above, not for an
  // unrotated picture.
  EXPECT_EQ(state["configs"]["cam_a"]["rotation"], 0);
  EXPECT_EQ(state["configs"]["cam_b"]["camera_index"], 1);
  const auto& camera = state["cameras"]["cam_b"];
  keys.clear();
  for (const auto& [key, value] : camera.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "name", "alive", "status", "error"}));
  EXPECT_GT(camera["pid"].get<long>(), 0);
  EXPECT_EQ(camera["name"], "Camera1-cam_b-Worker");
  EXPECT_EQ(camera["alive"], true);
  // Compared as text, which fixes the order of the keys and the exact form of the values that a
  // reader of the state receives.
  EXPECT_EQ(camera["status"].dump(),
            R"({"connected":true,"closed":false,"recording_in_progress":false,"is_paused":false,"error":false})");
  EXPECT_TRUE(camera["error"].is_null());
  EXPECT_EQ(state["alive"], true);
  EXPECT_EQ(state["recording_in_progress"], false);
  EXPECT_EQ(state["paused"], false);

  // One call toggles: the first pauses a running group and the second lets it run again, so the
  // calls have to come in pairs.
  run(group->pause_unpause());
  EXPECT_EQ(nlohmann::ordered_json(group->to_state())["paused"], true);
  EXPECT_FALSE(group->get_latest_frontend_payload(-1).has_value());  // paused cameras are not ready
  run(group->pause_unpause());
  EXPECT_EQ(nlohmann::ordered_json(group->to_state())["paused"], false);

  // The event loop keeps serving while the cameras end on the group's worker thread.
  auto& io = test_loop;
  // This part drives the loop directly instead of through run(), because two coroutines must share
  // it. No work guard is needed: run() returns when both have ended.
  io.restart();
  int ticks = 0;
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await group->close();
    closed = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Both coroutines run on the thread inside io.run(), so a plain bool is enough to pass the end
    // of the close from one to the other.
    while (!closed) {
      ++ticks;
      // The state must remain readable at every moment of the close, while the cameras are being
      // taken down on another thread.
      EXPECT_EQ(nlohmann::ordered_json(group->to_state())["id"], group->id());
      co_await runtime::await_1ms();
    }
  }, asio::detached);
  io.run();
  // If close() blocked the loop, the second coroutine would get at most one turn around the close.
  // More than one tick shows that they were interleaved.
  EXPECT_GT(ticks, 1);
  EXPECT_FALSE(group->shm.has_value());
  EXPECT_TRUE(group->cameras->camera_workers.empty());
  EXPECT_FALSE(is_set(kill_flag()));
}

// The parameter is the microphone's device index; -1 records no sound.
class RecordingWindow : public CameraGroupTest, public testing::WithParamInterface<int> {};

// Pins down the arithmetic of a take. With the cameras held at 41 recording starts at 41 + 3 = 44,
// and with them held at 300 it ends before 300 + 3 = 303. That leaves frames 44 to 302, 303 - 44 =
// 259 of them, which the videos, tables and statistics must all agree on.
TEST_P(RecordingWindow, CountsFrom41To300GiveFrames44To302Everywhere) {
  const int mic_device_index = GetParam();
  auto group = started_group(configs_of({{"cam_a", 0}, {"cam_b", 1}}), HOLD_AT_41_AND_300);
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 41; }));
  ASSERT_TRUE(wait_until([&] { return group->alive(); }));

  // Held at frame 41: the newest common frame comes twice; older frames by number, newer none.
  for (int i = 0; i < 2; ++i) {
    const auto latest = group->get_latest_frontend_payload(41);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->frame_number, 41);
    EXPECT_EQ(frame_sizes(*latest), (std::vector<std::pair<int, int>>{{160, 120}, {160, 120}}));
  }
  // The sizes are wanted widths and heights per camera. 80 by 60 is met exactly, while 0.4 by 0.4
  // would round to nothing and comes out as one pixel each way.
  const DisplayImageSizes sizes{{"cam_a", {80.0, 60.0}}, {"cam_b", {0.4, 0.4}}};
  const auto older = group->get_frontend_payload_by_frame_number(10, sizes);
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->frame_number, 10);
  EXPECT_EQ(frame_sizes(*older), (std::vector<std::pair<int, int>>{{80, 60}, {1, 1}}));
  EXPECT_GT(older->multi_frame_timestamp_ns, 0.0);
  // Frame 42 cannot exist yet, as both workers wait in the hook after publishing 41.
  EXPECT_FALSE(group->get_frontend_payload_by_frame_number(42).has_value());

  const auto info = RecordingInfo::create("take", folder_.string(), std::nullopt, mic_device_index);
  // The pause that this request makes is also what releases the workers from frame 41, so no
  // separate step is needed to let them go on.
  run(group->start_recording(info));
  EXPECT_EQ(group->cameras->orchestrator.first_recording_frame_number.load(), 44);
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 300; }));

  const auto stopped = run(group->stop_recording());
  const auto& recorded = stopped.info;
  const auto& stats = stopped.stats.value();
  // The end is exclusive: 303 is the first frame that is not recorded, and the last one in the
  // videos is 302.
  EXPECT_EQ(group->cameras->orchestrator.last_recording_frame_number.load(), 303);
  EXPECT_EQ(recorded, info);
  EXPECT_EQ(stats.number_of_cameras, 2);
  EXPECT_EQ(stats.number_of_frames, 259);

  const fs::path take = folder_.path() / "take";
  const fs::path videos = take / "synchronized_videos";
  std::vector<std::pair<fs::path, std::string>> tables;
  for (const auto& [camera_id, index] : {std::pair{"cam_a", 0}, std::pair{"cam_b", 1}}) {
    const auto video = videos / fmt::format("take.id-{}.idx-{}.mp4", camera_id, index);
    EXPECT_EQ(ffprobe_frame_count(video), 259) << video;
    tables.emplace_back(videos / "timestamps" / "camera_timestamps" /
                            fmt::format("take.camera{}.timestamps.csv", camera_id),
                        "connection_frame_number");
  }
  tables.emplace_back(videos / "timestamps" / "take_timestamps.csv", "multiframe_number");
  // The camera tables keep the numbers counted since the camera was connected, 44 to 302. The
  // table of the whole take starts again at zero, so the same 259 frames run from 0 to 258.
  EXPECT_EQ(table_summaries(tables), (std::vector<std::string>{"44 302 259 True", "44 302 259 True",
                                                               "0 258 259 True"}));
  EXPECT_TRUE(fs::exists(take / "take_info.json"));
  EXPECT_TRUE(fs::exists(videos / "timestamps" / "take_stats.json"));
  EXPECT_TRUE(fs::exists(videos / "synchronized_videos_README.md"));
  EXPECT_EQ(fs::exists(videos / "take.audio.wav"), mic_device_index >= 0);
  EXPECT_EQ(fs::exists(videos / "take.audio_timestamps.json"), mic_device_index >= 0);
  // Two blocks of 1024 samples at 44100 samples a second last about 0.046 s, which is how far the
  // sound and the video may differ in length.
  if (mic_device_index >= 0) {
    // The microphone ran from before the first frame to after the last one (and on while the
    // cameras were held at 300): the sound covers what the videos show, within two blocks.
    EXPECT_NEAR(ffprobe_duration(videos / "take.audio.wav"),
                ffprobe_duration(videos / "take.id-cam_a.idx-0.mp4"), 2 * 1024.0 / 44100);
  }
  EXPECT_FALSE(is_set(kill_flag()));
}

INSTANTIATE_TEST_SUITE_P(Microphone, RecordingWindow, testing::Values(-1, 0),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the index -1 cannot serve as its own label.
                           return std::string(info.param < 0 ? "WithoutMicrophone" : "WithMicrophone");
                         });

// Checks that a start which fails leaves no trace and that the group can still record afterwards,
// then that a second start during a take is refused without disturbing the first.
TEST_F(CameraGroupTest, FailingMicrophoneUndoesTheStartAndASecondStartIsRefused) {
  auto group = started_group(configs_of({{"cam_a", 0}, {"cam_b", 1}}));
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 5; }));
  // The program offers one synthetic microphone, so index 7 has no device behind it.
  const auto no_such_mic = RecordingInfo::create("mic_take", folder_.string(), std::nullopt, 7);
  EXPECT_THROW(run(group->start_recording(no_such_mic)), std::exception);
  // Undoing the start means three things: no recording under way, no camera left paused, and the
  // first recording frame back at -1. A camera still paused would stop the group's frames for
  // good.
  EXPECT_FALSE(group->any_recording_in_progress());
  EXPECT_FALSE(group->cameras->orchestrator.any_cameras_paused());
  EXPECT_EQ(group->cameras->orchestrator.first_recording_frame_number.load(), -1);
  const auto before = newest_common_frame(*group);
  EXPECT_TRUE(wait_until([&] { return newest_common_frame(*group) >= before + 10; }));
  const fs::path failed_videos = folder_.path() / "mic_take" / "synchronized_videos";
  // Either outcome is accepted, no folder or an empty one; a file left inside would get in the way
  // of a later take of the same name.
  if (fs::exists(failed_videos)) {
    for (const auto& name : file_names(failed_videos)) ADD_FAILURE() << "left behind: " << name;
  }

  const auto info = RecordingInfo::create("take", folder_.string());
  run(group->start_recording(info));
  EXPECT_EQ(error_text<ValueError>([&] {
              run(group->start_recording(RecordingInfo::create("other", folder_.string())));
            }),
            fmt::format("Camera group {} is already recording 'take' - stop that recording before "
                        "starting another.",
                        group->id()));
  ASSERT_TRUE(wait_until([&] {
    return newest_common_frame(*group) >= group->cameras->orchestrator.first_recording_frame_number.load() + 10;
  }));
  const auto stopped = run(group->stop_recording());
  EXPECT_EQ(stopped.info.recording_name(), "take");
  // The refusal has to come before anything is written, so not even the folder of the second take
  // may appear.
  EXPECT_FALSE(fs::exists(folder_.path() / "other"));
  EXPECT_EQ(error_text<ValueError>([&] { run(group->stop_recording()); }),
            fmt::format("Camera group {} is not recording.", group->id()));
  EXPECT_FALSE(is_set(kill_flag()));
}

TEST_F(CameraGroupTest, CloseDuringARecordingFinalisesItFirst) {
  // Recording starts at once after the start, while the cameras may still be setting up.
  auto group = started_group(configs_of({{"cam_a", 0}, {"cam_b", 1}}));
  run(group->start_recording(RecordingInfo::create("take", folder_.string())));
  // Read after the start request has ended, when the number is settled. Waiting until 20 frames
  // beyond it ensures that there is something in the take when the close arrives.
  const auto first = group->cameras->orchestrator.first_recording_frame_number.load();
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= first + 20; }));
  run(group->close());

  const fs::path videos = folder_.path() / "take" / "synchronized_videos";
  EXPECT_TRUE(fs::exists(folder_.path() / "take" / "take_info.json"));
  EXPECT_TRUE(fs::exists(videos / "timestamps" / "take_timestamps.csv"));
  const auto frames = ffprobe_frame_count(videos / "take.id-cam_a.idx-0.mp4");
  EXPECT_GE(frames, 20);
  // Equal counts show that the close ended both videos at one common frame instead of cutting each
  // camera off wherever it stood.
  EXPECT_EQ(ffprobe_frame_count(videos / "take.id-cam_b.idx-1.mp4"), frames);
  EXPECT_FALSE(group->shm.has_value());
  EXPECT_FALSE(is_set(kill_flag()));

  // The closed group's message channels leave with the group, not with the server.
  EXPECT_EQ(pubsub::registered_pubsub_manager(group->id()), nullptr);
  // A weak pointer watches the channels without keeping them alive. They can only expire once both
  // strong references to the group, the fixture's and this test's, are dropped below.
  std::weak_ptr<pubsub::PubSubTopicManager> channels = group->ipc.pubsub;
  groups_.clear();
  group.reset();
  EXPECT_TRUE(channels.expired());
}

// Covers a worker that records but whose report is lost: the stop must give up after a bounded
// wait, name the camera, and leave the group in a state that can be closed.
TEST_F(CameraGroupTest, ACameraThatNeverReportsItsTakeIsNamedWithinTheBoundAndCloseWorks) {
  auto group = started_group(configs_of({{"cam_a", 0}, {"mute", 1}}), ONE_MUTE);
  run(group->start_recording(RecordingInfo::create("take", folder_.string())));
  const auto first = group->cameras->orchestrator.first_recording_frame_number.load();
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= first + 10; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text<RuntimeError>([&] { run(group->stop_recording()); }),
            "Not all cameras finished recording successfully: camera(s) ['mute'] did not report "
            "the end of recording 'take'.");
  // The three seconds on top of the report wait leave room for the rest of the stop, such as
  // pausing the cameras and finishing the files.
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            std::chrono::duration<double>(RECORDING_REPORT_WAIT_SECONDS + 3));
  // The stop ends the recording even though it raised. Otherwise the close that follows would find
  // a take still in progress.
  EXPECT_FALSE(group->is_recording());
  run(group->close());
  EXPECT_TRUE(group->cameras->camera_workers.empty());
  EXPECT_FALSE(is_set(kill_flag()));
}

// Follows one group through two failures that must each be undone, a blocked video file and a
// refused capture format, and then records a normal take to show that nothing was left over.
TEST_F(CameraGroupTest, ACameraThatCannotOpenItsVideoFailsTheStartAloneAndTheGroupRecordsOn) {
  auto group = started_group(configs_of({{"cam_a", 0}, {"cam_b", 1}}));
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 5; }));
  // An earlier take's video of cam_b is in the way (the manager refuses such a take earlier).
  const fs::path videos = folder_.path() / "take" / "synchronized_videos";
  fs::create_directories(videos);
  // Only cam_b's name is taken. cam_a can open its video, so undoing the start has to remove a
  // file that was really made while sparing this one.
  std::ofstream(videos / "take.id-cam_b.idx-1.mp4") << "an earlier take";
  EXPECT_EQ(error_text<RuntimeError>([&] {
              run(group->start_recording(RecordingInfo::create("take", folder_.string())));
            }),
            "Camera(s) ['cam_b'] could not open their video for recording 'take' (the server log "
            "has the cause) - recording not started.");
  EXPECT_FALSE(group->is_recording());
  EXPECT_EQ(file_names(videos), std::set<std::string>{"take.id-cam_b.idx-1.mp4"})
      << "cam_a drops its video, the earlier one stays";
  const auto before = newest_common_frame(*group);
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= before + 10; }));

  // A live capture format the device does not offer: refused and undone, the group goes on.
  CameraConfigs refused;
  // Starts from the settings in force, so that the capture format is the only difference and the
  // refusal can have no other cause.
  refused["cam_a"] = group->configs.at("cam_a");
  refused["cam_a"].capture_fourcc = "H264";
  EXPECT_NE(error_text<RuntimeError>([&] {
              run(group->update_camera_settings(refused));
            }).find("Camera cam_a refused the requested settings and keeps its former ones"),
            std::string::npos);
  // The group's record must show what the camera really uses: after the refusal it still reads
  // MJPG, not the format that was asked for.
  EXPECT_EQ(group->configs.at("cam_a").capture_fourcc, "MJPG");

  run(group->start_recording(RecordingInfo::create("next", folder_.string())));
  const auto first = group->cameras->orchestrator.first_recording_frame_number.load();
  ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= first + 10; }));
  const auto stopped = run(group->stop_recording());
  EXPECT_GE(stopped.stats.value().number_of_frames, 10);
  const fs::path next = folder_.path() / "next" / "synchronized_videos";
  EXPECT_EQ(ffprobe_frame_count(next / "next.id-cam_a.idx-0.mp4"),
            ffprobe_frame_count(next / "next.id-cam_b.idx-1.mp4"));
  EXPECT_FALSE(is_set(kill_flag()));
}

// Sends bad settings directly to a group and then through the manager, since both are entry points
// and each has to refuse before any camera is started.
TEST_F(CameraGroupTest, InvalidSettingsFailTheRequestAndLeaveTheSystemRunning) {
  const auto clash = configs_of({{"cam_a", 0}, {"cam_b", 0}});
  EXPECT_EQ(error_text<ValueError>([&] {
              CameraGroup::create(clash, registry_->heartbeat_timestamp(), kill_flag(), *registry_);
            }),
            "Camera indexes must be unique across all camera configurations, received: "
            "{'cam_a': 0, 'cam_b': 0}");
  // "<no error>" is the text returned when nothing was thrown. This check therefore asks for some
  // ValueError without fixing its wording.
  EXPECT_NE(error_text<ValueError>([&] {
              CameraGroup::create({}, registry_->heartbeat_timestamp(), kill_flag(), *registry_);
            }),
            "<no error>");

  CameraGroupManager manager(kill_flag(), registry_);
  EXPECT_NE(error_text<ValueError>([&] { run(manager.create_or_update_camera_group(clash)); })
                .find("Camera indexes must be unique"),
            std::string::npos);
  EXPECT_EQ(error_text<ValueError>([&] { run(manager.create_or_update_camera_group({})); }),
            "No camera settings were given - a camera group needs at least one camera.");
  // A refused request may not leave a half-made group in the manager's map.
  EXPECT_TRUE(manager.camera_groups.empty());
  EXPECT_EQ(error_text<ValueError>([&] { manager.get_camera_group("abcdef"); }),
            "Camera group with ID abcdef does not exist.");
  EXPECT_FALSE(is_set(kill_flag()));
}

// In a /dev/shm with room for the process's log queue and args[0] KiB more, makes a group of three
// cameras: its channels or its cameras' shared values do not fit. Exit 0 when the request failed
// naming the room, released what it made and left the system stop flag clear.
QUILTRA_CHILD_ROLE("group-in-little-room") {
  // The sum is in bytes: 16 MiB plus one 4096-byte page for the log queue, then the argument in
  // KiB. For "64" that is 16777216 + 4096 + 65536 = 16846848 bytes.
  const std::size_t room = (std::size_t{16} << 20) + 4096 + std::stoul(args.at(0)) * 1024;
  // Has to come before the first shared block is made, because only later blocks land in the small
  // private folder. The special exit code lets the parent tell a machine that forbids this from a
  // failed test.
  if (!runtime::testing::enter_private_dev_shm(room)) return runtime::testing::NO_PRIVATE_DEV_SHM;
  runtime::create_websocket_log_queue();
  runtime::WorkerRegistry registry(runtime::SharedFlag::create(0), runtime::WorkerMode::PROCESS);
  // Taken after the log queue and the registry exist, so their blocks count as present beforehand
  // and only what the group makes is compared.
  const auto before = runtime::testing::own_shared_memory_names();
  const auto failure = error_text<OSError>([&] {
    CameraGroup::create(configs_of({{"cam_a", 0}, {"cam_b", 1}, {"cam_c", 2}}),
                        registry.heartbeat_timestamp(), registry.global_kill_flag(), registry);
  });
  // Printed so that the message can be seen in the child's output when the exit code alone does
  // not explain a failure.
  std::printf("%s\n", failure.c_str());
  const bool named = failure.find("Not enough shared memory") != std::string::npos;
  // Released means both halves: the shared memory names are the same as before, and no worker of
  // the refused group is still registered.
  const bool released =
      runtime::testing::own_shared_memory_names() == before && registry.workers().empty();
  return named && released && !is_set(registry.global_kill_flag()) ? 0 : 1;
}

TEST(CameraGroupWithoutRoom, ARefusedGroupReleasesWhatItMadeAndStopsNothing) {
  // Room for part of the group's channels; for its channels but not its cameras' values.
  for (const char* kib : {"64", "256"}) {
    SCOPED_TRACE(std::string(kib) + " KiB beside the log queue");
    auto child = runtime::testing::spawn_child("group-in-little-room", {kib});
    // A child that yields no exit code within 60 s counts as -1, which matches neither success nor
    // the code for a missing private folder, and so fails the test.
    const int code = child.wait(60.0).value_or(-1);
    // The skip leaves the whole test, so the second size is not tried either; it would need the
    // same private folder.
    if (code == runtime::testing::NO_PRIVATE_DEV_SHM) GTEST_SKIP() << "no private /dev/shm here";
    EXPECT_EQ(code, 0);
  }
}

// A running group holds its frame rings and little more: its channels start small.
TEST_F(CameraGroupTest, AGroupHoldsItsRingsAndAtMost64MiBBeside) {
  for (const auto& configs :
       {configs_of({{"cam_a", 0}}), configs_of({{"cam_a", 0}, {"cam_b", 1}, {"cam_c", 2}})}) {
    SCOPED_TRACE(std::to_string(configs.size()) + " camera(s)");
    // Measured anew for each round, so that anything the earlier group left for the process is not
    // charged to the next one.
    const auto before = runtime::testing::own_shared_memory_bytes();
    auto group = started_group(configs);
    ASSERT_TRUE(wait_until([&] { return group->alive() && newest_common_frame(*group) >= 5; }));
    std::uintmax_t rings = 0;
    for (const auto& [camera_id, ring] : group->shm->to_dto().camera_shm_dtos) {
      struct stat status {};
      // The shared memory name brings its own leading slash. st_blocks counts units of 512 bytes
      // that are really allocated, whereas the file's nominal size could include pages never
      // touched.
      ASSERT_EQ(::stat(("/dev/shm" + ring.ring_shm_dto.shm_name).c_str(), &status), 0);
      rings += static_cast<std::uintmax_t>(status.st_blocks) * 512;
    }
    // What remains after taking away the earlier blocks and the rings is the cost of channels and
    // shared values, which must stay within the limit for one camera as for three.
    const auto beside = runtime::testing::own_shared_memory_bytes() - before - rings;
    std::printf("group of %zu camera(s): rings %.1f MiB, other blocks %.2f MiB\n", configs.size(),
                rings / 1048576.0, beside / 1048576.0);
    EXPECT_LE(beside, std::uintmax_t{64} << 20);
    // Closed inside the loop, so its blocks are gone before the next round takes its starting
    // measurement and opens the same devices again.
    run(group->close());
  }
}

// One good camera and one without a device: the group must come down as a whole, yet the failure
// may reach neither the manager's map nor the system stop flag.
TEST_F(CameraGroupTest, GroupWithACameraThatCannotOpenIsTornDown) {
  CameraGroupManager manager(kill_flag(), registry_);
  // Device 9 does not exist: its worker gives up after its open retries and stops the group.
  const auto failure = error_text<RuntimeError>(
      [&] { run(manager.create_and_start_camera_group(configs_of({{"cam_a", 0}, {"cam_x", 9}}))); });
  EXPECT_EQ(failure,
            "Camera(s) ['cam_x'] did not report their settings before the camera group stopped.");
  EXPECT_TRUE(manager.camera_groups.empty());
  EXPECT_EQ(manager.to_state_dict().dump(), R"({"camera_groups":{}})");
  EXPECT_FALSE(is_set(kill_flag()));
}

// Each open and close of a group leaves the process as it was: no block of its cameras (their
// workers' stop flags among them) outlives the close, and the registry forgets the workers.
TEST_F(CameraGroupTest, TenOpenCloseCyclesLeaveTheBlocksAsBefore) {
  CameraGroupManager manager(kill_flag(), registry_);
  const auto configs = configs_of({{"cam_a", 0}, {"cam_b", 1}, {"cam_c", 2}});
  // Goes through the manager from request to close, the same path the server's requests would
  // take, with three cameras so that a block lost per camera adds up.
  const auto cycle = [&] {
    run(manager.create_or_update_camera_group(configs));
    run(manager.close_all_camera_groups());
  };
  cycle();  // what the first group makes once for the process stays
  // The baseline is taken after one full cycle. Ten more must then return to exactly this set, so
  // even one block kept per cycle would show.
  const auto before = test_helpers::mapped_shared_memory_blocks();
  for (int i = 0; i < 10; ++i) cycle();
  EXPECT_EQ(test_helpers::mapped_shared_memory_blocks(), before);
  EXPECT_TRUE(registry_->workers().empty());
  EXPECT_FALSE(is_set(kill_flag()));
}

// Follows how the manager decides between updating and creating. Known cameras lead to their
// group, cameras unknown to it form a new one, and a request spanning two groups is refused. Both
// groups then record one take together, and the server's end is played out without a close
// request.
TEST_F(CameraGroupTest, ManagerRoutesRequestsAndRecordsTwoGroupsIntoOneFolder) {
  CameraGroupManager manager(kill_flag(), registry_);
  EXPECT_EQ(manager.to_state_dict().dump(), R"({"camera_groups":{}})");
  run(manager.close_all_camera_groups());  // nothing to close: a warning only
  EXPECT_TRUE(run(manager.stop_recording_all_groups()).empty());

  auto first = run(manager.create_or_update_camera_group(configs_of({{"cam_a", 0}, {"cam_b", 1}})));
  // A camera of the group and one of no group: only the group's camera is updated.
  auto request = configs_of({{"cam_a", 0}, {"cam_e", 3}});
  request["cam_a"].rotation = RotationTypes::ROTATE_180;
  auto same = run(manager.create_or_update_camera_group(request));
  // The same object comes back, so callers holding the group from the first request go on seeing
  // its current settings.
  EXPECT_EQ(same, first);
  EXPECT_EQ(manager.camera_groups.size(), 1u);
  EXPECT_EQ(first->configs.at("cam_a").rotation, RotationTypes::ROTATE_180);
  EXPECT_FALSE(first->configs.contains("cam_e"));

  auto second = run(manager.create_or_update_camera_group(configs_of({{"cam_c", 2}, {"cam_d", 3}})));
  EXPECT_NE(second, first);
  EXPECT_EQ(manager.camera_groups.size(), 2u);
  EXPECT_EQ(manager.get_camera_group(second->id()), second);
  EXPECT_EQ(error_text<NotImplementedError>([&] {
              run(manager.create_or_update_camera_group(configs_of({{"cam_a", 0}, {"cam_c", 2}})));
            }),
            "Cannot update multiple camera groups at once (yet).");

  const auto state = manager.to_state_dict();
  ASSERT_EQ(state.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& [id, group_state] : state["camera_groups"].items()) ids.push_back(id);
  // The ids appear in the order the groups were made, which the results of the joint recording
  // further down also follow.
  EXPECT_EQ(ids, (std::vector<std::string>{first->id(), second->id()}));

  // Both groups record one take into one folder: take-level files carry each group's id, the
  // microphone is recorded once.
  for (auto* group : {first.get(), second.get()}) {
    ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= 5 && group->alive(); }));
  }
  const auto payloads = manager.get_latest_frontend_payloads({});
  EXPECT_EQ(payloads.size(), 2u);
  EXPECT_TRUE(payloads.contains(first->id()) && payloads.contains(second->id()));
  // A reader whose last numbers lie above the groups' newest frames (taken before a group began
  // its numbers again) is given the newest frames at once.
  EXPECT_EQ(
      manager.get_latest_frontend_payloads({{first->id(), 1'000'000}, {second->id(), 1'000'000}})
          .size(),
      2u);
  run(manager.start_recording_all_groups(
      RecordingInfo::create("take", folder_.string(), std::nullopt, 0)));
  // The second request must fail while the groups are recording. Its exact wording is left open;
  // only that a ValueError was raised is checked.
  EXPECT_NE(error_text<ValueError>([&] {
              run(manager.start_recording_all_groups(RecordingInfo::create("again", folder_.string())));
            }),
            "<no error>");
  // The groups count their frames independently, so each is waited for against its own first
  // recording frame.
  for (auto* group : {first.get(), second.get()}) {
    const auto from = group->cameras->orchestrator.first_recording_frame_number.load();
    ASSERT_TRUE(wait_until([&] { return newest_common_frame(*group) >= from + 10; }));
  }
  const std::vector<RecordingResult> results = run(manager.stop_recording_all_groups());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].info.group_file_tag(), first->id());
  EXPECT_EQ(results[1].info.group_file_tag(), second->id());
  // The microphone index stays with the first group and is replaced by -1 in the second, so the
  // device is not opened twice and the take has a single sound file.
  EXPECT_EQ(results[0].info.mic_device_index(), 0);
  EXPECT_EQ(results[1].info.mic_device_index(), -1);

  const fs::path take = folder_.path() / "take";
  const fs::path videos = take / "synchronized_videos";
  const auto a = "take.group-" + first->id();
  const auto b = "take.group-" + second->id();
  std::set<std::string> expected_top{a + "_info.json", b + "_info.json", "synchronized_videos"};
  // The group's id in the name keeps the second group's take-level files from overwriting those of
  // the first, while videos and tables share the same folders.
  EXPECT_EQ(file_names(take), expected_top);
  std::set<std::string> expected_tables{a + "_timestamps.csv", a + "_stats.json", a + "_stats.txt",
                                        b + "_timestamps.csv", b + "_stats.json", b + "_stats.txt",
                                        "camera_timestamps"};
  EXPECT_EQ(file_names(videos / "timestamps"), expected_tables);
  EXPECT_TRUE(fs::exists(videos / (a + ".audio.wav")));
  EXPECT_EQ(file_names(videos / "timestamps" / "camera_timestamps").size(), 4u);
  // The video names carry no group id; the camera's id and device index already tell them apart.
  for (const auto& video : {"take.id-cam_a.idx-0.mp4", "take.id-cam_b.idx-1.mp4",
                            "take.id-cam_c.idx-2.mp4", "take.id-cam_d.idx-3.mp4"}) {
    EXPECT_TRUE(fs::exists(videos / video)) << video;
  }
  EXPECT_GE(results[1].stats.value().number_of_frames, 10);
  EXPECT_TRUE(run(manager.stop_recording_all_groups()).empty());

  EXPECT_FALSE(is_set(kill_flag()));

  // The server's end without a close request: the workers end on the stop flag, then the
  // manager's hook removes the rings.
  std::vector<std::string> ring_names;
  for (auto* group : {first.get(), second.get()}) {
    for (const auto& [camera_id, dto] : group->shm->camera_shm_dtos()) {
      // Drops the leading slash. Joining a path with an absolute one discards the left side, so
      // "/dev/shm" would otherwise be lost from the names checked below.
      ring_names.push_back(dto.ring_shm_dto.shm_name.substr(1));
    }
  }
  for (const auto& name : ring_names) EXPECT_TRUE(fs::exists(fs::path("/dev/shm") / name));
  // Ends the workers through each group's own flag, which leaves the system stop flag alone and
  // skips the orderly close.
  for (auto* group : {first.get(), second.get()}) group->ipc.set_should_continue(false);
  // The rings are unlinked only after every worker process has gone, so none of them is still
  // writing when the names disappear.
  ASSERT_TRUE(wait_until([&] {
    for (auto* group : {first.get(), second.get()}) {
      for (auto& [camera_id, worker] : group->cameras->camera_workers) {
        if (worker.is_alive()) return false;
      }
    }
    return true;
  }));
  manager.unlink_shared_memory();
  for (const auto& name : ring_names) EXPECT_FALSE(fs::exists(fs::path("/dev/shm") / name)) << name;
  EXPECT_TRUE(manager.get_latest_frontend_payloads({}).empty());

  // A close must still work after the hook has removed the rings, since both can happen on the way
  // down.
  run(manager.close_all_camera_groups());
  EXPECT_TRUE(manager.camera_groups.empty());
  EXPECT_EQ(manager.to_state_dict().dump(), R"({"camera_groups":{}})");
}

// A take folder's files that a new take would write or read as its videos refuse it; a user's
// notes and processing output do not.
TEST(RefuseExistingTake, OnlyFilesOfATakeRefuseANewOne) {
  test_helpers::ScratchFolder scratch("refuse_existing_take");
  const auto take = RecordingInfo::create("notes", scratch.path().string());
  const std::filesystem::path folder = scratch.path() / "notes";
  struct Case {
    std::string file;
    bool refused;
  };
  // The refused cases include ones that are easy to miss: a video of any name with its ending in
  // capitals, an info file carrying a group id, and a camera table two folders down. The first
  // shows that being in the video folder is not enough to refuse.
  for (const auto& c : std::vector<Case>{{"synchronized_videos/notes.txt", false},
                                         {"notes.md", false},
                                         {"output_data/rtmpose_body_3d_xyz.npy", false},
                                         {"synchronized_videos/a.MP4", true},
                                         {"notes_info.json", true},
                                         {"notes.group-abc123_info.json", true},
                                         {"synchronized_videos/notes.audio.wav", true},
                                         {"synchronized_videos/synchronized_videos_README.md", true},
                                         {"synchronized_videos/timestamps/camera_timestamps/x.csv", true}}) {
    SCOPED_TRACE(c.file);
    // Cleared for every case, so that the verdict rests on this one file and not on a leftover
    // from the case before.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories((folder / c.file).parent_path());
    std::ofstream(folder / c.file) << "earlier";
    if (c.refused) {
      EXPECT_THROW(refuse_existing_take(take), FileExistsError);
    } else {
      EXPECT_NO_THROW(refuse_existing_take(take));
    }
  }
}

}  // namespace
}  // namespace quiltra::camera
