#pragma once
// What a text message from the websocket's client means: a frame acknowledgement (with the sizes
// the client shows each camera's image in), another JSON object, a ping, a pong, other text, or
// JSON the relay cannot use. Reading a message never fails: what is malformed is reported.

#include "camera/types/frontend_payload.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiltra::server {

struct ClientTextMessage {
  enum class Kind { FRAME_ACK, UNHANDLED_JSON, PING, PONG, OTHER_TEXT, MALFORMED };
  Kind kind = Kind::OTHER_TEXT;
  std::int64_t frame_number = -1;  // FRAME_ACK
  // FRAME_ACK: the new display sizes, null when none are given or none is usable.
  std::optional<camera::DisplayImageSizes> display_image_sizes;
  // FRAME_ACK whose "displayImageSizes" is malformed: the earlier sizes stay and `problem` says why.
  bool keep_display_image_sizes = false;
  // MALFORMED, and FRAME_ACK with malformed sizes: the warning; UNHANDLED_JSON: the keys' list.
  std::string problem;
};

ClientTextMessage read_client_text(std::string_view text);

}  // namespace quiltra::server
