/*
 * Computes SipHash of a byte string under a two-word key, with the round counts as template
 * parameters, and keeps one random key for the life of the process. Input is absorbed in 8-byte
 * blocks into a four-word state, which is then mixed further and folded into 64 bits.
 */
#include "runtime/utilities/keyed_hash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace quiltra::runtime {
namespace {

struct KeyedHashState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int Rounds>
  void absorb(std::uint64_t block) {
    v3 ^= block;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= block;
  }
};

// Building the word byte by byte gives the same hash on any byte order and needs no alignment. The
// unsigned cast stops bytes above 0x7f from sign-extending; count must not exceed 8.
std::uint64_t keyed_hash_load_le(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return value;
}

SipHashKey keyed_hash_random_key() {
  SipHashKey key{};
  auto* bytes = reinterpret_cast<unsigned char*>(key.data());
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // resumes where it stopped.
  while (filled < sizeof(key)) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof(key) - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (filled < sizeof(key)) {  // no getrandom (an old kernel or a filter): the library's source
    std::random_device device;
    // Overwrites both words, including any bytes already filled; each draw supplies 32 bits.
    for (auto& word : key) word = (std::uint64_t{device()} << 32) ^ device();
  }
  return key;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const SipHashKey& key, std::string_view data) {
  KeyedHashState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                   key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb<C>(keyed_hash_load_le(data.data() + i, 8));
  // The last block holds the 0 to 7 leftover bytes with the length's low byte on top: 13 bytes
  // give one whole block, then five bytes and the 13.
  s.absorb<C>(keyed_hash_load_le(data.data() + whole, data.size() - whole) |
              (std::uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template's body is visible only here, so another pair of round counts needs its own
// instantiation to link.
template std::uint64_t siphash<1, 3>(const SipHashKey&, std::string_view);
template std::uint64_t siphash<2, 4>(const SipHashKey&, std::string_view);

const SipHashKey& process_hash_key() {
  // Initialised once, even when threads race to the first call. Hashes under this key differ
  // between runs, so they must not be stored or sent elsewhere.
  static const SipHashKey key = keyed_hash_random_key();
  return key;
}

}  // namespace quiltra::runtime
