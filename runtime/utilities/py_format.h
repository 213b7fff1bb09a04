#pragma once
// Python-compatible texts of numbers and plain values. Every output that a user, a stored file or a
// peer compares with what Python would print goes through these functions.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quiltra::runtime {

// repr(float): shortest digits that read back to the same double, "1.0" for integral values,
// exponent form ("1e-05", "1e+16") below 1e-4 and from 1e16, "nan", "inf", "-inf", "-0.0".
std::string py_float_repr(double v);

// round(value, ndigits): correctly rounded, ties to even on the exact binary value (so
// round(2.675, 2) == 2.67). NaN and infinities are returned unchanged.
double py_round(double value, int ndigits);

// f"{v:.{decimals}f}": correctly rounded fixed notation; "nan", "inf", "-inf" for the special
// values.
std::string py_format_fixed(double v, int decimals);

// repr of the Python value a JSON value stands for: dict "{'a': 1, 'b': [1.0, None]}", list, str
// (Python's quoting and escapes), int, float (py_float_repr), True/False, None.
std::string py_repr(const nlohmann::ordered_json& value);

// repr of a tuple holding the elements of a JSON array: "(1, 2)", "(1,)", "()".
std::string py_tuple_repr(const nlohmann::ordered_json& array);

// json.dumps(value) with Python's defaults: ensure_ascii, floats as repr, NaN / Infinity /
// -Infinity tokens, ", " and ": " separators. indent >= 0 puts every element on its own line
// indented by that many spaces per level, with "," and ": " separators (json.dumps(indent=n)).
// Written without recursion, so a value of any depth can be printed.
std::string py_json_dumps(const nlohmann::ordered_json& value, int indent = -1);

// json.dumps(value, sort_keys=True, separators=(",", ":")): compact, the keys of every object
// sorted, ensure_ascii.
std::string py_json_dumps_sorted_compact(const nlohmann::ordered_json& value);

// py_json_dumps cut to at most `max_chars` characters, for printing what a client sent whatever
// its size; `complete` tells whether the whole value fitted.
struct BoundedText {
  std::string text;
  bool complete = true;
};
BoundedText py_json_dumps_bounded(const nlohmann::ordered_json& value, int indent,
                                  std::size_t max_chars);

}  // namespace quiltra::runtime
