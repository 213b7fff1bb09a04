#include "tracking/detectors/mediapipe/tasks/network_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_builder.h"

namespace quiltra::tracking::mediapipe_tasks {
namespace {

using namespace tflite::test_support;

// x + `offset` and x + 1 as two outputs; networks of other offsets differ in content only.
std::vector<std::byte> two_output_graph(float offset) {
  TestGraph graph;
  graph.tensors = {{"x", {1, 4}},
                   {"offset", {1, 4}, 0, bytes_of(std::vector<float>(4, offset))},
                   {"one", {1, 4}, 0, bytes_of(std::vector<float>(4, 1.0f))},
                   {"shifted", {1, 4}},
                   {"plus_one", {1, 4}}};
  graph.inputs = {0};
  graph.outputs = {3, 4};
  graph.operators = {{0, "", {0, 1}, {3}}, {0, "", {0, 2}, {4}}};
  return tflite_file(graph);
}

// What the cache is asked for: a network by its digest (here a name) and the read of its bytes.
struct Network {
  std::string digest;
  std::vector<std::byte> bytes;
  int reads = 0;
  std::shared_ptr<const SharedNetwork> from(NetworkCache& cache,
                                            std::span<const std::size_t> kept = {},
                                            const TaskDevice& device = {}) {
    return cache.get(
        digest,
        [this] {
          ++reads;
          return bytes;
        },
        kept, device, digest + ".tflite");
  }
};

Network two_output_network(float offset) {
  return {fmt::format("x+{}", offset), two_output_graph(offset), 0};
}

// A network met again, by another landmarker or after a reset, is neither read, converted nor
// loaded again; its outputs kept otherwise, or other content, is another network.
TEST(MediaPipeNetworkCache, ConvertsEachNetworkOnceAndSharesItsSession) {
  NetworkCache cache;
  auto network = two_output_network(2.0f);
  const auto first = network.from(cache);
  EXPECT_EQ(network.from(cache), first);
  EXPECT_EQ(network.reads, 1);
  EXPECT_EQ(cache.conversions(), 1u);
  EXPECT_EQ(first->outputs.size(), 2u);

  const std::vector<std::size_t> second_only{1};
  const auto pruned = network.from(cache, second_only);
  EXPECT_NE(pruned, first);
  ASSERT_EQ(pruned->outputs.size(), 1u);
  EXPECT_EQ(pruned->outputs[0].name, "plus_one");
  auto other = two_output_network(3.0f);
  EXPECT_NE(other.from(cache), first);
  EXPECT_EQ(cache.conversions(), 3u);
}

// The converted graph is not kept beside the session made from it: a session for another device
// reads and converts the network again (here it fails, there being no CUDA device, and leaves the
// CPU's session as it was).
TEST(MediaPipeNetworkCache, KeepsNoGraphBesideItsSession) {
  NetworkCache cache;
  auto network = two_output_network(2.0f);
  const auto on_cpu = network.from(cache);
  try {
    network.from(cache, {}, TaskDevice{0});
  } catch (const RuntimeError&) {
  }
  EXPECT_EQ(network.reads, 2);
  EXPECT_EQ(cache.conversions(), 2u);
  EXPECT_EQ(network.from(cache), on_cpu);
  EXPECT_EQ(network.reads, 2);
}

// Cameras creating their landmarkers at once wait for the one conversion.
TEST(MediaPipeNetworkCache, ThreadsAskingAtOnceGetOneConversion) {
  NetworkCache cache;
  auto network = two_output_network(2.0f);
  std::vector<std::shared_ptr<const SharedNetwork>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) threads.emplace_back([&] { slot = network.from(cache); });
  }
  EXPECT_EQ(cache.conversions(), 1u);
  EXPECT_EQ(network.reads, 1);
  for (const auto& shared : got) EXPECT_EQ(shared, got[0]);
}

// A network that fails is not kept: the next call tries again and fails the same way.
TEST(MediaPipeNetworkCache, FailuresAreNotKept) {
  NetworkCache cache;
  auto damaged = two_output_network(2.0f);
  damaged.bytes.resize(damaged.bytes.size() / 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(damaged.from(cache), ValueError);
  }
  EXPECT_EQ(damaged.reads, 2);
  const std::vector<std::size_t> missing{2};
  auto network = two_output_network(2.0f);
  EXPECT_THROW(network.from(cache, missing), ValueError);
  EXPECT_EQ(cache.conversions(), 0u);
}

// Networks a landmarker holds stay whatever the budget; those none holds go once beyond it,
// least recently used first.
TEST(MediaPipeNetworkCache, KeepsWhatIsHeldAndDropsTheRestBeyondTheBudget) {
  NetworkCache cache(0);
  auto a = two_output_network(1.0f), b = two_output_network(2.0f);
  auto held = a.from(cache);
  b.from(cache);  // not held: dropped beyond the budget of 0 bytes
  EXPECT_EQ(a.from(cache), held);
  b.from(cache);
  EXPECT_EQ(cache.conversions(), 3u);
  held.reset();
  b.from(cache);  // a, no longer held, goes
  a.from(cache);
  EXPECT_EQ(cache.conversions(), 4u);

  NetworkCache roomy;
  a.from(roomy);
  b.from(roomy);
  a.from(roomy);
  EXPECT_EQ(roomy.conversions(), 2u);
}

}  // namespace
}  // namespace quiltra::tracking::mediapipe_tasks
