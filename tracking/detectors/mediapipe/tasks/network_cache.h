#pragma once
// The landmarkers' networks converted once per process and device and shared: one object per
// network, keyed by the SHA-256 of its TFLite bytes and the outputs kept, holds one ONNX Runtime
// session per device. A session holds no frame-to-frame state (its Run is thread-safe), so every
// landmarker of the process, of any camera and after any reset, runs the same one over buffers of
// its own. The converted graph lives only while its session is made (the session holds the
// weights), so they are held once; a session for another device converts the network again (a
// process runs its landmarkers on one device, so that is rare). Networks some landmarker holds
// stay; beyond those the cache keeps the most recently used others up to a budget of graph bytes,
// so a process that meets many bundles holds only what it uses plus that budget.

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracking/detectors/mediapipe/tflite/tflite_to_onnx.h"

namespace quiltra::tracking::mediapipe_tasks {

// Where a landmarker's networks run: the CPU, or the CUDA device given.
struct TaskDevice {
  std::optional<int> cuda_device;
};

// One converted network on one device: its signatures and its session, shared.
struct SharedNetwork {
  std::vector<tflite::TensorSignature> inputs;
  std::vector<tflite::TensorSignature> outputs;
  mutable Ort::Session session{nullptr};  // Run is thread-safe
};

class NetworkCache {
 public:
  // Graph bytes kept for networks no landmarker holds.
  static constexpr std::size_t kUnusedBudgetBytes = std::size_t{256} << 20;

  // The cache every landmarker of the process uses.
  static NetworkCache& process_cache();

  explicit NetworkCache(std::size_t unused_budget_bytes = kUnusedBudgetBytes)
      : unused_budget_bytes_(unused_budget_bytes) {}

  // The network whose TFLite bytes have the SHA-256 `digest`, with its outputs `kept_outputs`
  // (empty: all) on `device`; on first use on that device `read` gives the bytes, which are
  // converted and loaded. ValueError from the converter, RuntimeError when ONNX Runtime refuses the
  // graph, each naming `what`, and read's errors; a failure is not kept, so the next call tries
  // again.
  std::shared_ptr<const SharedNetwork> get(std::string_view digest,
                                           const std::function<std::vector<std::byte>()>& read,
                                           std::span<const std::size_t> kept_outputs,
                                           const TaskDevice& device, std::string_view what);

  // Conversions done so far (a network met again on a device is not converted again).
  std::size_t conversions() const;

 private:
  struct Entry {
    std::mutex building;          // held while a session is made; guards what follows
    std::size_t graph_bytes = 0;  // of the converted graph, what its sessions weigh in the budget
    std::map<int, std::shared_ptr<SharedNetwork>> sessions;  // by CUDA device, -1 the CPU
  };

  // With mutex_ held: forgets `key` if it still names `entry` and that holds nothing.
  void forget_failed(const std::string& key, const std::shared_ptr<Entry>& entry);
  // With mutex_ held: drops networks no landmarker holds, least recently used first, until
  // those left fit the budget. Entries being built count as held.
  void drop_unused_beyond_budget();

  const std::size_t unused_budget_bytes_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::list<std::string> recent_;  // least recently used first
  std::size_t conversions_ = 0;
};

}  // namespace quiltra::tracking::mediapipe_tasks
