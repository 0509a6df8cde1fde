// Loads arbitrary text as the server's certificate and key (setting `http_cert_file` comes from the
// web forms and the configuration archive), and expands it as a port setting.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/str.h"
#include "net/network_config.h"
#include "system/listening_ports.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str text(data, static_cast<int32_t>(size));
  load_server_certificate(text, false);
  system_ipv4 = system_ipv6 = true;
  std::vector<str> entries;
  expand_bind_addresses(text, entries);
  return 0;
}
