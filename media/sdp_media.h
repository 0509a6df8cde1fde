// What a call port says about its audio in SDP (RFC 3264 offer/answer) and the SDES keys of
// its SRTP (RFC 4568 a=crypto, RFC 3711).
//
// All functions take a port index 0..511 (others do nothing) and run with srv_run_mutex held.
#pragma once

#include "core/str.h"

// The SRTP suite every port offers after set-up.
extern char const* const default_crypto_suite;

// The port's codec list from a blank-separated text of codec words or static payload numbers
// (codec_from_name); words naming nothing are skipped, telephone-event is appended last. An
// empty text gives the system list. Also sets codec_lock.
void set_codecs(int index, str const& text, bool lock);
// secure := flag; a set flag also selects the "RTP/SAVP" profile.
void set_secure(int index, bool flag);
// Fills offer_codecs: first the codec the connected port's remote also uses, then the rest of
// the port's own list; only codecs the remote offered while answering an offer; telephone-event
// last and only together with an audio codec.
void shared_codecs(int index);
// Rewrites formats and attribute lines of every audio description of local_sdp: a=crypto (with
// the port's key), a=rtpmap and a=fmtp per offered codec, a=ptime, and the direction that
// answers the remote's.
void write_sdp_media(int index);
// Replaces the first a=crypto line of every audio description by one with the current key.
void update_sdp_crypto(int index);
// The SRTP tag length in bytes of the port's suite: 4, 10, or 0.
[[nodiscard]] int srtp_tag_length(int index);

// "a=crypto:<tag> <suite> inline:<base64 of the 30-byte key and salt>".
[[nodiscard]] str crypto_line(int tag, str const& suite, str const& key);

// One a=crypto attribute of a remote SDP (RFC 4568 9.1): "a=crypto:<tag> <suite>
// inline:<key||salt>[|lifetime][|MKI:length]" (the "a=" may be left out). True, with the
// tag, suite and the 30 bytes of key and salt, when the suite is one of the three AES_CM_128
// suites and the key decodes to exactly 30 bytes; a short, long or garbled key is refused.
[[nodiscard]] bool parse_crypto_attribute(str const& line, int& tag, str& suite, str& key);
// Takes the remote's key into the port: crypto_tag, crypto_suite and remote_key; when the key
// changed, srtp_in is keyed with it (its SSRC is learnt from the first packet). False, with the
// port unchanged, for an attribute that parse_crypto_attribute refuses.
[[nodiscard]] bool take_remote_crypto(int index, str const& line);

// Gives the dialog side its view of the SDP state and the two SDP writers above
// (callport/call_port_sdp.h); media_register calls it.
void sdp_media_register();
