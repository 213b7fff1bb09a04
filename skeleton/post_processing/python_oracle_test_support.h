#pragma once
// Test support: runs a script with Debian's Python (numpy, scipy) and reads back the numbers it
// prints, one per whitespace-separated token ("nan" allowed).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quiltra::skeleton::testing {

inline std::vector<double> run_python_numbers(const std::string& script) {
  static int calls = 0;
  const std::string path =
      fmt::format("{}quiltra_oracle_{}_{}.py", ::testing::TempDir(), getpid(), ++calls);
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) ADD_FAILURE() << "cannot write " << path;
    std::fputs(script.c_str(), file.get());
  }
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/usr/bin/python3 " + path).c_str(), "r"),
                                             &pclose);
  std::string output;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  std::remove(path.c_str());
  std::istringstream tokens(output);
  std::vector<double> numbers;
  for (std::string token; tokens >> token;) numbers.push_back(std::strtod(token.c_str(), nullptr));
  return numbers;
}

// A Python list literal that reproduces the values exactly.
inline std::string python_list(const Eigen::VectorXd& values) {
  std::vector<std::string> items;
  for (double v : values) {
    items.push_back(std::isnan(v) ? "float('nan')" : fmt::format("{:.17g}", v));
  }
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// Element-wise relative agreement to `tolerance`; elements more than six orders of magnitude below
// the largest expected magnitude are compared against that floor instead of their own size.
inline void expect_close(const Eigen::VectorXd& actual, const std::vector<double>& expected,
                         double tolerance, const std::string& label) {
  ASSERT_EQ(actual.size(), static_cast<Eigen::Index>(expected.size())) << label;
  double largest = 0.0;
  for (double e : expected) largest = std::isnan(e) ? largest : std::max(largest, std::abs(e));
  for (Eigen::Index i = 0; i < actual.size(); ++i) {
    const double e = expected[static_cast<std::size_t>(i)];
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(actual[i])) << label << " [" << i << "]";
      continue;
    }
    EXPECT_NEAR(actual[i], e, tolerance * std::max(std::abs(e), 1e-6 * largest))
        << label << " [" << i << "]";
  }
}

}  // namespace quiltra::skeleton::testing
