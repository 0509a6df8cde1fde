// STUN messages from a STUN server, a trunk peer or a SIP stream connection.
#include <cstddef>
#include <cstdint>

#include "sip/transport/stun.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str bytes(data, int(size));
  stun_message message(bytes);
  (void)stun_is_well_formed(bytes);
  (void)message.check_integrity(str("key"));
  str address;
  int port = 0;
  (void)stun_mapped_address(message.attribute_values[stun_mapped_address_type], address, port);
  // What the parser kept must encode again without trouble.
  (void)message.encode();
  return 0;
}
