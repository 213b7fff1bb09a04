// Parquet table speed: writes and reads 100,000 rows x 8 columns (two int64, five double columns
// with some nulls, one text column), as a recording's per-frame table. Prints the best of three
// in milliseconds.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "runtime/utilities/parquet/parquet.h"

using namespace quiltra::runtime;

namespace {

constexpr std::size_t kRows = 100'000;

// Runs the callable three times and keeps the shortest time, which drops rounds slowed by a cold
// cache or other load: 41, 38 and 40 ms give 38.
template <class Run>
double best_milliseconds(Run&& run) {
  double best = 1e300;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main() {
  ParquetTable table;
  std::vector<std::int64_t> frames(kRows), times(kRows);
  std::vector<std::string> names(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    frames[i] = static_cast<std::int64_t>(i);
    // Steps of about a thirtieth of a second in nanoseconds. The last row reaches roughly 3.3e12,
    // which needs 64 bits.
    times[i] = static_cast<std::int64_t>(i) * 33'333'333;
    names[i] = fmt::format("frame_{:06d}", i);
  }
  table.columns.push_back({"frame_number", std::move(frames)});
  table.columns.push_back({"timestamp_ns", std::move(times)});
  for (int k = 0; k < 5; ++k) {
    std::vector<double> values(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // Five NAN rows in every 97, shifted by one row per column: column 0 has them at rows 0 to 4
      // and 97 to 101, column 1 at 0 to 3 and 96 to 100. Other values stay within ±500.
      values[i] = (i + k) % 97 < 5 ? NAN : std::sin(0.001 * static_cast<double>(i) + k) * 500.0;
    }
    table.columns.push_back({fmt::format("point_{}_x", k), std::move(values)});
  }
  table.columns.push_back({"name", std::move(names)});
  table.key_value_metadata = {{"bench", "1"}};

  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("quiltra_parquet_bench_{}.parquet", ::getpid());
  // Each repeat writes the same path, and the last file stays for the read below.
  const double write_ms = best_milliseconds([&] { write_parquet(path, table); });
  std::int64_t rows = 0;
  // Keeps the row count that was read back, so the printed number comes from the file rather than
  // from kRows.
  const double read_ms = best_milliseconds([&] { rows = read_parquet(path).num_rows(); });
  // The size has to be taken before the file is removed.
  const auto bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);

  fmt::print("parquet table, {} rows x {} columns, {} bytes on disk\n", rows, table.columns.size(),
             bytes);
  fmt::print("  write: {:>8.1f} ms (goal < 1000)\n", write_ms);
  fmt::print("  read:  {:>8.1f} ms\n", read_ms);
}
