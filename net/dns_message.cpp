/*
 * Builds DNS queries, decodes answer records and sends packets through one client socket per
 * address family. Decoding has two stages: dns_read_record finds a record's owner, fixed fields
 * and RDATA bounds, then the text function for its type turns that RDATA into a string. Both
 * stages take the whole datagram, because a compressed name inside RDATA may point back to earlier
 * bytes. Queries and canonical names are split by the same for_each_label, so a cache key and the
 * packet sent for it follow the same rules.
 */
#include "net/dns_message.h"

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "net/network_config.h"

udp dns_port4;
udp dns_port6;
int dns_server_port = 53;

char const* dns_type_name(int type) {
  switch (type) {
    case dns_type_a: return "dns_a";
    case dns_type_cname: return "dns_cname";
    case dns_type_naptr: return "dns_naptr";
    case dns_type_aaaa: return "dns_aaaa";
    // A new type needs its own case, or its cache entries would share keys with SRV.
    default: return "dns_srv";
  }
}

int dns_query_type(int type) {
  switch (type) {
    case dns_type_srv: return 33;
    case dns_type_naptr: return 35;
    case dns_type_aaaa: return 28;
    default: return 1;
  }
}

int dns_type_of_code(int code) {
  switch (code) {
    case 1: return dns_type_a;
    case 5: return dns_type_cname;
    case 28: return dns_type_aaaa;
    case 33: return dns_type_srv;
    case 35: return dns_type_naptr;
    // Internal types start at 0, so 0 could not mark an unknown code.
    default: return -1;
  }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls `label(p, n)` for each piece of the name as a query writes it.
template <class F>
void for_each_label(str const& name, F label) {
  char const* p = name.data();
  char const* end = p + name.length();
  while (p < end) {
    while (p < end && *p == '.') p++;
    if (p == end) return;
    char const* start = p;
    while (p < end && *p != '.' && *p != '\r' && *p != '\n') p++;
    // "Sip. Example\r\nx.com" gives "Sip", "Example" and "com": the CR ends the second piece, and
    // the "x" after it is skipped.
    char const* stop = p;
    if (p < end && *p != '.') {  // CR or LF ends the piece; skip to the next dot
      while (p < end && *p != '.') p++;
    }
    while (start < stop && is_blank(*start)) start++;
    while (stop > start && is_blank(stop[-1])) stop--;
    // A blank piece ends the whole name, so "a. .b" yields only "a".
    if (start == stop) return;
    label(start, static_cast<int32_t>(stop - start));
  }
}

// Changes ASCII letters only, independent of the locale; bytes of 128 and above pass through
// untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

str dns_canonical_name(str const& name) {
  str out;
  for_each_label(name, [&](char const* p, int32_t n) {
    if (!out.is_empty()) out.append_char('.');
    for (int32_t i = 0; i < n; i++) out.append_char(lower(p[i]));
  });
  return out;
}

str dns_build_query(str const& name, int id, int type) {
  str q;
  // Id with the high byte first (0x1234 becomes 0x12, 0x34), two flag bytes with recursion
  // desired, then a question count of 1 and three zero counts.
  char const header[12] = {static_cast<char>((id >> 8) & 0xFF),
                           static_cast<char>(id & 0xFF),
                           0x01,
                           0x10,
                           0,
                           1,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0};
  q.append_bytes(header, 12);
  for_each_label(name, [&](char const* p, int32_t n) {
    // A length byte of 64 or more would read as a pointer or reserved label type.
    if (n > 63) n = 63;
    q.append_char(static_cast<char>(n));
    for (int32_t i = 0; i < n; i++) q.append_char(lower(p[i]));
  });
  int code = dns_query_type(type);
  // Root label, two-byte QTYPE and class 1 (IN). The QTYPE's high byte can be a constant 0 because
  // no code exceeds 35. For "a.bc" the packet is 12 + 5 + 5 = 22 bytes.
  char const tail[5] = {0, 0, static_cast<char>(code), 0, 1};
  q.append_bytes(tail, 5);
  return q;
}

bool dns_read_name(str const& packet, int32_t offset, str& name, int32_t& next_offset) {
  name.clear();
  unsigned char const* d = reinterpret_cast<unsigned char const*>(packet.data());
  int32_t const size = packet.length();
  int32_t p = offset;
  bool jumped = false;
  // This value stays when an overlong name fails before any pointer was followed.
  next_offset = offset;
  // RFC 1035 4.1.4: a pointer refers to a prior occurrence, so every jump must go strictly
  // backwards; that alone bounds the walk and stops pointer loops.
  int32_t limit = offset;
  while (true) {
    if (p < 0 || p >= size) {
      if (!jumped) next_offset = size;
      return false;
    }
    int b = d[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= size) {
        if (!jumped) next_offset = size;
        return false;
      }
      // The low 14 bits are the offset from the start of the datagram: C0 0C gives 12, the first
      // byte after the header.
      int32_t target = ((b & 0x3F) << 8) | d[p + 1];
      // Only the first pointer sets the continuation. For one at offset 40 it is 42, however far
      // back the rest of the name lies.
      if (!jumped) next_offset = p + 2;
      jumped = true;
      if (target >= limit) return false;
      // After a jump to 12, the next pointer must target 11 or less.
      limit = target;
      p = target;
      continue;
    }
    if (b == 0) {
      if (!jumped) next_offset = p + 1;
      return true;
    }
    // A label may end exactly at the datagram's end; the missing zero byte is then caught by the
    // bounds check on the next round.
    if (p + 1 + b > size) {
      if (!jumped) next_offset = size;
      return false;
    }
    if (!name.is_empty()) name.append_char('.');
    // The separating dot is already in the length here, so the finished text never exceeds the
    // limit, dots included.
    if (name.length() + b > dns_max_name_length) return false;
    name.append_bytes(d + p + 1, b);
    p += b + 1;
  }
}

bool dns_name_is_valid(str const& name) {
  unsigned char const* d = reinterpret_cast<unsigned char const*>(name.data());
  for (int32_t i = 0; i < name.length(); i++)
    if (d[i] >= 0xC0) return false;
  return true;
}

int dns_packet_id(str const& packet) { return static_cast<int>(u16_be_at(packet, 0)); }

bool dns_read_record(str const& packet, int32_t offset, dns_record& record, int32_t& next_offset) {
  int32_t p = 0;
  if (!dns_read_name(packet, offset, record.owner, p)) return false;
  // The fixed part is ten bytes: type 2, class 2, TTL 4 and RDATA length 2.
  if (p + 10 > packet.length()) return false;
  record.code = static_cast<int>(u16_be_at(packet, p));
  record.klass = static_cast<int>(u16_be_at(packet, p + 2));
  // A TTL with its top bit set turns negative here; add_entry raises such values to dns_min_ttl.
  record.ttl = static_cast<int32_t>((u16_be_at(packet, p + 4) << 16) | u16_be_at(packet, p + 6));
  record.rdlength = static_cast<int32_t>(u16_be_at(packet, p + 8));
  record.rdata = p + 10;
  if (record.rdata + record.rdlength > packet.length()) return false;
  // Written on success only, so a failed read leaves the caller's offset as it was.
  next_offset = record.rdata + record.rdlength;
  return true;
}

str dns_a_text(str const& packet, dns_record const& record) {
  if (record.rdlength < 4) return str();
  return ip_address_text(packet.substr(record.rdata, 4), false);
}

str dns_aaaa_text(str const& packet, dns_record const& record) {
  if (record.rdlength >= 16) return ip_address_text(packet.substr(record.rdata, 16), true);
  return ip_address_text(packet.substr(record.rdata, record.rdlength), false);
}

bool dns_cname_text(str const& packet, dns_record const& record, str& target) {
  int32_t next = 0;
  // Without the length check, empty RDATA would make the name reader decode whatever bytes follow
  // the record.
  return record.rdlength > 0 && dns_read_name(packet, record.rdata, target, next);
}

bool dns_srv_text(str const& packet, dns_record const& record, str& line, str& target, int& port) {
  // Three 16-bit numbers and at least one byte of name. RDATA starting 00 0A 00 05 13 C4 reads as
  // priority 10, weight 5, port 5060.
  if (record.rdlength < 7) return false;
  int priority = static_cast<int>(u16_be_at(packet, record.rdata));
  int weight = static_cast<int>(u16_be_at(packet, record.rdata + 2));
  port = static_cast<int>(u16_be_at(packet, record.rdata + 4));
  int32_t next = 0;
  if (!dns_read_name(packet, record.rdata + 6, target, next)) return false;
  line = str_format("%d %d %s %d", priority, weight, str_arg(target), port);
  return true;
}

namespace {

// A character-string (length byte and bytes) inside RDATA; false when it runs past RDATA.
bool read_character_string(str const& packet, int32_t& p, int32_t end, str& out) {
  if (p >= end) return false;
  int n = static_cast<unsigned char>(packet.char_at(p));
  if (p + 1 + n > end) return false;
  // The fields are later joined by blanks, so an empty one needs a visible mark to keep the others
  // in their positions.
  out = n == 0 ? str("-") : packet.substr(p + 1, n);
  // Moves on only after success, leaving the next field's start for the following call.
  p += 1 + n;
  return true;
}

}  // namespace

bool dns_naptr_text(str const& packet, dns_record const& record, str& line) {
  int32_t end = record.rdata + record.rdlength;
  if (record.rdlength < 5) return false;
  int order = static_cast<int>(u16_be_at(packet, record.rdata));
  int preference = static_cast<int>(u16_be_at(packet, record.rdata + 2));
  int32_t p = record.rdata + 4;
  str flags, services, regexp, replacement;
  if (!read_character_string(packet, p, end, flags)) return false;
  if (!read_character_string(packet, p, end, services)) return false;
  if (!read_character_string(packet, p, end, regexp)) return false;
  int32_t next = 0;
  // The name starts where the three strings ended. A full line looks like "100 10 s SIP+D2U -
  // _sip._udp.example.com", with "-" for an empty regexp.
  if (!dns_read_name(packet, p, replacement, next)) return false;
  line = str_format("%d %d %s %s %s %s", order, preference, str_arg(flags), str_arg(services),
                    str_arg(regexp), str_arg(replacement));
  return true;
}

namespace {

// RFC 5452 9.2: a source port an off-path sender cannot guess, drawn from getrandom; the
// system's choice when a few random ports are all taken.
bool open_on_random_port(udp& socket, str const& any) {
  for (int attempt = 0; attempt < 8; attempt++) {
    str r = random_bytes(2);
    // The range is 10000 to 59999; a draw of 65535 gives 10000 + 15535 = 25535.
    int port = 10000 + static_cast<int>(u16_be_at(r, 0)) % 50000;
    if (socket.open(port, any, false)) return true;
  }
  return socket.open(0, any, true);
}

}  // namespace

bool dns_open_sockets() {
  // In both steps below the open call stands before "&& ok", so a failure on IPv4 does not keep
  // IPv6 from being tried.
  bool ok = true;
  if (system_ipv4 && !dns_port4.is_open())
    ok = open_on_random_port(dns_port4, ipv4_any_address()) && ok;
  if (system_ipv6 && !dns_port6.is_open())
    ok = open_on_random_port(dns_port6, ipv6_any_address()) && ok;
  return ok;
}

void send_dns_packet(str const& server, str const& packet) {
  // The address length alone picks the family: 16 bytes means IPv6, anything else goes to the IPv4
  // socket.
  udp& socket = server.length() == 16 ? dns_port6 : dns_port4;
  if (!socket.set_destination(ip_port(server, dns_server_port))) return;
  (void)socket.send_str(packet);
}
