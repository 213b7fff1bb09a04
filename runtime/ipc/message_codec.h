#pragma once
// The one binary encoding of every message that crosses a process boundary: MessagePack of a JSON
// value, key order kept; arrays of raw bytes travel as binary fields
// (nlohmann::ordered_json::binary).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

namespace quiltra::runtime {

using Message = nlohmann::ordered_json;

void encode_message(const Message& message, std::vector<std::uint8_t>& out);  // replaces `out`
std::vector<std::uint8_t> encode_message(const Message& message);
// ValueError on bytes that are not one whole message.
Message decode_message(std::span<const std::uint8_t> bytes);

}  // namespace quiltra::runtime
