#pragma once
// Test-only: what live-node tests share: a camera group's frame rings that the test owns and
// writes as capture workers would, a pipeline bus, worker registry and pipeline flags, and a check
// that no shared memory is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "camera/camera_group/camera_group_shared_memory.h"
#include "camera/types/timebase_mapping.h"
#include "processing/pipeline/base_node.h"
#include "processing/pipeline/pipeline_ipc.h"
#include "processing/pubsub/pubsub_manager.h"
#include "processing/testing/shared_memory_check.h"
#include "processing/testing/worker_registry_test.h"
#include "runtime/ipc/worker_registry.h"
#include "runtime/logs/logging_config.h"

namespace quiltra::processing::test_support {

inline camera::CameraConfig ring_camera(
    const std::string& id, int index, int height, int width,
    camera::RotationTypes rotation = camera::RotationTypes::NO_ROTATION) {
  camera::CameraConfig config;
  config.camera_id = id;
  config.camera_index = index;
  config.resolution = {height, width};
  config.rotation = rotation;
  return config.validate();
}

class LiveNodeTest : public LogQueueFirst, public SharedMemoryCheckedTest {
 protected:
  explicit LiveNodeTest(runtime::WorkerMode mode = runtime::WorkerMode::PROCESS)
      : registry(flag, mode) {}
  ~LiveNodeTest() override {
    for (auto& node : nodes) node->shutdown();
    bus->close();
    if (rings) rings->unlink_and_close();
  }

  // Keeps the node until the test ends, then shuts it down.
  template <class Node>
  Node& keep(std::unique_ptr<Node> node) {
    auto& kept = *node;
    nodes.push_back(std::move(node));
    return kept;
  }

  // Rings of 64 MiB: their pages are reserved when made, and these tests write a few frames.
  void make_rings(const camera::CameraConfigs& configs) {
    rings.emplace(camera::CameraGroupSharedMemory::create(configs, camera::TimebaseMapping::now(),
                                                          /*read_only=*/false,
                                                          64 * runtime::ONE_MEGABYTE));
  }
  // Writes `image` as the camera's next frame, numbered `frame_number` in its record.
  void write_frame(const std::string& camera_id, std::int64_t frame_number, const cv::Mat& image) {
    auto& ring = rings->camera_shm(camera_id);
    camera::FrameRecord record(ring.layout());
    record.metadata().camera_info =
        camera::to_frame_camera_info(rings->camera_configs().at(camera_id));
    record.metadata().frame_number = frame_number;
    image.copyTo(record.image());
    ring.put_frame(record, /*overwrite=*/true);
  }

  runtime::SharedFlag flag = runtime::SharedFlag::create(0);
  runtime::WorkerRegistry registry;
  PipelineIPC ipc = PipelineIPC::create(flag, registry.heartbeat_timestamp());
  std::unique_ptr<PubSubTopicManager> bus = PubSubTopicManager::create(flag);
  std::optional<camera::CameraGroupSharedMemory> rings;
  std::vector<std::unique_ptr<BaseNode>> nodes;
};

}  // namespace quiltra::processing::test_support
