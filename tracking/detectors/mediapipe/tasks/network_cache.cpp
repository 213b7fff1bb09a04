/*
 * Hands out shared inference sessions, converting and loading a network when no session for its
 * key and device exists. The cache-wide mutex covers only the bookkeeping, while the slow build
 * runs under the entry's own lock. A build takes the cache-wide mutex while holding the entry's
 * lock, so code that already holds the cache-wide one may only try an entry's lock, never wait for
 * it. Each successful request ends by trimming the unused networks.
 */
#include "tracking/detectors/mediapipe/tasks/network_cache.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/system/memory_reuse.h"
#include "tracking/sessions/onnx_session.h"

namespace quiltra::tracking::mediapipe_tasks {

namespace {

// Digest "ab" with outputs 0 and 2 gives "ab,0,2"; with no outputs listed the key is the digest
// alone. The order of the outputs counts.
std::string network_key(std::string_view digest, std::span<const std::size_t> kept_outputs) {
  std::string key(digest);
  for (const auto index : kept_outputs) key += fmt::format(",{}", index);
  return key;
}

std::shared_ptr<SharedNetwork> load_network(const tflite::OnnxConversion& conversion,
                                            const TaskDevice& device, std::string_view what) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  // Inference runs in the detection stage's workers, one thread each.
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  auto network = std::make_shared<SharedNetwork>();
  network->inputs = conversion.inputs;
  network->outputs = conversion.outputs;
  try {
    // With no provider appended, ONNX Runtime runs the session on the CPU.
    if (device.cuda_device) {
      Ort::CUDAProviderOptions cuda;
      cuda.Update(cuda_provider_options(FALLBACK_ARENA_BYTES, *device.cuda_device));
      options.AppendExecutionProvider_CUDA_V2(*cuda);
    }
    network->session =
        Ort::Session(ort_env(), conversion.model.data(), conversion.model.size(), options);
  } catch (const Ort::Exception& error) {
    throw RuntimeError(
        fmt::format("{}: ONNX Runtime cannot load the converted model: {}", what, error.what()));
  }
  return network;
}

}  // namespace

NetworkCache& NetworkCache::process_cache() {
  static NetworkCache cache;
  return cache;
}

std::size_t NetworkCache::conversions() const {
  const std::lock_guard lock(mutex_);
  return conversions_;
}

std::shared_ptr<const SharedNetwork> NetworkCache::get(
    std::string_view digest, const std::function<std::vector<std::byte>()>& read,
    std::span<const std::size_t> kept_outputs, const TaskDevice& device, std::string_view what) {
  const std::string key = network_key(digest, kept_outputs);
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    // Moves the key to the most recent end, so that it stands in the list once.
    recent_.remove(key);
    recent_.push_back(key);
  }
  std::shared_ptr<SharedNetwork> network;
  try {
    // Other networks build meanwhile; callers of this one wait for its single conversion.
    const std::lock_guard building(entry->building);
    const int device_key = device.cuda_device.value_or(-1);
    // A caller that waited for another's build finds the finished session here.
    auto found = entry->sessions.find(device_key);
    if (found == entry->sessions.end()) {
      {
        const auto conversion = tflite::convert_to_onnx(read(), what, kept_outputs);
        {
          // Counted once the conversion has succeeded, even if loading the session then fails.
          const std::lock_guard lock(mutex_);
          ++conversions_;
        }
        found = entry->sessions.emplace(device_key, load_network(conversion, device, what)).first;
        entry->graph_bytes = conversion.model.size();
      }
      // The graph and the bytes it came from, several times the network's size, would otherwise
      // stay in the heap (the server keeps freed memory for reuse).
      runtime::release_free_heap_memory();
    }
    network = found->second;
  } catch (...) {
    // The entry's lock was released as the exception left the try block, so forget_failed can take
    // it.
    const std::lock_guard lock(mutex_);
    forget_failed(key, entry);
    throw;
  }
  // The local pointer counts as a holder, so the network being returned survives even a budget of
  // 0.
  const std::lock_guard lock(mutex_);
  drop_unused_beyond_budget();
  return network;
}

void NetworkCache::forget_failed(const std::string& key, const std::shared_ptr<Entry>& entry) {
  const std::unique_lock building(entry->building, std::try_to_lock);
  const auto found = entries_.find(key);
  // A taken lock means another caller is already trying again with this entry, which must then
  // stay in the map.
  if (!building || found == entries_.end() || found->second != entry) return;
  if (!entry->sessions.empty()) return;
  // The caller's pointer keeps the entry, and the mutex locked here, alive past the erase.
  entries_.erase(found);
  recent_.remove(key);
}

void NetworkCache::drop_unused_beyond_budget() {
  std::size_t kept_bytes = 0;
  for (auto key = recent_.end(); key != recent_.begin();) {
    --key;
    const std::shared_ptr<Entry> entry = entries_.at(*key);
    std::size_t bytes = 0;
    {
      // Waiting here could deadlock: a builder holds this lock while it asks for the cache-wide
      // one.
      const std::unique_lock building(entry->building, std::try_to_lock);
      // use_count is exact here: a new holder gets its copy only through this cache's lock.
      const bool held =
          !building || entry->sessions.empty() ||
          std::any_of(entry->sessions.begin(), entry->sessions.end(),
                      [](const auto& session) { return session.second.use_count() > 1; });
      if (held) continue;
      bytes = entry->graph_bytes;
    }
    // Dropped networks count too: with a budget of 256 and unused sizes of 100, 200 and 50, newest
    // first, the sum runs 100, 300, 350 and only the first stays.
    kept_bytes += bytes;
    if (kept_bytes <= unused_budget_bytes_) continue;
    entries_.erase(*key);
    // Erasing returns the newer neighbour, already visited, from which the loop steps back to the
    // next older key.
    key = recent_.erase(key);
  }
}

}  // namespace quiltra::tracking::mediapipe_tasks
