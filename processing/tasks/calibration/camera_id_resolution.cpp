/*
 * Pairs camera ids from two sources by exact text first and by camera number second. One internal
 * function does the search and reports a match, a tie or nothing; the two public resolvers differ
 * in what they make of that, one returning an empty optional and the other raising an error that
 * tells a tie from a plain miss. Numbers come from a strict digit parse, then from the camera
 * module's name heuristics.
 */
#include "processing/tasks/calibration/camera_id_resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "camera/recorders/recording_info.h"
#include "runtime/logs/logger.h"
#include "runtime/utilities/py_format.h"

namespace quiltra::processing {
namespace {

auto& camera_id_resolution_logger =
    runtime::get_logger("processing.calibration.camera_id_resolution");

// Applies to ids made of digits alone: "20" is a camera number, "25" is not accepted by that step.
constexpr long long kMaxBareNumber = 20;

struct Resolution {
  std::optional<std::string> match;
  std::vector<std::string> tied;  // several candidates carry the query's number
  // Stays 0 when the query carries no number, so read it just together with a non-empty tied list.
  long long number = 0;
};

Resolution resolve(std::string_view query, std::span<const std::string> candidates) {
  Resolution result;
  // Must come before the number search: for "1" against {"cam_1", "1"} the numbers alone would
  // give a tie.
  if (std::find(candidates.begin(), candidates.end(), query) != candidates.end()) {
    result.match = std::string(query);
    return result;
  }
  const auto number = camera_number_from_id(query);
  if (!number) return result;
  result.number = *number;
  std::vector<std::string> same_number;
  for (const auto& candidate : candidates) {
    // A candidate without a number yields an empty optional, which never equals the query's
    // number. The second test keeps a repeated candidate from counting as a tie with itself.
    if (camera_number_from_id(candidate) == number &&
        std::find(same_number.begin(), same_number.end(), candidate) == same_number.end()) {
      same_number.push_back(candidate);
    }
  }
  if (same_number.size() == 1) {
    result.match = same_number.front();
    camera_id_resolution_logger.warning(
        "Camera id '{}' matched to '{}' by their shared camera number {}", query,
        same_number.front(), *number);
  } else if (same_number.size() > 1) {
    // The match stays empty, so resolve_camera_id returns none instead of picking one.
    result.tied = std::move(same_number);
  }
  return result;
}

}  // namespace

std::optional<long long> camera_number_from_id(std::string_view camera_id) {
  // all_of is true for an empty range, hence the empty check. The unsigned char parameter matters
  // because isdigit is undefined for negative char values.
  if (!camera_id.empty() && std::all_of(camera_id.begin(), camera_id.end(),
                                        [](unsigned char c) { return std::isdigit(c); })) {
    long long value = 0;
    const auto [end, error] =
        std::from_chars(camera_id.data(), camera_id.data() + camera_id.size(), value);
    // Digits too long for long long set an error code and, like values above the limit, fall
    // through to the name heuristics.
    if (error == std::errc() && value <= kMaxBareNumber) return value;
  }
  const auto [id, index, label] = camera::try_extract_camera_info(camera_id);
  if (index) return *index;
  return std::nullopt;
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
  // Goes through a JSON array because py_repr then yields Python's list form with single quotes.
  return runtime::py_repr(
      nlohmann::ordered_json(std::vector<std::string>(names.begin(), names.end())));
}

}  // namespace quiltra::processing
