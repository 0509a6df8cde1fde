/*
 * Answers the value of one numbered object by switching on its number: row counts come straight
 * from the store tables, trunk objects go through a check of the trunk row, and subsystem counters
 * through a table of function pointers.
 */
#include "system/snmp_values.h"

#include "store/schema.h"
#include "store/table.h"
#include "system/usage_statistics.h"

int32_t (*snmp_counter_sources[12])() = {};

namespace {

int32_t counter(int n) {
  int32_t (*source)() = snmp_counter_sources[n];
  return source ? source() : 0;
}

bool trunk_value(int n, int t, int32_t* value) {
  if (!trunks.has_row(t)) return false;
  if (n == 14) {
    *value = calls.count(str("trunk"), str(t, 0));
    return true;
  }
  if (trunks.get(t, str("type")) != trunk_type_register) return false;
  *value = trunks.get(t, str("status")).to_int();
  return true;
}

}  // namespace

bool exchange_snmp_value(int n, int t, int32_t* value) {
  assert_locked(pbx_mutex, "exchange_snmp_value");
  *value = 0;
  switch (n) {
    case 1: *value = calls.size(); return true;
    case 2: *value = registrations.size(); return true;
    case 3: *value = messages.size(); return true;
    case 6: *value = get_media_load(); return true;
    case 13: *value = calls.count(str("reference"), str()); return true;
    case 14:
    case 15: return trunk_value(n, t, value);
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11: *value = counter(n); return true;
    // Of the numbers in range only 12 and 16 get here: they return true with the 0 set above,
    // while 0 or 17 returns false.
    default: return n >= 1 && n <= 16;
  }
}
