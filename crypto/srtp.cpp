/*
 * Turns RTP and RTCP packets into their SRTP and SRTCP forms and back, using AES counter mode for
 * the payload and truncated HMAC-SHA1 for the tag. init must run first, since it derives the
 * session keys that the other steps use. Whole-packet sending encrypts and then appends the tag;
 * receiving finds the rollover counter by checking the tag, tests the index against the replay
 * window, decrypts, and records the index last. The RTP and RTCP sides keep separate keys,
 * counters and windows. The finer steps share roc and the counter block of srtp with the
 * whole-packet methods, so calls on one context must not overlap.
 */
#include "crypto/srtp.h"

#include <cstring>

#include "crypto/hash_bytes.h"

namespace {

constexpr size_t rtp_header_size = 12;

// Compares every byte whatever the earlier ones held, so the time taken tells an attacker
// nothing about how much of a forged tag was right.
bool equal_constant_time(uint8_t const* a, uint8_t const* b, size_t n) {
  // Differing bits accumulate, so the result is 0 only if all n bytes match. With n of 0 it is
  // true as well, so callers rule out an empty tag themselves.
  uint8_t difference = 0;
  for (size_t i = 0; i < n; i++) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// The length of the RTP header with its CSRC list and header extension (RFC 3550 5.1, 5.3.1),
// or 0 when the packet is not RTP version 2 or the header does not fit into `length`.
size_t rtp_header_length(uint8_t const* p, size_t length) {
  // The length test comes first because p[0] may be read only when there are bytes.
  if (length < rtp_header_size || (p[0] >> 6) != 2) return 0;
  // The low four bits of the first byte count the CSRC entries, 4 bytes each: two entries give 12
  // + 8 = 20.
  size_t header = rtp_header_size + 4 * size_t{p[0] & 0x0fu};
  // The extension has a 4-byte head whose last two bytes count the 32-bit words that follow. With
  // a header of 20 so far and a count of 3, the total is 20 + 4 + 12 = 36. The head must fit
  // before its count can be read.
  if (p[0] & 0x10) {
    if (header + 4 > length) return 0;
    header += 4 + 4 * (size_t{p[header + 2]} << 8 | p[header + 3]);
  }
  // A header that fills the whole length is accepted: the payload is then empty.
  return header <= length ? header : 0;
}

uint16_t sequence_of(uint8_t const* p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

}  // namespace

int srtp_tag_length(str const& suite) {
  if (suite == "AES_CM_128_HMAC_SHA1_80") return 10;
  if (suite == "AES_CM_128_HMAC_SHA1_32") return 4;
  return 0;
}

srtp_context::srtp_context() : ssrc(0), roc(0) {}

void srtp_context::init(str const& master_key, str const& master_salt, uint32_t ssrc_value) {
  ssrc = ssrc_value;
  roc = 0;
  srtp.set_master_key(master_key, master_salt);
  srtp.derive_srtp_keys(master_salt);
  srtcp.set_master_key(master_key, master_salt);
  srtcp.derive_srtcp_keys(master_salt);
  // The HMAC keys are built from the session values, so both derivations above must already have
  // run.
  auth_key_.set(srtp.session_auth_key.data(), static_cast<size_t>(srtp.session_auth_key.length()));
  rtcp_auth_key_.set(srtcp.session_auth_key.data(),
                     static_cast<size_t>(srtcp.session_auth_key.length()));
  // The counters restart together with the keys. The same key, SSRC and index produce the same
  // keystream, so a context that has already sent should not be initialised again with unchanged
  // keys; as_initialised tells whether it is still untouched.
  next_rtcp_index_ = 0;
  rtcp_received_any_ = false;
  rtcp_highest_index_ = 0;
  rtcp_window_ = 0;
  received_any_ = false;
  highest_index_ = 0;
  window_ = 0;
  sent_any_ = false;
  last_sent_sequence_ = 0;
}

bool srtp_context::as_initialised(uint32_t ssrc_value) const {
  // next_rtcp_index_ doubles as the mark for sent RTCP, as it starts at 0 and moves on with each
  // protected packet.
  return ssrc == ssrc_value && roc == 0 && !sent_any_ && !received_any_ && next_rtcp_index_ == 0 &&
         !rtcp_received_any_;
}

// RFC 3711 4.1.1: IV = (k_s * 2^16) XOR (SSRC * 2^64) XOR (i * 2^16), with the session salt k_s
// in bytes 0 to 13 of base_block.
void srtp_context::set_iv(uint32_t ssrc_value, uint32_t rollover, uint16_t sequence) {
  uint8_t* iv = srtp.counter_block;
  uint8_t const* k = srtp.base_block;
  memcpy(iv, k, 4);
  for (int i = 0; i < 4; i++) {
    // byte_of(value, 3 - i) lays the value out most significant byte first: SSRC 0x11223344 is
    // XORed as 11, 22, 33, 44 into bytes 4 to 7.
    iv[4 + i] = k[4 + i] ^ byte_of(ssrc_value, 3 - i);
    iv[8 + i] = k[8 + i] ^ byte_of(rollover, 3 - i);
  }
  iv[12] = k[12] ^ static_cast<uint8_t>(sequence >> 8);
  iv[13] = k[13] ^ static_cast<uint8_t>(sequence);
  // The last two bytes count the AES blocks within one packet, so they start at 0 for every
  // packet.
  iv[14] = iv[15] = 0;
  srtp.keystream_left = 0;
}

// Reads roc, so the caller must store the right rollover first. Bytes 0 to 7 are left alone; the
// SSRC part is set separately.
void srtp_context::set_index(uint16_t sequence) {
  uint8_t* iv = srtp.counter_block;
  uint8_t const* k = srtp.base_block;
  for (int i = 0; i < 4; i++) iv[8 + i] = k[8 + i] ^ byte_of(roc, 3 - i);
  iv[12] = k[12] ^ static_cast<uint8_t>(sequence >> 8);
  iv[13] = k[13] ^ static_cast<uint8_t>(sequence);
  iv[14] = iv[15] = 0;
  srtp.keystream_left = 0;
}

void srtp_context::set_ssrc(uint32_t ssrc_value) {
  // Starts from the salt in base_block rather than from the current counter block, so repeated
  // calls replace the SSRC instead of XORing one over another.
  for (int i = 0; i < 4; i++)
    srtp.counter_block[4 + i] = srtp.base_block[4 + i] ^ byte_of(ssrc_value, 3 - i);
}

void srtp_context::set_ssrc_part() { set_ssrc(ssrc); }

bool srtp_context::crypt(uint8_t* payload, size_t length, uint16_t sequence, uint32_t rollover) {
  // roc has to be stored before set_index, which takes the rollover from it. The new value stays
  // in the context after the call.
  roc = rollover;
  set_index(sequence);
  set_ssrc_part();
  return srtp.crypt(payload, length);
}

bool srtp_context::crypt(str& payload, uint16_t sequence, uint32_t rollover) {
  // An empty payload still stores roc and sets the IV, as a non-empty one would.
  if (payload.is_empty()) return crypt(nullptr, 0, sequence, rollover);
  return crypt(reinterpret_cast<uint8_t*>(payload.writable_data()),
               static_cast<size_t>(payload.length()), sequence, rollover);
}

// Relies on a set_index call for this same packet: neither the block counter nor leftover
// keystream is reset here.
bool srtp_context::decrypt_with_ssrc(str& payload, uint32_t ssrc_value) {
  set_ssrc(ssrc_value);
  if (payload.is_empty()) return true;
  return srtp.crypt(reinterpret_cast<uint8_t*>(payload.writable_data()),
                    static_cast<size_t>(payload.length()));
}

void srtp_context::tag_raw(uint8_t const* packet, size_t length, uint32_t rollover,
                           uint8_t out[20]) const {
  // The rollover counter is authenticated but does not travel in the packet, so it is fed to the
  // HMAC as a separate piece. This is what lets a receiver test several candidates against one
  // tag.
  uint8_t rollover_bytes[4];
  store_be32(rollover_bytes, rollover);
  auth_key_.mac(packet, length, rollover_bytes, 4, out);
}

str srtp_context::auth_tag(str const& packet, int tag_length) const {
  uint8_t mac[max_tag_length];
  int n = auth_tag(reinterpret_cast<uint8_t const*>(packet.data()),
                   static_cast<size_t>(packet.length()), tag_length, mac);
  return n > 0 ? str(mac, n) : str();
}

int srtp_context::auth_tag(uint8_t const* packet, size_t length, int tag_length,
                           uint8_t* out) const {
  if (tag_length <= 0) return 0;
  if (tag_length > max_tag_length) tag_length = max_tag_length;
  // The HMAC gives 20 bytes whatever tag is wanted, so it goes into a local buffer and only the
  // leading part is copied out.
  uint8_t mac[20];
  tag_raw(packet, length, roc, mac);
  std::memcpy(out, mac, static_cast<size_t>(tag_length));
  return tag_length;
}

bool srtp_context::check_tag(str const& tag, str const& authenticated, int adjustment) {
  // An empty tag would match anything: refuse it rather than accept every forgery.
  if (tag.length() < 1 || tag.length() > max_tag_length) return false;
  // The unsigned addition also serves negative adjustments: with roc 5, an adjustment of -1 gives
  // 4. roc itself changes only after a match.
  uint32_t candidate = adjustment == 255 ? 0 : roc + static_cast<uint32_t>(adjustment);
  uint8_t mac[20];
  tag_raw(reinterpret_cast<uint8_t const*>(authenticated.data()),
          static_cast<size_t>(authenticated.length()), candidate, mac);
  if (!equal_constant_time(mac, reinterpret_cast<uint8_t const*>(tag.data()),
                           static_cast<size_t>(tag.length())))
    return false;
  roc = candidate;
  return true;
}

// A drop of more than 0x8000 in the sequence number counts as a wrap: 65535 followed by 0 raises
// roc, while 100 followed by 98 is a late packet and leaves it. The packet's own SSRC goes into
// the IV, not the context's ssrc member.
bool srtp_context::protect(uint8_t* packet, size_t length, size_t room, int tag_length,
                           size_t& out_length) {
  if (tag_length < 0 || tag_length > max_tag_length || room < length + size_t(tag_length))
    return false;
  size_t header = rtp_header_length(packet, length);
  if (!header) return false;
  uint16_t sequence = sequence_of(packet);
  // RFC 3711 3.3.1: the rollover counter counts the wraps of the sequence number.
  if (sent_any_ && sequence < last_sent_sequence_ && last_sent_sequence_ - sequence > 0x8000) roc++;
  uint32_t ssrc_value = load_be32(packet + 8);
  set_iv(ssrc_value, roc, sequence);
  // The header stays in clear, since the receiver needs its sequence number and SSRC to build the
  // same IV.
  if (!srtp.crypt(packet + header, length - header)) return false;
  sent_any_ = true;
  last_sent_sequence_ = sequence;
  // The tag covers the encrypted bytes, so it must be computed after crypt; the receiver can then
  // check it before decrypting.
  if (tag_length) {
    uint8_t mac[20];
    tag_raw(packet, length, roc, mac);
    memcpy(packet + length, mac, static_cast<size_t>(tag_length));
  }
  out_length = length + static_cast<size_t>(tag_length);
  return true;
}

bool srtp_context::protect(str& packet, int tag_length) {
  if (tag_length < 0 || tag_length > max_tag_length) return false;
  size_t length = static_cast<size_t>(packet.length());
  // Works on a copy with room for the tag, so the caller's packet keeps its contents if protection
  // fails.
  str buffer(static_cast<unsigned char>(0), static_cast<int>(length) + tag_length);
  auto p = reinterpret_cast<uint8_t*>(buffer.writable_data());
  if (length) memcpy(p, packet.data(), length);
  size_t out_length = 0;
  if (!protect(p, length, length + static_cast<size_t>(tag_length), tag_length, out_length))
    return false;
  packet = buffer;
  return true;
}

// RFC 3711 appendix A: the rollover counter that puts the index closest to the highest one
// accepted so far.
uint32_t srtp_context::estimate_roc(uint16_t sequence) const {
  // Before the first accepted packet there is no highest index to compare with, so the stored
  // counter is the best guess.
  if (!received_any_) return roc;
  uint32_t highest_roc = static_cast<uint32_t>(highest_index_ >> 16);
  uint32_t highest_sequence = static_cast<uint32_t>(highest_index_ & 0xffff);
  // In the lower half, a much larger number is a late packet from before the wrap: with rollover 2
  // and highest sequence 5, packet 65534 belongs to rollover 1. Rollover 0 has no predecessor,
  // hence the last condition.
  if (highest_sequence < 0x8000) {
    if (sequence > highest_sequence && sequence - highest_sequence > 0x8000 && highest_roc > 0)
      return highest_roc - 1;
    return highest_roc;
  }
  // In the upper half, a much smaller number means the sender has wrapped: with highest sequence
  // 65530, packet 3 satisfies 32762 > 3 and gets the next rollover.
  if (highest_sequence - 0x8000 > sequence) return highest_roc + 1;
  return highest_roc;
}

bool srtp_context::index_fresh(uint64_t index) const {
  if (!received_any_ || index > highest_index_) return true;
  // The age is also the bit number in the window. With highest index 1000, index 997 tests bit 3,
  // while 936 has age 64 and is refused. The age test must precede the shift, because shifting a
  // 64-bit value by 64 or more is undefined.
  uint64_t age = highest_index_ - index;
  if (age >= replay_window) return false;
  return !((window_ >> age) & 1);
}

// Call only for an index that index_fresh has accepted: the last branch shifts by the age and
// needs it below 64.
void srtp_context::remember_index(uint64_t index) {
  if (!received_any_) {
    received_any_ = true;
    highest_index_ = index;
    window_ = 1;
  } else if (index > highest_index_) {
    // Moving ahead by 3 turns window 1 into binary 1001: bit 0 is the new highest, bit 3 the
    // former one. A jump of 64 or more leaves nothing of the old window.
    uint64_t shift = index - highest_index_;
    window_ = shift >= replay_window ? 0 : window_ << shift;
    window_ |= 1;
    highest_index_ = index;
  } else {
    window_ |= uint64_t{1} << (highest_index_ - index);
  }
  // Follows the highest index, so a late packet from the previous rollover does not pull roc back.
  roc = static_cast<uint32_t>(highest_index_ >> 16);
}

srtp_status srtp_context::unprotect(uint8_t* packet, size_t length, int tag_length,
                                    size_t& out_length) {
  if (tag_length < 0 || tag_length > max_tag_length || (!packet && length))
    return srtp_status::malformed;
  if (length < rtp_header_size + size_t(tag_length)) return srtp_status::too_short;
  if ((packet[0] >> 6) != 2) return srtp_status::malformed;
  // The tag sits at the very end; everything before it, header included, is authenticated.
  size_t authenticated = length - static_cast<size_t>(tag_length);
  size_t header = rtp_header_length(packet, authenticated);
  if (!header) return srtp_status::too_short;
  uint16_t sequence = sequence_of(packet);

  // The estimate first, then the counters a peer may be using after a wrap, a reordering or a
  // restart: the stored one, one more, one less, two and three more, and 0.
  uint32_t estimate = estimate_roc(sequence);
  uint32_t candidates[7] = {estimate, roc, roc + 1, roc - 1, roc + 2, roc + 3, 0};
  // Without a tag nothing can confirm a candidate, so the estimate is used as it is.
  int candidate_count = tag_length ? 7 : 1;
  bool found = false;
  uint32_t rollover = estimate;
  uint8_t mac[20];
  for (int c = 0; c < candidate_count && !found; c++) {
    bool tried = false;
    // Candidates often coincide, as when the estimate equals roc; skipping repeats saves an HMAC
    // over the whole packet.
    for (int earlier = 0; earlier < c; earlier++) tried |= candidates[earlier] == candidates[c];
    if (tried) continue;
    if (tag_length) {
      tag_raw(packet, authenticated, candidates[c], mac);
      if (!equal_constant_time(mac, packet + authenticated, static_cast<size_t>(tag_length)))
        continue;
    }
    found = true;
    rollover = candidates[c];
  }
  if (!found) return srtp_status::bad_tag;

  // Rollover 1 with sequence 2 gives index 65538. The replay test has to wait until here because
  // the index depends on which candidate matched.
  uint64_t index = uint64_t{rollover} << 16 | sequence;
  if (!index_fresh(index)) return srtp_status::replayed;
  set_iv(load_be32(packet + 8), rollover, sequence);
  if (!srtp.crypt(packet + header, authenticated - header)) return srtp_status::malformed;
  // Recorded last, so a packet refused above does not occupy a place in the window.
  remember_index(index);
  out_length = authenticated;
  return srtp_status::ok;
}

srtp_status srtp_context::unprotect(str& packet, int tag_length) {
  if (packet.is_empty()) return srtp_status::too_short;
  size_t out_length = 0;
  srtp_status status = unprotect(reinterpret_cast<uint8_t*>(packet.writable_data()),
                                 static_cast<size_t>(packet.length()), tag_length, out_length);
  // The buffer is cut to the plain RTP length only on success; otherwise the string keeps its
  // length, tag included.
  if (status == srtp_status::ok) packet = packet.left(static_cast<int>(out_length));
  return status;
}

// RFC 3711 4.1.1 with the SRTCP session salt and the 31-bit SRTCP index in place of the packet
// index.
void srtp_context::set_rtcp_iv(uint32_t ssrc_value, uint32_t index) {
  uint8_t* iv = srtcp.counter_block;
  uint8_t const* k = srtcp.base_block;
  memcpy(iv, k, 4);
  for (int i = 0; i < 4; i++) {
    iv[4 + i] = k[4 + i] ^ byte_of(ssrc_value, 3 - i);
    iv[8 + i] = k[8 + i];
  }
  // The 31-bit index fills bytes 10 to 13. Bytes 10 and 11 already hold the salt from the loop and
  // are XORed in place; 12 and 13 are set here for the first time. Index 0x0102 changes byte 12 by
  // 01 and byte 13 by 02.
  iv[10] ^= byte_of(index, 3);
  iv[11] ^= byte_of(index, 2);
  iv[12] = k[12] ^ byte_of(index, 1);
  iv[13] = k[13] ^ byte_of(index, 0);
  iv[14] = iv[15] = 0;
  srtcp.keystream_left = 0;
}

namespace {

constexpr size_t rtcp_header_size = 8;  // first header word and the sender's SSRC
constexpr uint32_t srtcp_encrypted_flag = 0x80000000u;

}  // namespace

// With 28 bytes of RTCP and a 10-byte tag, bytes 8 to 27 are encrypted, 28 to 31 hold the flag and
// index, and 32 to 41 the tag: 42 in all. The index travels in the packet, so the receiver has
// nothing to estimate.
bool srtp_context::protect_rtcp(uint8_t* packet, size_t length, size_t room, int tag_length,
                                size_t& out_length) {
  if (tag_length < 1 || tag_length > max_tag_length) return false;
  if (length < rtcp_header_size || (packet[0] >> 6) != 2) return false;
  if (room < length + 4 + size_t(tag_length)) return false;
  uint32_t index = next_rtcp_index_;
  set_rtcp_iv(load_be32(packet + 4), index);
  if (!srtcp.crypt(packet + rtcp_header_size, length - rtcp_header_size)) return false;
  // RFC 3711 3.3.1: the index wraps after 2^31 packets (a re-key is due long before).
  next_rtcp_index_ = (index + 1) & 0x7fffffffu;
  // Written after the encryption so that it stays readable, and before the HMAC so that the tag
  // covers it.
  store_be32(packet + length, srtcp_encrypted_flag | index);
  uint8_t mac[20];
  rtcp_auth_key_.mac(packet, length + 4, nullptr, 0, mac);
  memcpy(packet + length + 4, mac, static_cast<size_t>(tag_length));
  out_length = length + 4 + static_cast<size_t>(tag_length);
  return true;
}

bool srtp_context::protect_rtcp(str& packet, int tag_length) {
  if (tag_length < 1 || tag_length > max_tag_length) return false;
  size_t length = static_cast<size_t>(packet.length());
  size_t room = length + 4 + static_cast<size_t>(tag_length);
  str buffer(static_cast<unsigned char>(0), static_cast<int>(room));
  auto p = reinterpret_cast<uint8_t*>(buffer.writable_data());
  if (length) memcpy(p, packet.data(), length);
  size_t out_length = 0;
  if (!protect_rtcp(p, length, room, tag_length, out_length)) return false;
  packet = buffer;
  return true;
}

srtp_status srtp_context::unprotect_rtcp(uint8_t* packet, size_t length, int tag_length,
                                         size_t& out_length) {
  if (tag_length < 1 || tag_length > max_tag_length || (!packet && length))
    return srtp_status::malformed;
  // The smallest packet holds the 8-byte header, the index word and the tag: 22 bytes with a
  // 10-byte tag.
  if (length < rtcp_header_size + 4 + size_t(tag_length)) return srtp_status::too_short;
  if ((packet[0] >> 6) != 2) return srtp_status::malformed;
  size_t authenticated = length - static_cast<size_t>(tag_length);
  uint8_t mac[20];
  rtcp_auth_key_.mac(packet, authenticated, nullptr, 0, mac);
  if (!equal_constant_time(mac, packet + authenticated, static_cast<size_t>(tag_length)))
    return srtp_status::bad_tag;

  size_t plain_length = authenticated - 4;
  uint32_t flag_and_index = load_be32(packet + plain_length);
  uint32_t index = flag_and_index & 0x7fffffffu;
  // An index above the highest is new and skips this test; otherwise the age selects the window
  // bit, as in index_fresh.
  if (rtcp_received_any_ && index <= rtcp_highest_index_) {
    uint32_t age = rtcp_highest_index_ - index;
    if (age >= replay_window || ((rtcp_window_ >> age) & 1)) return srtp_status::replayed;
  }
  // A packet with the flag clear was sent unencrypted; it has passed the tag and replay checks all
  // the same, and its bytes are left as they are.
  if (flag_and_index & srtcp_encrypted_flag) {
    set_rtcp_iv(load_be32(packet + 4), index);
    if (!srtcp.crypt(packet + rtcp_header_size, plain_length - rtcp_header_size))
      return srtp_status::malformed;
  }
  if (!rtcp_received_any_) {
    rtcp_received_any_ = true;
    rtcp_highest_index_ = index;
    rtcp_window_ = 1;
  } else if (index > rtcp_highest_index_) {
    uint32_t shift = index - rtcp_highest_index_;
    // The lowest bit stands for the new highest index; after a jump of 64 or more it is the only
    // one set.
    rtcp_window_ = shift >= replay_window ? 1 : (rtcp_window_ << shift) | 1;
    rtcp_highest_index_ = index;
  } else {
    // The replay test above has already limited this age to 63, which keeps the shift defined.
    rtcp_window_ |= uint64_t{1} << (rtcp_highest_index_ - index);
  }
  out_length = plain_length;
  return srtp_status::ok;
}

srtp_status srtp_context::unprotect_rtcp(str& packet, int tag_length) {
  if (packet.is_empty()) return srtp_status::too_short;
  size_t out_length = 0;
  srtp_status status = unprotect_rtcp(reinterpret_cast<uint8_t*>(packet.writable_data()),
                                      static_cast<size_t>(packet.length()), tag_length, out_length);
  if (status == srtp_status::ok) packet = packet.left(static_cast<int>(out_length));
  return status;
}
