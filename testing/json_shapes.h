#pragma once
// JSON texts of the shapes that make a careless parser slow, for tests and benchmarks: ordinary
// objects, objects whose keys all have one std::hash<std::string> value (libstdc++, 64-bit), and
// 255 nested objects each with a large first member and 64 small ones after it.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quiltra::test_helpers {

namespace json_shapes_detail {

// libstdc++'s std::hash<std::string> is _Hash_bytes(data, size, SEED): per 8-byte block
// h = (h ^ mix(block)) * MUL, where mix is a bijection. So from any state h, a block A followed
// by B = mix^-1(((h ^ mix(A)) * MUL) ^ T) reaches the state T * MUL whatever A is.
constexpr std::uint64_t MUL = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t SEED = 0xc70f6907;

constexpr std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t inverse = odd;
  for (int i = 0; i < 6; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mix(std::uint64_t block) { return shift_mix(block * MUL) * MUL; }
constexpr std::uint64_t unmix(std::uint64_t value) {
  return shift_mix(value * inverse_of(MUL)) * inverse_of(MUL);
}

inline bool plain_in_json_string(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

inline std::string block_text(std::uint64_t block) {
  std::string text(8, '\0');
  std::memcpy(text.data(), &block, 8);  // little-endian, as the hash loads it
  return text;
}

// `count` 16-byte texts that all take the hash state `from` to `*to`, with printable characters
// only.
inline std::vector<std::string> block_pairs(std::uint64_t from, std::size_t count,
                                            std::uint64_t* to) {
  const std::uint64_t target = 0x5151515151515151 ^ from;
  std::vector<std::string> pairs;
  const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  for (std::uint64_t n = 0; pairs.size() < count; ++n) {
    std::uint64_t a = 0;
    for (int i = 0; i < 8; ++i) a |= std::uint64_t(letters[(n >> (6 * i)) & 63]) << (8 * i);
    const std::uint64_t b = unmix(((from ^ mix(a)) * MUL) ^ target);
    if (plain_in_json_string(b)) pairs.push_back(block_text(a) + block_text(b));
  }
  *to = target * MUL;
  return pairs;
}

}  // namespace json_shapes_detail

// `count` distinct 32-byte keys with one std::hash<std::string> value and no character that needs
// escaping in JSON.
inline std::vector<std::string> keys_with_one_std_hash(std::size_t count) {
  using namespace json_shapes_detail;
  const auto per_half = static_cast<std::size_t>(std::ceil(std::sqrt(double(count))));
  std::uint64_t state = SEED ^ (32 * MUL);
  const auto first = block_pairs(state, per_half, &state);
  const auto second = block_pairs(state, per_half, &state);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; keys.size() < count; ++i) {
    keys.push_back(first[i / per_half] + second[i % per_half]);
  }
  return keys;
}

// An object of about `bytes` bytes: members "<key>": <number> with 32-byte keys that all collide
// under std::hash, or with ordinary keys of the same length.
inline std::string flat_object_text(std::size_t bytes, bool colliding_keys) {
  const std::size_t count = bytes / 43 + 1;  // "<32 bytes>":1234567,
  std::vector<std::string> keys;
  if (colliding_keys) {
    keys = keys_with_one_std_hash(count);
  } else {
    for (std::size_t i = 0; i < count; ++i) keys.push_back(fmt::format("key_{:028}", i));
  }
  std::string text = "{";
  text.reserve(bytes + 64);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    fmt::format_to(std::back_inserter(text), "\"{}\":{}", keys[i], 1000000 + i % 9000000);
  }
  return text + "}";
}

// 255 nested objects, each {"inner": <the next>, "m0": 0, ..., "m63": 0} but the innermost, which
// holds a list of numbers that brings the text to about `bytes`.
inline std::string nested_objects_text(std::size_t bytes) {
  std::string head, tail;
  for (int level = 0; level < 254; ++level) {
    head += "{\"inner\":";
    std::string members;
    for (int m = 0; m < 64; ++m) members += fmt::format(",\"m{}\":{}", m, m);
    tail = members + "}" + tail;
  }
  std::string payload = "{\"payload\":[";
  const std::size_t used = head.size() + tail.size() + payload.size() + 2;
  for (std::size_t i = 0; payload.size() + used < bytes; ++i) {
    if (i > 0) payload += ',';
    payload += std::to_string(1000000 + i % 9000000);
  }
  payload += "]}";
  return head + payload + tail;
}

}  // namespace quiltra::test_helpers
