/*
 * Turns JSON values into MessagePack bytes and back, and moves arrays of doubles in and out of
 * binary fields by plain memory copy. Parse errors of the JSON library leave here as ValueError.
 */
#include "runtime/ipc/message_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/errors.h"

namespace quiltra::runtime {

void encode_message(const Message& message, std::vector<std::uint8_t>& out) {
  // The adapter appends, so old content must go first; a caller that reuses the buffer keeps its
  // capacity.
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

Message doubles_field(std::span<const double> values) {
  std::vector<std::uint8_t> bytes(values.size_bytes());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
  return Message::binary(std::move(bytes));
}

void doubles_from_field(const Message& field, std::string_view what, std::vector<double>& out) {
  // The type is tested first because get_binary throws on other types. 24 bytes give 3 doubles; 20
  // bytes are refused.
  if (!field.is_binary() || field.get_binary().size() % sizeof(double) != 0) {
    throw ValueError(fmt::format("{}: expected a binary array of doubles", what));
  }
  const auto& bytes = field.get_binary();
  out.resize(bytes.size() / sizeof(double));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
}

}  // namespace quiltra::runtime
