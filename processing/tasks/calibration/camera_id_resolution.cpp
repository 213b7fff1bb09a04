#include "processing/tasks/calibration/camera_id_resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <regex>

#include "runtime/logs/logger.h"

namespace quiltra::processing {
namespace {

auto& logger = runtime::get_logger("processing.calibration.camera_id_resolution");

struct NumberWord {
  const char* word;
  int value;
};
// Longest words first, so "seventeen" wins over "seven".
constexpr std::array<NumberWord, 21> kNumberWords{{
    {"seventeen", 17}, {"thirteen", 13}, {"fourteen", 14}, {"eighteen", 18}, {"nineteen", 19},
    {"fifteen", 15},   {"sixteen", 16},  {"eleven", 11},   {"twelve", 12},   {"twenty", 20},
    {"three", 3},      {"seven", 7},     {"eight", 8},     {"zero", 0},      {"four", 4},
    {"five", 5},       {"nine", 9},      {"one", 1},       {"two", 2},       {"six", 6},
    {"ten", 10},
}};

constexpr long long kMaxBareNumber = 20;

std::optional<long long> parse_digits(std::string_view digits) {
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_separator(char c) { return c == '_' || c == '.' || c == '-' || c == ' '; }

std::optional<long long> cam_prefix_number(std::string_view id) {
  static const std::regex pattern = [] {
    std::string words;
    for (const auto& w : kNumberWords) words += std::string("|") + w.word;
    return std::regex("(?:camera|cam)[_.\\- ]?([0-9]+" + words + ")", std::regex::icase);
  }();
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(id.begin(), id.end(), match, pattern)) return std::nullopt;
  std::string token = match[1].str();
  if (std::isdigit(static_cast<unsigned char>(token[0]))) return parse_digits(token);
  std::transform(token.begin(), token.end(), token.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& w : kNumberWords) {
    if (token == w.word) return w.value;
  }
  return std::nullopt;
}

std::optional<long long> standalone_number(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(id[i]))) continue;
    if (i > 0 && !is_separator(id[i - 1])) continue;
    std::size_t end = i;
    while (end < id.size() && std::isdigit(static_cast<unsigned char>(id[end]))) ++end;
    if (end - i <= 2 && (end == id.size() || is_separator(id[end]))) {
      // Only the first stand-alone run counts, even when it is above the limit.
      auto value = parse_digits(id.substr(i, end - i));
      return value && *value <= kMaxBareNumber ? value : std::nullopt;
    }
    i = end;
  }
  return std::nullopt;
}

struct Resolution {
  std::optional<std::string> match;
  std::vector<std::string> tied;  // several candidates carry the query's number
  long long number = 0;
};

Resolution resolve(std::string_view query, std::span<const std::string> candidates) {
  Resolution result;
  if (std::find(candidates.begin(), candidates.end(), query) != candidates.end()) {
    result.match = std::string(query);
    return result;
  }
  const auto number = camera_number_from_id(query);
  if (!number) return result;
  result.number = *number;
  std::vector<std::string> same_number;
  for (const auto& candidate : candidates) {
    if (camera_number_from_id(candidate) == number &&
        std::find(same_number.begin(), same_number.end(), candidate) == same_number.end()) {
      same_number.push_back(candidate);
    }
  }
  if (same_number.size() == 1) {
    result.match = same_number.front();
    logger.warning("Camera id '{}' matched to '{}' by their shared camera number {}", query,
                   same_number.front(), *number);
  } else if (same_number.size() > 1) {
    result.tied = std::move(same_number);
  }
  return result;
}

}  // namespace

std::optional<long long> camera_number_from_id(std::string_view camera_id) {
  if (!camera_id.empty() &&
      std::all_of(camera_id.begin(), camera_id.end(),
                  [](unsigned char c) { return std::isdigit(c); })) {
    auto value = parse_digits(camera_id);
    if (value && *value <= kMaxBareNumber) return value;
  }
  if (auto value = cam_prefix_number(camera_id)) return value;
  return standalone_number(camera_id);
}

std::optional<std::string> resolve_camera_id(std::string_view query,
                                             std::span<const std::string> candidates) {
  return resolve(query, candidates).match;
}

std::string resolve_camera_id_or_raise(std::string_view query,
                                       std::span<const std::string> candidates,
                                       std::string_view context) {
  Resolution result = resolve(query, candidates);
  if (result.match) return *result.match;
  const std::string context_text = context.empty() ? "" : fmt::format(" [{}]", context);
  if (!result.tied.empty()) {
    throw CameraIdMismatchError(fmt::format(
        "Could not resolve camera_id '{}' against {}{}: the candidates {} all carry camera number "
        "{}, so the match is ambiguous. Give the camera_ids on both sides exactly the same names.",
        query, format_name_list(candidates), context_text, format_name_list(result.tied),
        result.number));
  }
  throw CameraIdMismatchError(fmt::format(
      "Could not resolve camera_id '{}' against {}{}. Tried exact match then heuristic index "
      "extraction (cam-prefix / trailing-int / digit). Verify that the camera_ids on both sides "
      "agree exactly, or share a common cam-prefix or trailing-integer pattern.",
      query, format_name_list(candidates), context_text));
}

std::string format_name_list(std::span<const std::string> names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + names[i] + "'";
  }
  return text + "]";
}

}  // namespace quiltra::processing
