// The end of a take through the real RECORDING_FINISHED topic: long takes travel in pieces through
// the bounded queue while the main process collects them, and reports of another take are not
// mixed in.
#include "camera/camera_group/recording_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_group/frame_metadata_file.h"
#include "camera/types/timebase_mapping.h"
#include "runtime/ipc/test_support.h"
#include "runtime/utilities/py_format.h"
#include "testing/scratch_folder.h"

namespace quiltra::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pubsub;

// `count` frames of one camera from frame 1000 on, 33.3 ms apart, every stage 1 ms long.
std::vector<FrameMetadata> take_of(const CameraConfig& config, std::int64_t count,
                                   const TimebaseMappingRecord& timebase) {
  std::vector<FrameMetadata> frames(static_cast<std::size_t>(count));
  const std::int64_t start_ns = 5'000'000'000;
  for (std::int64_t i = 0; i < count; ++i) {
    auto& frame = frames[static_cast<std::size_t>(i)];
    frame.camera_info = to_frame_camera_info(config);
    frame.frame_number = 1000 + i;
    frame.timebase_mapping = timebase;
    std::int64_t t = start_ns + i * 33'333'333 + config.camera_index * 100'000;
    auto& s = frame.timestamps;
    for (auto* stamp :
         {&s.initialized_ns, &s.pre_frame_grab_ns, &s.post_frame_grab_ns, &s.pre_frame_retrieve_ns,
          &s.post_frame_retrieve_ns, &s.pre_copy_to_camera_shm_ns, &s.post_copy_to_camera_shm_ns,
          &s.pre_frame_record_ns, &s.post_frame_record_ns}) {
      *stamp = t;
      t += 1'000'000;
    }
  }
  return frames;
}

std::int64_t data_rows(const fs::path& csv) {
  std::ifstream in(csv);
  std::int64_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines - 1;
}

TEST(RecordingReports, FourCamerasOf110000FramesArriveWholeAndTheirTablesAreWritten) {
  // 4 x 110,000 frames of 632 bytes: more than the main process's queue holds at once.
  constexpr std::int64_t FRAMES = 110'000;
  test_helpers::ScratchFolder folder("recording_reports");
  auto manager = create_camera_group_pubsub_manager("rr4110");
  auto queue = manager->get_subscription(TopicTypes::RECORDING_FINISHED);
  const auto info = RecordingInfo::create("long_take", folder.string());
  const auto timebase = TimebaseMapping::now().to_record_array();

  CameraConfigs configs;
  for (int index = 0; index < 4; ++index) {
    const std::string id = "cam" + std::to_string(index);
    configs[id] = CameraConfig{.camera_id = id, .camera_index = index}.validate();
  }
  // An earlier take's late report waits in the queue first.
  const auto earlier = RecordingInfo::create("earlier", folder.string());
  ASSERT_TRUE(
      publish_recording_finished(*manager, earlier, take_of(configs.at("cam0"), 10, timebase)));

  // Each camera publishes from its own thread through its own copy of the topics, as a capture
  // worker does.
  std::vector<std::thread> cameras;
  std::vector<int> delivered(configs.size(), 0);
  int n = 0;
  for (const auto& [id, config] : configs) {
    cameras.emplace_back([&, config, slot = n++] {
      const auto frames = take_of(config, FRAMES, timebase);
      auto worker_copy = PubSubTopicManager::from_dto(manager->to_dto());
      delivered[slot] = publish_recording_finished(*worker_copy, info, frames);
    });
  }
  RecordingReports reports(configs.keys(), info);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!reports.complete() && std::chrono::steady_clock::now() < deadline) {
    reports.take_available(*queue);
    std::this_thread::sleep_for(10ms);
  }
  for (auto& camera : cameras) camera.join();
  EXPECT_EQ(delivered, std::vector<int>(configs.size(), 1));
  ASSERT_TRUE(reports.complete()) << runtime::py_repr(reports.missing());
  EXPECT_EQ(reports.description(), info);

  auto frames = reports.take_frame_metadatas();
  for (const auto& [id, metadatas] : frames) {
    ASSERT_EQ(static_cast<std::int64_t>(metadatas.size()), FRAMES) << id;
    EXPECT_EQ(metadatas.front().frame_number, 1000);
    EXPECT_EQ(metadatas.back().frame_number, 1000 + FRAMES - 1);
  }
  const auto stats = process_and_save_recording_timestamps(frames, configs, info);
  EXPECT_EQ(stats.number_of_frames, FRAMES);
  const fs::path tables = fs::path(info.timestamps_folder());
  EXPECT_EQ(data_rows(tables / "long_take_timestamps.csv"), FRAMES);
  for (const auto& [id, config] : configs) {
    EXPECT_EQ(
        data_rows(tables / "camera_timestamps" / ("long_take.camera" + id + ".timestamps.csv")),
        FRAMES)
        << id;
  }
  manager->close();
}

TEST(RecordingReports, PiecesMustContinueAndAFinishedCameraReportsOnce) {
  auto manager = create_camera_group_pubsub_manager("rr0002");
  auto queue = manager->get_subscription(TopicTypes::RECORDING_FINISHED);
  const auto info = RecordingInfo::create("take", "/tmp/quiltra_recording_reports_take");
  const auto config = CameraConfig{.camera_id = "a"}.validate();
  const auto timebase = TimebaseMapping::now().to_record_array();
  auto& topic = manager->topic(TopicTypes::RECORDING_FINISHED);
  auto frames = take_of(config, 4, timebase);

  RecordingReports gap({"a"}, info);
  topic.publish(RecordingFinishedMessage(info, {frames[0], frames[1]}, false));
  topic.publish(RecordingFinishedMessage(info, {frames[3]}, true));
  EXPECT_EQ(runtime::testing::error_text<ValueError>([&] { gap.take_available(*queue); }),
            "Frame numbers in frame_metadatas must be sequential.");

  RecordingReports twice({"a"}, info);
  topic.publish(RecordingFinishedMessage(info, frames, true));
  topic.publish(RecordingFinishedMessage(info, frames, true));
  EXPECT_EQ(runtime::testing::error_text<RuntimeError>([&] { twice.take_available(*queue); }),
            "Received multiple recording finished messages for camera a.");
  manager->close();
}

// A camera that ends after handing over part of a take (no room for the rest) writes the rest
// beside the take: the queue's pieces and the file's piece make the whole take, in order.
TEST(RecordingReports, WhatACameraCouldNotHandOverIsReadFromBesideTheTake) {
  test_helpers::ScratchFolder folder("recording_reports");
  auto manager = create_camera_group_pubsub_manager("rrfile");
  auto queue = manager->get_subscription(TopicTypes::RECORDING_FINISHED);
  const auto info = RecordingInfo::create("late", folder.string()).with_group_file_tag("g1");
  const auto config = CameraConfig{.camera_id = "cam0", .camera_index = 0}.validate();
  RecordingHandOver hand_over{info, take_of(config, 20'000, TimebaseMapping::now().to_record_array())};
  const auto& frames = hand_over.frame_metadatas;
  manager->topic(TopicTypes::RECORDING_FINISHED)
      .publish(RecordingFinishedMessage(info, {frames.begin(), frames.begin() + 8192}, false));
  hand_over.frames_sent = 8192;

  const fs::path path = frame_metadata_file_path(info, "cam0");
  EXPECT_EQ(path, fs::path(folder.string()) / "late/synchronized_videos/late.group-g1.cameracam0.frame_metadata");
  EXPECT_EQ(read_frame_metadata_file(path), nullptr);
  fs::create_directories(path.parent_path());
  write_frame_metadata_file(hand_over, "cam0");

  RecordingReports reports({"cam0"}, info);
  reports.take_available(*queue);
  EXPECT_FALSE(reports.complete());
  auto rest = read_frame_metadata_file(path);
  ASSERT_NE(rest, nullptr);
  EXPECT_TRUE(rest->final_piece());
  EXPECT_EQ(rest->frame_metadatas().size(), 20'000u - 8192u);
  reports.add(*rest);
  ASSERT_TRUE(reports.complete());
  const auto& whole = reports.frame_metadatas().at("cam0");
  ASSERT_EQ(whole.size(), frames.size());
  EXPECT_EQ(whole.back().frame_number, frames.back().frame_number);
  EXPECT_EQ(whole.back().timestamps.post_frame_record_ns,
            frames.back().timestamps.post_frame_record_ns);

  // A file of that name that is not frame metadata is refused.
  std::ofstream(path) << "not a message";
  EXPECT_THROW(read_frame_metadata_file(path), ValueError);
  // Nor does a FIFO in its place make the reader wait.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THROW(read_frame_metadata_file(path), ValueError);
}

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A frame metadata file is read as far as the frames its header announces: one whose size
// claims far more (a sparse gigabyte after a short take) or less is refused after a few reads,
// and the take it holds is read back whole.
TEST(RecordingReports, AFrameMetadataFileIsReadNoFurtherThanItsHeaderAnnounces) {
  if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no I/O accounting to count the bytes read";
  test_helpers::ScratchFolder folder("frame_metadata_bound");
  const auto info = RecordingInfo::create("sparse", folder.string());
  const auto config = CameraConfig{.camera_id = "cam0", .camera_index = 0}.validate();
  RecordingHandOver hand_over{info, take_of(config, 30, TimebaseMapping::now().to_record_array())};
  const fs::path path = frame_metadata_file_path(info, "cam0");
  fs::create_directories(path.parent_path());
  write_frame_metadata_file(hand_over, "cam0");
  const auto whole = fs::file_size(path);

  struct Case {
    std::string name;
    std::uintmax_t size;
  };
  const std::vector<Case> cases{{"a sparse gigabyte after the take", std::uintmax_t{1} << 30},
                                {"the take cut short", whole - 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_frame_metadata_file(hand_over, "cam0");
    fs::resize_file(path, c.size);
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_THROW(read_frame_metadata_file(path), ValueError);
    EXPECT_LT(bytes_read_so_far() - before, whole + (std::uint64_t{1} << 20));
  }
  write_frame_metadata_file(hand_over, "cam0");
  const auto read_back = read_frame_metadata_file(path);
  ASSERT_NE(read_back, nullptr);
  ASSERT_EQ(read_back->frame_metadatas().size(), 30u);
  EXPECT_EQ(read_back->frame_metadatas().back().timestamps.post_frame_record_ns,
            hand_over.frame_metadatas.back().timestamps.post_frame_record_ns);
  EXPECT_EQ(read_back->recording_info(), info);
  EXPECT_TRUE(read_back->final_piece());
}

}  // namespace
}  // namespace quiltra::camera
