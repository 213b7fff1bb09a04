/*
 * Checks the formatting functions against the output of a real Python interpreter. The comparison
 * tests build their inputs in C++, send doubles as hexadecimal bit patterns or a document as JSON
 * to a script's standard input, and compare the printed lines by position. Each case must
 * therefore print exactly one line, in input order. The random generators have fixed seeds, so a
 * run can be repeated. The last two tests need no interpreter: they check deep nesting, cut output
 * and refused input.
 */
#include "runtime/utilities/py_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/system/subprocess.h"

namespace quiltra::runtime {
namespace {

using nlohmann::ordered_json;

// Runs a script under Debian's Python and returns its standard output, split into lines.
std::vector<std::string> python_lines(const std::string& script, const std::string& input) {
  const std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  const ProgramOutput result = run_program(argv, {.input = input});
  // EXPECT records a failed script but does not return, so the callers compare the number of lines
  // with ASSERT_EQ before they index into them.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  std::vector<std::string> lines;
  std::istringstream stream(result.stdout_text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Sixteen digits, most significant first: 1.0 gives 3ff0000000000000. Sending bits keeps -0.0 and
// the last binary digit exact without relying on the decimal printing under test.
std::string hex_bits(double v) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)); }

// Hand-picked edge values come first, then random ones. NaN and the infinities come only from the
// list, because the random patterns are filtered.
std::vector<double> float_sample() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.5,
                                2.675,
                                1e-4,
                                9.999999999999999e-5,
                                1e-5,
                                1.00001e-4,
                                1e16,
                                9999999999999998.0,
                                1e15,
                                1.5e16,
                                123456789012345680.0,
                                1e22,
                                1e23,
                                5e-324,
                                2.2250738585072014e-308,
                                2.225073858507201e-308,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::epsilon(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                1.0 / 3.0,
                                100.0,
                                123456.0,
                                0.000123,
                                1e100,
                                1e-100};
  std::mt19937_64 rng(20261214);
  // Random bit patterns cover every exponent, subnormals included.
  for (int i = 0; i < 4000; ++i) {
    double v = std::bit_cast<double>(rng());
    // An exponent field of all ones means NaN or infinity, about one pattern in 2048, so slightly
    // fewer than 4000 values are added.
    if (std::isfinite(v)) values.push_back(v);
  }
  // Values of ordinary magnitude, near the fixed/exponent switches, and integral values.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Powers from -8 to 20 reach past both switches of notation, at 1e-4 and 1e16.
  std::uniform_int_distribution<int> power(-8, 20);
  for (int i = 0; i < 4000; ++i) {
    const double scale = std::pow(10.0, power(rng));
    values.push_back(unit(rng) * scale);
    // With a small scale the product rounds to zero, and the minus sign then yields -0.0.
    values.push_back(-std::round(unit(rng) * scale));
    // Four decimals before scaling give values whose shortest text is often short, unlike the
    // full-length fractions above.
    values.push_back(std::round(unit(rng) * 1e4) / 1e4 * scale);
  }
  // The 50 nearest doubles on each side of a switch catch a comparison that is off by one step.
  // The boundaries themselves are in the list above.
  for (double boundary : {1e-4, 1e16}) {
    double up = boundary, down = boundary;
    for (int i = 0; i < 50; ++i) {
      up = std::nextafter(up, INFINITY);
      down = std::nextafter(down, 0.0);
      values.push_back(up);
      values.push_back(down);
    }
  }
  return values;
}

TEST(PyFormat, FloatReprMatchesPython) {
  const std::vector<double> values = float_sample();
  std::string input;
  for (double v : values) input += hex_bits(v) + "\n";
  // The digits arrive most significant byte first while '<d' unpacks little-endian, hence the
  // [::-1] on the bytes.
  const auto expected = python_lines(
      "import sys, struct\n"
      "for line in sys.stdin:\n"
      "    print(repr(struct.unpack('<d', bytes.fromhex(line.strip())[::-1])[0]))\n",
      input);
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(py_float_repr(values[i]), expected[i]) << "bits " << hex_bits(values[i]);
  }
}

TEST(PyFormat, RoundAndFixedMatchPython) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> digits(-3, 8);
  std::uniform_int_distribution<int> cents(-100000, 100000);
  // Exact ties go to the even neighbour: 0.5 gives 0.0, 2.5 gives 2.0, 25.0 at -1 gives 20.0 and
  // 35.0 gives 40.0. -0.4 must keep its sign as -0.0. The digit counts 400 and -400 lie beyond a
  // double's decimal range: the first leaves the value unchanged, the second gives zero.
  std::vector<std::pair<double, int>> cases = {
      {2.675, 2},        {0.5, 0},    {1.5, 0},      {2.5, 0},      {-0.5, 0},
      {-0.4, 0},         {0.125, 2},  {0.375, 2},    {25.0, -1},    {35.0, -1},
      {25.5, -1},        {-25.0, -1}, {-4.0, -1},    {950.0, -3},   {1e300, -300},
      {1.23456e-10, 12}, {NAN, 2},    {INFINITY, 1}, {5e-324, 400}, {123.0, -400}};
  for (int i = 0; i < 3000; ++i) {
    // Decimal ties and near-ties at every precision.
    const int n = digits(rng);
    // Even rounds give three decimals, so 2675 becomes 2.675, a decimal tie at two digits. Odd
    // rounds add half of the third decimal, which makes a tie at three digits.
    cases.push_back({cents(rng) / 1000.0 + 0.0005 * (i % 2), n});
    // The shift clears the sign and the top exponent bit, leaving a finite value below 2.0. The
    // factor then makes it tiny, so these cases check rounding down to zero.
    cases.push_back({std::bit_cast<double>(rng() >> 2) * 1e-200, n});
  }
  std::string input;
  for (const auto& [v, n] : cases) input += hex_bits(v) + " " + std::to_string(n) + "\n";
  const auto expected = python_lines(
      "import sys, struct\n"
      "for line in sys.stdin:\n"
      "    h, n = line.split()\n"
      "    v = struct.unpack('<d', bytes.fromhex(h)[::-1])[0]\n"
      "    n = int(n)\n"
      "    print(repr(round(v, n)), f'{v:.{max(n, 0)}f}')\n",
      input);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [v, n] = cases[i];
    // A negative precision is refused by py_format_fixed, so both sides raise it to 0 for the
    // fixed text while round still gets the negative count.
    const std::string mine =
        py_float_repr(py_round(v, n)) + " " + py_format_fixed(v, std::max(n, 0));
    ASSERT_EQ(mine, expected[i]) << "value " << hex_bits(v) << " ndigits " << n;
  }
}

ordered_json sample_document() {
  ordered_json doc = ordered_json::object();
  // Python picks its quotes by content: a text with only an apostrophe gets double quotes, and one
  // with both kinds gets single quotes with the apostrophe escaped.
  doc["name"] = "cam \"0\" it's";
  doc["plain"] = "it's";
  doc["quotes"] = "say \"hi\"";
  // The space after \x07 ends the escape; without it the hexadecimal digits "de" of "del" would be
  // read as part of it.
  doc["escapes"] = std::string("tab\tnew\nret\rback\\ bell\x07 del\x7f");
  // Python's repr prints the accented letter, the emoji and the Chinese character as they are, but
  // escapes the no-break space, soft hyphen, line separator and U+FEFF, the last three bytes here.
  doc["unicode"] = "caf\u00e9 \u00a0nbsp \u00adsoft \u2028line \U0001F600 \u4e2d \xef\xbb\xbf";
  doc["int"] = -42;
  doc["big"] = std::numeric_limits<std::uint64_t>::max();
  doc["floats"] = {1.0, 0.1, 1e-5, 1e16, -0.0, 2.5e-300};
  doc["special"] = {NAN, INFINITY, -INFINITY};
  doc["flags"] = {true, false, nullptr};
  doc["empty_list"] = ordered_json::array();
  doc["empty_dict"] = ordered_json::object();
  // A braced list of pairs that each start with a string becomes an object. "z" stands before "a"
  // so that sorting the keys visibly changes the order.
  doc["nested"] = {{"z", {{"y", ordered_json::array({1, {{"x", "w"}}})}}}, {"a", 1}};
  return doc;
}

TEST(PyFormat, ReprAndJsonDumpsMatchPython) {
  const ordered_json doc = sample_document();
  const std::string dumped = py_json_dumps(doc);
  // The script reads the very text that py_json_dumps wrote, so that text must parse first. Line
  // breaks of the indented forms become '|' to keep one answer per line.
  const auto expected = python_lines(
      "import sys, json\n"
      "doc = json.loads(sys.stdin.read())\n"
      "print(repr(doc))\n"
      "print(json.dumps(doc))\n"
      "print(json.dumps(doc, indent=2).replace('\\n', '|'))\n"
      "print(json.dumps(doc, indent=0).replace('\\n', '|'))\n"
      "print(repr(tuple(doc['floats'])), repr((doc['int'],)), repr(()))\n"
      "print(json.dumps(doc, sort_keys=True, separators=(',', ':')))\n",
      dumped);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(py_repr(doc), expected[0]);
  EXPECT_EQ(dumped, expected[1]);
  const auto one_line = [](std::string text) {
    for (char& c : text) c = c == '\n' ? '|' : c;
    return text;
  };
  EXPECT_EQ(one_line(py_json_dumps(doc, 2)), expected[2]);
  EXPECT_EQ(one_line(py_json_dumps(doc, 0)), expected[3]);
  // The tuple of one element must keep its trailing comma: "(-42,)".
  EXPECT_EQ(py_tuple_repr(doc["floats"]) + " " + py_tuple_repr(ordered_json::array({-42})) + " " +
                py_tuple_repr(ordered_json::array()),
            expected[4]);
  EXPECT_EQ(py_json_dumps_sorted_compact(doc), expected[5]);
}

TEST(PyFormat, JsonDumpsPrintsAnyDepthAndStopsAtItsBound) {
  // Far deeper than the call stack would allow a recursive printer.
  constexpr int depth = 200000;
  ordered_json deep = ordered_json::array();
  // The move hands the nest over instead of copying it each round. One empty array wrapped 200000
  // times gives 200001 pairs of brackets.
  for (int i = 0; i < depth; ++i) deep = ordered_json::array({std::move(deep)});
  const std::string compact = py_json_dumps(deep);
  EXPECT_EQ(compact, std::string(depth + 1, '[') + std::string(depth + 1, ']'));

  // At indent 2, level k takes 2k + 2 characters with its line break, so the first 31 levels fill
  // 992 and the cut falls inside the next line.
  const auto bounded = py_json_dumps_bounded(deep, 2, 1000);
  EXPECT_FALSE(bounded.complete);
  EXPECT_EQ(bounded.text.size(), 1000u);
  EXPECT_EQ(bounded.text.substr(0, 6), "[\n  [\n");

  const ordered_json doc = sample_document();
  const auto whole = py_json_dumps_bounded(doc, 2, 100000);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.text, py_json_dumps(doc, 2));
  // The text is pure ASCII, so 40 characters are 40 bytes and the result must equal a plain
  // prefix.
  const auto cut = py_json_dumps_bounded(doc, -1, 40);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.text, py_json_dumps(doc).substr(0, 40));
}

TEST(PyFormat, RefusesWhatPythonCannotHold) {
  // The byte 0xff never occurs in UTF-8, and the next case ends after two bytes of a three-byte
  // character. The JSON value accepts both; the refusal comes when it is printed.
  EXPECT_THROW(py_repr(ordered_json(std::string("bad \xff byte"))), ValueError);
  EXPECT_THROW(py_json_dumps(ordered_json(std::string("cut \xe4\xb8"))), ValueError);
  EXPECT_THROW(py_json_dumps(ordered_json::binary({1, 2})), TypeError);
  EXPECT_THROW(py_format_fixed(1.0, -1), ValueError);
}

}  // namespace
}  // namespace quiltra::runtime
