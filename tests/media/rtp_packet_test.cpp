/*
 * Feeds hand-built byte arrays to the RTP header walk and to the search for a sender report's time
 * stamp in RTCP, with no socket or call involved. Small builders make well-formed packets, and the
 * tests then vary the first byte, cut the length or overstate a length field. Both parsers must
 * judge by the bytes that are really there, not by what the packet claims.
 */
#include "media/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct header_case {
  char const* name;
  std::vector<uint8_t> bytes;
  rtp_kind kind;
  int header_length;  // when kind is rtp
};

// Needs a length of at least 4, since bytes 0 to 3 are written unchecked.
std::vector<uint8_t> packet(uint8_t b0, size_t length) {
  std::vector<uint8_t> p(length, 0x55);
  p[0] = b0;
  p[1] = 0x80 | 8;  // marker, PCMA
  p[2] = 0x12;
  p[3] = 0x34;
  return p;
}

// The extension header follows the CSRC list and its length field counts 32-bit words after its
// own 4 bytes: 2 CSRCs and 1 word give 12 + 8 + 4 + 4 = 28 bytes of header.
std::vector<uint8_t> with_extension(uint8_t csrc_count, uint16_t words, size_t length) {
  std::vector<uint8_t> p = packet(uint8_t(0x90 | csrc_count), length);
  size_t at = 12 + 4 * csrc_count;
  // With 14 bytes and no CSRC the extension header would end at 16, so its length field is left
  // out rather than written past the vector.
  if (at + 4 <= length) {
    p[at + 2] = uint8_t(words >> 8);
    p[at + 3] = uint8_t(words);
  }
  return p;
}

TEST(rtp_packet, header_walk_per_rfc3550) {
  header_case const cases[] = {
      {"11 bytes", packet(0x80, 11), rtp_kind::ignored, 0},
      {"12 bytes, empty payload", packet(0x80, 12), rtp_kind::rtp, 12},
      {"STUN 0x00", packet(0x00, 20), rtp_kind::keep_alive, 0},
      {"STUN 0x01", packet(0x01, 20), rtp_kind::keep_alive, 0},
      {"version 1", packet(0x40, 20), rtp_kind::keep_alive, 0},
      {"two CSRCs", packet(0x82, 40), rtp_kind::rtp, 20},
      {"CSRC count 15 in 12 bytes", packet(0x8F, 12), rtp_kind::malformed, 0},
      {"CSRC count 15 exactly", packet(0x8F, 72), rtp_kind::rtp, 72},
      {"2 CSRCs and an extension of 1 word", with_extension(2, 1, 40), rtp_kind::rtp, 28},
      {"extension header cut off", with_extension(0, 0, 14), rtp_kind::malformed, 0},
      {"extension length past the end", with_extension(0, 400, 40), rtp_kind::malformed, 0},
      {"extension of 0 words", with_extension(0, 0, 16), rtp_kind::rtp, 16},
      {"padding bit is not interpreted", packet(0xA0, 30), rtp_kind::rtp, 12},
  };
  for (header_case const& c : cases) {
    rtp_header header;
    rtp_kind kind = walk_rtp_header(c.bytes.data(), int32_t(c.bytes.size()), header);
    EXPECT_EQ(int(kind), int(c.kind)) << c.name;
    // For the other kinds the table's header length is a mere filler and the parsed fields are not
    // looked at.
    if (kind == rtp_kind::rtp) {
      EXPECT_EQ(header.header_length, c.header_length) << c.name;
      EXPECT_EQ(header.sequence, 0x1234) << c.name;
      EXPECT_EQ(header.payload_type, 8) << c.name;
      EXPECT_TRUE(header.marker) << c.name;
    }
  }
}

str bytes_of(std::vector<uint8_t> const& v) { return str(v.data(), int32_t(v.size())); }

// The RTCP length field holds the words less one, so 6 means 28 bytes. Bytes 8 to 15, the NTP
// time, count up from 0xA8, which makes each byte's position readable from its value.
std::vector<uint8_t> sender_report() {
  std::vector<uint8_t> sr(28, 0);
  sr[0] = 0x80;
  sr[1] = 200;
  sr[3] = 6;  // 7 words
  for (int i = 8; i < 16; i++) sr[i] = uint8_t(0xA0 + i);
  return sr;
}

TEST(rtp_packet, sender_report_stamp_from_a_compound_packet) {
  std::vector<uint8_t> compound = sender_report();
  std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 1, 'x', 0};
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  str stamp = rtcp_last_sender_report(bytes_of(compound));
  // The stamp is the middle 32 bits of the NTP time, bytes 10 to 13 of the report: 0xAA to 0xAD.
  ASSERT_EQ(stamp.length(), 4);
  EXPECT_EQ(stamp[0], 0xAA);
  EXPECT_EQ(stamp[3], 0xAD);
  // A receiver report alone carries no stamp.
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
  EXPECT_TRUE(rtcp_last_sender_report(bytes_of(rr)).is_empty());
}

TEST(rtcp_walk, clipped_sender_report_gives_no_stamp) {
  // A sender report cut at the datagram's end after 13 bytes: bytes 10 to 13 are not all there.
  for (size_t length : {4u, 8u, 12u, 13u}) {
    std::vector<uint8_t> sr = sender_report();
    sr.resize(length);
    EXPECT_TRUE(rtcp_last_sender_report(bytes_of(sr)).is_empty()) << length;
  }
  // Fourteen bytes just include byte 13, so the stamp is found although the length field still
  // claims 28.
  std::vector<uint8_t> sr = sender_report();
  sr.resize(14);
  EXPECT_EQ(rtcp_last_sender_report(bytes_of(sr)).length(), 4);
  // A length field claiming 256 KB walks off the end at once.
  std::vector<uint8_t> huge = {0x80, 200, 0xFF, 0xFF, 0, 0};
  EXPECT_TRUE(rtcp_last_sender_report(bytes_of(huge)).is_empty());
}

}  // namespace
