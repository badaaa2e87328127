#include "util/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(SipHash, MatchesThePublishedReferenceVectors) {
  // SipHash-2-4 with key 00..0f over the messages 00..0e and the empty one.
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(corvel::siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message), 0xa129ca6149be45e5ull);
  EXPECT_EQ(corvel::siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, ""), 0x726fdb47dd0e0e31ull);
}
