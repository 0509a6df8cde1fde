// SDP session descriptions kept as text: the origin, session name, timing, bandwidth and
// connection address are taken apart, attribute lines are kept whole and written back in the
// order stored. The network and address type words are always written as "IN {x-pre-ipv}",
// which the SIP message writer replaces by IP4 or IP6 for the route it sends on.
//
// Plain records with value semantics; no locks. A record belongs to one message or call port.
#pragma once

#include <string>
#include <vector>

#include "core/str.h"

// One media description ("m=" line and the lines after it).
class m_line {
public:
  str media;  // "audio", "video", ...
  str port;
  str profile;                  // "RTP/AVP", "RTP/SAVP", ...
  std::vector<str> formats;     // payload type numbers, in order
  std::vector<str> attributes;  // following lines whole ("a=...", media-level "c=", "b=", ...)
  str direction;                // "a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive" or empty

  // Value of the first attribute line named exactly `name`; empty when none.
  str get_attribute(str const& name) const;
  str get_ptime() const;
  std::vector<str> get_attributes(str const& name) const;
  // Value of the first rtpmap line for the payload number; empty when none.
  str get_rtpmap(int payload) const;
  void remove_rtpmap(int payload);

  // Built before main runs.
  static str m_audio, m_video, m_image, m_rtp_avp, m_rtp_savp, m_udptl;
};

class sdp_session {
public:
  sdp_session();                          // defaults with a fresh random session id
  explicit sdp_session(str const& text);  // all fields empty, then parse

  void reset();
  // The SDP text, every line ending in CR LF. Without `with_crypto`, "a=crypto" lines of the
  // media descriptions are left out.
  str to_text(bool with_crypto) const;
  // The same text appended to `out` (the message writer builds a message in one buffer).
  void append_text(std::string& out, bool with_crypto) const;
  void parse(str const& text);  // never fails

  str get_audio_direction() const;  // "sendrecv" when there is no audio description
  void set_audio_direction(str const& word);
  bool lacks_media() const;

  str origin_user;
  str sess_id;
  str sess_version;
  str origin_address;
  str timing;
  str session_name;
  str bandwidth;
  str connection_address;
  std::vector<str> attributes;  // session-level "a=" lines other than directions
  std::vector<m_line> media_lines;
  // Only parse sets these two (a description built here has neither): the text began with a
  // "v=" line, and the whole value of the first "c=" line before any "m=" line, empty when the
  // session level has none (`connection_address` then comes from a media-level line).
  bool starts_with_version = false;
  str session_connection;
};

// Why a received description cannot be followed; `none` when it can. The parser takes any
// text, so a call port asks this before it answers an offer or acts on an answer.
enum class sdp_fault {
  none,
  not_sdp,           // no "v=" line first (RFC 4566 5): not a session description at all
  bad_media_line,    // an "m=" line without media, transport or format (RFC 4566 5.14)
  bad_port,          // a media port that is not a number of 0-65535 ("port/count" allowed)
  bad_connection,    // a "c=" line that is not "IN", "IP4" or "IP6" and an address or host name
  no_connection,     // a stream in use with neither its own nor a session "c=" (RFC 4566 5.7)
  no_active_stream,  // every stream has port 0: nothing is offered or accepted (RFC 3264 5.1)
};

// Checks a parsed description. A stream with port 0 is refused by its sender and needs no
// connection line; "0.0.0.0" (hold), IPv6 addresses and host names are addresses; a description
// without any media line has no fault here (what it lacks is a codec, the call port's business).
[[nodiscard]] sdp_fault check_sdp(sdp_session const& sdp);
// A short English text of the fault for logs and Warning headers; empty for `none`.
[[nodiscard]] str sdp_fault_text(sdp_fault fault);
// The value of a "c=" line ("IN IP4 192.0.2.1", "IN IP6 ::1", "IN IP4 host.example.com",
// "IN IP4 224.2.1.1/127") names a network address or a host name.
[[nodiscard]] bool is_sdp_connection(str const& value);

[[nodiscard]] bool is_attribute_line(str const& line);
[[nodiscard]] str attribute_text(str const& line);
