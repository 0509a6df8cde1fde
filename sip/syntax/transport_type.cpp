// Transport type values; see transport_type.h.
#include "sip/syntax/transport_type.h"

#include "sip/syntax/sip_keywords.h"

transport_type transport_type::from_text(str const& text) {
  if (text.equals_nocase(c_udp)) return udp;
  if (text.equals_nocase(c_tcp)) return tcp;
  if (text.equals_nocase(c_tls)) return tls;
  return none;
}

str transport_type::text() const {
  switch (value) {
    case udp: return c_udp;
    case tcp: return c_tcp;
    case tls: return c_tls;
    // Any int32_t converts to this type, so a number outside the enum can arrive here; it is
    // written as no text, like none.
    default: return str::null;
  }
}
