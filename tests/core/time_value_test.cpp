/*
 * Checks the time types against fixed tables, the C library and their own inverse conversions.
 * Nanosecond and millisecond values are turned into text and read back, with spans chosen past 32
 * bits so that a narrow intermediate would show. The calendar tests share one helper that splits
 * seconds into fields, compares them with gmtime_r and turns them back into seconds. The clock
 * test runs the clock set-up before it looks at the tick and the resolution.
 */
#include "core/time_value.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

TEST(rtimestamp, rounds_to_ms_and_seconds) {
  // The expected values fit adding half a millisecond and then dividing towards zero: 1500000 +
  // 500000 gives 2, while -1600000 + 500000 = -1100000 gives -1. The 40 days are 3456000000 ms,
  // more than 32 bits hold.
  struct {
    int64_t ns;
    int64_t ms;
  } const cases[] = {
      {1499999, 1}, {1500000, 2},
      {-400000, 0}, {-1600000, -1},
      {0, 0},       {int64_t(40) * 24 * 3600 * 1000000000, int64_t(40) * 24 * 3600 * 1000}};
  for (auto const& c : cases) EXPECT_EQ(rtimestamp(c.ns).to_ms(), c.ms) << c.ns;
  EXPECT_EQ(rtimestamp(2500000000).to_seconds(), 3);
  EXPECT_EQ(rtimestamp::ms_since(rtimestamp(5000000), rtimestamp(1000000)), 4);
  EXPECT_EQ(rtimestamp::from_ms(3000000).value, int64_t(3000000) * 1000000);  // no 32-bit wrap
  EXPECT_EQ(rtimestamp::from_seconds(3000000).to_seconds(), 3000000);
}

TEST(rtimestamp, hex_text_round_trips) {
  // The lowest byte is written first, so 1 starts with "01", and -2 starts with "fe" followed by
  // the ff bytes of its two's complement.
  EXPECT_EQ(text_of(rtimestamp(1).to_hex()), "0100000000000000");
  EXPECT_EQ(text_of(rtimestamp(-2).to_hex()), "feffffffffffffff");
  // Reading needs exactly 16 hex digits, in either case. A text that is too short, too long or has
  // a wrong digit gives 0, not the part that could be read.
  struct {
    char const* text;
    int64_t value;
  } const cases[] = {{"0100000000000000", 1},  {"01", 0}, {"01000000000000zz", 0},
                     {"FEFFFFFFFFFFFFFF", -2}, {"", 0},   {"010000000000000000", 0}};
  for (auto const& c : cases) EXPECT_EQ(rtimestamp::from_hex(str(c.text)).value, c.value) << c.text;
  rtimestamp now = rtimestamp::current();
  EXPECT_EQ(rtimestamp::from_hex(now.to_hex()), now);
}

TEST(rtimestamp, init_clock_sets_tick_and_resolution) {
  rtimestamp_init_clock();
  EXPECT_EQ(rtimestamp::ticks10.value, 10000000);
  EXPECT_GE(rtimestamp::cpu_offset_us, 0);
  EXPECT_EQ(rtimestamp_clock_id(), int(CLOCK_MONOTONIC));
  rtimestamp a = rtimestamp::current();
  rtimestamp b = rtimestamp::current();
  // Equal is allowed: a monotonic clock does not step back, but two readings can fall on the same
  // value.
  EXPECT_LE(a, b);
}

// Milliseconds keep three digits; the reader takes the older short form too.
TEST(ms_timestamp, text_keeps_three_digits_and_reads_both_forms) {
  struct {
    uint64_t value;
    char const* text;
  } const written[] = {{61005, "61.005"},
                       {0, "0.000"},
                       {61123, "61.123"},
                       {61050, "61.050"},
                       {1765357503999, "1765357503.999"}};
  for (auto const& c : written) {
    EXPECT_EQ(text_of(ms_timestamp(c.value).to_text()), c.text);
    EXPECT_EQ(ms_timestamp::from_text(str(c.text)).value, c.value) << c.text;
  }
  // The part after the point is a count of milliseconds, not a decimal fraction: "61.5" is 61 s
  // and 5 ms, and "61.50" is 61 s and 50 ms. Empty parts are passed over, so ".5" has only a first
  // part and gives 5 seconds.
  struct {
    char const* text;
    uint64_t value;
  } const read[] = {{"61.5", 61005}, {"61.50", 61050}, {"12", 12000},
                    {"", 0},         {"abc", 0},       {"7.x", 7000},
                    {".5", 5000},    {"1..5", 1005},   {"..", 0},
                    {" 3. 4", 3004}, {"+2.+7", 2007},  {"9\r\n.1", 9001}};
  for (auto const& c : read) {
    EXPECT_EQ(ms_timestamp::from_text(str(c.text)).value, c.value) << c.text;
    // The same bytes read in place, followed by more that are not part of them.
    std::string padded = std::string(c.text) + "9.9";
    // The length must end the reading: "12" is followed by "9.9" here, and "129.9" would give
    // 129009 instead of 12000.
    EXPECT_EQ(ms_timestamp::from_bytes(padded.data(), int32_t(std::strlen(c.text))).value, c.value)
        << c.text;
  }
  EXPECT_EQ(ms_timestamp::from_bytes("5.5", -1).value, 0u);
}

TEST(ms_timestamp, long_spans_do_not_wrap) {
  ms_timestamp a(1000);
  // 4294967301 is 2^32 + 5, so a difference cut to 32 bits would come out as 5.
  ms_timestamp b(1000 + 4294967301ull);
  EXPECT_EQ(ms_timestamp::ms_since(b, a), 4294967301ll);
  // The stored values are unsigned, yet an earlier time minus a later one has to come out
  // negative.
  EXPECT_EQ(ms_timestamp::ms_since(a, b), -4294967301ll);
  EXPECT_EQ(ms_timestamp::seconds_since(ms_timestamp(10000), ms_timestamp(11999)), -1);
  ms_timestamp c(0);
  c.add_seconds(90 * 86400);  // 7,776,000,000 ms: past 32 bits
  EXPECT_EQ(c.value, 7776000000ull);
  EXPECT_EQ(ms_timestamp(61123).ms_of_second(), 123);
  EXPECT_EQ(ms_timestamp(61123).to_seconds(), 61);
  // A date after 2038 keeps its seconds.
  EXPECT_EQ(ms_timestamp(4102444800123ull).to_seconds(), 4102444800ll);
  EXPECT_TRUE(ms_timestamp(2) > ms_timestamp(1));
}

void expect_same_as_gmtime(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm expected {};
  ASSERT_NE(gmtime_r(&t, &expected), nullptr);
  calendar_time got = utc_calendar(seconds);
  // struct tm counts years from 1900 and months from 0, while calendar_time holds the full year
  // and months from 1.
  EXPECT_EQ(got.year, int64_t(expected.tm_year) + 1900) << seconds;
  EXPECT_EQ(got.month, expected.tm_mon + 1) << seconds;
  EXPECT_EQ(got.day, expected.tm_mday) << seconds;
  EXPECT_EQ(got.hour, expected.tm_hour) << seconds;
  EXPECT_EQ(got.minute, expected.tm_min) << seconds;
  EXPECT_EQ(got.second, expected.tm_sec) << seconds;
  EXPECT_EQ(got.weekday, expected.tm_wday) << seconds;
  EXPECT_EQ(utc_seconds(got), int64_t(timegm(&expected))) << seconds;
  EXPECT_EQ(utc_seconds(got), seconds);
}

// Calendar conversions agree with the C library over leap years, 2038 and far beyond.
TEST(calendar, agrees_with_gmtime_and_timegm) {
  // Several values sit on either side of an edge. 68169600 is 789 days, two years of 365 and 59
  // more, so it is the start of 29 February 1972 and the value before it the last second of the
  // 28th.
  int64_t const fixed[] = {0,
                           -1,
                           68169599,
                           68169600,
                           951782400,
                           951868800,
                           2147483647,
                           2147483648ll,
                           4107542399ll,
                           4107542400ll,
                           4102444800ll,
                           -2208988800ll,
                           32503680000ll,
                           253402300799ll,
                           1765357503};
  for (int64_t s : fixed) expect_same_as_gmtime(s);
  // A fixed start gives the same times on every run. It must not be zero, since xorshift would
  // then yield only zeros.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; i++) {  // xorshift over 1800..2500
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int64_t s = -5364662400ll + int64_t(x % 22090000000ull);
    expect_same_as_gmtime(s);
    // Stops at the first time that differs, so one mistake does not print thousands of failures.
    if (HasFailure()) break;
  }
}

// Month 13 of 2026 is January 2027, month 0 is December 2025 and month -11 is January 2025. Day 0
// of December is 30 November, and 25:61:61 on top of it ends at 02:02:01 on 1 December.
TEST(calendar, out_of_range_fields_carry_like_timegm) {
  struct {
    int64_t year;
    int month, day, hour, minute, second;
  } const cases[] = {{2026, 13, 1, 0, 0, 0},    {2026, 0, 1, 0, 0, 0},  {2024, 2, 30, 0, 0, 0},
                     {2026, 12, 0, 25, 61, 61}, {2100, 2, 29, 0, 0, 0}, {2026, -11, 1, 0, 0, 0}};
  for (auto const& c : cases) {
    struct tm fields {};
    fields.tm_year = int(c.year - 1900);
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    calendar_time ours;
    ours.year = c.year;
    ours.month = c.month;
    ours.day = c.day;
    ours.hour = c.hour;
    ours.minute = c.minute;
    ours.second = c.second;
    EXPECT_EQ(utc_seconds(ours), int64_t(timegm(&fields)))
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(calendar, digit_texts) {
  calendar_time t = utc_calendar(utc_seconds(calendar_time{2026, 12, 10, 9, 5, 3, 0}));
  EXPECT_EQ(text_of(calendar_digits(t)), "20261210090503");
  EXPECT_EQ(text_of(calendar_date(t)), "2026-12-10");
  // One second past the year 9999 the year takes five digits, so the text grows to 15 characters
  // instead of being cut.
  EXPECT_EQ(text_of(calendar_digits(utc_calendar(253402300800ll))), "100000101000000");
}

TEST(now_hex, is_eight_lower_case_digits_of_the_seconds) {
  str hex = now_hex();
  ASSERT_EQ(hex.length(), 8);
  int64_t seconds = 0;
  for (int i = 0; i < 8; i++) {
    char c = char(hex.char_at(i));
    ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seconds = seconds * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
  }
  // The text was made before now_seconds() is called, so it cannot be later; the next check allows
  // up to 5 seconds between the two.
  EXPECT_LE(seconds, now_seconds());
  EXPECT_GE(seconds + 5, now_seconds());
}

}  // namespace
