// SDP session descriptions; see sdp.h.
#include "sdp.h"

#include <cstring>

#include "core/ip_text.h"
#include "core/text.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"

// Takes SDP text apart into records, writes records as SDP text and judges whether a received
// description can be used. parse goes through the lines once: the first o, s, t, b and c lines
// fill the session fields, and each m= line opens a media record that collects the lines after it.
// The m_line lookups then search those stored lines by attribute name. append_text writes the
// fields in a fixed order, not in the order received. check_sdp depends on starts_with_version and
// session_connection, which reset empties and parse fills, so a description built from defaults
// yields not_sdp.
str m_line::m_audio("audio");
str m_line::m_video("video");
str m_line::m_image("image");
str m_line::m_rtp_avp("RTP/AVP");
str m_line::m_rtp_savp("RTP/SAVP");
str m_line::m_udptl("udptl");

namespace {

// The direction lines, recognised only by exact equality.
char const* const direction_lines[] = {"a=recvonly", "a=sendonly", "a=inactive", "a=sendrecv"};

bool is_direction(char const* p, char const* end) {
  // Lengths are compared before bytes, so memcmp stays inside the line and a longer line that
  // merely begins with a direction does not match.
  size_t n = size_t(end - p);
  for (char const* d : direction_lines)
    if (n == strlen(d) && memcmp(p, d, n) == 0) return true;
  return false;
}

// Word n of [p, end) split at runs of blanks and tabs; [ws, we) empty when there is none.
void word_of(char const* p, char const* end, int n, char const*& ws, char const*& we) {
  // For "audio 4000 RTP/AVP 0" and n = 1, the first pass steps over "audio" and lowers n to 0, and
  // the second returns "4000". When the words run out, both results point at the end of the text,
  // which callers see as an empty range.
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    char const* s = p;
    while (p < end && *p != ' ' && *p != '\t') p++;
    if (s == p || n == 0) {
      ws = s;
      we = p;
      return;
    }
    n--;
  }
}

// Makes `target` word n of [p, end) of `whole`.
void set_sdp_word(str& target, str const& whole, char const* base, char const* p, char const* end,
                  int n) {
  char const* ws;
  char const* we;
  word_of(p, end, n, ws, we);
  assign_view(target, whole, base, ws, we);
}

// Lines compare with the name of an attribute: the text after "a=" up to the first ':'.
bool attribute_named(str const& line, str const& name, str& value) {
  // This test also guarantees at least one byte after "a=", so the pointer arithmetic below stays
  // inside the line.
  if (!is_attribute_line(line)) return false;
  char const* p = line.data() + 2;
  char const* end = line.data() + line.length();
  char const* colon = (char const*)memchr(p, ':', end - p);
  char const* ne = colon ? colon : end;
  // The whole name has to match, case included: "rtp" does not find "a=rtpmap:8 PCMA/8000", while
  // "rtpmap" does and gives "8 PCMA/8000". On a mismatch `value` keeps what it held.
  if (ne - p != name.length() || memcmp(p, name.data(), ne - p) != 0) return false;
  value = colon ? view_of(line, line.data(), colon + 1, end) : str();
  return true;
}

}  // namespace

bool is_attribute_line(str const& line) {
  return line.length() > 2 && line.char_at(0) == 'a' && line.char_at(1) == '=';
}

// Drops two characters without looking at them, so the caller must know from is_attribute_line
// that they are "a=".
str attribute_text(str const& line) { return line.substr_from(2); }

// An attribute without a colon, such as "a=rtcp-mux", has an empty value, so the result cannot
// tell it from a missing one. get_attributes can: it returns one entry for each matching line,
// empty values included.
str m_line::get_attribute(str const& name) const {
  str value;
  for (auto const& a : attributes)
    if (attribute_named(a, name, value)) return value;
  return str();
}

str m_line::get_ptime() const { return get_attribute(c_ptime); }

std::vector<str> m_line::get_attributes(str const& name) const {
  std::vector<str> out;
  str value;
  for (auto const& a : attributes)
    if (attribute_named(a, name, value)) out.push_back(value);
  return out;
}

// Returns the index of the line, so that one search serves both reading and erasing, or -1 when
// none fits. In "a=rtpmap:101 telephone-event/8000" the value's first field, 101, is compared as a
// number.
static int find_rtpmap(std::vector<str> const& attributes, int payload) {
  static str const rtpmap("rtpmap");
  str value;
  for (size_t i = 0; i < attributes.size(); i++)
    if (attribute_named(attributes[i], rtpmap, value) && value.field(0, ' ').to_int() == payload)
      return int(i);
  return -1;
}

// The result still begins with the payload number: for 8 it is "8 PCMA/8000", not just the codec.
str m_line::get_rtpmap(int payload) const {
  int i = find_rtpmap(attributes, payload);
  str value;
  if (i >= 0) attribute_named(attributes[i], str("rtpmap"), value);
  return value;
}

// Erases only the first matching line. The number stays in `formats`, and other attribute lines
// that mention it are kept.
void m_line::remove_rtpmap(int payload) {
  int i = find_rtpmap(attributes, payload);
  if (i >= 0) attributes.erase(attributes.begin() + i);
}

sdp_session::sdp_session() { reset(); }

// Does not go through reset, so a field whose line is missing from the text is empty here and has
// no default.
sdp_session::sdp_session(str const& text) { parse(text); }

void sdp_session::reset() {
  origin_user = c_minus;
  session_name = c_minus;
  static str const no_timing("0 0");  // made once: every port resets its descriptions often
  timing = no_timing;
  sess_id = str(unsigned(random_number()), 0);
  // Id and version start out equal, and each reset draws a new number, so the record then
  // describes a new session and not a new version of the former one.
  sess_version = sess_id;
  origin_address = bandwidth = connection_address = session_connection = str();
  starts_with_version = false;
  attributes.clear();
  media_lines.clear();
}

static void append_str(std::string& out, str const& s) { out.append(s.peek(), size_t(s.length())); }

static bool is_crypto_line(str const& line) {
  // The attribute name is the text before the first ':' (or the whole line).
  static char const crypto[] = "a=crypto";
  // n shrinks to the end of the name: "a=crypto:1 ..." is cut to 8 bytes and matches, while
  // "a=cryptox:1" is cut to 9 and does not.
  int n = line.length();
  char const* p = line.data();
  char const* colon = (char const*)memchr(p, ':', size_t(n));
  if (colon) n = int(colon - p);
  // A field ends at CR or LF too.
  char const* cr = (char const*)memchr(p, '\r', size_t(n));
  if (cr) n = int(cr - p);
  char const* lf = (char const*)memchr(p, '\n', size_t(n));
  if (lf) n = int(lf - p);
  return n == 8 && memcmp(p, crypto, 8) == 0;
}

void sdp_session::append_text(std::string& out, bool with_crypto) const {
  out += "v=0\r\no=";
  append_str(out, origin_user);
  out += ' ';
  append_str(out, sess_id);
  out += ' ';
  append_str(out, sess_version);
  out += " IN {x-pre-ipv} ";
  append_str(out, origin_address);
  out += "\r\ns=";
  append_str(out, session_name);
  // This session-level line is written even when the address was taken from a media-level c= line,
  // which is also written again among its stream's attributes.
  out += "\r\nc=IN {x-pre-ipv} ";
  append_str(out, connection_address);
  out += "\r\n";
  if (!bandwidth.is_empty()) {
    out += "b=";
    append_str(out, bandwidth);
    out += "\r\n";
  }
  out += "t=";
  append_str(out, timing);
  out += "\r\n";
  for (auto const& a : attributes) {
    append_str(out, a);
    out += "\r\n";
  }
  for (auto const& m : media_lines) {
    out += "m=";
    append_str(out, m.media);
    out += ' ';
    append_str(out, m.port);
    out += ' ';
    append_str(out, m.profile);
    // An m= line must name at least one format, so a record without formats gets payload 0.
    if (m.formats.empty()) out += " 0";
    for (auto const& f : m.formats) {
      out += ' ';
      append_str(out, f);
    }
    out += "\r\n";
    for (auto const& a : m.attributes) {
      // The line is only left out of this output; the record keeps it, and a later call with
      // with_crypto writes it.
      if (!with_crypto && is_crypto_line(a)) continue;
      append_str(out, a);
      out += "\r\n";
    }
  }
}

str sdp_session::to_text(bool with_crypto) const {
  std::string out;
  out.reserve(512);
  append_text(out, with_crypto);
  return str(out.data(), int(out.size()));
}

// Clears only the media lines and the two parse-only fields. Other session fields keep their
// former value when the text has no line for them, and session attributes are appended to those
// already stored.
void sdp_session::parse(str const& text) {
  media_lines.clear();
  starts_with_version = false;
  session_connection = str();
  bool first_line = true;
  char const* base = text.data();
  char const* end = base + text.length();
  char const* p = base;
  char const* ls = nullptr;
  char const* le = nullptr;
  // The first o, s, t, b and c lines anywhere in the text give the session fields, so a
  // media-level c= or b= line counts when the session level has none.
  bool seen[5] = {false, false, false, false, false};
  char const* session_direction = nullptr;  // [session_direction, its end)
  char const* session_direction_end = nullptr;
  m_line* media = nullptr;
  while (next_line(p, end, ls, le, true)) {
    long n = le - ls;
    char first = n > 0 ? *ls : 0;
    char const* eq = n > 0 ? (char const*)memchr(ls, '=', size_t(n)) : nullptr;
    // Empty lines before the first line with content are passed over. That line must then start
    // with a lowercase 'v' directly followed by '='.
    if (first_line && n > 0) {
      first_line = false;
      starts_with_version = first == 'v' && eq == ls + 1;
    }
    // Keeps the whole value for check_sdp, and only from before the first m= line.
    // connection_address, set below, keeps just the address word and may come from a media
    // description.
    if (eq == ls + 1 && (first | 0x20) == 'c' && !media && session_connection.is_empty())
      assign_view(session_connection, text, base, eq + 1, le);
    if (eq == ls + 1) {
      int which = -1;
      // Setting bit 0x20 turns a capital into its small letter ('O' 0x4F becomes 'o' 0x6F), so
      // these five line types are read in either case.
      switch (first | 0x20) {
        case 'o': which = 0; break;
        case 's': which = 1; break;
        case 't': which = 2; break;
        case 'b': which = 3; break;
        case 'c': which = 4; break;
      }
      if (which >= 0 && !seen[which]) {
        seen[which] = true;
        char const* vs = eq + 1;
        if (which == 0) {
          set_sdp_word(origin_user, text, base, vs, le, 0);
          set_sdp_word(sess_id, text, base, vs, le, 1);
          set_sdp_word(sess_version, text, base, vs, le, 2);
          set_sdp_word(origin_address, text, base, vs, le, 5);
        } else if (which == 1) {
          assign_view(session_name, text, base, vs, le);
        } else if (which == 2) {
          assign_view(timing, text, base, vs, le);
        } else if (which == 3) {
          assign_view(bandwidth, text, base, vs, le);
        } else {
          set_sdp_word(connection_address, text, base, vs, le, 2);
        }
      }
    }
    if (n >= 2 && first == 'm' && ls[1] == '=') {
      if (media_lines.empty()) media_lines.reserve(4);  // growing moves every line
      media_lines.emplace_back();
      // Taken again after each emplace_back: growing the vector moves its elements and would leave
      // an older pointer dangling.
      media = &media_lines.back();
      char const* vs = ls + 2;
      set_sdp_word(media->media, text, base, vs, le, 0);
      set_sdp_word(media->port, text, base, vs, le, 1);
      set_sdp_word(media->profile, text, base, vs, le, 2);
      // A session-level direction is the default for the streams after it; a direction line of the
      // stream's own replaces it further down.
      if (session_direction)
        assign_view(media->direction, text, base, session_direction, session_direction_end);
      char const* ws;
      char const* we = vs;
      // For "audio 4000 RTP/AVP 0 101" this finds "0". The loop then goes on from the end of the
      // word just stored, takes "101", and stops at the empty range. An m= line of three words or
      // fewer leaves `formats` empty.
      word_of(vs, le, 3, ws, we);  // the formats from the fourth word on
      while (ws < we) {
        media->formats.emplace_back();
        assign_view(media->formats.back(), text, base, ws, we);
        word_of(we, le, 0, ws, we);
      }
      continue;
    }
    if (n < 2 || ls[1] != '=') continue;
    if (!media) {
      // At session level only a= lines are stored whole; the o, s, t, b and c lines have already
      // given their values above.
      if (first != 'a') continue;
      if (is_direction(ls, le)) {
        session_direction = ls;
        session_direction_end = le;
      } else {
        attributes.emplace_back();
        assign_view(attributes.back(), text, base, ls, le);
      }
      continue;
    }
    if (is_direction(ls, le)) {
      assign_view(media->direction, text, base, ls, le);
    } else {
      // Every other "x=" line of the stream is kept whole, c= and b= included. check_sdp looks for
      // the stream's own c= line here.
      if (media->attributes.empty()) media->attributes.reserve(8);
      media->attributes.emplace_back();
      assign_view(media->attributes.back(), text, base, ls, le);
    }
  }
}

// The first audio line decides, and "a=sendonly" gives "sendonly". set_audio_direction takes the
// bare word, puts "a=" back and changes every audio line.
str sdp_session::get_audio_direction() const {
  for (auto const& m : media_lines)
    if (m.media == m_line::m_audio) return m.direction.substr_from(2);
  return c_sendrecv;
}

void sdp_session::set_audio_direction(str const& word) {
  for (auto& m : media_lines)
    if (m.media == m_line::m_audio) m.direction = str("a=") + word;
}

// Looks at the first media line only: without formats there, the answer is true whatever the later
// lines hold.
bool sdp_session::lacks_media() const {
  return media_lines.empty() || media_lines.front().formats.empty();
}

namespace {

// RFC 1123 2.1 host name: dot-separated labels of letters, digits and '-', none empty, none
// beginning or ending with '-', and a last label that is not all digits (so "999.1.1.1" is a
// bad address, not a name). A trailing dot is allowed, and so is '_', which some hosts' own
// names carry although DNS host names may not.
bool is_host_name_text(str const& text) {
  int n = text.length();
  if (n > 0 && text.char_at(n - 1) == '.') n--;
  if (n == 0 || n > 253) return false;
  int label_start = 0;
  bool label_digits_only = true;
  for (int i = 0; i <= n; i++) {
    // The extra pass at i == n sees a dot that is not in the text, so the last label goes through
    // the same checks as the others.
    char c = i < n ? char(text.char_at(i)) : '.';
    if (c == '.') {
      int length = i - label_start;
      // An empty label has to be refused before the next test: for a leading dot, i - 1 would be
      // -1. "a..b" ends here too, with i and label_start both 2.
      if (length == 0 || length > 63) return false;
      if (text.char_at(label_start) == '-' || text.char_at(i - 1) == '-') return false;
      if (i == n && label_digits_only) return false;
      label_start = i + 1;
      label_digits_only = true;
      continue;
    }
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-' && c != '_') return false;
    if (!digit) label_digits_only = false;
  }
  return true;
}

// Decimal digits only, 1 to `most` of them.
bool is_digits(str const& text, int most) {
  if (text.is_empty() || text.length() > most) return false;
  for (int i = 0; i < text.length(); i++)
    if (text.char_at(i) < '0' || text.char_at(i) > '9') return false;
  return true;
}

// RFC 4566 5.14: "<port>" or "<port>/<number of ports>", the port 0-65535.
bool is_media_port(str const& text) {
  int slash = text.find_char('/');
  str port = slash < 0 ? text : text.left(slash);
  // "4000/2" splits into port "4000" and count "2"; "4000/" fails because the count is empty.
  if (slash >= 0 && !is_digits(text.substr_from(slash + 1), 5)) return false;
  // The digit test runs first, so to_int sees at most 99999 and cannot overflow; "70000" passes it
  // and then fails the range.
  return is_digits(port, 5) && port.to_int() <= 65535;
}

}  // namespace

bool is_sdp_connection(str const& value) {
  char const* p = value.data();
  char const* end = p + value.length();
  char const* ws[4];
  char const* we[4];
  // A fourth word is fetched only to make sure there is none: the value must be exactly network,
  // type and address.
  for (int i = 0; i < 4; i++) word_of(p, end, i, ws[i], we[i]);
  str net = view_of(value, p, ws[0], we[0]);
  str type = view_of(value, p, ws[1], we[1]);
  str address = view_of(value, p, ws[2], we[2]);
  if (ws[3] != we[3] || !net.equals_nocase_cstr("IN")) return false;
  if (!type.equals_nocase_cstr("IP4") && !type.equals_nocase_cstr("IP6")) return false;
  // RFC 4566 5.7: a multicast address may carry "/ttl" and "/count".
  int slash = address.find_char('/');
  if (slash >= 0) {
    str rest = address.substr_from(slash + 1);
    address = address.left(slash);
    int second = rest.find_char('/');
    if (!is_digits(second < 0 ? rest : rest.left(second), 5)) return false;
    if (second >= 0 && !is_digits(rest.substr_from(second + 1), 5)) return false;
  }
  // Only the success of the conversion counts here; the packed address is not used.
  str packed;
  return parse_ip_text(address, packed) || is_host_name_text(address);
}

// Returns the first fault met, so the order matters: the v= line, the session connection, then the
// streams in order, and last whether any stream is in use.
sdp_fault check_sdp(sdp_session const& sdp) {
  if (!sdp.starts_with_version) return sdp_fault::not_sdp;
  bool session_line = !sdp.session_connection.is_empty();
  if (session_line && !is_sdp_connection(sdp.session_connection)) return sdp_fault::bad_connection;
  bool active = false;
  for (m_line const& line : sdp.media_lines) {
    if (line.media.is_empty() || line.profile.is_empty() || line.formats.empty())
      return sdp_fault::bad_media_line;
    if (!is_media_port(line.port)) return sdp_fault::bad_port;
    bool own_line = false;
    for (str const& attribute : line.attributes) {
      // The length test protects the two character reads that follow it.
      if (attribute.length() < 2 || attribute.char_at(0) != 'c' || attribute.char_at(1) != '=')
        continue;
      if (!is_sdp_connection(attribute.substr_from(2))) return sdp_fault::bad_connection;
      own_line = true;
    }
    // RFC 3264 5.1: a port of 0 refuses the stream; its address means nothing.
    if (line.port.to_int() == 0) continue;
    // A valid connection line of the stream's own is enough without a session one, and the session
    // line serves each stream that has none.
    if (!own_line && !session_line) return sdp_fault::no_connection;
    active = true;
  }
  // A description without media lines passes, while one whose streams all have port 0 is reported.
  if (!sdp.media_lines.empty() && !active) return sdp_fault::no_active_stream;
  return sdp_fault::none;
}

str sdp_fault_text(sdp_fault fault) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a fault is added. The return after the switch covers values outside the list.
  switch (fault) {
    case sdp_fault::none: return str("");
    case sdp_fault::not_sdp: return str("Body is not a session description");
    case sdp_fault::bad_media_line: return str("Incomplete media line");
    case sdp_fault::bad_port: return str("Invalid media port");
    case sdp_fault::bad_connection: return str("Invalid connection address");
    case sdp_fault::no_connection: return str("No connection address for a media stream");
    case sdp_fault::no_active_stream: return str("No media stream in use");
  }
  return str("");
}
