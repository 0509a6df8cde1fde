// Test helper: DNS answer datagrams built byte by byte, and a UDP name server on a loopback
// address that the test drives by hand (it answers only what the test tells it to).
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ip_text.h"
#include "core/str.h"
#include "net/udp.h"

namespace dns_test {

inline str bytes(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
inline std::string text(str const& s) {
  return std::string(s.data(), static_cast<size_t>(s.length()));
}

inline std::string u16(int v) {
  return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string u32(int64_t v) {
  return u16(static_cast<int>((v >> 16) & 0xFFFF)) + u16(static_cast<int>(v & 0xFFFF));
}

// "a.b" as labels and a zero byte.
inline std::string wire_name(std::string const& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}

// Twelve header bytes of a response (QR set) with the given RCODE and counts.
inline std::string header(int id, int qdcount, int ancount, int rcode = 0, int flags = 0x81) {
  return u16(id) + std::string(1, static_cast<char>(flags)) +
         std::string(1, static_cast<char>(0x80 | rcode)) + u16(qdcount) + u16(ancount) + u16(0) +
         u16(0);
}

inline std::string question(std::string const& name, int qtype) {
  return wire_name(name) + u16(qtype) + u16(1);
}

// A resource record with an owner given in wire form.
inline std::string record(std::string const& owner_wire, int type, int64_t ttl,
                          std::string const& rdata, int klass = 1) {
  return owner_wire + u16(type) + u16(klass) + u32(ttl) + u16(static_cast<int>(rdata.size())) +
         rdata;
}

inline std::string a_rdata(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

inline std::string srv_rdata(int priority, int weight, int port, std::string const& target) {
  return u16(priority) + u16(weight) + u16(port) + wire_name(target);
}

inline std::string naptr_rdata(int order, int preference, std::string const& flags,
                               std::string const& services, std::string const& regexp,
                               std::string const& replacement) {
  auto cs = [](std::string const& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  return u16(order) + u16(preference) + cs(flags) + cs(services) + cs(regexp) +
         wire_name(replacement);
}

// A name server on `address_text`:port that only answers when told to.
class server {
public:
  udp socket;
  int port = 0;

  // port 0: the system chooses.
  bool open(char const* address_text, int wanted_port = 0) {
    if (!socket.open(wanted_port, parse_ip_address(str(address_text)), true)) return false;
    port = socket.local_port();
    return port > 0;
  }
  // The next datagram, waiting at most `ms`; empty when none came.
  str take(ip_port& from, int ms = 2000) {
    pollfd fd = {socket.fd(), POLLIN, 0};
    if (poll(&fd, 1, ms) <= 0) return str();
    str data;
    socket.receive(data, from);
    return data;
  }
  // Every datagram already queued, without waiting.
  std::vector<str> drain() {
    std::vector<str> out;
    for (;;) {
      ip_port from;
      str data = take(from, 0);
      if (data.is_empty()) return out;
      out.push_back(data);
    }
  }
  bool send(std::string const& datagram, ip_port const& to) {
    return socket.send_to(to, datagram.data(), static_cast<int>(datagram.size()));
  }
};

}  // namespace dns_test
