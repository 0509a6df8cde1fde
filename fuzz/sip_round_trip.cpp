// libFuzzer target: the message writer's round trip. Whatever the parser made of the input,
// the text the writer makes of it must parse again to the same Call-ID and CSeq: a value that
// came in must never leave as a different message (a header split off or swallowed).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sip/syntax/sip_message.h"

namespace {

void check(bool ok, char const* what, sip_message const& first, sip_message const& second) {
  if (ok) return;
  fprintf(stderr, "round trip lost the %s: [%.*s] %u -> [%.*s] %u\n", what, first.call_id.length(),
          first.call_id.data(), first.cseq, second.call_id.length(), second.call_id.data(),
          second.cseq);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  sip_message first(str(data, int(size)));
  str v4(char(127), char(0), char(0), char(1));
  str written = first.to_text(v4, transport_type::udp);
  sip_message second(written);
  check(second.call_id == first.call_id, "Call-ID", first, second);
  check(second.cseq == first.cseq, "CSeq number", first, second);
  check(second.cseq_method == first.cseq_method, "CSeq method", first, second);
  // A request without a method word writes a start line that reads as a response; such a
  // text has no request to keep, only its Call-ID and CSeq.
  if (!first.request || !first.method.is_empty())
    check(second.request == first.request, "kind", first, second);
  check(second.via.size() == first.via.size(), "Via count", first, second);
  return 0;
}
