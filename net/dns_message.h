// DNS messages: the query packet the resolver sends, the reading of names and records out of an
// answer datagram, and the text form each accepted record takes in the resolver's cache.
// RFC 1035 over UDP; SRV records per RFC 2782, NAPTR per RFC 3403.
//
// Only five record types are asked or accepted. The system numbers them itself:
//   0 A ("dns_a", QTYPE 1)      1 SRV ("dns_srv", 33)     2 CNAME ("dns_cname", never asked)
//   3 NAPTR ("dns_naptr", 35)   4 AAAA ("dns_aaaa", 28)
//
// Everything here is stateless and thread-safe except the two client sockets, which are used
// under the resolver's `dns_mutex` only. Reading never goes outside the datagram.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "net/udp.h"

enum dns_record_type : int {
  dns_type_a = 0,
  dns_type_srv = 1,
  dns_type_cname = 2,
  dns_type_naptr = 3,
  dns_type_aaaa = 4,
};

// Longest name in presentation form that the reader accepts (RFC 1035 2.3.4: 255 octets on the
// wire, so at most 253 characters of dotted text; we allow the full 255 for slack).
constexpr int32_t dns_max_name_length = 255;

// The cache key prefix of an internal record type; unknown types give "dns_srv".
char const* dns_type_name(int type);
// The QTYPE written in a query: 1, 33, 1, 35, 28; unknown types are asked as 1.
int dns_query_type(int type);
// The internal type of an answer record's TYPE (1, 5, 28, 33, 35); -1 for any other.
int dns_type_of_code(int code);

// The name as a query writes it: the pieces between dots (runs and leading dots count as one
// separator, CR or LF ends a piece), each stripped of blanks, tabs, CR, LF and lower-cased,
// joined by single dots, stopping at the first piece that is empty after stripping.
str dns_canonical_name(str const& name);
// The query packet for a name, a request id (1..65535) and an internal type. Labels longer than
// 63 bytes are cut to 63 so that their length byte never reads as a compression pointer.
str dns_build_query(str const& name, int id, int type);

// Reads a possibly compressed name starting at `offset` of the datagram into `name` (dotted, no
// trailing dot, case kept) and sets `next_offset` past the encoded name (after its zero byte or
// after the first compression pointer). False, with what was read so far, when the name runs
// past the datagram, holds a pointer that does not point backwards (a loop), or grows beyond
// dns_max_name_length.
[[nodiscard]] bool dns_read_name(str const& packet, int32_t offset, str& name,
                                 int32_t& next_offset);
// False when any byte of the text is 0xC0 or above (a name read from a hostile answer that
// would confuse later text processing); the empty name is valid.
bool dns_name_is_valid(str const& name);
// The first two bytes of a datagram, big-endian; 0 for a shorter one.
int dns_packet_id(str const& packet);

// One answer record as read from a datagram.
struct dns_record {
  str owner;
  int code = 0;       // TYPE
  int klass = 0;      // CLASS
  int32_t ttl = 0;    // read as signed
  int32_t rdata = 0;  // datagram offset of RDATA
  int32_t rdlength = 0;
};

// Reads the record at `offset`; sets `next_offset` past its RDATA. False when the owner name is
// malformed or the fixed fields or RDATA run past the end of the datagram.
[[nodiscard]] bool dns_read_record(str const& packet, int32_t offset, dns_record& record,
                                   int32_t& next_offset);

// Text forms of records (the values of the cache):
// A: "192.0.2.10"; AAAA: "[2001:db8::1]"; CNAME: the target name;
// SRV: "priority weight target port"; NAPTR: "order preference flags services regexp
// replacement" with an empty character-string written as "-".
// SRV and CNAME give false when the target name is malformed; `target` receives it for checks.
str dns_a_text(str const& packet, dns_record const& record);
str dns_aaaa_text(str const& packet, dns_record const& record);
[[nodiscard]] bool dns_cname_text(str const& packet, dns_record const& record, str& target);
[[nodiscard]] bool dns_srv_text(str const& packet, dns_record const& record, str& line, str& target,
                                int& port);
[[nodiscard]] bool dns_naptr_text(str const& packet, dns_record const& record, str& line);

// The two DNS client sockets, opened on random ports (getrandom) so that, with random ids,
// answers are hard to forge. Used under dns_mutex.
extern udp dns_port4;
extern udp dns_port6;
// The port name servers are asked on: 53, settable so that tests can run a private server.
// Written before requests start.
extern int dns_server_port;
// Opens whichever of the two sockets its family is enabled for (system_ipv4, system_ipv6) and
// is not open yet; false when one could not be opened.
[[nodiscard]] bool dns_open_sockets();
// Sends one query to `server` (4 or 16 raw bytes) on dns_server_port over the socket of its
// family. The result is not looked at: lost queries are made good by the resends.
void send_dns_packet(str const& server, str const& packet);
