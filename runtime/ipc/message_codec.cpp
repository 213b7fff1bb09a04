#include "runtime/ipc/message_codec.h"

#include <fmt/format.h>

#include "runtime/errors.h"

namespace quiltra::runtime {

void encode_message(const Message& message, std::vector<std::uint8_t>& out) {
  out.clear();
  Message::to_msgpack(message, nlohmann::detail::output_adapter<std::uint8_t>(out));
}

std::vector<std::uint8_t> encode_message(const Message& message) {
  std::vector<std::uint8_t> out;
  encode_message(message, out);
  return out;
}

Message decode_message(std::span<const std::uint8_t> bytes) {
  try {
    return Message::from_msgpack(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(fmt::format("Malformed message: {}", e.what()));
  }
}

}  // namespace quiltra::runtime
