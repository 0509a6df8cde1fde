// Time values: the steady nanosecond clock that orders timers (`rtimestamp`) and the wall-clock
// milliseconds that stamp log lines and records (`ms_timestamp`), with their text forms and the
// calendar conversions behind log lines and file names.
//
// Both are plain values: copy them freely between threads. The class-wide values of
// `rtimestamp` are written once by `rtimestamp_init_clock` before any thread starts.
#pragma once

#include <cstdint>

#include "core/str.h"

class rtimestamp {
public:
  rtimestamp() = default;
  explicit rtimestamp(int64_t nanoseconds) : value(nanoseconds) {}

  // 10 ms, the period of the media thread's batches.
  static rtimestamp ticks10;
  // Resolution of the chosen clock in whole microseconds.
  static int32_t cpu_offset_us;

  rtimestamp& operator+=(rtimestamp const& other) {
    value += other.value;
    return *this;
  }
  void clear() { value = 0; }
  bool is_zero() const { return value == 0; }
  // Sets the value to the current time of the chosen clock.
  void now() { value = read_clock(); }
  static int64_t read_clock();
  static rtimestamp current() { return rtimestamp(read_clock()); }

  static rtimestamp from_ms(int64_t ms) { return rtimestamp(ms * 1000000); }
  static rtimestamp from_seconds(int64_t seconds) { return rtimestamp(seconds * 1000000000); }
  // Rounded to the nearest unit, halves up; negative values come out toward zero.
  int64_t to_ms() const { return (value + 500000) / 1000000; }
  int64_t to_seconds() const { return (value + 500000000) / 1000000000; }
  static int64_t ms_since(rtimestamp a, rtimestamp b) {
    return rtimestamp(a.value - b.value).to_ms();
  }
  static int64_t seconds_since(rtimestamp a, rtimestamp b) {
    return rtimestamp(a.value - b.value).to_seconds();
  }

  // 16 lower-case hex digits of the 8 bytes, least significant byte first (table columns).
  str to_hex() const;
  // Inverse of to_hex; anything that does not decode to exactly 8 bytes gives 0.
  static rtimestamp from_hex(str const& text);

  friend bool operator==(rtimestamp a, rtimestamp b) { return a.value == b.value; }
  friend bool operator!=(rtimestamp a, rtimestamp b) { return a.value != b.value; }
  friend bool operator<(rtimestamp a, rtimestamp b) { return a.value < b.value; }
  friend bool operator<=(rtimestamp a, rtimestamp b) { return a.value <= b.value; }
  friend bool operator>(rtimestamp a, rtimestamp b) { return a.value > b.value; }
  friend bool operator>=(rtimestamp a, rtimestamp b) { return a.value >= b.value; }
  friend rtimestamp operator+(rtimestamp a, rtimestamp b) { return rtimestamp(a.value + b.value); }
  friend rtimestamp operator-(rtimestamp a, rtimestamp b) { return rtimestamp(a.value - b.value); }

  int64_t value = 0;
};

// Chooses the clock (CLOCK_MONOTONIC, or CLOCK_REALTIME when the monotonic clock is missing) and
// sets rtimestamp::ticks10 and rtimestamp::cpu_offset_us. Call once at start-up, single-threaded.
void rtimestamp_init_clock();
// The clock id that rtimestamp reads (for waits that must run on the same clock).
int rtimestamp_clock_id();

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC; 0 means unset.
class ms_timestamp {
public:
  ms_timestamp() = default;
  explicit ms_timestamp(uint64_t milliseconds) : value(milliseconds) {}

  bool is_zero() const { return value == 0; }
  void now();
  static ms_timestamp current();
  // Whole seconds since 1970, 64-bit so that dates past 2038 stay right.
  int64_t to_seconds() const { return int64_t(value / 1000); }
  int32_t ms_of_second() const { return int32_t(value % 1000); }
  // Signed difference a - b over the full 64 bits (long spans do not wrap).
  static int64_t ms_since(ms_timestamp a, ms_timestamp b) { return int64_t(a.value - b.value); }
  static int64_t seconds_since(ms_timestamp a, ms_timestamp b) { return ms_since(a, b) / 1000; }
  void add_seconds(int64_t seconds) { value += uint64_t(seconds * 1000); }

  // Seconds, a full stop and three digits of milliseconds: "61.005".
  str to_text() const;
  // Reads "seconds.milliseconds"; the part after the full stop is a whole number of
  // milliseconds, so both "61.005" and the older short form "61.5" give 61,005 ms.
  // Missing or non-numeric parts count as 0.
  static ms_timestamp from_text(str const& text);
  // The same on `n` bytes read in place (a cell of a row, say).
  static ms_timestamp from_bytes(char const* p, int32_t n);

  friend bool operator>(ms_timestamp a, ms_timestamp b) { return a.value > b.value; }
  friend bool operator<(ms_timestamp a, ms_timestamp b) { return a.value < b.value; }
  friend bool operator==(ms_timestamp a, ms_timestamp b) { return a.value == b.value; }
  friend bool operator!=(ms_timestamp a, ms_timestamp b) { return a.value != b.value; }

  uint64_t value = 0;
};

// gettimeofday in milliseconds.
uint64_t now_milliseconds();
// time(NULL).
int64_t now_seconds();
// now_seconds as 4 bytes, most significant first, in 8 lower-case hex digits.
str now_hex();

// Broken-down calendar time. month is 1..12, day 1..31, weekday 0 (Sunday)..6.
struct calendar_time {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;
};

// UTC calendar fields of seconds since 1970 (agrees with gmtime_r, any 64-bit year range we use).
calendar_time utc_calendar(int64_t seconds);
// Seconds since 1970 of UTC calendar fields (agrees with timegm; out-of-range fields carry over).
int64_t utc_seconds(calendar_time const& fields);
// Local calendar fields through localtime_r (time zone of the process).
calendar_time local_calendar(int64_t seconds);

// "YYYYMMDDhhmmss" of calendar fields, the stamp of a log line.
str calendar_digits(calendar_time const& fields);
// "YYYY-MM-DD", the date of a daily file name.
str calendar_date(calendar_time const& fields);
