// Fuzz target for the strict IP text readers: the first line is read as a network
// ("address/bits") and as host and port, the rest as an access list that the first line's
// address is looked up in. A network that parses must print and parse back to itself.
#include <cstdint>
#include <cstdlib>

#include "core/ip_text.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str input(data, int(size));
  int line_end = input.find_char('\n');
  str first = line_end < 0 ? input : input.left(line_end);
  str list = line_end < 0 ? str() : input.substr_from(line_end + 1);
  str address;
  int bits = -1;
  if (parse_ip_network(first, address, bits)) {
    if (address.length() != 4 && address.length() != 16) std::abort();
    if (bits < 0 || bits > address.length() * 8) std::abort();
    str again;
    if (!parse_ip_text(ip_address_text(address, false), again) || again != address) std::abort();
    (void)address_in_list(address, list);
  }
  str host;
  int port = -1;
  if (split_host_port(first, host, port)) {
    if (host.is_empty() || port < 0 || port > 65535) std::abort();
  }
  (void)address_in_list(parse_ip_address(first), list);
  return 0;
}
