// libFuzzer target: SIP URI parsing, writing after a change, and comparison.
#include <cstddef>
#include <cstdint>

#include "sip/syntax/sip_uri.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str text(data, int(size));
  sip_uri a(text);
  a.host();
  (void)a.param(str("transport"));
  (void)a.header(str("subject"));
  sip_uri b(text);
  (void)sip_uri::equals(a, b);
  b.set_port(str("5060"));
  sip_uri c(b.to_text());
  (void)sip_uri::equals(b, c);
  str decoded = text;
  uri_unescape(decoded);
  (void)uri_escape(decoded, user_chars);
  return 0;
}
