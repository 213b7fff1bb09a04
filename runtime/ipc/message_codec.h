#pragma once
// The one binary encoding of every message that crosses a process boundary: MessagePack of a JSON
// value, key order kept; arrays of raw bytes travel as binary fields
// (nlohmann::ordered_json::binary).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace quiltra::runtime {

using Message = nlohmann::ordered_json;

void encode_message(const Message& message, std::vector<std::uint8_t>& out);  // replaces `out`
std::vector<std::uint8_t> encode_message(const Message& message);
// ValueError on bytes that are not one whole message.
Message decode_message(std::span<const std::uint8_t> bytes);

// An array of doubles as one binary field (native byte order, every bit kept, NaN included), and
// back: `out` is replaced; ValueError naming `what` when the field is not binary or its length is
// not a whole number of doubles.
Message doubles_field(std::span<const double> values);
void doubles_from_field(const Message& field, std::string_view what, std::vector<double>& out);

}  // namespace quiltra::runtime
