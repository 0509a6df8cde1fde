/*
 * Reads the fixed fields of one datagram by byte offset, checking the length first: one walk sorts
 * out what is not whole RTP before filling the header, the other steps through compound RTCP.
 */
#include "media/rtp_packet.h"

rtp_kind walk_rtp_header(uint8_t const* p, int32_t n, rtp_header& header) {
  if (n <= 11) return rtp_kind::ignored;
  if (p[0] == 0 || p[0] == 1) return rtp_kind::keep_alive;
  if ((p[0] & 0xC0) != 0x80) return rtp_kind::keep_alive;
  int32_t h = 12 + 4 * (p[0] & 0x0F);
  if (p[0] & 0x10) {
    // RFC 3550 5.3.1: 16 bits defined by profile, 16 bits of length in 32-bit words.
    if (h + 4 > n) return rtp_kind::malformed;
    // A length field of 1 adds 8 bytes, the extension's own 4 and one word: without CSRCs 12
    // becomes 20.
    h += 4 * ((int32_t(p[h + 2]) << 8 | p[h + 3]) + 1);
  }
  if (h > n) return rtp_kind::malformed;
  header.header_length = h;
  header.payload_type = p[1] & 0x7F;
  header.marker = (p[1] & 0x80) != 0;
  header.sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
  header.timestamp = read_be32_at(p + 4);
  header.ssrc = read_be32_at(p + 8);
  return rtp_kind::rtp;
}

rtp_kind walk_rtp_header(str const& datagram, rtp_header& header) {
  return walk_rtp_header(reinterpret_cast<uint8_t const*>(datagram.data()), datagram.length(),
                         header);
}

str rtcp_last_sender_report(str const& datagram) {
  str found;
  int32_t n = datagram.length();
  auto p = reinterpret_cast<uint8_t const*>(datagram.data());
  int32_t position = 0;
  while (position + 4 <= n) {
    int32_t length = ((int32_t(p[position + 2]) << 8 | p[position + 3]) + 1) * 4;
    // A sub-packet cut short counts only with the bytes present; the step below takes its stated
    // length and so ends the walk.
    int32_t inside = n - position < length ? n - position : length;
    if (p[position + 1] == 200 && inside >= 14) found = datagram.substr(position + 10, 4);
    position += length;
  }
  return found;
}
