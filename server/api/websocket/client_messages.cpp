/*
 * Sorts one text message from the client into a ClientTextMessage. The first character that is not
 * whitespace decides: a brace or bracket sends the text to the JSON reader, anything else is
 * matched against the ping and pong prefixes. The JSON reader takes the frame number, then the
 * optional display sizes, and reports a parse failure or an unusable value in the result instead
 * of throwing.
 */
#include "server/api/websocket/client_messages.h"

#include "runtime/utilities/json_parse.h"
#include "runtime/utilities/py_format.h"
#include "server/api/http/json_body.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace quiltra::server {
namespace {

using Kind = ClientTextMessage::Kind;

std::optional<std::int64_t> frame_number_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The cast is defined only for values that fit the integer, so the bound stays just under 2^63
    // (about 9.223e18). 7.0 gives 7; 1.5 fails the truncation test and gives nothing.
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// Nothing when the value is not a map of camera ids to maps of numbers.
std::optional<std::optional<camera::DisplayImageSizes>> display_sizes_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  camera::DisplayImageSizes sizes;
  for (const auto& [camera_id, size] : value.items()) {
    if (!size.is_object()) return std::nullopt;
    for (const auto& [key, number] : size.items()) {
      if (!number.is_number()) return std::nullopt;
    }
    // A missing key counts as 0 and so drops the camera. value() would throw on a key of another
    // type, which the loop above has ruled out.
    const double width = size.value("width", 0.0);
    const double height = size.value("height", 0.0);
    if (width > 0 && height > 0) sizes[camera_id] = {width, height};
  }
  // A filled outer optional around an empty inner one: well formed, but no camera is usable. A
  // bare nullopt would read as malformed and make the earlier sizes stay.
  if (sizes.empty()) return std::optional<camera::DisplayImageSizes>{};
  return std::optional<camera::DisplayImageSizes>{std::move(sizes)};
}

ClientTextMessage of_kind(Kind kind, std::string problem = {}) {
  ClientTextMessage message;
  message.kind = kind;
  message.problem = std::move(problem);
  return message;
}

ClientTextMessage malformed(std::string problem) { return of_kind(Kind::MALFORMED, std::move(problem)); }

ClientTextMessage read_json(std::string_view text) {
  Json value;
  try {
    value = runtime::parse_json(text);
  } catch (const std::exception& error) {
    return malformed(std::string("Failed to decode JSON message: ") + error.what());
  }
  if (!value.is_object()) return malformed("Ignoring JSON message that is not an object");
  if (!value.contains("frameNumber")) {
    Json keys = Json::array();
    for (const auto& [key, ignored] : value.items()) keys.push_back(key);
    return of_kind(Kind::UNHANDLED_JSON, runtime::py_repr(keys));
  }
  const auto frame_number = frame_number_of(value["frameNumber"]);
  if (!frame_number) {
    return malformed("Ignoring frame acknowledgement whose frameNumber is not a number: " +
                     truncated_text(value["frameNumber"].dump(-1, ' ', false, Json::error_handler_t::replace), 200));
  }
  ClientTextMessage ack = of_kind(Kind::FRAME_ACK);
  ack.frame_number = *frame_number;
  // Both size fields keep their defaults here, which clears the connection's earlier sizes: absent
  // or null means no sizes, not unchanged ones.
  if (!value.contains("displayImageSizes") || value["displayImageSizes"].is_null()) return ack;
  if (auto sizes = display_sizes_of(value["displayImageSizes"])) {
    ack.display_image_sizes = std::move(*sizes);
  } else {
    ack.keep_display_image_sizes = true;
    ack.problem = "Ignoring displayImageSizes that is not a map of camera ids to maps of numbers";
  }
  return ack;
}

}  // namespace

ClientTextMessage read_client_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Whitespace is skipped only to detect JSON; the prefix tests below use the raw text, so " ping"
  // is other text. An array goes to the JSON reader too, which reports it as malformed.
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) return read_json(text);
  if (text.starts_with("ping")) return of_kind(Kind::PING);
  if (text.starts_with("pong")) return of_kind(Kind::PONG);
  return of_kind(Kind::OTHER_TEXT);
}

}  // namespace quiltra::server
