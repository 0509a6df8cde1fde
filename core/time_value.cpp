/*
 * Reads the clocks and converts times to and from text and calendar fields. Timer values come from
 * chosen_clock, which rtimestamp_init_clock may switch, so it has to run before the first reading:
 * values of two different clocks cannot be compared. Wall-clock values come from gettimeofday and
 * time instead. UTC calendar work is split into whole days, handled by the two civil-date
 * functions, and the seconds left within the day.
 */
#include "core/time_value.h"

#include <sys/time.h>
#include <time.h>

#include "core/encoding.h"

rtimestamp rtimestamp::ticks10(10000000);
int32_t rtimestamp::cpu_offset_us = 0;

namespace {

// Written once by rtimestamp_init_clock before any thread starts.
clockid_t chosen_clock = CLOCK_MONOTONIC;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March here, so a leap day falls at the end of its year and shifts no
  // later month.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Gives the days before a month counted from March: April is 1, and (153 * 1 + 2) / 5 = 31, the
  // length of March.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, calendar_time& out) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  out.day = int(doy - (153 * mp + 2) / 5 + 1);
  out.month = int(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2);
}

// Rounds down where C++ rounds toward zero: floor_div(-1, 86400) is -1, so the second before 1970
// belongs to day -1 and leaves a rest of 86399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Writes `value` as `width` zero-padded digits at `out` (value >= 0).
void put_digits(char* out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
}

// Year digits: four, or more when the year needs them; a '-' for years before 1 CE.
int put_year(char* out, int64_t year) {
  int n = 0;
  if (year < 0) {
    out[n++] = '-';
    year = -year;
  }
  int width = 4;
  for (int64_t v = year; v >= 10000; v /= 10) width++;
  put_digits(out + n, year, width);
  return n + width;
}

}  // namespace

int64_t rtimestamp::read_clock() {
  timespec ts{};
  clock_gettime(chosen_clock, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

str rtimestamp::to_hex() const {
  unsigned char bytes[8];
  uint64_t v = uint64_t(value);
  // Shifting fixes the byte order whatever the machine's own: the value 1 gives
  // "0100000000000000".
  for (int i = 0; i < 8; i++) bytes[i] = (unsigned char)(v >> (8 * i));
  return hex_encode(str(bytes, 8), false);
}

rtimestamp rtimestamp::from_hex(str const& text) {
  str bytes = hex_decode(text);
  if (bytes.length() != 8) return rtimestamp();
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return rtimestamp(int64_t(v));
}

void rtimestamp_init_clock() {
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
    chosen_clock = CLOCK_REALTIME;
    clock_getres(CLOCK_REALTIME, &resolution);
  }
  rtimestamp::ticks10 = rtimestamp::from_ms(10);
  // A resolution finer than a microsecond gives 0.
  rtimestamp::cpu_offset_us = int32_t(resolution.tv_nsec / 1000);
}

int rtimestamp_clock_id() { return int(chosen_clock); }

uint64_t now_milliseconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

int64_t now_seconds() { return int64_t(time(nullptr)); }

str now_hex() {
  uint32_t seconds = uint32_t(now_seconds());
  unsigned char bytes[4] = {(unsigned char)(seconds >> 24), (unsigned char)(seconds >> 16),
                            (unsigned char)(seconds >> 8), (unsigned char)seconds};
  return hex_encode(str(bytes, 4), false);
}

void ms_timestamp::now() { value = now_milliseconds(); }

ms_timestamp ms_timestamp::current() { return ms_timestamp(now_milliseconds()); }

str ms_timestamp::to_text() const {
  char buffer[32];
  char digits[24];
  int d = 0;
  uint64_t seconds = value / 1000;
  do {
    digits[d++] = char('0' + seconds % 10);
    seconds /= 10;
  } while (seconds != 0);
  int n = 0;
  while (d > 0) buffer[n++] = digits[--d];
  buffer[n++] = '.';
  // The padding matters, because from_bytes reads this part as a whole number: 61005 must become
  // "61.005".
  put_digits(buffer + n, int64_t(value % 1000), 3);
  return str(buffer, n + 3);
}

ms_timestamp ms_timestamp::from_text(str const& text) { return from_bytes(text.peek(), text.length()); }

ms_timestamp ms_timestamp::from_bytes(char const* p, int32_t n) {
  // Read in place: the call sweep parses two of these per call row after every hang-up. The
  // same as to_unsigned of fields 0 and 1 split at '.' (leading dots and runs of dots count as
  // one separator; a field's digits end at a dot or a line end anyway).
  if (n < 0) n = 0;
  auto number_at = [p, n](int32_t i) {
    while (i < n && (p[i] == ' ' || p[i] == '\t')) i++;
    if (i < n && p[i] == '+') i++;
    uint32_t v = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9') v = v * 10 + static_cast<uint32_t>(p[i++] - '0');
    return v;
  };
  // Leading dots are skipped, not read as an empty seconds field, so ".5" means 5 seconds.
  int32_t i = 0;
  while (i < n && p[i] == '.') i++;
  if (i == n) return ms_timestamp(0);
  uint32_t seconds = number_at(i);
  while (i < n && p[i] != '.') i++;
  while (i < n && p[i] == '.') i++;
  // Without a second field the milliseconds are 0: "61" and "61." both give 61000.
  uint32_t millis = i < n ? number_at(i) : 0;
  return ms_timestamp(uint64_t(seconds) * 1000 + millis);
}

calendar_time utc_calendar(int64_t seconds) {
  calendar_time out;
  int64_t days = floor_div(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  civil_from_days(days, out);
  out.hour = int(rest / 3600);
  out.minute = int(rest / 60 % 60);
  out.second = int(rest % 60);
  // The remainder can be negative, down to -6; adding 11 makes it positive and puts day 0 on 4.
  // Day -1 gives 10 % 7 = 3, a Wednesday.
  out.weekday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  return out;
}

int64_t utc_seconds(calendar_time const& f) {
  // Months outside 1..12 carry into the year, as timegm does.
  int64_t month0 = f.month - 1;
  // Month 14 of 2023 has month0 13, giving month 2 of 2024; month 0 gives December of the year
  // before.
  int64_t year = f.year + floor_div(month0, 12);
  int month = int(month0 - floor_div(month0, 12) * 12) + 1;
  // The day is added after the conversion, so it may lie outside the month: day 0 of March is the
  // last day of February.
  int64_t days = days_from_civil(year, month, 1) + (f.day - 1);
  return days * 86400 + int64_t(f.hour) * 3600 + int64_t(f.minute) * 60 + f.second;
}

calendar_time local_calendar(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm fields {};
  localtime_r(&t, &fields);
  calendar_time out;
  out.year = int64_t(fields.tm_year) + 1900;
  out.month = fields.tm_mon + 1;
  out.day = fields.tm_mday;
  out.hour = fields.tm_hour;
  out.minute = fields.tm_min;
  out.second = fields.tm_sec;
  out.weekday = fields.tm_wday;
  return out;
}

str calendar_digits(calendar_time const& f) {
  char buffer[48];
  // The year takes at most 20 bytes, sign included, so the ten digits after it still fit.
  int n = put_year(buffer, f.year);
  put_digits(buffer + n, f.month, 2);
  put_digits(buffer + n + 2, f.day, 2);
  put_digits(buffer + n + 4, f.hour, 2);
  put_digits(buffer + n + 6, f.minute, 2);
  put_digits(buffer + n + 8, f.second, 2);
  return str(buffer, n + 10);
}

str calendar_date(calendar_time const& f) {
  char buffer[40];
  int n = put_year(buffer, f.year);
  buffer[n] = '-';
  put_digits(buffer + n + 1, f.month, 2);
  buffer[n + 3] = '-';
  put_digits(buffer + n + 4, f.day, 2);
  return str(buffer, n + 6);
}
