/*
 * Feeds hand-made SNTP packets to sntp_reply and checks which ones are answered and what the
 * 48-byte reply holds. The time and the reference id are passed in as arguments, so each expected
 * field can be worked out exactly.
 */
#include "system/sntp_server.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Bytes 40 to 47, the transmit timestamp, get the pattern A0 to A7 so that its copy can be
// recognised in the reply. The loop condition keeps short packets from being written past their
// end.
str request(unsigned char first_byte, int length = 48) {
  str r(char(0), length);
  r.set_char(0, char(first_byte));
  for (int i = 0; i < 8 && 40 + i < length; i++) r.set_char(40 + i, char(0xA0 + i));
  return r;
}

uint32_t u32_at(str const& s, int offset) {
  return uint32_t(s.char_at(offset)) << 24 | uint32_t(s.char_at(offset + 1)) << 16 |
         uint32_t(s.char_at(offset + 2)) << 8 | uint32_t(s.char_at(offset + 3));
}

// The low three bits of the first byte are the mode and the next three the version: 0x1B is 00 011
// 011, version 3 and mode 3 (client).
TEST(sntp_server, answers_client_requests_only) {
  struct {
    unsigned char first;
    int length;
    bool answered;
  } const cases[] = {
      {0x1B, 48, true},   // version 3, client
      {0x23, 48, true},   // version 4, client
      {0x23, 68, true},   // with an authenticator after the header
      {0x19, 48, false},  // symmetric active
      {0x24, 48, false},  // server mode
      {0x23, 47, false},  // short
      {0x23, 0, false},
  };
  for (auto const& c : cases) {
    str reply = sntp_reply(request(c.first, c.length), 1000, str("IPv6"));
    EXPECT_EQ(!reply.is_empty(), c.answered) << int(c.first) << " " << c.length;
    if (c.answered) {
      EXPECT_EQ(reply.length(), 48);
    }
  }
}

TEST(sntp_server, reply_fields_and_timestamps) {
  // 2026-12-15 12:00:00.500 UTC
  uint64_t now_ms = 1797336000500ull;
  str reply = sntp_reply(request(0x23), now_ms, str(char(10), char(1), char(2), char(3)));
  ASSERT_EQ(reply.length(), 48);
  EXPECT_EQ(reply.char_at(0), 0x24);  // leap 0, the client's version 4, mode 4
  EXPECT_EQ(reply.char_at(1), 2);
  EXPECT_EQ(reply.char_at(3), 0xEE);
  EXPECT_EQ(u32_at(reply, 12), 0x0A010203u);
  EXPECT_EQ(u32_at(reply, 16), 0u);
  // The originate timestamp carries the client's transmit timestamp.
  for (int i = 0; i < 8; i++) EXPECT_EQ(reply.char_at(24 + i), 0xA0 + i);
  // NTP counts seconds from 1900, 2208988800 before the Unix epoch. The sum here, 4006324800,
  // still fits 32 bits.
  uint32_t seconds = uint32_t(now_ms / 1000 + 2208988800ull);
  EXPECT_EQ(u32_at(reply, 32), seconds);
  // The fraction is 500 ms times 4294967, which is 2^32 / 1000 rounded down, so it lies slightly
  // below the exact half, 2147483648.
  EXPECT_EQ(u32_at(reply, 36), 2147483500u);
  EXPECT_EQ(u32_at(reply, 40), seconds);
  EXPECT_EQ(u32_at(reply, 44), 2147483500u);
}

TEST(sntp_server, version_3_request_gets_version_3_reply) {
  str reply = sntp_reply(request(0x1B), 0, str("IPv6"));
  EXPECT_EQ(reply.char_at(0), 0x1C);
  EXPECT_EQ(u32_at(reply, 12), 0x49507636u);  // "IPv6"
}

}  // namespace
