// ip_port: one transport endpoint, an IPv4 or IPv6 address with a port.
//
// The address is kept as raw bytes in network order: 4 bytes for IPv4, 16 bytes for IPv6, empty
// when unknown. Its length alone tells the family everywhere in the system: 16 bytes is IPv6,
// anything else is treated as IPv4. The port is in host order; 0 means "no port".
//
// A plain value: copy it freely between threads. Copies share the address bytes the way every
// `str` copy does, and a change of one copy never shows in another.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/str.h"

class ip_port {
public:
  str address;   // raw address bytes (4, 16 or empty), network order
  int port = 0;  // host order; 0 = no port

  ip_port() = default;
  // Holds exactly these bytes and this port; neither is checked.
  ip_port(str const& address, int port);

  // True when the address is empty or the port is 0: the endpoint is not known.
  bool is_empty() const;
  void clear();
  bool is_ipv6() const { return address.length() == 16; }

  // Same port and identical address bytes. An IPv4 and an IPv6 value are never equal.
  bool operator==(ip_port const& other) const;
  bool operator!=(ip_port const& other) const { return !(*this == other); }

  // Fills the whole structure. An empty address gives the any address; bytes missing from a
  // shorter address count as zero. Always returns true.
  bool to_sockaddr_in(sockaddr_in* out) const;
  // Zeroes the structure, then sets the family, the port and, when the address has exactly
  // 16 bytes, the address (otherwise it stays the IPv6 any address). Always returns true.
  bool to_sockaddr_in6(sockaddr_in6* out) const;

  // "%s:%d" of the address text and the port; "[%s]:%d" for an IPv6 address.
  str to_text() const;
  // "%s:%s:%d" of the transport name, address text and port; "%s:[%s]:%d" for IPv6.
  str to_text_with_transport(str const& transport) const;

  // The socket address of the value's family (IPv6 for 16 address bytes, else IPv4) in
  // `out`; returns its length (28 or 16).
  socklen_t to_sockaddr(sockaddr_storage* out) const;
  // The endpoint of a socket address the system handed back (recvfrom, accept,
  // getsockname). An address of another family or a length too short for its family gives an
  // empty value.
  static ip_port from_sockaddr(sockaddr const* address, socklen_t length);
  // True when `from_sockaddr(address, length)` would equal this value; builds nothing.
  bool equals_sockaddr(sockaddr const* address, socklen_t length) const;
};

// The any addresses of the two families: four and sixteen zero bytes.
str ipv4_any_address();
str ipv6_any_address();
// True for four or sixteen zero bytes.
bool is_any_address(str const& address);
