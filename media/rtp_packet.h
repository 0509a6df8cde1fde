// The fixed parts of RTP (RFC 3550 5.1) and RTCP (RFC 3550 6.4) as the media thread reads them:
// a bounded walk over one datagram that never reads past its end.
//
// Pure functions, no lock, any thread.
#pragma once

#include <cstdint>

#include "core/str.h"

enum class rtp_kind {
  ignored,     // 11 bytes or less: not even a keep-alive
  keep_alive,  // STUN (first byte 0 or 1) or not RTP version 2: only keeps the media alive
  malformed,   // version 2, but the CSRC list or the header extension runs past the end
  rtp,
};

struct rtp_header {
  int32_t header_length = 0;  // 12 + 4 x CSRC count + the extension (RFC 3550 5.3.1)
  int32_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Walks the header of the datagram bytes[0..length). Padding (the P bit) is not interpreted:
// padding bytes stay in the payload, as the codecs never see them otherwise.
[[nodiscard]] rtp_kind walk_rtp_header(uint8_t const* bytes, int32_t length, rtp_header& header);
[[nodiscard]] rtp_kind walk_rtp_header(str const& datagram, rtp_header& header);

// The middle 32 bits of the NTP timestamp of the last sender report (packet type 200) in a
// compound RTCP datagram: bytes 10 to 13 of the sub-packet, taken only from a sub-packet that
// holds at least 14 bytes inside the datagram. Empty when there is none. Sub-packets are walked
// by their length fields, (length + 1) x 4 bytes each, while at least 4 bytes remain.
[[nodiscard]] str rtcp_last_sender_report(str const& datagram);

// Big-endian reads of a text that is known to be long enough.
inline uint32_t read_be32_at(uint8_t const* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void write_be32_at(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
