/*
 * Collects day profiles of calls, registrations and media load and draws them as bitmaps. Call and
 * registration counts, whether handed in by a caller or taken by the keep-alive sample, end in
 * `trunk_usage::set_max`, which picks the slot from the local time. Media load comes from a timer
 * callback that re-arms itself, gathers 120 samples, folds them into a peak and an average, and
 * moves `media_load_slot` on. Each graph starts as a copy of one shared grid, and
 * `media_load_slot` also places the time marker on it.
 */
#include "system/usage_statistics.h"

#include <time.h>

#include "core/lock.h"
#include "core/log.h"
#include "core/time_value.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/table.h"
#include "system/time_zone.h"

namespace {

uint32_t system_clock() { return uint32_t(::time(nullptr)); }

// Palette indexes of the graphs.
enum { white, black, grey, green_average, blue, red, green_marker };

int minutes_of_local_day(uint32_t value) {
  local_time t = local_time_fields(value, system_timezone());
  return t.hour * 60 + t.minute;
}

// The local minute of the last second converted for a record: every new binding records its
// count, so the conversion is done once a second. Another second converts again, so a clock
// step shows at once and a new zone from the next second. Guarded by pbx_mutex.
bool minutes_cached = false;
uint32_t minutes_cached_second = 0;
int minutes_cached_value = 0;

int minutes_of_local_day_cached(uint32_t value) {
  // The flag is needed because second 0 is a valid value and cannot stand for an empty cache.
  if (!minutes_cached || minutes_cached_second != value) {
    minutes_cached_value = minutes_of_local_day(value);
    minutes_cached_second = value;
    minutes_cached = true;
  }
  return minutes_cached_value;
}

bitmap graph_template;

// The width is 240 slots plus a closing column, the height levels 0 to 100. One hour is 10 pixels
// wide. Black lines go in after the grey ones, so crossings stay black.
void build_template() {
  graph_template.init(241, 101, 4);
  uint8_t const colours[7][3] = {{255, 255, 255}, {0, 0, 0},   {192, 192, 192}, {0, 255, 0},
                                 {255, 0, 0},     {0, 0, 255}, {0, 255, 0}};
  for (int i = 0; i < 7; i++)
    graph_template.set_palette_entry(i, colours[i][0], colours[i][1], colours[i][2]);
  // A fresh image is all index 0, which is white.
  for (int i = 0; i <= 24; i++)
    if (i % 6 != 0) graph_template.vertical_line(10 * i, 0, grey, 101);
  graph_template.horizontal_line(0, 25, grey, 241);
  graph_template.horizontal_line(0, 75, grey, 241);
  for (int x = 0; x <= 240; x += 60) graph_template.vertical_line(x, 0, black, 101);
  for (int y = 0; y <= 100; y += 50) graph_template.horizontal_line(0, y, black, 241);
}

void draw_time_marker(bitmap& image) {
  // Slot 0 has no marker. The last slot, 239, puts it in column 240, still inside the image.
  if (media_load_slot != 0) image.vertical_line(media_load_slot + 1, 1, green_marker, 99);
}

// Scales to 0..100, rounding down: 3 of a peak of 8 gives 37. The 64-bit product keeps large
// counts from overflowing; `peak` must not be 0.
int level_of(int value, int peak) { return int(int64_t(value) * 100 / peak); }

// Draws a connected step line. Each column first walks from the previous level to its own: levels
// 10 then 13 set 10, 11, 12 and 13 in column 1. After the last slot the line drops to 0 in column
// 240.
void draw_usage_line(bitmap& image, int const* values, int peak, int colour) {
  int x = 0;
  int y = level_of(values[0], peak);
  for (int k = 0; k < usage_slots; k++) {
    int level = level_of(values[k], peak);
    while (y != level) {
      image.set_pixel(x, y, colour);
      y += y < level ? 1 : -1;
    }
    image.set_pixel(x, y, colour);
    x++;
  }
  for (; y >= 0; y--) image.set_pixel(x, y, colour);
}

str usage_graph(trunk_usage const& record) {
  bitmap image = usage_graph_template();
  draw_time_marker(image);
  int peak = record.peak();
  // With no counts only the grid and marker remain, which also keeps `level_of` from dividing by
  // zero. Both series share one peak, so their heights can be compared.
  if (peak >= 1) {
    draw_usage_line(image, record.series1, peak, blue);
    draw_usage_line(image, record.series2, peak, red);
  }
  return image.to_bmp();
}

// The load limit line: the leading digits of the setting, drawn only for 1..99.
int performance_limit() {
  str text = get_setting(setting::performance_limit).trim(str::lws);
  int value = 0;
  // Four characters at most keep the number small: "80%" gives 80, while "12345" gives 1234, which
  // the caller's range test rejects.
  for (int i = 0; i < text.length() && i < 4; i++) {
    int c = text.char_at(i);
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

void send_daily_performance_mail() {
  str addresses = get_setting(setting::email_list_performance);
  if (get_setting(setting::email_cpu_report) == "false" || addresses.is_empty()) return;
  if (!performance_mail_sender) return;
  performance_mail_sender(addresses, performance_graph_bmp(), calls_graph_bmp(str()),
                          registrations_graph_bmp());
}

void reset_media_load_slots() {
  media_load_sample_count = 0;
  for (int& v : media_load_samples) v = 0;
  for (int& v : media_load_peak) v = 0;
  for (int& v : media_load_average) v = 0;
}

// Closes the slot being filled with its peak and rounded average.
void close_media_load_slot() {
  int highest = 0, sum = 0;
  for (int v : media_load_samples) {
    highest = v > highest ? v : highest;
    sum += v;
  }
  media_load_sample_count = 0;
  media_load_peak[media_load_slot] = highest;
  // Adding half the divisor rounds to nearest: a sum of 7260 (60.5) gives 61. This relies on all
  // 120 samples being present.
  media_load_average[media_load_slot] = (sum + 60) / 120;
  media_load_slot++;
}

// Guarded by pbx_mutex, like every record of this file.
bool usage_sampled = false;
// Meaningful only once `usage_sampled` is true.
ms_timestamp last_usage_sample;

}  // namespace

std::map<str, trunk_usage> usage_by_trunk;
trunk_usage registration_usage;
int media_load_samples[120];
int media_load_sample_count = 0;
int media_load_peak[usage_slots];
int media_load_average[usage_slots];
int media_load_slot = 0;
std::atomic<int> media_load_last{0};
timeout media_load_timer;

uint32_t (*usage_clock)() = system_clock;
int (*media_load_reader)() = nullptr;
void (*performance_mail_sender)(str const&, str const&, str const&, str const&) = nullptr;

bool trunk_usage::set_max(int first, int second, uint32_t value) {
  assert_locked(pbx_mutex, "trunk_usage::set_max");
  // Rounds to the nearest slot: 12:34 is minute 754 and gives 126. Minute 1437 gives 240, one past
  // the arrays, hence the range test.
  int slot = (minutes_of_local_day_cached(value) * usage_slots + 720) / 1440;
  if (slot < 0 || slot >= usage_slots) return false;
  if (slot == current_slot) {
    if (first > series1[slot]) series1[slot] = first;
    if (second > series2[slot]) series2[slot] = second;
  } else {
    // Slots skipped since the last sample keep their older values.
    series1[slot] = first;
    series2[slot] = second;
    current_slot = slot;
  }
  return true;
}

int trunk_usage::peak() const {
  int highest = 0;
  for (int i = 0; i < usage_slots; i++) {
    if (series1[i] > highest) highest = series1[i];
    if (series2[i] > highest) highest = series2[i];
  }
  return highest;
}

void record_call_usage(str const& trunk, uint32_t value, int first, int second) {
  usage_by_trunk[trunk].set_max(first, second, value);
}

void record_registration_usage(uint32_t value, int all, int plain) {
  registration_usage.set_max(plain, all, value);
}

int trunk_usage_peak(str const& trunk) { return usage_by_trunk[trunk].peak(); }

int registration_usage_peak() { return registration_usage.peak(); }

bool keep_alive_usage_sample() {
  ms_timestamp now = ms_timestamp(uint64_t(usage_clock()) * 1000);
  // The limit is shorter than a 360-second slot, so frequent calls leave no slot without a sample,
  // apart from those `set_max` refuses.
  if (usage_sampled && ms_timestamp::seconds_since(now, last_usage_sample) <= 240) return false;
  usage_sampled = true;
  last_usage_sample = now;
  record_call_usage(str(), usage_clock(), calls.size(), calls.count(str("reference"), str()));
  record_registration_usage(usage_clock(), registrations.size(),
                            registrations.count(str("event"), str()));
  return true;
}

void start_media_load_sampling() {
  // Rounds down, unlike `set_max`, because this is the slot now being filled: minute 1439 gives
  // 239, so the index stays in range.
  media_load_slot = minutes_of_local_day(usage_clock()) * usage_slots / 1440;
  reset_media_load_slots();
  media_load_timer.start_in(http_thread_queue, rtimestamp::from_seconds(3),
                            callback(media_load_tick));
}

void media_load_tick() {
  int sample = media_load_reader ? media_load_reader() : 0;
  media_load_last.store(sample, std::memory_order_relaxed);
  if (media_load_sample_count < 120) media_load_samples[media_load_sample_count++] = sample;
  if (media_load_sample_count >= 120) {
    close_media_load_slot();
    if (media_load_slot >= usage_slots) {
      // Goes back to 0 before the mail is built, since the graphs read it; the mailed graphs
      // therefore carry no time marker.
      media_load_slot = 0;
      send_daily_performance_mail();
    } else if (media_load_slot == 120) {
      // The 3-second ticks drift; twice a day the slot is taken from the clock again.
      media_load_slot = minutes_of_local_day(usage_clock()) * usage_slots / 1440;
    }
  }
  media_load_timer.start_in(http_thread_queue, rtimestamp::from_seconds(3),
                            callback(media_load_tick));
}

int get_media_load() { return media_load_last.load(std::memory_order_relaxed); }

bitmap const& usage_graph_template() {
  // A stride of 0 marks the grid as not yet built.
  if (graph_template.stride == 0) build_template();
  return graph_template;
}

str performance_graph_bmp() {
  bitmap image = usage_graph_template();
  int limit = performance_limit();
  // Drawn before the bars, so they cover the limit line where they reach it.
  if (limit >= 1 && limit <= 99) image.horizontal_line(0, limit, blue, 241);
  draw_time_marker(image);
  for (int i = 0; i < usage_slots; i++) {
    int average = media_load_average[i];
    int peak = media_load_peak[i];
    // An average of 20 with a peak of 35 fills 1..20 in the average's colour and 21..35 in the
    // peak's. Loads are percentages already and are not scaled.
    if (average >= 1) image.vertical_line(i, 1, green_average, average);
    if (peak > average) image.vertical_line(i, average + 1, blue, peak - average);
  }
  return image.to_bmp();
}

// The lookup adds an empty record for an unknown name, so even drawing can change the map and
// needs pbx_mutex.
str calls_graph_bmp(str const& trunk) { return usage_graph(usage_by_trunk[trunk]); }

str registrations_graph_bmp() { return usage_graph(registration_usage); }
