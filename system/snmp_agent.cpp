/*
 * Answers SNMPv1 GET requests for a small set of integer objects. handle_snmp_packet checks the
 * source address, snmp_response parses the message and builds the reply, and answer_varbinds
 * resolves the requested names through lookup_object and object_value. Parsing uses cursors that
 * point into the datagram, so its bytes must stay in place until the reply is built. Replies are
 * assembled from the inside out, because each length precedes its content. An empty reply string
 * means that nothing is sent.
 */
#include "system/snmp_agent.h"

#include "core/encoding.h"
#include "core/log.h"
#include "core/ip_text.h"
#include "core/str_format.h"
#include "core/setting_values.h"
#include "system/system_state.h"

// Supplies the objects that object_value does not compute itself. While it is null, those read as
// 0, except 14 and 15, which count as unknown.
snmp_value_function snmp_value_source = nullptr;

namespace {

int const tag_integer = 0x02;
int const tag_octets = 0x04;
int const tag_oid = 0x06;
int const tag_sequence = 0x30;
// PDU tags are context-specific and constructed (0xA0) plus the PDU number: GetRequest 0,
// GetResponse 2.
int const tag_get_request = 0xA0;
int const tag_get_response = 0xA2;
int const error_no_such_name = 2;

// A bounded view of BER bytes. Reads never pass `end`.
struct ber_cursor {
  unsigned char const* p = nullptr;
  unsigned char const* end = nullptr;
  bool at_end() const { return p >= end; }
};

// Reads one TLV: its tag and a cursor over its content. Lengths in short or long form (up to
// four octets); a length beyond the bytes that are there fails.
bool ber_read(ber_cursor& c, int* tag, ber_cursor* content) {
  // On failure the cursor `c` stays where it was; on success it moves past the whole element, so
  // repeated calls walk through siblings.
  if (c.end - c.p < 2) return false;
  *tag = c.p[0];
  unsigned char const* p = c.p + 1;
  uint32_t length = *p++;
  if (length & 0x80) {
    int octets = int(length & 0x7F);
    // Zero octets would be BER's indefinite form, which is refused. For example, 82 01 2C gives
    // the length 300.
    if (octets == 0 || octets > 4 || c.end - p < octets) return false;
    length = 0;
    for (int i = 0; i < octets; i++) length = length << 8 | *p++;
  }
  // Compared as a count of remaining bytes, before any pointer is formed, so a huge length cannot
  // wrap past the end.
  if (length > uint32_t(c.end - p)) return false;
  content->p = p;
  content->end = p + length;
  c.p = p + length;
  return true;
}

// Two length octets at most, which covers contents up to 65,535 bytes.
str ber_length(int n) {
  if (n < 0x80) return str(char(n), 1);
  if (n < 0x100) return str(char(0x81), char(n));
  return str(char(0x82), char(n >> 8), char(n & 0xFF));
}

str ber_tlv(int tag, str const& content) {
  str out(char(tag), 1);
  out += ber_length(content.length());
  out += content;
  return out;
}

str cursor_bytes(ber_cursor const& c) { return str(c.p, int(c.end - c.p)); }

// One sub-identifier, base 128 with the high bit on every octet but the last; 0 at the end.
// An identifier that does not end inside the content, or that overflows, reads as -1.
int64_t read_subidentifier(ber_cursor& c) {
  if (c.at_end()) return 0;
  int64_t value = 0;
  while (!c.at_end()) {
    unsigned char b = *c.p++;
    // For example, 83 C6 65 gives 3, then 3 * 128 + 70 = 454, then 454 * 128 + 101 = 58213. The
    // limit is tested after each octet, so the 64-bit value itself never overflows.
    value = value << 7 | (b & 0x7F);
    if (value > 0xFFFFFFFFll) return -1;
    if (!(b & 0x80)) return value;
  }
  return -1;
}

// `t` is the table index and carries a value for objects 14 and 15 only; the others get 0. Returns
// false when there is no such object.
bool object_value(int n, int t, int32_t* value) {
  if (n == 12) {
    *value = int32_t(str::allocated_size);
    return true;
  }
  if (n == 16) {
    // Time since the start in whole seconds, rounded to nearest: 1,499 ms gives 1 and 1,500 ms
    // gives 2.
    int64_t ms = int64_t(now_milliseconds()) - int64_t(start_time.value);
    *value = int32_t((ms + 500) / 1000);
    return true;
  }
  if (snmp_value_source) return snmp_value_source(n, t, value);
  *value = 0;
  return n != 14 && n != 15;
}

// The value of the object named by the OID content, or false when there is none.
bool lookup_object(ber_cursor name, int32_t* value) {
  // The first octet packs two arcs as 40 * 1 + 3 = 43, so the prefix is 1.3.6.1.4.1.58213.1.
  static int64_t const prefix[] = {43, 6, 1, 4, 1, 58213, 1};
  for (int64_t expected : prefix)
    if (read_subidentifier(name) != expected) return false;
  int64_t n = read_subidentifier(name);
  // Also the case of a name that stops right after the prefix, since reading at the end yields 0.
  if (n == 0) {
    if (log_enabled(log_snmp, 8)) log_message(log_snmp, 8, str_format("SNMP: Unknown ID %d", 0));
    return false;
  }
  if (n < 1 || n > 16) return false;
  int64_t t = 0;
  if (n == 14 || n == 15) {
    // A missing index reads as 0 and a broken one as -1; both are refused here.
    t = read_subidentifier(name);
    if (t <= 0 || t > 0x7FFFFFFF) return false;
  }
  return object_value(int(n), int(t), value);
}

// The request's VarBind list answered: the values in request order, or the index (from 1) of the
// first name the agent does not know.
struct varbind_answer {
  str varbinds;
  // 0 means that every binding was answered; otherwise `varbinds` lacks the unknown ones and must
  // not be sent.
  int unknown_index = 0;
};

varbind_answer answer_varbinds(ber_cursor list) {
  varbind_answer answer;
  int index = 0;
  while (!list.at_end()) {
    int tag;
    ber_cursor item;
    // A malformed element ends the walk; the answers gathered so far are kept.
    if (!ber_read(list, &tag, &item)) break;
    // Elements of another type are skipped and do not count towards the index.
    if (tag != tag_sequence) continue;
    index++;
    int name_tag;
    ber_cursor name;
    int32_t value = 0;
    bool known =
        ber_read(item, &name_tag, &name) && name_tag == tag_oid && lookup_object(name, &value);
    if (!known) {
      if (log_enabled(log_snmp, 8))
        log_message(log_snmp, 8,
                    str_format("SNMP: Received unknown object identifier %s",
                               str_arg(hex_encode(cursor_bytes(name)))));
      // Later unknown names are still looked up and logged, but the reply can name one index, and
      // that is the first.
      if (!answer.unknown_index) answer.unknown_index = index;
      continue;
    }
    str name_tlv = ber_tlv(tag_oid, cursor_bytes(name));
    answer.varbinds +=
        ber_tlv(tag_sequence, name_tlv + ber_tlv(tag_integer, snmp_integer_octets(value)));
  }
  return answer;
}

}  // namespace

// The shortest two's complement form, as BER requires: 127 gives 7F, 128 gives 00 80, 300 gives 01
// 2C and -1 gives FF. At least one octet remains.
str snmp_integer_octets(int32_t value) {
  unsigned char bytes[4] = {uint8_t(uint32_t(value) >> 24), uint8_t(uint32_t(value) >> 16),
                            uint8_t(uint32_t(value) >> 8), uint8_t(value)};
  int start = 0;
  // Drop leading octets that only repeat the sign of the next one.
  while (start < 3 && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                       (bytes[start] == 0xFF && (bytes[start + 1] & 0x80))))
    start++;
  return str(bytes + start, 4 - start);
}

str snmp_response(str const& datagram) {
  ber_cursor c{reinterpret_cast<unsigned char const*>(datagram.data()),
               reinterpret_cast<unsigned char const*>(datagram.data()) + datagram.length()};
  if (c.at_end()) return str();
  int tag;
  ber_cursor message, version, community, pdu;
  if (c.p[0] != tag_sequence || !ber_read(c, &tag, &message)) {
    if (log_enabled(log_snmp, 5))
      log_message(log_snmp, 5, str("SNMP: Not a SNMP PDU (packet ignored)"));
    return str();
  }
  str expected_community = get_setting(setting::ip_snmp_community);
  int version_tag, community_tag;
  // SNMPv1 is sent as version 0. The length test comes before the content octet is read.
  bool v1 = ber_read(message, &version_tag, &version) && version_tag == tag_integer &&
            version.end - version.p == 1 && version.p[0] == 0;
  if (!v1 || !ber_read(message, &community_tag, &community) || community_tag != tag_octets ||
      cursor_bytes(community) != expected_community) {
    if (log_enabled(log_snmp, 5))
      log_message(log_snmp, 5,
                  str_format("SNMP: Expecting SNMPv1 community %s (packet ignored)",
                             str_arg(expected_community)));
    return str();
  }
  int pdu_tag = 0;
  if (!ber_read(message, &pdu_tag, &pdu) || pdu_tag != tag_get_request) {
    if (log_enabled(log_snmp, 5))
      log_message(log_snmp, 5, str("SNMP: Expecting GET (packet ignored)"),
                  log_threshold >= 9 ? hex_encode(datagram) : str());
    return str();
  }
  // Status and index have no meaning in a request; they are read just to step over them to the
  // list.
  int id_tag, status_tag, index_tag, list_tag;
  ber_cursor request_id, status, index, list;
  if (!ber_read(pdu, &id_tag, &request_id) || id_tag != tag_integer ||
      !ber_read(pdu, &status_tag, &status) || !ber_read(pdu, &index_tag, &index) ||
      !ber_read(pdu, &list_tag, &list) || list_tag != tag_sequence) {
    if (log_enabled(log_snmp, 5))
      log_message(log_snmp, 5, str("SNMP: Malformed GET (packet ignored)"));
    return str();
  }
  varbind_answer answer = answer_varbinds(list);
  // RFC 1157 4.1.2: when a name is unknown the answer repeats the request's bindings with
  // noSuchName and the index of the offending binding.
  str bindings = answer.unknown_index ? cursor_bytes(list) : answer.varbinds;
  // With a known first name and an unknown second one, the reply carries status 2, index 2 and
  // both bindings as received. Without an unknown name both numbers are 0.
  int error_status = answer.unknown_index ? error_no_such_name : 0;
  // The identifier's octets are copied unchanged, so the client can match the reply to its request
  // whatever length it used.
  str body = ber_tlv(tag_integer, cursor_bytes(request_id));
  body += ber_tlv(tag_integer, snmp_integer_octets(error_status));
  body += ber_tlv(tag_integer, snmp_integer_octets(answer.unknown_index));
  body += ber_tlv(tag_sequence, bindings);
  str content = ber_tlv(tag_integer, str(char(0), 1));
  content += ber_tlv(tag_octets, expected_community);
  content += ber_tlv(tag_get_response, body);
  return ber_tlv(tag_sequence, content);
}

// The source is checked before any of the packet is parsed. Packets that snmp_response rejects get
// no error reply, and a failed send is not repeated.
void handle_snmp_packet(udp& socket, str const& datagram, ip_port const& source) {
  str trusted = get_setting(setting::snmp_trusted_ip).trim(str::lws);
  if (!address_in_list(source.address, trusted)) {
    if (log_enabled(log_snmp, 5))
      log_message(log_snmp, 5,
                  str_format("SNMP: Received packet from non-trusted source %s",
                             str_arg(source.to_text())));
    return;
  }
  str response = snmp_response(datagram);
  if (response.is_empty()) return;
  (void)socket.send_to(source, response.data(), response.length());
}
