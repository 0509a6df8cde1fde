// SNTP requests from anywhere on the network.
#include <cstddef>
#include <cstdint>

#include "system/sntp_server.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str request(data, int(size));
  (void)sntp_reply(request, 1797336000500ull, str("IPv6"));
  return 0;
}
