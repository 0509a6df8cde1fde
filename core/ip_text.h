// IP address texts. Addresses are kept packed in a str: 4 bytes (IPv4) or 16 bytes (IPv6) in
// network order; an empty str means no address.
//
// Two kinds of readers live here:
// - the forgiving ones (parse_ip_address, host_part, port_part) never fail and turn any text into
//   some value; the SIP transport and the settings use them on texts that were checked before or
//   that tolerate noise such as a trailing ":port";
// - the checking ones (parse_ip_text, parse_ip_network, split_host_port) accept exactly what
//   inet_pton accepts (plus brackets around IPv6) and refuse everything else; use them on input
//   from people and peers.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>

#include "core/str.h"

// Forgiving parse: IPv4 numbers keep their low 8 bits and missing ones read as 0 ("1.2.3.4:5060"
// gives 1.2.3.4, the empty text 0.0.0.0); IPv6 is chosen when a ':' comes before any '.', may be
// bracketed, may end in a dotted IPv4 part, and is padded to 16 bytes at its "::".
[[nodiscard]] str parse_ip_address(str const& text);
// Checking parse: true and the packed address when the text is exactly an IPv4 dotted quad or an
// IPv6 address (optionally in brackets) as inet_pton reads them.
[[nodiscard]] bool parse_ip_text(str const& text, str& address);
// "address/bits" with bits 0-32 (IPv4) or 0-128 (IPv6), or a plain address (all bits).
[[nodiscard]] bool parse_ip_network(str const& text, str& address, int& bits);
// "host", "host:port", "[v6]" or "[v6]:port": a non-empty host (a bracketed part must be a valid
// IPv6 address, an unbracketed one holds no ':') and a port of 1-65535; port 0 when none given.
[[nodiscard]] bool split_host_port(str const& text, str& host, int& port);

// "a.b.c.d" for 4 bytes, the compressed IPv6 text for 16 (in brackets with `brackets`),
// "0.0.0.0" for any other length including the empty address.
[[nodiscard]] str ip_address_text(str const& address, bool brackets);
// The compressed IPv6 text of 16 bytes: the longest run of zero groups (the first of equal runs,
// a single zero group too) becomes "::"; IPv4-mapped addresses end in dotted form
// (::ffff:1.2.3.4) as RFC 5952 section 5 recommends.
[[nodiscard]] str ipv6_text(str const& address);
// Colon-separated lower-case hex groups of every two bytes, without compression.
[[nodiscard]] str ipv6_groups_text(str const& bytes);

// True when the text is four '.'-separated decimal numbers 0-255 (blanks around them allowed)
// and nothing more.
[[nodiscard]] bool is_ipv4_text(str const& text);
// True when the text is a name to resolve rather than an address literal (also for the empty
// text).
[[nodiscard]] bool is_host_name(str const& text);
// True when an item of the list (separated by blanks, tabs, CR or LF) matches the address: a
// network "address/bits" of the address's family, the word "localhost" (any case) for
// 127.0.0.1, or an equal address. Items that are no valid address match nothing.
[[nodiscard]] bool address_in_list(str const& address, str const& list);

// 10/8, 192.168/16, 172.16/12, 169.254/16, 0.0.0.0 and 255.255.255.255.
bool is_private_ipv4(int a, int b, int c, int d);
// Everything but 10/8, 192.168/16, 172.16/12, 0.0.0.0, 255.255.255.255 and 127.0.0.1 (so
// 169.254/16 is both private and public, and 127.0.0.1 neither).
bool is_public_ipv4(int a, int b, int c, int d);
bool is_link_local_ipv4(int a, int b);
// The same tests on the first four bytes of a packed address (false when it is shorter).
bool is_private_address(str const& address);
bool is_public_address(str const& address);
// True when the first four '.'-separated fields are non-empty runs of digits.
bool is_digit_quad(str const& text);
[[nodiscard]] str dotted_quad_text(int a, int b, int c, int d);

// The host of a host-and-port text: the inside of brackets, or the text before the first ':',
// trimmed; a text without ':' or ']' comes back whole and untrimmed.
[[nodiscard]] str host_part(str const& text);
// The port text after the first ':' outside brackets, trimmed; str::null when there is none.
[[nodiscard]] str port_part(str const& text);

// byte[offset] * 256 + byte[offset + 1]; 0 when the text is shorter than offset + 2.
unsigned u16_be_at(str const& bytes, int offset);
// All bytes folded big-endian into 32 bits (value * 256 + byte, modulo 2^32).
uint32_t bytes_to_uint_be(str const& bytes);
