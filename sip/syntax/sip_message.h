// sip_message: one SIP request or response of the server half.
//
// A plain record rather than a generic header table: the headers the SIP machinery reads or
// writes on every message have fields of their own (From and To as name_addr values, Call-ID,
// CSeq, Max-Forwards, Expires, Content-Type, and Via, Route, Record-Route and Contact as
// lists); every other header is an ordered (name, value) pair in `headers`, looked up by name
// ignoring ASCII case with the compact form as a second name. Content-Length is never stored:
// the parser uses it to cut the body and the writer computes it. "application/sdp" bodies are
// kept parsed, every other body as text. Besides the SIP content the record carries the
// transport context the transport, the registrar and the call ports exchange through it.
//
// A value type; copies share text storage as `str` does. Used only by the thread that holds
// srv_run_mutex (SIP thread, SIP timer thread, connection threads while they hold it).
#pragma once

#include <cstdint>
#include <vector>

#include "core/str.h"
#include "net/ip_port.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_uri.h"
#include "sip/syntax/transport_type.h"

// Method names, compared exactly. Built before main runs; read-only.
extern str m_invite, m_ack, m_cancel, m_bye, m_prack, m_update, m_refer, m_info, m_message,
    m_publish, m_subscribe, m_notify, m_register, m_options, m_discover, m_ping, m_service;
// "SIP/2.0": the first word of a response's start line and a response's `method`.
extern str c_sip_version;

class sip_message {
public:
  sip_message();
  // Parses the text (never fails; see parse).
  explicit sip_message(str const& text);
  // A new request: method, From, To, Call-ID; the CSeq method is the method when empty.
  sip_message(str const& method, name_addr const& from, name_addr const& to, str const& call_id,
              str const& cseq_method);
  // A response to a received request: copies From, To, Call-ID, CSeq, the Via and
  // Record-Route lists, the socket key and the call-port index (RFC 3261 8.2.6.2).
  sip_message(int status, str const& reason, sip_message const& request);

  // Empties the SIP content; keeps the request flag, max_forwards and the transport context.
  void clear();

  // ---- Parsing -----------------------------------------------------------------------------
  // Parses `text` into the fields. Meant for a message whose fields are still empty: it sets
  // or appends and never empties a field first. Never rejects: what it cannot recognise ends
  // up as text or is left empty, and the layers above decide.
  void parse();
  void assign(str const& text);  // sets text, then parse
  void store_header(str const& name, str const& value);
  void store_header_line(str const& line);
  // True when this message counts as a repetition of `other` (same transaction, sent again).
  [[nodiscard]] bool is_repetition_of(sip_message const& other) const;
  // The first fault against the grammar of the parts every transaction relies on, worded as the
  // reason phrase of a 400 (RFC 3261 7, 8.1.1, 20, 25): `syntax_fault`, else a CSeq method other
  // than the request's, a To or From value with an unclosed quote or without a URI, or a Via
  // value without a sent-by. Empty when none. Absent headers are not judged here.
  [[nodiscard]] str grammar_fault() const;

  // ---- Other headers ---------------------------------------------------------------------
  // `compact` is the compact form of the name or empty (which matches nothing).
  str get_header(str const& name, str const& compact = str()) const;
  std::vector<str> get_headers(str const& name, str const& compact, bool split = false,
                               char separator = ',') const;
  std::vector<std::pair<str, str>> get_header_pairs(str const& name, str const& compact) const;
  // The text of a header wherever it lives (a field or `headers`).
  str get_any_header(str const& name) const;
  std::vector<str> get_any_headers(str const& name) const;
  void add_header(str const& name, str const& value);
  void add_headers(str const& name, std::vector<str> const& values);
  void set_header(str const& name, str const& compact, str const& value);
  void set_header(str const& name, str const& value) { set_header(name, str(), value); }
  void set_headers(str const& name, str const& compact, std::vector<str> const& values);
  void remove_header(str const& name, str const& compact);

  void add_contacts(str const& value);
  void add_routes(str const& value);
  void add_record_routes(str const& value);
  void add_vias(str const& value);

  // ---- Writing ---------------------------------------------------------------------------
  // The text that goes on the wire towards `destination` (raw address bytes of the route
  // step) over `transport`, with the address placeholders filled for this message's socket
  // key. Header order is fixed; compact names when setting `short_header` says "true". The message
  // is not changed.
  str to_text(str const& destination, transport_type transport) const;
  str to_text(ip_port const& destination, transport_type transport) const {
    return to_text(destination.address, transport);
  }

  // ---- Fields ------------------------------------------------------------------------------
  bool request = false;
  str text;  // the raw text as received
  // Set before parsing a message that came as one UDP datagram: without Content-Length its body
  // runs to the end of the text, and a Content-Length larger than the body is a fault (RFC 3261
  // 18.3). Over streams the framing has already cut the message at its Content-Length.
  bool whole_datagram = false;
  // The first fault against the SIP grammar that parsing found (RFC 3261 7, 20, 25), worded as
  // the reason phrase of the 400 that answers such a request; empty when none: a request line
  // of other than three words, a method that is not a token, a Request-URI in angle brackets or
  // holding a NUL byte, a malformed status code, CSeq, Max-Forwards or Content-Length, two
  // Content-Length values that differ, a second From, To, Call-ID, CSeq or Max-Forwards, and
  // for a whole datagram a Content-Length larger than its body. The fields are filled all the
  // same (a malformed number as 0), so nothing changes for callers that do not look.
  str syntax_fault;
  // The SIP-Version of a request line is not SIP/2.0 (RFC 3261 8.2.2: 505).
  bool other_version = false;
  ip_port source;            // where it was received from
  transport_type transport;  // transport it was received on
  str socket_key;            // socket or connection it came in on / must leave by
  str received_address;      // source address text when it differs from the top Via host
  str discover_trunk;        // trunk whose address discovery a DISCOVER serves
  str via_branch;            // ";branch=" text of the top Via the transport added
  str method;                // request method; "SIP/2.0" in a response
  sip_uri request_uri;
  int status = 0;
  str reason;
  name_addr from;
  name_addr to;
  str call_id;
  uint32_t cseq = 0;
  str cseq_method;
  str expires;  // empty when absent
  int max_forwards = 70;
  bool local_response = false;  // a final response the transport made for a failed request
  bool invite_transaction = false;
  int challenge_answers = 0;
  bool strict_routing = false;
  str outbound_proxy;
  bool secure_only = false;  // must not leave over UDP
  str preset_route;
  bool transport_authenticated = false;
  int transaction_timeout = 0;  // seconds; 0 or less: the transport's default
  str auth_user;
  str auth_password;
  int port_index = -1;   // index into call_ports, or -1
  std::vector<str> via;  // top first
  std::vector<name_addr> route;
  std::vector<name_addr> record_route;
  std::vector<name_addr> contact;
  std::vector<std::pair<str, str>> headers;  // every other header, in order
  str content_type;
  std::vector<sdp_session> sdp_bodies;
  std::vector<str> other_bodies;

private:
  struct parse_state;
  void parse_start_line(str const& line);
  void store_header_range(str const& whole, char const* base, char const* line,
                          char const* line_end, parse_state& state);
  void read_cseq(str const& value);
  void read_max_forwards(str const& value);
  void note_fault(char const* reason);
  void parse_multipart(str const& body);
  void add_body(str const& body);
};

// A final answer to a received request as sip_message(status, reason, request) would make it,
// given by the parts the request does not hold, for writing it without making its record.
struct answer_fields {
  int status = 0;
  str reason;
  str top_via;     // written in place of the request's top Via when not empty
  str socket_key;  // the answer's socket key; empty: the request's
  std::vector<name_addr> const* contact = nullptr;  // granted contacts, or none
  // When not empty, each of `contact` is granted with its parameters replaced by the one
  // expires=<this> (a REGISTER's contacts answered as they came, without copies of them).
  str contact_expires;
  str expires;  // empty: no Expires
  std::pair<str, str> const* headers = nullptr;     // other headers, in order
  int header_count = 0;
};

// The bytes the answer's record would write with to_text towards `destination` over
// `transport`: the request's Via list, Record-Route, From, To, Call-ID and CSeq, then the
// answer's contacts, headers and Expires.
[[nodiscard]] str answer_text(sip_message const& request, answer_fields const& answer,
                              str const& destination, transport_type transport);
// The contacts the answer grants, as its record carries them.
[[nodiscard]] std::vector<name_addr> answer_contacts(answer_fields const& answer);

// What decides whether a received message repeats an earlier one, kept instead of the whole
// message by the table of recently received messages. Two requests are the same when the
// request flags, Request-URIs, numbers of Via and of Route entries, Call-IDs, From and To tags,
// CSeq numbers and methods, and methods are equal; two responses when the status codes, CSeq
// numbers, Call-IDs and CSeq methods, the numbers of Via entries (at least one), the top Via
// branches, the From and To tags and the RSeq values are equal.
class repetition_key {
public:
  repetition_key() = default;
  explicit repetition_key(sip_message const& message);

  [[nodiscard]] bool matches(repetition_key const& other) const;

  bool request = false;
  str method;
  sip_uri request_uri;  // requests only
  int status = 0;
  str call_id;
  uint32_t cseq = 0;
  str cseq_method;
  str from_tag;
  str to_tag;
  int32_t via_count = 0;
  int32_t route_count = 0;
  str top_branch;  // "branch" of the top Via; empty without Via
  str rseq;        // responses only
};

// Appends the values of a comma-separated name-addr header (commas inside quotes or angle
// brackets do not split; empty items are skipped).
void parse_name_addr_list(std::vector<name_addr>& list, str const& text);
// Appends the values of a comma-separated Via header; an empty item ends the list.
void parse_via_list(std::vector<str>& list, str const& text);
// The same two on the bytes [from, end) of `whole` (base = whole.data()); the values are views
// of `whole`. The parser uses these on the message text without cutting out each value first.
void parse_name_addr_range(std::vector<name_addr>& list, str const& whole, char const* base,
                           char const* from, char const* end);
void parse_via_range(std::vector<str>& list, str const& whole, char const* base, char const* from,
                     char const* end);
// Value of a named parameter of a header value (the text after its first ';').
[[nodiscard]] str sip_param_value(str const& value, str const& name);
// The same for `n` names (at most 32) in one walk: values[i] is sip_param_value(value, *names[i]).
void sip_param_values(str const& value, str const* const* names, str* values, int n);

// ---- Address placeholders -----------------------------------------------------------------
// Code that builds headers and SDP before the route is known writes "{x-pre-trans}",
// "{x-pre-adr}", "{x-pre-adrs}", "{x-pre-port}", "{x-pre-ipv}", "{x-pre-http}" and
// "{x-pre-https}"; the writer replaces them per route step.

// The upper layers that know sockets, media bindings and the web server register these at
// start-up, before the threads run (a lower library never includes a higher one).
struct sip_address_hooks {
  // Local address (raw bytes) and port a message with this socket key leaves from over the
  // transport towards the destination (raw bytes).
  ip_port (*local_sip_address)(str const& socket_key, transport_type transport,
                               str const& destination) = nullptr;
  // Raw bind address of the RTP sockets of the family of the destination; empty or the
  // any-address when none is configured.
  str (*rtp_binding)(bool ipv6) = nullptr;
  // Host part under which the destination reaches the web server.
  str (*web_server_address)(str const& destination, bool secure) = nullptr;
};
extern sip_address_hooks sip_hooks;  // written once at start-up

// Until the transport registers its lookup, placeholders are filled from this plain record of
// local addresses (raw bytes) and listening ports.
struct sip_standin_addresses {
  str ipv4;  // empty: 127.0.0.1
  str ipv6;  // empty: ::1
  int udp_port = 5060;
  int tcp_port = 5060;
  int tls_port = 5061;
};
extern sip_standin_addresses sip_local_standin;  // written at start-up or by tests

// The text with its placeholders replaced for the destination, transport and socket key. An
// unknown placeholder, and every one after it, stays as it is.
[[nodiscard]] str substitute_placeholders(str const& text, str const& destination,
                                          transport_type transport, str const& socket_key);
// The replacement text of an IPv4 address text from setting `ip_replacement_list`, or the text
// itself.
[[nodiscard]] str ip_replacement(str const& address_text);
// Reads setting `ip_replacement_list` into the replacement table; the first ip_replacement call
// does it.
void load_ip_replacements();
