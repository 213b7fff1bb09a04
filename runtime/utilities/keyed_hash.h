#pragma once
// SipHash: a keyed hash for tables whose keys come from outside. Without the key nobody can
// choose keys that share a hash value, so such a table stays fast whatever keys it is given.

#include <array>
#include <cstdint>
#include <string_view>

namespace quiltra::runtime {

using SipHashKey = std::array<std::uint64_t, 2>;

// SipHash-c-d of `data` (c compression rounds per 8-byte block, d finalisation rounds).
template <int C, int D>
std::uint64_t siphash(const SipHashKey& key, std::string_view data);

inline std::uint64_t siphash13(const SipHashKey& key, std::string_view data) {
  return siphash<1, 3>(key, data);
}
inline std::uint64_t siphash24(const SipHashKey& key, std::string_view data) {
  return siphash<2, 4>(key, data);
}

// A key drawn once per process from the kernel's random source.
const SipHashKey& process_hash_key();

}  // namespace quiltra::runtime
