// SRTP packet protection (RFC 3711) with AES_CM_128 and HMAC-SHA1 tags of 10, 4 or 0 bytes.
//
// Each call port holds two contexts: one for what it sends (its own SDES key) and one for what
// it receives (the peer's "a=crypto" key). A context has no lock: it belongs to the media thread,
// which uses it under srv_run_mutex.
//
// Most callers want protect() and unprotect(), which handle whole RTP packets: the rollover
// counter, the replay window (RFC 3711 3.3.2), the length checks and the constant-time tag
// comparison. The finer steps (crypt, auth_tag, check_tag, ...) stay available for callers that
// build headers themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/str.h"
#include "crypto/aes.h"
#include "crypto/hmac.h"

// Tag length of an SDP crypto suite name: 10 for "AES_CM_128_HMAC_SHA1_80", 4 for
// "AES_CM_128_HMAC_SHA1_32", 0 (no tag) for anything else.
[[nodiscard]] int srtp_tag_length(str const& suite);

enum class srtp_status {
  ok,
  too_short,  // shorter than its RTP header (with CSRCs and extension) plus the tag
  malformed,  // not RTP version 2, or a bad tag length or buffer
  bad_tag,    // no rollover counter candidate gives the received tag
  replayed,   // index already seen, or older than the replay window
};

// Byte n of a 32-bit value counted from the least significant; shifts of 32 or more count as 31.
constexpr uint8_t byte_of(uint32_t value, int n) {
  int shift = 8 * n;
  if (shift > 31) shift = 31;
  return static_cast<uint8_t>((value >> shift) & 0xff);
}

class srtp_context {
public:
  // Maximum tag length: a whole HMAC-SHA1.
  static constexpr int max_tag_length = 20;
  // RFC 3711 3.3.2 asks for a window of at least 64 indexes.
  static constexpr int replay_window = 64;

  srtp_context();
  // Never copied: the context holds the session keys. Moved only while it is being set up.
  srtp_context(srtp_context const&) = delete;
  srtp_context& operator=(srtp_context const&) = delete;
  srtp_context(srtp_context&&) = default;
  srtp_context& operator=(srtp_context&&) = default;

  // master_key: 16 bytes, master_salt: 14 bytes (shorter ones are zero-filled). Derives the SRTP
  // and SRTCP session values, sets ssrc, roc = 0 and forgets every packet seen so far.
  void init(str const& master_key, str const& master_salt, uint32_t ssrc);
  // True while the context is as init left it for this SSRC: no packet protected or checked
  // since, on either channel (a crypt at rollover 0 leaves nothing behind). Initialising it
  // again with the same keys would change nothing.
  [[nodiscard]] bool as_initialised(uint32_t ssrc_value) const;

  // --- Whole packets -------------------------------------------------------------------------
  // Encrypts the payload of the RTP packet in packet[0..length) in place and appends the tag;
  // `room` is the buffer size, which must hold length + tag_length. The rollover counter follows
  // the packet's sequence number (it goes up when the number wraps from 65,535 to 0).
  [[nodiscard]] bool protect(uint8_t* packet, size_t length, size_t room, int tag_length,
                             size_t& out_length);
  [[nodiscard]] bool protect(str& packet, int tag_length);
  // Checks and decrypts the SRTP packet in packet[0..length) in place; on ok, out_length is the
  // RTP packet's length without the tag. The rollover counter is estimated as RFC 3711
  // appendix A says, then the neighbours the peer may use are tried. Nothing is changed unless
  // the result is ok.
  [[nodiscard]] srtp_status unprotect(uint8_t* packet, size_t length, int tag_length,
                                      size_t& out_length);
  [[nodiscard]] srtp_status unprotect(str& packet, int tag_length);

  // --- Whole RTCP packets (RFC 3711 3.4) -----------------------------------------------------
  // Encrypts everything after the first 8 bytes of the (compound) RTCP packet, appends the E flag
  // with the next 31-bit SRTCP index, then the tag (10 bytes is the SRTCP default; 0 is refused,
  // since SRTCP authentication is mandatory). `room` must hold length + 4 + tag_length.
  [[nodiscard]] bool protect_rtcp(uint8_t* packet, size_t length, size_t room, int tag_length,
                                  size_t& out_length);
  [[nodiscard]] bool protect_rtcp(str& packet, int tag_length);
  // Checks the tag and the SRTCP replay window, then decrypts when the E flag is set; on ok,
  // out_length is the plain RTCP packet's length. Nothing is changed unless the result is ok.
  [[nodiscard]] srtp_status unprotect_rtcp(uint8_t* packet, size_t length, int tag_length,
                                           size_t& out_length);
  [[nodiscard]] srtp_status unprotect_rtcp(str& packet, int tag_length);

  // --- Single steps ---------------------------------------------------------------------------
  // Stores roc, sets the IV from the sequence number and the context's ssrc, and XORs the
  // keystream over the payload (encryption and decryption alike). False when the payload is too
  // long for the 16-bit block counter (it is then left unchanged).
  [[nodiscard]] bool crypt(uint8_t* payload, size_t length, uint16_t sequence, uint32_t rollover);
  [[nodiscard]] bool crypt(str& payload, uint16_t sequence, uint32_t rollover);
  // The first tag_length bytes of HMAC-SHA1 over the packet followed by roc (4 bytes, big-endian);
  // "" for tag_length 0. tag_length is clipped to 0..20.
  [[nodiscard]] str auth_tag(str const& packet, int tag_length) const;
  // The same into out[0..tag_length) (room for max_tag_length bytes) without building a
  // string; returns the tag length written.
  int auth_tag(uint8_t const* packet, size_t length, int tag_length, uint8_t* out) const;
  // IV bytes 8 to 13 from roc and the sequence number; block counter 0.
  void set_index(uint16_t sequence);
  // IV bytes 4 to 7 from the context's ssrc, respectively from the given one.
  void set_ssrc_part();
  void set_ssrc(uint32_t ssrc_value);
  // Candidate rollover counter: 0 for adjustment 255, else roc + adjustment. True, and roc set to
  // the candidate, when the tag over `authenticated` + candidate equals the received tag, which
  // must hold 1 to 20 bytes and is compared whole and in constant time.
  [[nodiscard]] bool check_tag(str const& tag, str const& authenticated, int adjustment);
  // IV bytes 4 to 7 from the given SSRC (ssrc itself unchanged), then the keystream over the
  // payload; IV bytes 8 to 15 stay as set_index left them.
  [[nodiscard]] bool decrypt_with_ssrc(str& payload, uint32_t ssrc_value);

  uint32_t ssrc;
  uint32_t roc;  // upper 32 bits of the 48-bit packet index
  aes_cm srtcp;  // SRTCP session values (labels 3, 4, 5)
  aes_cm srtp;   // SRTP session values (labels 0, 1, 2)

private:
  void tag_raw(uint8_t const* packet, size_t length, uint32_t rollover, uint8_t out[20]) const;
  void set_iv(uint32_t ssrc_value, uint32_t rollover, uint16_t sequence);
  [[nodiscard]] bool index_fresh(uint64_t index) const;
  void remember_index(uint64_t index);
  void set_rtcp_iv(uint32_t ssrc_value, uint32_t index);
  [[nodiscard]] uint32_t estimate_roc(uint16_t sequence) const;

  hmac_sha1_key auth_key_;       // srtp.session_auth_key with its pads hashed
  hmac_sha1_key rtcp_auth_key_;  // srtcp.session_auth_key with its pads hashed
  // Receive side: the highest index accepted (its upper bits are roc) and a bit per index below
  // it (bit 0 = highest).
  bool received_any_ = false;
  uint64_t highest_index_ = 0;
  uint64_t window_ = 0;
  // Send side: the sequence number of the last protected packet.
  bool sent_any_ = false;
  uint16_t last_sent_sequence_ = 0;
  // SRTCP: the index of the next packet sent, and the receive window over SRTCP indexes.
  uint32_t next_rtcp_index_ = 0;
  bool rtcp_received_any_ = false;
  uint32_t rtcp_highest_index_ = 0;
  uint64_t rtcp_window_ = 0;
};
