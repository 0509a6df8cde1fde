// transport_type: the transport of a SIP hop or connection: 0 none, 1 UDP, 2 TCP, 3 TLS.
#pragma once

#include <cstdint>

#include "core/str.h"

class transport_type {
public:
  enum : int32_t { none = 0, udp = 1, tcp = 2, tls = 3 };

  transport_type() = default;
  constexpr transport_type(int32_t v) : value(v) {}  // NOLINT: numbers convert freely

  void clear() { value = none; }
  // 1, 2 or 3 for "udp", "tcp" or "tls" in any letter case; 0 for anything else.
  [[nodiscard]] static transport_type from_text(str const& text);
  // The lower-case word ("udp", "tcp", "tls"); empty for none and any value outside 1..3.
  str text() const;

  friend bool operator==(transport_type a, transport_type b) { return a.value == b.value; }

  int32_t value = none;
};
