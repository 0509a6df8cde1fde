// The SIP message parser and the repetition comparison; see sip_message.h.
//
// Lenient on purpose: CR LF, LF, CR and LF CR all end a line, header names compare ignoring
// case with the RFC 3261 compact forms, and nothing is rejected here. Every scan is bounded by
// the end of the text: a Content-Length larger than what arrived gives the bytes that did.
#include <cstring>
#include <string>

#include "core/log.h"
#include "sip/syntax/sip_grammar.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_text.h"

namespace {

enum header_kind {
  h_other,
  h_from,
  h_to,
  h_call_id,
  h_cseq,
  h_content_type,
  h_content_length,
  h_contact,
  h_expires,
  h_route,
  h_record_route,
  h_via,
  h_max_forwards
};

// `word` is letters and '-' (the names below): a letter matches in either case. Most names
// differ at their first byte, so this ends there without a library call.
bool name_is(char const* p, int n, char const* word) {
  for (int i = 0; i < n; i++) {
    char const w = word[i];
    if (w == 0) return false;
    char const c = p[i];
    if (c == w) continue;
    char const lower = char(w | 0x20);
    if (lower < 'a' || lower > 'z' || char(c | 0x20) != lower) return false;
  }
  return word[n] == 0;
}

// The field a header name belongs to; one switch on the length keeps this off the profile.
header_kind kind_of(char const* p, int n) {
  switch (n) {
    case 1:
      switch (*p | 0x20) {
        case 'f': return h_from;
        case 't': return h_to;
        case 'i': return h_call_id;
        case 'c': return h_content_type;
        case 'l': return h_content_length;
        case 'm': return h_contact;
        case 'v': return h_via;
      }
      return h_other;
    case 2: return name_is(p, n, "To") ? h_to : h_other;
    case 3: return name_is(p, n, "Via") ? h_via : h_other;
    case 4: return name_is(p, n, "From") ? h_from : name_is(p, n, "CSeq") ? h_cseq : h_other;
    case 5: return name_is(p, n, "Route") ? h_route : h_other;
    case 7:
      return name_is(p, n, "Call-ID")   ? h_call_id
             : name_is(p, n, "Contact") ? h_contact
             : name_is(p, n, "Expires") ? h_expires
                                        : h_other;
    case 12:
      return name_is(p, n, "Content-Type")   ? h_content_type
             : name_is(p, n, "Record-Route") ? h_record_route
             : name_is(p, n, "Max-Forwards") ? h_max_forwards
                                             : h_other;
    case 14: return name_is(p, n, "Content-Length") ? h_content_length : h_other;
  }
  return h_other;
}

// Splits a header line at its first ':' into a trimmed name and a trimmed value. The name
// skips leading colons and ends at a colon, CR or LF; the value starts after the colon run.
void split_header_line(str const& line, str& name, str& value) {
  char const* base = line.data();
  char const* end = base + line.length();
  char const* p = base;
  while (p < end && *p == ':') p++;
  char const* ns = p;
  while (p < end && *p != ':' && *p != '\r' && *p != '\n') p++;
  char const* ne = p;
  trim_lws(ns, ne);
  name = view_of(line, base, ns, ne);
  char const* colon = (char const*)memchr(p, ':', end - p);
  if (!colon) {
    value = str();
    return;
  }
  char const* vs = colon;
  while (vs < end && *vs == ':') vs++;
  char const* ve = end;
  trim_lws(vs, ve);
  value = view_of(line, base, vs, ve);
}

// split_header_line on raw bytes: [ns, ne) the trimmed name, [vs, ve) the trimmed value
// (empty, vs == ve, when the line has no colon).
void split_header_range(char const* p, char const* end, char const*& ns, char const*& ne,
                        char const*& vs, char const*& ve) {
  while (p < end && *p == ':') p++;
  ns = p;
  while (p < end && *p != ':' && *p != '\r' && *p != '\n') p++;
  ne = p;
  trim_lws(ns, ne);
  char const* colon = (char const*)memchr(p, ':', size_t(end - p));
  if (!colon) {
    vs = ve = end;
    return;
  }
  vs = colon;
  while (vs < end && *vs == ':') vs++;
  ve = end;
  trim_lws(vs, ve);
}

// The headers a request carries once (RFC 3261 7.3.1: only headers defined as comma-separated
// lists may be repeated), as bits of parse_state::seen, and the reason phrase for a second one.
uint32_t single_header_bit(header_kind kind) {
  switch (kind) {
    case h_from: return 1;
    case h_to: return 2;
    case h_call_id: return 4;
    case h_cseq: return 8;
    case h_max_forwards: return 16;
    default: return 0;
  }
}

char const* duplicate_reason(header_kind kind) {
  switch (kind) {
    case h_from: return "Duplicate From";
    case h_to: return "Duplicate To";
    case h_call_id: return "Duplicate Call-ID";
    case h_cseq: return "Duplicate CSeq";
    default: return "Duplicate Max-Forwards";
  }
}

bool is_sdp_type(str const& content_type) {
  str type = content_type.field(0, ';').trim(str::lws);
  return type.equals_nocase(c_application_sdp);
}

}  // namespace

// What parsing keeps between header lines.
struct sip_message::parse_state {
  int32_t content_length = 0;  // the last well-formed Content-Length; -1 after a malformed one
  bool length_given = false;
  uint32_t seen = 0;  // single_header_bit of the headers met so far
};

void sip_message::note_fault(char const* why) {
  if (syntax_fault.is_empty()) syntax_fault = str(why);
}

// CSeq: the number must be a 32-bit unsigned value and the method a token (RFC 3261 20.16,
// 8.1.1.5). A malformed value gives number 0 and whatever second word there is.
void sip_message::read_cseq(str const& value) {
  if (read_sip_cseq(value, cseq, cseq_method)) return;
  note_fault("Bad CSeq");
  cseq = 0;
  cseq_method = sip_cseq_second_word(value);
}

void sip_message::read_max_forwards(str const& value) {
  if (read_sip_max_forwards(value, max_forwards)) return;
  note_fault("Bad Max-Forwards");
  max_forwards = 0;
}

void sip_message::store_header(str const& name, str const& value) {
  switch (kind_of(name.data(), name.length())) {
    case h_from: from.assign(value); break;
    case h_to: to.assign(value); break;
    case h_call_id: call_id = value; break;
    case h_cseq: read_cseq(value); break;
    case h_content_type: content_type = value; break;
    case h_content_length: break;
    case h_contact: add_contacts(value); break;
    case h_expires: expires = value; break;
    case h_route: add_routes(value); break;
    case h_record_route: add_record_routes(value); break;
    case h_via: add_vias(value); break;
    case h_max_forwards: read_max_forwards(value); break;
    default:
      if (!name.is_empty()) headers.emplace_back(name, value);
  }
}

// store_header for one header line [line, line_end) of `whole`, storing views of `whole`
// directly into the fields (no temporary handle per name and value on the common headers).
void sip_message::store_header_range(str const& whole, char const* base, char const* line,
                                     char const* line_end, parse_state& state) {
  char const *ns, *ne, *vs, *ve;
  split_header_range(line, line_end, ns, ne, vs, ve);
  header_kind kind = kind_of(ns, int(ne - ns));
  if (uint32_t const bit = single_header_bit(kind)) {
    if (state.seen & bit) note_fault(duplicate_reason(kind));
    state.seen |= bit;
  }
  switch (kind) {
    case h_from: from.assign_view(whole, base, vs, ve); return;
    case h_to: to.assign_view(whole, base, vs, ve); return;
    case h_call_id: assign_view(call_id, whole, base, vs, ve); return;
    case h_content_type: assign_view(content_type, whole, base, vs, ve); return;
    case h_expires: assign_view(expires, whole, base, vs, ve); return;
    case h_contact: parse_name_addr_range(contact, whole, base, vs, ve); return;
    case h_route: parse_name_addr_range(route, whole, base, vs, ve); return;
    case h_record_route: parse_name_addr_range(record_route, whole, base, vs, ve); return;
    case h_via: parse_via_range(via, whole, base, vs, ve); return;
    case h_other:
      if (ne == ns) return;
      if (headers.empty()) headers.reserve(8);  // growing moves every pair
      headers.emplace_back();
      assign_view(headers.back().first, whole, base, ns, ne);
      assign_view(headers.back().second, whole, base, vs, ve);
      return;
    case h_cseq: {
      // As read_cseq, on the bytes: no handle for the value, the method a view of `whole`.
      char const* ms = nullptr;
      char const* me = nullptr;
      if (read_sip_cseq(vs, ve, cseq, ms, me)) {
        assign_view(cseq_method, whole, base, ms, me);
        return;
      }
      read_cseq(view_of(whole, base, vs, ve));
      return;
    }
    case h_max_forwards: {
      uint64_t hops = 0;
      if (read_sip_number(vs, ve, 255, hops)) {
        max_forwards = int(hops);
        return;
      }
      read_max_forwards(view_of(whole, base, vs, ve));
      return;
    }
    default: break;
  }
  // A later Content-Length overrides an earlier one, but two that differ leave the length of
  // the body unknown (RFC 4475 3.3.9), and one that is not 1*DIGIT cannot frame it.
  uint64_t given = 0;
  int32_t length = 0;
  if (!read_sip_number(vs, ve, 0x7fffffff, given)) {
    note_fault(vs < ve && *vs == '-' ? "Negative Content-Length" : "Bad Content-Length");
    length = -1;
  } else {
    length = int32_t(given);
    if (state.length_given && state.content_length >= 0 && length != state.content_length)
      note_fault("Conflicting Content-Length");
  }
  state.content_length = length;
  state.length_given = true;
}

void sip_message::store_header_line(str const& line) {
  str name, value;
  split_header_line(line, name, value);
  store_header(name, value);
}

// The parts of a multipart body (RFC 2046 5.1): the stretches between the delimiters
// "--boundary", each without the CR LF that follows its delimiter, up to the closing
// delimiter "--boundary--". The preamble before the first delimiter is not a part, and the
// CR LF before each delimiter is not part of the part before it.
static std::vector<str> split_multipart_body(str const& body, str const& boundary) {
  std::vector<str> parts;
  char const* base = body.data();
  char const* end = base + body.length();
  int bl = boundary.length();
  char const* start = nullptr;
  char const* p = base;
  while (p + 2 + bl <= end) {
    char const* d = (char const*)memmem(p, end - p, "--", 2);
    if (!d || d + 2 + bl > end) break;
    if (memcmp(d + 2, boundary.data(), bl) != 0) {
      p = d + 1;
      continue;
    }
    if (start) {
      // RFC 2046 5.1.1: the CR LF before a delimiter belongs to the delimiter, not to the
      // part; a binary part must come out with exactly the bytes that were sent.
      char const* part_end = d;
      if (part_end - start >= 2 && part_end[-2] == '\r' && part_end[-1] == '\n') part_end -= 2;
      if (part_end > start) parts.push_back(view_of(body, base, start, part_end));
    }
    char const* after = d + 2 + bl;
    if (after + 2 <= end && after[0] == '-' && after[1] == '-') return parts;
    if (after + 2 <= end && after[0] == '\r' && after[1] == '\n') after += 2;
    start = p = after;
  }
  // No closing delimiter: what follows the last delimiter is still a part.
  if (start && start < end) parts.push_back(view_of(body, base, start, end));
  return parts;
}

void sip_message::add_body(str const& body) {
  if (is_sdp_type(content_type))
    sdp_bodies.emplace_back(body);
  else
    other_bodies.push_back(body);
}

void sip_message::parse_multipart(str const& body) {
  str params = content_type.field_rest(1, ';').trim(str::lws);
  str boundary = get_param_value(params, str("boundary"), ';').trim(str::lws);
  if (boundary.is_empty()) {
    add_body(body);
    return;
  }
  for (str const& part : split_multipart_body(body, boundary)) {
    int split = part.find(str::crlf + str::crlf);
    str head = split >= 0 ? part.left(split) : str();
    str part_body = split >= 0 ? part.substr_from(split + 4) : part;
    while (!head.is_empty()) {
      str line = head.pop_line();
      str name, value;
      split_header_line(line, name, value);
      // MIME header names ignore case (RFC 2045 5).
      if (name.equals_nocase(c_content_type)) content_type = value;
    }
    add_body(part_body);
  }
}

// Words of a start line split at blanks, runs counting as one: [start, end) of each of the first
// four, and how many there are (at most 4 counted).
static int start_line_words(char const* p, char const* end, char const* (&words)[4][2]) {
  int count = 0;
  while (count < 4) {
    while (p < end && *p == ' ') p++;
    if (p == end) break;
    words[count][0] = p;
    while (p < end && *p != ' ') p++;
    words[count][1] = p;
    count++;
  }
  return count;
}

void sip_message::parse_start_line(str const& line) {
  char const* const lb = line.data();
  char const* const le = lb + line.length();
  char const* words[4][2];
  int const n = start_line_words(lb, le, words);
  // The blank-separated words are what field(k, ' ') cuts, unless a folded line end lies inside
  // the line (a field ends there, a word does not).
  bool const unfolded = !memchr(lb, '\r', size_t(le - lb));
  if (unfolded) {
    if (n > 0)
      assign_view(method, line, lb, words[0][0], words[0][1]);
    else
      method.reset();
  } else {
    method = line.field(0, ' ');
  }
  request = method != c_sip_version;
  if (request) {
    status = 0;
    if (unfolded) {
      if (n > 1)
        request_uri.assign_view(line, lb, words[1][0], words[1][1]);
      else
        request_uri.assign(str());
    } else {
      request_uri.assign(line.field(1, ' '));
    }
    // Method SP Request-URI SP SIP-Version (RFC 3261 7.1); a blank inside the Request-URI
    // makes a fourth word (RFC 4475 3.1.2.8). Runs of blanks are forgiven (3.1.2.9, 3.1.2.10).
    if (n != 3) {
      note_fault("Bad Request-Line");
    } else if (!is_token(method)) {
      note_fault(memchr(method.data(), 0, size_t(method.length())) ? "NUL in Method"
                                                                   : "Bad Method");
    } else if (*words[1][0] == '<') {
      note_fault("Request-URI in Angle Brackets");  // RFC 4475 3.1.2.7
    } else if (memchr(words[1][0], 0, size_t(words[1][1] - words[1][0]))) {
      note_fault("NUL in Request-URI");
    } else {
      other_version = !(words[2][1] - words[2][0] == 7 && strncasecmp(words[2][0], "SIP/2.0", 7) == 0);
    }
  } else if (unfolded && !memchr(lb, '\t', size_t(le - lb))) {
    // Without tabs or folds the blank-separated words are also the fields and the words of
    // any line white space, so the status code and the reason are read on them.
    int code = 0;
    uint64_t given = 0;
    if (n > 1 && words[1][1] - words[1][0] == 3 &&
        read_sip_number(words[1][0], words[1][1], 699, given) && given >= 100)
      code = int(given);
    else
      note_fault("Bad Status-Code");
    status = code;
    if (n > 2) {
      char const* reason_end = le;
      while (reason_end > words[2][0] && reason_end[-1] == ' ') reason_end--;
      assign_view(reason, line, lb, words[2][0], reason_end);
    } else {
      reason.reset();
    }
  } else {
    int code = 0;
    if (!read_sip_status(line.field(1, ' '), code)) note_fault("Bad Status-Code");
    status = code;
    reason = line.word_rest(2, str::lws).trim(str::lws);
  }
}

void sip_message::parse() {
  if (text.is_empty()) return;
  str const& all = text;  // fields become views of it; nothing below changes it
  char const* base = all.data();
  char const* end = base + all.length();
  char const* p = base;
  char const* ls = nullptr;
  char const* le = nullptr;
  next_line(p, end, ls, le, true);
  parse_start_line(view_of(all, base, ls, le));
  parse_state state;
  // The pending header line: [ps, pe) of the text, or `joined` once a continuation after an LF,
  // CR or LF CR line end has been added to it.
  char const* ps = nullptr;
  char const* pe = nullptr;
  std::string joined;
  bool is_joined = false;
  auto process = [&]() {
    if (is_joined) {
      str line(joined.data(), int(joined.size()));
      char const* lb = line.data();
      store_header_range(line, lb, lb, lb + line.length(), state);
    } else if (pe > ps) {
      store_header_range(all, base, ps, pe, state);
    }
  };
  bool body_follows = false;
  while (next_line(p, end, ls, le, true)) {
    if (le == ls) {
      body_follows = true;
      break;
    }
    if (*ls == ' ' || *ls == '\t') {
      char const* s = ls;
      while (s < le && (*s == ' ' || *s == '\t')) s++;
      if (s < le) {
        if (!is_joined) {
          joined.clear();
          if (pe > ps) joined.assign(ps, size_t(pe - ps));
        }
        is_joined = true;
        joined.append(s, size_t(le - s));
      }
      continue;
    }
    process();
    ps = ls;
    pe = le;
    is_joined = false;
  }
  process();
  int32_t content_length = state.content_length;
  int32_t const present = body_follows ? int32_t(end - p) : 0;
  if (whole_datagram) {
    // RFC 3261 18.3: without Content-Length a datagram's body runs to its end; with one larger
    // than what arrived, the message is malformed (the bytes present are still read).
    if (!state.length_given)
      content_length = present;
    else if (content_length > present)
      note_fault("Content-Length Too Large");
  }
  if (content_length < 1) return;
  str body = body_follows ? view_of(all, base, p, end).left(content_length) : str();
  str type = content_type.field(0, ';').field(0, '/').trim(str::lws);
  if (type.equals_nocase(c_multipart))
    parse_multipart(body);
  else
    add_body(body);
}

void sip_message::assign(str const& message_text) {
  text = message_text;
  parse();
}

static str top_via_branch(std::vector<str> const& via) {
  return get_param_value(via.front().field_rest(1, ';'), c_branch, ';');
}

repetition_key::repetition_key(sip_message const& m)
    : request(m.request),
      method(m.method),
      status(m.status),
      call_id(m.call_id),
      cseq(m.cseq),
      cseq_method(m.cseq_method),
      from_tag(m.from.tag()),
      to_tag(m.to.tag()),
      via_count(int32_t(m.via.size())),
      route_count(int32_t(m.route.size())) {
  if (!m.via.empty()) top_branch = top_via_branch(m.via);
  static str const rseq_name("RSeq");
  if (request)
    request_uri = m.request_uri;
  else
    rseq = m.get_header(rseq_name);
}

bool repetition_key::matches(repetition_key const& other) const {
  if (request != other.request) return false;
  if (request) {
    return sip_uri::equals(request_uri, other.request_uri) && via_count == other.via_count &&
           route_count == other.route_count && call_id == other.call_id &&
           from_tag == other.from_tag && to_tag == other.to_tag &&
           cseq_method == other.cseq_method && method == other.method && cseq == other.cseq;
  }
  if (status != other.status || cseq != other.cseq || call_id != other.call_id ||
      cseq_method != other.cseq_method || via_count != other.via_count)
    return false;
  if (via_count == 0) {
    if (log_enabled(log_sip, 2)) log_message(log_sip, 2, str("Message without via!"));
    return false;
  }
  return top_branch == other.top_branch && from_tag == other.from_tag && to_tag == other.to_tag &&
         rseq == other.rseq;
}

bool sip_message::is_repetition_of(sip_message const& other) const {
  return repetition_key(*this).matches(repetition_key(other));
}
