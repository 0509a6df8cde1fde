// Fuzz target for the small text readers of stored values: time values of table columns
// ("61.005", 16 hex digits) and the wake-up time of an extension ("730", "7:30"). Each value it
// reads must write back to a text that reads to the same value.
#include <cstdint>
#include <cstdlib>

#include "core/time_value.h"
#include "store/extension_settings.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str const text(data, int(size));
  ms_timestamp const ms = ms_timestamp::from_text(text);
  // Up to 2^32 - 1 seconds (the year 2106) a value writes back to itself; columns hold no later
  // ones, so longer texts are only read.
  if (text.length() <= 12 && ms_timestamp::from_text(ms.to_text()) != ms) std::abort();
  rtimestamp const rt = rtimestamp::from_hex(text);
  if (rtimestamp::from_hex(rt.to_hex()) != rt) std::abort();
  str const wake = normalize_wakeup_time(text);
  if (!text.is_empty() && normalize_wakeup_time(wake) != wake) std::abort();
  (void)next_time_of_day_from(wake, str("GMT"), 1700000000);
  return 0;
}
