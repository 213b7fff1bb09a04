/*
 * Tests the .npy reader and writer against numpy itself, run through the system's Python. One test
 * writes files here and has numpy load and save them again, another has numpy write files that
 * load_npy reads back, and the last feeds in damaged or mismatched input. Data crosses between the
 * two sides as hex text, so comparisons are exact to the bit, even for NaN and negative zero. The
 * fixture gives each test its own directory, which the scripts receive as their first argument.
 */
#include "runtime/utilities/npy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "runtime/system/subprocess.h"

namespace quiltra::runtime {
namespace {

namespace fs = std::filesystem;

class NpyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() /
           fmt::format("quiltra_npy_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script and returns what it printed. A failing script is reported with its error
  // output but does not stop the test, so the comparison of the output then fails as well.
  std::string python(const std::string& script) {
    const std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, dir_.string()};
    const ProgramResult result = run_program(argv);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return result.stdout_text;
  }

  fs::path dir_;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (auto b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

TEST_F(NpyTest, NumpyReadsWrittenFilesBitExactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values that a text round trip or a plain comparison could blur: a fraction with no exact
  // binary form, negative zero, NaN, the infinities and the smallest subnormal.
  const std::vector<double> f8 = {0.1, -0.0, nan, INFINITY, -INFINITY, 5e-324};
  const std::vector<float> f4 = {1.5f, std::nanf(""), -2.25f};
  const std::vector<std::int64_t> i8 = {-(std::int64_t{1} << 62)};
  const std::vector<std::int32_t> i4 = {};
  const std::vector<std::uint8_t> u1 = {0, 1, 2, 3, 4, 5, 6, 255};
  const bool b1[] = {true, false, true};
  // No elements, but a 12-digit first axis, which leaves 9 growth spaces in the header where a
  // one-digit axis leaves 20.
  const std::vector<std::int64_t> big_shape = {123456789012, 0};

  save_npy(dir_ / "f8.npy", f8, std::vector<std::int64_t>{2, 3});
  save_npy(dir_ / "f4.npy", f4, std::vector<std::int64_t>{3});
  // An empty shape stands for a 0-d array, so exactly one value has to be given.
  save_npy(dir_ / "i8.npy", i8, std::vector<std::int64_t>{});
  save_npy(dir_ / "i4.npy", i4, std::vector<std::int64_t>{0});
  save_npy(dir_ / "u1.npy", u1, std::vector<std::int64_t>{2, 2, 2});
  // A plain array is used because std::vector<bool> packs its bits and cannot be viewed as a span
  // of bool.
  save_npy(dir_ / "b1.npy", std::span<const bool>(b1), std::vector<std::int64_t>{3});
  save_npy(dir_ / "empty.npy", std::span<const double>(), big_shape);

  // For each file: numpy's type and shape, its data, and whether numpy writes the same bytes.
  const std::string out = python(
      "import io, sys, os, numpy as np\n"
      "d = sys.argv[1]\n"
      "for name in ['f8', 'f4', 'i8', 'i4', 'u1', 'b1', 'empty']:\n"
      "    raw = open(os.path.join(d, name + '.npy'), 'rb').read()\n"
      "    a = np.load(io.BytesIO(raw))\n"
      "    again = io.BytesIO(); np.save(again, a)\n"
      "    print(name, a.dtype.str, a.shape, a.tobytes().hex(), again.getvalue() == raw)\n");
  const auto bytes_of = [](const auto& values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    return std::vector<std::uint8_t>(p, p + values.size() * sizeof(values[0]));
  };
  // The script prints name, type, shape, hex data and whether numpy's own output is identical.
  // Arrays without elements have empty hex text, hence the two spaces in a row in the i4 and empty
  // lines.
  const std::string expected = fmt::format("f8 <f8 (2, 3) {} True\n", hex(bytes_of(f8))) +
                               fmt::format("f4 <f4 (3,) {} True\n", hex(bytes_of(f4))) +
                               fmt::format("i8 <i8 () {} True\n", hex(bytes_of(i8))) +
                               "i4 <i4 (0,)  True\n" +
                               fmt::format("u1 |u1 (2, 2, 2) {} True\n", hex(u1)) +
                               "b1 |b1 (3,) 010001 True\n" + "empty <f8 (123456789012, 0)  True\n";
  EXPECT_EQ(out, expected);
}

TEST_F(NpyTest, ReadsNumpyFiles) {
  // Each printed line holds the name, the type, the extents separated by spaces and the data in
  // hex. The fortran array has two axes longer than 1, because numpy would store a one-dimensional
  // one as C order.
  const std::string out = python(
      "import sys, os, numpy as np\n"
      "from numpy.lib import format as fmt\n"
      "d = sys.argv[1]\n"
      "arrays = {\n"
      "  'f8': np.array([[1.0, np.nan, -0.0, 1e-310], [np.inf, -np.inf, 2.5, 3.0]]),\n"
      "  'f4': np.arange(6, dtype=np.float32).reshape(3, 2, 1) / 3,\n"
      "  'i8': np.array(-7, dtype=np.int64),\n"
      "  'i2': np.array([1, -2], dtype=np.int16),\n"
      "  'b1': np.array([[True], [False]]),\n"
      "  'f8_2_0': np.linspace(0, 1, 5),\n"
      "}\n"
      "for name, a in arrays.items():\n"
      "    if name.endswith('2_0'):\n"
      "        with open(os.path.join(d, name + '.npy'), 'wb') as f:\n"
      "            fmt.write_array(f, a, version=(2, 0))\n"
      "    else:\n"
      "        np.save(os.path.join(d, name + '.npy'), a)\n"
      "    print(name, a.dtype.str, ' '.join(map(str, a.shape)), a.tobytes().hex())\n"
      "np.save(os.path.join(d, 'fortran.npy'), np.asfortranarray(np.ones((2, 3))))\n"
      "np.save(os.path.join(d, 'big_endian.npy'), np.ones(3, dtype='>f8'))\n"
      "np.save(os.path.join(d, 'objects.npy'), np.array([{}, 1], dtype=object), "
      "allow_pickle=True)\n");
  std::istringstream lines(out);
  int checked = 0;
  for (std::string name, descr; lines >> name >> descr;) {
    std::string rest;
    std::getline(lines, rest);
    std::istringstream fields(rest);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    const NpyArray array = load_npy(dir_ / (name + ".npy"));
    EXPECT_EQ(array.descr, descr) << name;
    std::vector<std::int64_t> shape;
    // The last part is the hex data and those before it are extents. The 0-d array prints no
    // extents, so its shape stays empty.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) shape.push_back(std::stoll(parts[i]));
    EXPECT_EQ(array.shape, shape) << name;
    EXPECT_EQ(hex(array.bytes), parts.back()) << name;
    ++checked;
  }
  // Without this count, a script that printed nothing would skip the loop and pass.
  EXPECT_EQ(checked, 6);

  const NpyArray f8 = load_npy(dir_ / "f8.npy");
  ASSERT_EQ(f8.size(), 8);
  // NaN is unequal to itself and -0.0 equals 0.0, so these two need isnan and signbit instead of a
  // comparison.
  EXPECT_TRUE(std::isnan(f8.values<double>()[1]));
  EXPECT_TRUE(std::signbit(f8.values<double>()[2]));
  EXPECT_EQ(f8.values<double>()[3], 1e-310);
  EXPECT_EQ(load_npy(dir_ / "i8.npy").values<std::int64_t>()[0], -7);
  // The array holds <f8, so asking for float must throw and not reinterpret the bytes.
  EXPECT_THROW(f8.values<float>(), TypeError);

  for (const char* refused : {"fortran.npy", "big_endian.npy", "objects.npy"}) {
    EXPECT_THROW(load_npy(dir_ / refused), ValueError) << refused;
  }
}

TEST_F(NpyTest, RefusesDamagedFiles) {
  const std::vector<double> values = {1, 2, 3, 4};
  save_npy(dir_ / "whole.npy", values, std::vector<std::int64_t>{4});
  const auto size = fs::file_size(dir_ / "whole.npy");
  fs::copy_file(dir_ / "whole.npy", dir_ / "cut.npy");
  // The header stays whole and 31 of the 32 data bytes remain, so the data length check has to
  // catch it.
  fs::resize_file(dir_ / "cut.npy", size - 1);
  EXPECT_THROW(load_npy(dir_ / "cut.npy"), ValueError);
  // These 12 bytes pass the minimum length of 10, so it is the magic that refuses them. The
  // temporary stream closes at the end of the statement, before the file is loaded.
  std::ofstream(dir_ / "text.npy") << "not an array";
  EXPECT_THROW(load_npy(dir_ / "text.npy"), ValueError);
  EXPECT_THROW(load_npy(dir_ / "missing.npy"), FileNotFoundError);
  // Four values cannot fill a shape of six.
  EXPECT_THROW(save_npy(dir_ / "short.npy", values, std::vector<std::int64_t>{2, 3}), ValueError);
}

}  // namespace
}  // namespace quiltra::runtime
