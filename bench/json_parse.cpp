// JSON parsing speed by shape, in milliseconds per MB of text (the median of 5 rounds each):
// ordinary keys, keys that all collide under std::hash<std::string>, and 255 nested objects each
// with a large first member and 64 small ones after it. Goal: the slowest shape within 2x of the
// fastest.

#include "runtime/utilities/json_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_clock.h"
#include "testing/json_shapes.h"

using namespace quiltra;

int main() {
  constexpr std::size_t BYTES = 14'700'000;
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"ordinary keys", test_helpers::flat_object_text(BYTES, false)},
      {"colliding keys", test_helpers::flat_object_text(BYTES, true)},
      {"nested objects", test_helpers::nested_objects_text(BYTES)},
  };
  std::vector<double> per_mb;
  for (const auto& [name, text] : shapes) {
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
      const auto start = bench::Clock::now();
      const auto document = runtime::parse_json(text);
      rounds.push_back(bench::seconds_since(start));
    }
    const double ms_per_mb = bench::median(rounds) * 1000.0 / (text.size() / 1e6);
    per_mb.push_back(ms_per_mb);
    fmt::print("{:<15} {:6.2f} MB  {:7.1f} ms/MB\n", name, text.size() / 1e6, ms_per_mb);
  }
  const double ratio = *std::ranges::max_element(per_mb) / *std::ranges::min_element(per_mb);
  fmt::print("slowest / fastest shape: {:.2f}x (goal: at most 2x)\n", ratio);
  return 0;
}
