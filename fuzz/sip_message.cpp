// libFuzzer target: the SIP message parser and writer on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "sip/syntax/sip_message.h"

// Parses the input, reads some of its fields, writes it as text and parses that again, so the
// second write starts from the writer's own output.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  sip_message m(str(data, int(size)));
  for (auto const& c : m.contact) c.to_angle_text();
  m.request_uri.host();
  m.from.tag();
  (void)m.is_repetition_of(m);
  str v4(char(127), char(0), char(0), char(1));
  sip_message again(m.to_text(v4, transport_type::udp));
  (void)again.to_text(v4, transport_type::tls);
  // Only a request gets a response built from it.
  if (m.request) (void)sip_message(200, str("OK"), m).to_text(v4, transport_type::tcp);
  return 0;
}
