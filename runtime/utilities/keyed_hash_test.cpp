// SipHash against the reference vectors of its authors (key 00..0f, message 00..len-1), and one
// key per process.

#include "runtime/utilities/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace quiltra::runtime {
namespace {

TEST(KeyedHash, SipHash24MatchesTheReferenceVectors) {
  const SipHashKey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(siphash24(key, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, message.substr(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, message), 0xa129ca6149be45e5ULL);
}

TEST(KeyedHash, TheProcessKeyIsDrawnOnceAndNotZero) {
  EXPECT_EQ(&process_hash_key(), &process_hash_key());
  EXPECT_NE(process_hash_key(), (SipHashKey{0, 0}));
  EXPECT_NE(siphash13(process_hash_key(), "a"), siphash13(process_hash_key(), "b"));
}

}  // namespace
}  // namespace quiltra::runtime
