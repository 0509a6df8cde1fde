// SNMP requests from anywhere on the network reach the BER reader.
#include <cstddef>
#include <cstdint>

#include "core/setting_values.h"
#include "system/snmp_agent.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    store_setting(setting::ip_snmp_community, str("public"));
    return true;
  }();
  (void)ready;
  if (size > 65536) return 0;
  str request(data, int(size));
  (void)snmp_response(request);
  return 0;
}
