#include "tracking/detectors/mediapipe/tasks/network_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "tracking/detectors/mediapipe/tflite/tflite_test_builder.h"

namespace quiltra::tracking::mediapipe_tasks {
namespace {

using namespace tflite::test_support;

// x + `offset` and x + 1 as two outputs; networks of other offsets differ in content only.
std::vector<std::byte> two_output_network(float offset) {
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

// A network met again, by another landmarker or after a reset, is neither converted nor loaded
// again; its outputs kept otherwise, or other content, is another network.
TEST(MediaPipeNetworkCache, ConvertsEachNetworkOnceAndSharesItsSession) {
  NetworkCache cache;
  const auto bytes = two_output_network(2.0f);
  const auto first = cache.get(bytes, {}, {}, "a.tflite");
  const auto again = cache.get(bytes, {}, {}, "b.tflite");
  EXPECT_EQ(first, again);
  EXPECT_EQ(cache.conversions(), 1u);
  EXPECT_EQ(first->outputs.size(), 2u);

  const std::vector<std::size_t> second_only{1};
  const auto pruned = cache.get(bytes, second_only, {}, "a.tflite");
  EXPECT_NE(pruned, first);
  ASSERT_EQ(pruned->outputs.size(), 1u);
  EXPECT_EQ(pruned->outputs[0].name, "plus_one");
  EXPECT_NE(cache.get(two_output_network(3.0f), {}, {}, "c.tflite"), first);
  EXPECT_EQ(cache.conversions(), 3u);
}

// Cameras creating their landmarkers at once wait for the one conversion.
TEST(MediaPipeNetworkCache, ThreadsAskingAtOnceGetOneConversion) {
  NetworkCache cache;
  const auto bytes = two_output_network(2.0f);
  std::vector<std::shared_ptr<const SharedNetwork>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&] { slot = cache.get(bytes, {}, {}, "a.tflite"); });
    }
  }
  EXPECT_EQ(cache.conversions(), 1u);
  for (const auto& network : got) EXPECT_EQ(network, got[0]);
}

// A network that fails is not kept: the next call tries again and fails the same way.
TEST(MediaPipeNetworkCache, FailuresAreNotKept) {
  NetworkCache cache;
  auto damaged = two_output_network(2.0f);
  damaged.resize(damaged.size() / 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(cache.get(damaged, {}, {}, "damaged.tflite"), ValueError);
  }
  const std::vector<std::size_t> missing{2};
  EXPECT_THROW(cache.get(two_output_network(2.0f), missing, {}, "a.tflite"), ValueError);
  EXPECT_EQ(cache.conversions(), 0u);
}

// Networks a landmarker holds stay whatever the budget; those none holds go once beyond it,
// least recently used first.
TEST(MediaPipeNetworkCache, KeepsWhatIsHeldAndDropsTheRestBeyondTheBudget) {
  NetworkCache cache(0);
  const auto a = two_output_network(1.0f), b = two_output_network(2.0f);
  auto held = cache.get(a, {}, {}, "a.tflite");
  cache.get(b, {}, {}, "b.tflite");  // not held: dropped beyond the budget of 0 bytes
  EXPECT_EQ(cache.get(a, {}, {}, "a.tflite"), held);
  cache.get(b, {}, {}, "b.tflite");
  EXPECT_EQ(cache.conversions(), 3u);
  held.reset();
  cache.get(b, {}, {}, "b.tflite");  // a, no longer held, goes
  cache.get(a, {}, {}, "a.tflite");
  EXPECT_EQ(cache.conversions(), 4u);

  NetworkCache roomy;
  roomy.get(a, {}, {}, "a.tflite");
  roomy.get(b, {}, {}, "b.tflite");
  roomy.get(a, {}, {}, "a.tflite");
  EXPECT_EQ(roomy.conversions(), 2u);
}

}  // namespace
}  // namespace quiltra::tracking::mediapipe_tasks
