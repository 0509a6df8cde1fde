/*
 * Loads small time zone files from strings and checks the parsed zones, the per-day daylight
 * marks, the conversions between UTC and local time, and the date texts. Every test first calls
 * load, which empties the global zone table and fills it again, so no test depends on another's
 * zones. Expected instants come from the C library's timegm instead of the code under test. The
 * last test also goes through the hook that finds the next wake-up time in a zone.
 */
#include "system/time_zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "core/xml_element.h"
#include "store/extension_settings.h"
#include "store/service_hooks.h"

namespace {

// A central-European style zone: +1:00, daylight +1:00 from the last Sunday of March at 02:00
// to the last Sunday of October at 03:00.
char const europe_zone[] =
    "<?xml version=\"1.0\"?>\n<!-- test zones -->\n"
    "<timezones dict=\"tzdict\">\n"
    " <zone name=\"Europe\"><gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>"
    "  <dst_start_month>3</dst_start_month><dst_start_day>0</dst_start_day>"
    "  "
    "<dst_start_day_of_week>1</dst_start_day_of_week><dst_start_week_of_month>Last</"
    "dst_start_week_of_month>"
    "  "
    "<dst_start_time>02:00</dst_start_time><dst_stop_month>10</dst_stop_month><dst_stop_day>0</"
    "dst_stop_day>"
    "  "
    "<dst_stop_day_of_week>1</dst_stop_day_of_week><dst_stop_week_of_month>last</"
    "dst_stop_week_of_month>"
    "  <dst_stop_time>03:00</dst_stop_time><vendor_index>12</vendor_index><note>a &amp; "
    "b</note></zone>\n"
    " <other/>\n"
    " <zone name=\"Fixed\"><gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>"
    "  "
    "<dst_start_month>3</dst_start_month><dst_start_day>25</dst_start_day><dst_start_time>2:00</"
    "dst_start_time>"
    "  "
    "<dst_stop_month>10</dst_stop_month><dst_stop_day>25</dst_stop_day><dst_stop_time>3:00</"
    "dst_stop_time></zone>\n"
    " <zone name=\"Week2\"><gmt_offset>-18000</gmt_offset><dst_offset>3600</dst_offset>"
    "  <dst_start_month>3</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>"
    "  <dst_start_week_of_month>2</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>"
    "  <dst_stop_month>10</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>"
    "  "
    "<dst_stop_week_of_month>5</dst_stop_week_of_month><dst_stop_time>2:00</dst_stop_time></zone>\n"
    " <zone name=\"Late\"><gmt_offset>0</gmt_offset><dst_offset>3600</dst_offset>"
    "  "
    "<dst_start_month>3</dst_start_month><dst_start_day>1</dst_start_day><dst_start_time>23:30</"
    "dst_start_time>"
    "  "
    "<dst_stop_month>2</dst_stop_month><dst_stop_day>1</dst_stop_day><dst_stop_time>3:00</"
    "dst_stop_time></zone>\n"
    " <zone name=\"Plain\"><gmt_offset>19800</gmt_offset></zone>\n"
    "</timezones>\n";

// Clearing comes first because the zones are global; otherwise entries of an earlier file could
// still be found by name.
void load(char const* text) {
  clear_time_zones();
  load_time_zones_from_text(str(text));
}

// timegm reads the fields as UTC whatever zone the machine is set to, so the expected values are
// the same everywhere. The tm structure counts years from 1900 and months from 0.
uint32_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return uint32_t(timegm(&t));
}

std::string text(str s) { return std::string(s.data(), size_t(s.length())); }

// Zero-based day of the year, used as an index into the string from dst_day_marks. March 29, 2009
// gives 31 + 28 + 28 = 87.
int yday(int year, int month, int day) {
  return int((utc(year, month, day, 0, 0, 0) - utc(year, 1, 1, 0, 0, 0)) / 86400);
}

}  // namespace

TEST(time_zone, loads_zones_in_file_order_with_properties) {
  load(europe_zone);
  // Five zones from the file plus the built-in GMT; the <other/> element between them adds nothing
  // and uses up no position, as Plain is still number 5.
  ASSERT_EQ(time_zones.size(), 6u);
  EXPECT_EQ(time_zones[str("GMT")].position, 999999);
  EXPECT_EQ(time_zones[str("Europe")].position, 1);
  EXPECT_EQ(time_zones[str("Plain")].position, 5);
  time_zone& z = time_zones[str("Europe")];
  // The file spells the start week "Last" and the stop week "last"; both become 9, so case does
  // not matter.
  EXPECT_EQ(z.start_week_of_month, 9);
  EXPECT_EQ(z.stop_week_of_month, 9);
  // Times of day are kept in seconds: 02:00 is 7200.
  EXPECT_EQ(z.start_time, 7200);
  EXPECT_EQ(z.stop_time, 10800);
  EXPECT_EQ(text(z.properties[str("vendor_index")]), "12");
  // Properties hold decoded text, so the entity &amp; has become a plain ampersand.
  EXPECT_EQ(text(z.properties[str("note")]), "a & b");
  EXPECT_EQ(text(time_zones_dictionary), "tzdict");
}

// The table counts as loaded even when the text is unusable, and GMT is there for lookups to fall
// back on. The last text breaks off inside zone A, and the size limit of 2 allows that zone to be
// either kept or dropped.
TEST(time_zone, file_without_root_leaves_only_gmt) {
  for (char const* bad : {"", "<zones><zone name=\"x\"/></zones>", "not xml at all", "<timezones",
                          "<timezones><zone name=\"A\"><gmt_offset>36"}) {
    load(bad);
    EXPECT_TRUE(time_zones_loaded);
    EXPECT_TRUE(time_zones.count(str("GMT"))) << bad;
    EXPECT_LE(time_zones.size(), 2u) << bad;
    EXPECT_EQ(local_time_fields(0, str("x")).hour, 0);
  }
}

TEST(time_zone, file_entry_named_gmt_replaces_built_in) {
  load(
      "<timezones><zone name=\"A\"/><zone "
      "name=\"GMT\"><gmt_offset>60</gmt_offset></zone></timezones>");
  EXPECT_EQ(time_zones[str("GMT")].position, 2);
  // An unknown name uses whatever entry is called GMT, here the one from the file with an offset
  // of 60 seconds, so the minute is 1.
  EXPECT_EQ(local_time_fields(0, str("nowhere")).minute, 1);
}

// There is one mark per day: '0' for standard time, '1' for daylight time, '2' for the day it
// starts and '3' for the day it ends. On the two change days the time of day decides, which is why
// they have marks of their own.
TEST(time_zone, marks_last_sunday_rules) {
  load(europe_zone);
  str marks = dst_day_marks(time_zones[str("Europe")], 2009);
  ASSERT_EQ(marks.length(), 365);
  EXPECT_EQ(marks[yday(2009, 3, 28)], '0');
  EXPECT_EQ(marks[yday(2009, 3, 29)], '2');
  EXPECT_EQ(marks[yday(2009, 3, 30)], '1');
  EXPECT_EQ(marks[yday(2009, 10, 24)], '1');
  EXPECT_EQ(marks[yday(2009, 10, 25)], '3');
  EXPECT_EQ(marks[yday(2009, 10, 26)], '0');
  EXPECT_EQ(dst_day_marks(time_zones[str("Europe")], 2000).length(), 366);
}

TEST(time_zone, marks_fixed_and_nth_weekday_rules) {
  load(europe_zone);
  // The range runs through leap years and moves the dates across all weekdays, so a fixed-date
  // rule that drifted with either would show up.
  for (int year = 2000; year <= 2037; year++) {
    str marks = dst_day_marks(time_zones[str("Fixed")], year);
    EXPECT_EQ(marks[yday(year, 3, 25)], '2') << year;
    EXPECT_EQ(marks[yday(year, 10, 25)], '3') << year;
  }
  str marks = dst_day_marks(time_zones[str("Week2")], 2009);
  // March 1, 2009 is a Sunday, so the second Sunday is the 8th.
  EXPECT_EQ(marks[yday(2009, 3, 8)], '2');
  EXPECT_EQ(marks[yday(2009, 10, 25)], '3');  // October 2009 has four Sundays: week 5 is the last
  str plain = dst_day_marks(time_zones[str("Plain")], 2009);
  EXPECT_EQ(plain.find_char('1'), -1);
  EXPECT_EQ(plain.find_char('2'), -1);
}

// Both changes fall at 01:00 UTC. The start time 02:00 is read on the standard clock (+1) and the
// stop time 03:00 on the daylight clock (+2), so local time jumps from 1:59:59 to 3:00:00 in
// spring and from 2:59:59 back to 2:00:00 in autumn.
TEST(time_zone, converts_both_sides_of_each_change) {
  load(europe_zone);
  struct {
    uint32_t value;
    int hour, minute, second, offset;
  } const cases[] = {
      {utc(2009, 3, 29, 0, 59, 59), 1, 59, 59, 3600},
      {utc(2009, 3, 29, 1, 0, 0), 3, 0, 0, 7200},
      {utc(2009, 10, 25, 0, 59, 59), 2, 59, 59, 7200},
      {utc(2009, 10, 25, 1, 0, 0), 2, 0, 0, 3600},
  };
  for (auto const& c : cases) {
    local_time f = local_time_fields(c.value, str("Europe"));
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.second, c.second);
    EXPECT_EQ(f.offset, c.offset);
  }
  // 02:30 is skipped on this day. It is converted with the daylight offset of 7200 to 00:30 UTC,
  // which reads back as 01:30 local time.
  EXPECT_EQ(local_time_to_utc(str("Europe"), 2009, 3, 29, 2, 30, 0), utc(2009, 3, 29, 0, 30, 0));
  // 02:30 happens twice on this day, and the result is the second one, already in standard time:
  // 01:30 UTC instead of 00:30.
  EXPECT_EQ(local_time_to_utc(str("Europe"), 2009, 10, 25, 2, 30, 0), utc(2009, 10, 25, 1, 30, 0));
}

TEST(time_zone, daylight_shift_past_midnight_and_new_year) {
  load(europe_zone);
  // Late starts daylight time at 23:30, so 23:45 plus an hour is 00:45 on March 2. The added hour
  // has to carry into the day and the weekday.
  local_time f = local_time_fields(utc(2009, 3, 1, 23, 45, 0), str("Late"));
  EXPECT_EQ(f.day, 2);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.hour, 0);
  EXPECT_EQ(f.weekday, 1);  // Sunday March 1 becomes Monday
  // The stop month of Late lies before its start month, so daylight time is still on in December,
  // and the extra hour carries through day, month and year.
  f = local_time_fields(utc(2009, 12, 31, 23, 30, 0), str("Late"));
  EXPECT_EQ(f.year, 2010);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour, 0);
  EXPECT_EQ(f.minute, 30);
}

TEST(time_zone, local_time_to_utc_range_and_leap_day) {
  load(europe_zone);
  // 0 is the result for rejected input: years before 2000 or from 2100 on, month 13, hour 24.
  EXPECT_EQ(local_time_to_utc(str("GMT"), 1999, 12, 31, 0, 0, 0), 0u);
  EXPECT_EQ(local_time_to_utc(str("GMT"), 2100, 1, 1, 0, 0, 0), 0u);
  EXPECT_EQ(local_time_to_utc(str("GMT"), 2009, 13, 1, 0, 0, 0), 0u);
  EXPECT_EQ(local_time_to_utc(str("GMT"), 2009, 1, 1, 24, 0, 0), 0u);
  EXPECT_EQ(local_time_to_utc(str("GMT"), 2000, 2, 29, 12, 0, 0), utc(2000, 2, 29, 12, 0, 0));
  // A day past the end of its month is not rejected but runs on into the next: February 2009 has
  // 28 days, so the 31st becomes March 3.
  EXPECT_EQ(local_time_to_utc(str("GMT"), 2009, 2, 31, 0, 0, 0), utc(2009, 3, 3, 0, 0, 0));
  EXPECT_EQ(local_time_to_utc(str("unknown"), 2009, 7, 1, 0, 0, 0), utc(2009, 7, 1, 0, 0, 0));
  // The offset of 19800 seconds is 5:30, which brings this time to exactly midnight UTC.
  EXPECT_EQ(local_time_to_utc(str("Plain"), 2009, 7, 1, 5, 30, 0), utc(2009, 7, 1, 0, 0, 0));
  // Day 366 of a leap year must still be December 31 and not run into January.
  local_time f = local_time_fields(utc(2000, 12, 31, 12, 0, 0), str("GMT"));
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 31);
  int y = 0, m = 0, d = 0;
  // 22:30 UTC is already 00:30 on July 2 in this zone (+2). The day therefore began at 22:00 UTC
  // on July 1, while the date returned through the pointers is July 2.
  EXPECT_EQ(local_day_start(utc(2009, 7, 1, 22, 30, 0), str("Europe"), &y, &m, &d),
            utc(2009, 7, 1, 22, 0, 0));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20090702);
}

TEST(time_zone, names_and_date_texts) {
  load(europe_zone);
  EXPECT_EQ(text(month_name(1)), "Jan");
  EXPECT_EQ(text(month_name(11)), "Nov");
  // Out-of-range numbers still give a name: months fall back to Dec and weekdays to Sun. Weekdays
  // count from 1 for Sunday to 7 for Saturday.
  EXPECT_EQ(text(month_name(0)), "Dec");
  EXPECT_EQ(text(month_name(13)), "Dec");
  EXPECT_EQ(text(weekday_name(2)), "Mon");
  EXPECT_EQ(text(weekday_name(0)), "Sun");
  EXPECT_EQ(text(weekday_name(8)), "Sun");
  EXPECT_EQ(text(mail_date_text(0)), "Thu, 01 Jan 1970 00:00:00 -0000");
  EXPECT_EQ(text(sip_date_text(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // RFC 3261 20.17's example, and RFC 5322 A.1.1's date in UTC.
  EXPECT_EQ(text(sip_date_text(utc(2010, 11, 13, 23, 29, 0))), "Sat, 13 Nov 2010 23:29:00 GMT");
  EXPECT_EQ(text(mail_date_text(utc(1997, 11, 21, 15, 1, 7))), "Fri, 21 Nov 1997 15:01:07 -0000");
  // The last number is the weekday: 5 is Thursday here, and the 7 below is Saturday.
  EXPECT_EQ(text(local_time_text(0, str("GMT"))), "1970 01 01 00:00:00 5");
  int offset = 0;
  EXPECT_EQ(text(local_time_text_with_offset(utc(2009, 7, 4, 10, 5, 6), str("Europe"), &offset)),
            "2009 07 04 12:05:06 7");
  EXPECT_EQ(offset, 7200);
}

// Daylight time starts in October and ends in April, so the year begins and ends inside it. Marks
// simply set from the start day to the stop day would miss both ends.
TEST(time_zone, southern_hemisphere_daylight_spans_new_year) {
  load(
      "<timezones><zone name=\"South\"><gmt_offset>36000</gmt_offset><dst_offset>3600</dst_offset>"
      "<dst_start_month>10</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>"
      "<dst_start_week_of_month>1</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>"
      "<dst_stop_month>4</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>"
      "<dst_stop_week_of_month>1</dst_stop_week_of_month><dst_stop_time>3:00</dst_stop_time></"
      "zone></timezones>");
  str marks = dst_day_marks(time_zones[str("South")], 2012);
  EXPECT_EQ(marks[0], '1');
  EXPECT_EQ(marks[yday(2012, 3, 31)], '1');
  EXPECT_EQ(marks[yday(2012, 4, 1)], '3');
  EXPECT_EQ(marks[yday(2012, 4, 2)], '0');
  EXPECT_EQ(marks[yday(2012, 10, 6)], '0');
  EXPECT_EQ(marks[yday(2012, 10, 7)], '2');
  EXPECT_EQ(marks[yday(2012, 12, 31)], '1');
  // In January the offset is 36000 + 3600 = 39600; in June it is the plain 36000.
  EXPECT_EQ(local_time_fields(utc(2012, 1, 15, 0, 0, 0), str("South")).offset, 39600);
  EXPECT_EQ(local_time_fields(utc(2012, 6, 15, 0, 0, 0), str("South")).offset, 36000);
}

// A zone without a name attribute is what an empty lookup finds, ahead of the fallback to GMT, and
// GMT itself stays unchanged.
TEST(time_zone, zone_without_name_serves_empty_lookups) {
  load("<timezones><zone><gmt_offset>7200</gmt_offset></zone></timezones>");
  EXPECT_EQ(local_time_fields(0, str()).hour, 2);
  EXPECT_EQ(local_time_fields(0, str("GMT")).hour, 0);
}

namespace {

TEST(time_zone, absurd_offsets_and_times_in_a_file_stay_within_a_day) {
  load(
      "<timezones><zone name=\"Wild\"><gmt_offset>2147483647</gmt_offset>"
      "<dst_offset>99999999</dst_offset><dst_start_month>1</dst_start_month>"
      "<dst_start_day>1</dst_start_day><dst_start_time>99999999:99</dst_start_time>"
      "<dst_stop_month>12</dst_stop_month><dst_stop_day>31</dst_stop_day>"
      "<dst_stop_time>-99999999:00</dst_stop_time></zone></timezones>");
  time_zone const& wild = time_zones[str("Wild")];
  // Offsets are limited to one day and change times to two days either way, which keeps later sums
  // of seconds far from integer overflow.
  EXPECT_EQ(wild.gmt_offset, 86400);
  EXPECT_EQ(wild.dst_offset, 86400);
  EXPECT_EQ(wild.start_time, 172800);
  EXPECT_EQ(wild.stop_time, -172800);
  // June lies between the two changes, so both offsets can apply and move the time by up to two
  // days. Hour and day must still come out in their normal ranges.
  local_time t = local_time_fields(utc(2024, 6, 1, 12, 0, 0), str("Wild"));
  EXPECT_GE(t.hour, 0);
  EXPECT_LT(t.hour, 24);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
}

}  // namespace

// Wake-up times ring at the wall-clock time of the account's zone, also across a change to or
// from daylight time: counting minutes from now would ring an hour off on those nights.
TEST(time_zone, wake_up_times_follow_the_zone_across_daylight_changes) {
  load(europe_zone);
  // next_time_of_day_from reaches the zone rules through this global hook, which is reset at the
  // end so that other tests do not inherit it.
  zone_time_of_day_source = next_zone_time_of_day;
  // The seconds of now are carried into the result. In the first case, adding the 9 h 30 min
  // between 22:00 and 7:30 to 21:00:15 UTC would give 06:30:15, which is 8:30 on the new clock;
  // the right answer is 05:30:15. When the wake time is the current minute, the result is now, not
  // tomorrow.
  struct wake_case {
    char const* zone;
    uint32_t now;
    char const* wake;
    uint32_t expected;
  } const cases[] = {
      // The night daylight time starts: 22:00:15 (+1) to 07:30:15 (+2).
      {"Europe", utc(2009, 3, 28, 21, 0, 15), "7:30", utc(2009, 3, 29, 5, 30, 15)},
      // The other zone starts its daylight time three weeks earlier: 23:10:05 (-5) to 6:00 (-4).
      {"Week2", utc(2009, 3, 8, 4, 10, 5), "6:00", utc(2009, 3, 8, 10, 0, 5)},
      // The same moment in both zones gives different instants.
      {"Europe", utc(2009, 3, 8, 4, 10, 5), "6:00", utc(2009, 3, 8, 5, 0, 5)},
      // The night daylight time ends: 23:00 (+2) to 6:00 (+1).
      {"Europe", utc(2009, 10, 24, 21, 0, 0), "6:00", utc(2009, 10, 25, 5, 0, 0)},
      // Later the same day, and the current minute itself.
      {"Europe", utc(2009, 6, 1, 6, 0, 30), "9:15", utc(2009, 6, 1, 7, 15, 30)},
      {"Europe", utc(2009, 6, 1, 7, 15, 30), "9:15", utc(2009, 6, 1, 7, 15, 30)},
  };
  for (wake_case const& c : cases) {
    // The result is in milliseconds, and widening before the multiplication keeps it from
    // overflowing 32 bits.
    EXPECT_EQ(next_time_of_day_from(str(c.wake), str(c.zone), c.now), int64_t(c.expected) * 1000)
        << c.zone << " " << c.wake << " from " << c.now;
  }
  zone_time_of_day_source = nullptr;
}
