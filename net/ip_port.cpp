#include "net/ip_port.h"

#include <cstring>

#include "core/ip_text.h"
#include "core/text_concat.h"
#include "core/str_format.h"

ip_port::ip_port(str const& address_bytes, int port_number)
    : address(address_bytes), port(port_number) {}

bool ip_port::is_empty() const { return address.is_empty() || port == 0; }

void ip_port::clear() {
  address.clear();
  port = 0;
}

bool ip_port::operator==(ip_port const& other) const {
  return port == other.port && address == other.address;
}

str ip_port::to_text() const {
  str const host = ip_address_text(address, false);
  return is_ipv6() ? concat_text({"[", host, "]:", port}) : concat_text({host, ":", port});
}

str ip_port::to_text_with_transport(str const& transport) const {
  str const host = ip_address_text(address, false);
  return is_ipv6() ? concat_text({transport, ":[", host, "]:", port})
                   : concat_text({transport, ":", host, ":", port});
}

bool ip_port::to_sockaddr_in(sockaddr_in* out) const {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  unsigned char bytes[4] = {0, 0, 0, 0};
  int n = address.length() < 4 ? address.length() : 4;
  if (n > 0) std::memcpy(bytes, address.data(), n);
  std::memcpy(&out->sin_addr, bytes, 4);
  return true;
}

bool ip_port::to_sockaddr_in6(sockaddr_in6* out) const {
  std::memset(out, 0, sizeof *out);
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(static_cast<uint16_t>(port));
  if (address.length() == 16) std::memcpy(&out->sin6_addr, address.data(), 16);
  return true;
}

socklen_t ip_port::to_sockaddr(sockaddr_storage* out) const {
  if (is_ipv6()) {
    (void)to_sockaddr_in6(reinterpret_cast<sockaddr_in6*>(out));
    return sizeof(sockaddr_in6);
  }
  (void)to_sockaddr_in(reinterpret_cast<sockaddr_in*>(out));
  return sizeof(sockaddr_in);
}

ip_port ip_port::from_sockaddr(sockaddr const* a, socklen_t length) {
  if (a == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return ip_port();
  if (a->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto const* a6 = reinterpret_cast<sockaddr_in6 const*>(a);
    return ip_port(str(&a6->sin6_addr, 16), ntohs(a6->sin6_port));
  }
  if (a->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto const* a4 = reinterpret_cast<sockaddr_in const*>(a);
    return ip_port(str(&a4->sin_addr, 4), ntohs(a4->sin_port));
  }
  return ip_port();
}

bool ip_port::equals_sockaddr(sockaddr const* a, socklen_t length) const {
  if (a == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
    return port == 0 && address.is_empty();
  if (a->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto const* a6 = reinterpret_cast<sockaddr_in6 const*>(a);
    return port == ntohs(a6->sin6_port) && address.length() == 16 &&
           std::memcmp(address.peek(), &a6->sin6_addr, 16) == 0;
  }
  if (a->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto const* a4 = reinterpret_cast<sockaddr_in const*>(a);
    return port == ntohs(a4->sin_port) && address.length() == 4 &&
           std::memcmp(address.peek(), &a4->sin_addr, 4) == 0;
  }
  return port == 0 && address.is_empty();
}

str ipv4_any_address() { return str(static_cast<unsigned char>(0), 4); }

str ipv6_any_address() { return str(static_cast<unsigned char>(0), 16); }

bool is_any_address(str const& address) {
  int n = address.length();
  if (n != 4 && n != 16) return false;
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.data());
  for (int i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}
