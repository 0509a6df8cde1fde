// libFuzzer target: name-addr values, their lists and their rebuilt text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_message.h"

// Parses the input as one value, rewrites it with a new tag and parses that text again, then reads
// the same input as two kinds of list.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str text(data, int(size));
  name_addr n(text);
  (void)n.tag();
  (void)n.param(str("expires"));
  (void)n.to_angle_text();
  // The readers above come first because this changes n.
  n.set_tag(str("x"));
  name_addr again(n.to_text());
  (void)again.uri().user();
  std::vector<name_addr> list;
  parse_name_addr_list(list, text);
  for (auto const& v : list) (void)v.to_angle_text();
  std::vector<str> via;
  parse_via_list(via, text);
  return 0;
}
