// The greeting an SQL server sends first: its lengths come from whoever answers on the
// configured address.
#include <cstddef>
#include <cstdint>

#include "records/sql_client.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str packet(data, int(size)), scramble, plugin, error;
  if (parse_sql_greeting(packet, scramble, plugin, error) && scramble.length() != 20) __builtin_trap();
  return 0;
}
