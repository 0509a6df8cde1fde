/*
 * Checks how usage counts and media load are sorted into the 240 six-minute slots of a day and how
 * the graphs draw them. The records, load arrays and hooks are global, so the fixture resets them
 * and puts a fake clock, load reader and mail sender in place. Tests then either feed samples and
 * read the slots, or fill slots directly and examine single pixels of the resulting BMP.
 */
#include "system/usage_statistics.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "store/schema.h"
#include "store/settings.h"
#include "system/time_zone.h"

namespace {

// A moment on 15 January 2024; timegm keeps it independent of the machine's own zone.
uint32_t utc(int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 15;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return uint32_t(timegm(&t));
}

// A decoded 4-bit BMP: checks the headers the way a viewer reads them.
struct decoded_bmp {
  // These stay 0 if the file is too short or lacks the BM mark, so a size check fails instead of
  // reading past the end.
  int width = 0, height = 0, bits = 0, offset = 0, stride = 0;
  std::string bytes;

  explicit decoded_bmp(str const& file) : bytes(file.data(), size_t(file.length())) {
    // 54 bytes are the 14-byte file header and the 40-byte info header, which hold the fields read
    // below.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return;
    offset = le(10, 4);
    width = le(18, 4);
    height = le(22, 4);
    bits = le(28, 2);
    // Each row is padded to a multiple of four bytes: 241 pixels of 4 bits are 964 bits, (964 +
    // 31) / 32 = 31 words, so 124 bytes.
    stride = ((width * bits + 31) / 32) * 4;
  }
  // Little-endian, built from the highest byte down. The unsigned cast matters, as a byte of 128
  // or more could otherwise count as negative.
  int le(size_t at, int n) const {
    int v = 0;
    for (int i = n - 1; i >= 0; i--) v = v * 256 + (unsigned char)bytes[at + size_t(i)];
    return v;
  }
  // Rows are stored bottom up, so y = 0 is the lowest line. A byte holds two pixels, the left one
  // in its high half. x and y must lie inside the image.
  int pixel(int x, int y) const {
    unsigned char b = (unsigned char)bytes[size_t(offset + y * stride + x / 2)];
    return x % 2 == 0 ? b >> 4 : b & 15;
  }
  // Palette entry as blue, green, red.
  std::vector<int> colour(int index) const {
    // The palette starts right after the headers, with four bytes for each entry.
    size_t at = 54 + size_t(index) * 4;
    return {(unsigned char)bytes[at], (unsigned char)bytes[at + 1], (unsigned char)bytes[at + 2]};
  }
};

// The order is that of the palette indices in the image, so a new colour in the middle would shift
// the ones after it.
enum { white, black, grey, green_average, blue, red, green_marker };

uint32_t fake_now = 0;
uint32_t fake_clock() { return fake_now; }
int fake_load = 0;
int read_fake_load() { return fake_load; }
int mails = 0;
std::vector<int> mailed_sizes;
// Keeps just the lengths, enough to tell which arguments were filled.
void record_mail(str const& addresses, str const& a, str const& b, str const& c) {
  mails++;
  mailed_sizes = {addresses.length(), a.length(), b.length(), c.length()};
}

class usage_statistics_test : public ::testing::Test {
protected:
  // With an empty zone list local time is GMT, so the expected slots can be read straight from the
  // UTC hour.
  void SetUp() override {
    load_settings();
    load_database();
    calls.clear();
    registrations.clear();
    clear_time_zones();
    load_time_zones_from_text(str("<timezones/>"));
    usage_by_trunk.clear();
    registration_usage = trunk_usage();
    usage_clock = fake_clock;
    media_load_reader = read_fake_load;
    performance_mail_sender = record_mail;
    media_load_slot = 0;
    for (int i = 0; i < usage_slots; i++) media_load_peak[i] = media_load_average[i] = 0;
    mails = 0;
  }
  // The sampler test arms this timer; left running, it could add ticks of its own to a later test.
  void TearDown() override {
    media_load_timer.cancel();
    performance_mail_sender = nullptr;
  }
};

// A sample goes to slot (minutes of the day + 3) / 6: 0:02 gives 0, 0:03 gives 1 and 23:56 gives
// 1439 / 6 = 239. From 23:57 on the result would be 240, which belongs to the next day, so set_max
// returns false and stores nothing.
TEST_F(usage_statistics_test, samples_go_to_the_nearest_slot) {
  struct {
    int h, m;
    bool stored;
    int slot;
  } const cases[] = {
      {23, 58, false, 0}, {23, 57, false, 0}, {23, 56, true, 239}, {0, 2, true, 0},
      {0, 3, true, 1},    {0, 8, true, 1},    {0, 9, true, 2},     {12, 0, true, 120},
  };
  for (auto const& c : cases) {
    trunk_usage record;
    EXPECT_EQ(record.set_max(5, 6, utc(c.h, c.m, 30)), c.stored) << c.h << ":" << c.m;
    if (c.stored) {
      EXPECT_EQ(record.current_slot, c.slot);
      EXPECT_EQ(record.series1[c.slot], 5);
      EXPECT_EQ(record.series2[c.slot], 6);
    }
  }
}

// Within a slot each series keeps its own maximum, so 5,1 followed by 3,4 leaves 5,4. The sample
// at 2:00 moves the record to slot 20, and only this makes the return to slot 10 count as a new
// visit that overwrites.
TEST_F(usage_statistics_test, same_slot_keeps_maximum_new_slot_overwrites) {
  trunk_usage record;
  ASSERT_TRUE(record.set_max(5, 1, utc(1, 0, 0)));
  ASSERT_TRUE(record.set_max(3, 4, utc(1, 1, 0)));
  EXPECT_EQ(record.series1[10], 5);
  EXPECT_EQ(record.series2[10], 4);
  ASSERT_TRUE(record.set_max(1, 1, utc(2, 0, 0)));
  // Back in slot 10 the next day: the old, larger values go.
  ASSERT_TRUE(record.set_max(2, 2, utc(1, 0, 0)));
  EXPECT_EQ(record.series1[10], 2);
  EXPECT_EQ(record.series2[10], 2);
  // Would be 5 if yesterday's value had survived.
  EXPECT_EQ(record.peak(), 2);
}

// The registration recorder stores its counts crossed over: the first, 9, lands in series2 and the
// second, 4, in series1. A peak covers both series.
TEST_F(usage_statistics_test, recorders_and_peaks) {
  record_call_usage(str(), utc(1, 0, 0), 7, 3);
  record_registration_usage(utc(1, 0, 0), 9, 4);
  EXPECT_EQ(usage_by_trunk[str()].series1[10], 7);
  EXPECT_EQ(registration_usage.series1[10], 4);
  EXPECT_EQ(registration_usage.series2[10], 9);
  EXPECT_EQ(trunk_usage_peak(str()), 7);
  EXPECT_EQ(registration_usage_peak(), 9);
  EXPECT_EQ(trunk_usage_peak(str("never used")), 0);
  // Asking for the peak of an unknown trunk creates an empty record for it.
  EXPECT_EQ(usage_by_trunk.count(str("never used")), 1u);
}

// The local slot follows every change of the second, in either direction, and a new system
// zone from the next second; within one second the same slot is kept.
TEST_F(usage_statistics_test, registration_slots_follow_clock_and_zone_changes) {
  clear_time_zones();
  load_time_zones_from_text(
      str("<timezones><zone name=\"Plus3\"><gmt_offset>10800</gmt_offset></zone></timezones>"));
  auto june = [](int hour, int minute, int second) {
    return utc(hour, minute, second) + uint32_t(157 * 86400);  // 2024-06-20
  };
  // The steps run in order on one record, each starting from the slot and second the previous one
  // left. The counts all differ, so a sample in the wrong slot shows. 01:00:01 in Plus3 is 04:00
  // local, and 240 minutes / 6 gives slot 40.
  struct {
    char const* zone;
    uint32_t value;
    int all, slot, kept;  // kept: series2 of the slot afterwards
  } const steps[] = {
      {"", june(1, 0, 0), 3, 10, 3},
      {"", june(1, 0, 0), 2, 10, 3},       // the same second: the same slot, the larger count
      {"Plus3", june(1, 0, 0), 4, 10, 4},  // the zone shows from the next second
      {"Plus3", june(1, 0, 1), 5, 40, 5},  // 04:00 local
      {"Plus3", june(0, 0, 1), 6, 30, 6},  // the clock stepped back an hour
      {"Plus3", june(1, 0, 1), 7, 40, 7},  // and forward again
      {"", june(1, 0, 1), 8, 40, 8},       // back to GMT within the second
      {"", june(1, 0, 2), 9, 10, 9},
      {"", june(23, 58, 0), 1, 10, 9},     // rounds to the next day: nothing stored
  };
  for (auto const& s : steps) {
    store_setting(setting::timezone, str(s.zone));
    fake_now = s.value;
    record_registration_usage(s.value, s.all, 0);
    EXPECT_EQ(registration_usage.current_slot, s.slot) << s.zone << " " << s.value;
    EXPECT_EQ(registration_usage.series2[s.slot], s.kept) << s.zone << " " << s.value;
  }
}

// For calls, series1 holds both rows and series2 one of them; for registrations it is the other
// way round.
TEST_F(usage_statistics_test, keep_alive_samples_every_240_seconds) {
  int c1 = calls.new_row(false);
  calls.set(c1, str("reference"), str("x"));
  calls.new_row(false);
  registrations.new_row(false);
  int r2 = registrations.new_row(false);
  registrations.set(r2, str("event"), str("dialog"));
  fake_now = utc(1, 0, 0);
  EXPECT_TRUE(keep_alive_usage_sample());
  EXPECT_EQ(usage_by_trunk[str()].series1[10], 2);
  EXPECT_EQ(usage_by_trunk[str()].series2[10], 1);
  EXPECT_EQ(registration_usage.series1[10], 1);
  EXPECT_EQ(registration_usage.series2[10], 2);
  // Exactly 240 seconds after the last sample is still too early. The refused call does not
  // restart the wait, so 15 seconds later a sample is due.
  fake_now += 240;
  EXPECT_FALSE(keep_alive_usage_sample());
  fake_now += 15;
  EXPECT_TRUE(keep_alive_usage_sample());
}

TEST_F(usage_statistics_test, empty_record_graph_is_grid_only) {
  decoded_bmp image(calls_graph_bmp(str()));
  ASSERT_EQ(image.width, 241);
  ASSERT_EQ(image.height, 101);
  ASSERT_EQ(image.bits, 4);
  EXPECT_EQ(image.le(2, 4), int(image.bytes.size()));
  // The pixels follow the headers and a palette of 16 entries of 4 bytes.
  EXPECT_EQ(image.offset, 54 + 64);
  EXPECT_EQ(image.colour(white), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(image.colour(blue), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(image.colour(red), (std::vector<int>{0, 0, 255}));
  // Ten slots make an hour, hence grey lines every 10 columns and black ones at 0, 60 and 240.
  // Across, 25 and 75 are grey and 0, 50 and 100 black; at (10, 50) black covers the grey hour
  // line.
  struct {
    int x, y, colour;
  } const pixels[] = {
      {5, 30, white},  {10, 30, grey}, {60, 30, black},  {0, 30, black}, {240, 30, black},
      {5, 25, grey},   {5, 75, grey},  {5, 0, black},    {5, 50, black}, {5, 100, black},
      {10, 50, black}, {70, 99, grey}, {239, 99, white},
  };
  for (auto const& p : pixels) EXPECT_EQ(image.pixel(p.x, p.y), p.colour) << p.x << "," << p.y;
}

// The marker stands one column right of the current slot and leaves the frame free. Slot 0 draws
// none, so column 1 stays white.
TEST_F(usage_statistics_test, time_marker_follows_the_sampler_slot) {
  media_load_slot = 30;
  decoded_bmp image(registrations_graph_bmp());
  EXPECT_EQ(image.pixel(31, 1), green_marker);
  EXPECT_EQ(image.pixel(31, 99), green_marker);
  EXPECT_EQ(image.pixel(31, 0), black);
  EXPECT_EQ(image.pixel(31, 100), black);
  media_load_slot = 0;
  decoded_bmp none(registrations_graph_bmp());
  EXPECT_EQ(none.pixel(1, 30), white);
}

TEST_F(usage_statistics_test, usage_lines_reach_the_top_at_the_peak) {
  trunk_usage& record = usage_by_trunk[str("t")];
  record.series1[10] = 4;
  record.series2[20] = 2;
  decoded_bmp image(calls_graph_bmp(str("t")));
  EXPECT_EQ(image.pixel(9, 0), red);  // both lines run along the bottom; red comes last
  EXPECT_EQ(image.pixel(10, 37), blue);
  EXPECT_EQ(image.pixel(10, 100), blue);
  EXPECT_EQ(image.pixel(11, 37), blue);
  EXPECT_EQ(image.pixel(12, 37), white);
  EXPECT_EQ(image.pixel(20, 50), red);
  EXPECT_EQ(image.pixel(20, 51), grey);  // the hour line at x = 20
  EXPECT_EQ(image.pixel(21, 30), red);
  EXPECT_EQ(image.pixel(22, 30), white);
  EXPECT_EQ(image.pixel(240, 0), red);  // red is drawn after blue
}

// The limit is read as a leading number, so "40%" works like "40".
TEST_F(usage_statistics_test, performance_graph_limit_line_and_loads) {
  struct {
    char const* limit;
    bool line;
  } const cases[] = {{"40", true}, {"0", false}, {"100", false}, {"", false}, {"40%", true}};
  for (auto const& c : cases) {
    set_setting(setting::performance_limit, str(c.limit), false);
    decoded_bmp image(performance_graph_bmp());
    EXPECT_EQ(image.pixel(5, 40) == blue, c.line) << c.limit;
  }
  // Moves the limit line away from the bar, so that the blue up to 60 can come only from the peak.
  // Loads are drawn one pixel per percent, not scaled to the peak, with the average in green below
  // it.
  set_setting(setting::performance_limit, str("75"), false);
  media_load_average[3] = 20;
  media_load_peak[3] = 60;
  decoded_bmp image(performance_graph_bmp());
  EXPECT_EQ(image.pixel(3, 1), green_average);
  EXPECT_EQ(image.pixel(3, 20), green_average);
  EXPECT_EQ(image.pixel(3, 21), blue);
  EXPECT_EQ(image.pixel(3, 60), blue);
  EXPECT_EQ(image.pixel(3, 61), white);
  EXPECT_EQ(image.pixel(5, 75), blue);
}

// 120 ticks close a slot, storing its peak and average and moving on by one. Each loop here runs
// exactly 120, so the next one starts at a slot boundary.
TEST_F(usage_statistics_test, sampler_closes_slots_and_mails_at_the_wrap) {
  fake_now = utc(0, 30, 0);
  start_media_load_sampling();
  EXPECT_EQ(media_load_slot, 5);
  EXPECT_TRUE(media_load_timer.is_armed());
  for (int i = 0; i < 120; i++) {
    fake_load = i < 60 ? 10 : 31;
    media_load_tick();
  }
  EXPECT_EQ(get_media_load(), 31);
  EXPECT_EQ(media_load_slot, 6);
  EXPECT_EQ(media_load_peak[5], 31);
  // Adding half the divisor rounds to nearest: (600 + 1860 + 60) / 120 = 21, where plain division
  // of 2460 would give 20.
  EXPECT_EQ(media_load_average[5], (60 * 10 + 60 * 31 + 60) / 120);

  set_setting(setting::email_list_performance, str("ops@example.org"), false);
  // Jumps to the last slot of the day; closing it wraps to 0 and sends the mail.
  media_load_slot = 239;
  for (int i = 0; i < 120; i++) media_load_tick();
  EXPECT_EQ(media_load_slot, 0);
  EXPECT_EQ(mails, 1);
  EXPECT_EQ(mailed_sizes[0], 15);
  // Switches the mail off although the address list is still set, so the count stays at 1.
  set_setting(setting::email_cpu_report, str("false"), false);
  media_load_slot = 239;
  for (int i = 0; i < 120; i++) media_load_tick();
  EXPECT_EQ(mails, 1);
  set_setting(setting::email_cpu_report, str("true"), false);
  set_setting(setting::email_list_performance, str(), false);

  // Half way through the day the slot is taken from the clock again.
  fake_now = utc(12, 30, 0);
  media_load_slot = 119;
  for (int i = 0; i < 120; i++) media_load_tick();
  // Counting on would give 120; the clock at 12:30 gives (750 + 3) / 6 = 125.
  EXPECT_EQ(media_load_slot, 125);
}

}  // namespace
