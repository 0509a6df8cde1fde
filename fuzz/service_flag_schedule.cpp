// Fuzz target for service-flag schedules: the first line is a local time text, the second a
// time-range list, the rest a holiday list, as operators type them into a flag's columns. Any
// text is read without a fault; a list that also holds the whole day 0:00-24:00 has every time
// of day inside it, and an empty list every time outside.
#include <cstdint>
#include <cstdlib>

#include "apps/features/service_flags.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 8192) return 0;
  str input(data, int(size));
  str time_text = input.field(0, '\n');
  str ranges = input.line(1);
  str holidays = input.substr_from(input.line_start(2, false));
  (void)is_holiday(time_text, holidays);
  (void)outside_time_ranges(time_text, ranges);
  (void)outside_business_hours(time_text, holidays, ranges, ranges, str(), ranges, str(), ranges,
                               holidays);
  // A time text of this system's own form, hours and minutes taken from the input.
  int hour = size > 0 ? data[0] % 24 : 0, minute = size > 1 ? data[1] % 60 : 0;
  str own = str("2024 03 27 ") + str(hour, 2) + ":" + str(minute, 2) + ":00 4";
  if (outside_time_ranges(own, ranges.trim(str::lws) + " 0:00-24:00")) std::abort();
  if (!outside_time_ranges(own, str())) std::abort();
  return 0;
}
