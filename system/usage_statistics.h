// Usage statistics: the exchange's day profile of calls, registrations and media load in 240
// six-minute slots of the local day (system zone), and its BMP graphs for the status pages
// ("performance.bmp", "calls.bmp", "registrations.bmp") and the daily performance mail.
//
// Each record is a rolling day: the slots up to now hold today's values, the later ones
// yesterday's. Nothing is saved; every start begins with empty records.
//
// Threads: everything here runs on the control half with pbx_mutex held (the keep-alive task,
// the media-load tick, call control, web and mail code), except `get_media_load`, which any
// thread may call without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "core/str.h"
#include "core/timer.h"
#include "web/server/bitmap.h"

int const usage_slots = 240;  // six-minute slots of a day

// A day record of two counts per slot.
struct trunk_usage {
  int series1[usage_slots] = {};
  int series2[usage_slots] = {};
  int current_slot = 0;  // slot of the last stored sample

  // Stores the pair in the slot of the local time of `value` (nearest slot: minutes 0..2 give
  // slot 0, 3..8 slot 1 ...). In the slot of the previous sample each series keeps its larger
  // value; a new slot is overwritten. False, storing nothing, for 23:57 to 23:59, which round
  // to the next day. pbx_mutex held.
  bool set_max(int first, int second, uint32_t value);
  // The highest value of both series.
  int peak() const;
};

// Calls per trunk name; the empty name is the whole system (series1: call rows, series2: call
// rows without reference). Guarded by pbx_mutex.
extern std::map<str, trunk_usage> usage_by_trunk;
// Registrations (series1: rows without event package, series2: all rows). Guarded by pbx_mutex.
extern trunk_usage registration_usage;

void record_call_usage(str const& trunk, uint32_t value, int first, int second);
// `all` is the number of registration rows, `plain` those whose `event` is empty.
void record_registration_usage(uint32_t value, int all, int plain);
// Creates the entry of a name that has none (it then shows 0).
int trunk_usage_peak(str const& trunk);
int registration_usage_peak();

// The keep-alive task's usage sample: records the call and registration counts of the tables
// when no sample was taken yet or more than 240 seconds have passed since the last one. True
// when a sample was taken. pbx_mutex held.
bool keep_alive_usage_sample();

// ---- Media load sampler: one sample every 3 s, 120 per slot. All guarded by pbx_mutex.
extern int media_load_samples[120];
extern int media_load_sample_count;
extern int media_load_peak[usage_slots];
extern int media_load_average[usage_slots];
extern int media_load_slot;               // the slot being filled; also the graphs' time marker
extern std::atomic<int> media_load_last;  // the last sample, read by any thread without a lock
extern timeout media_load_timer;

// Starts the sampler on http_thread_queue (once, when the main loop starts).
void start_media_load_sampling();
// The sampler's timer callback: takes one sample, closes a slot after 120, sends the day's
// performance mail when the slots wrap, and re-arms itself 3 s ahead.
void media_load_tick();
// The last media load sample in percent; any thread.
int get_media_load();

// BMP file bytes of the graphs.
str performance_graph_bmp();
str calls_graph_bmp(str const& trunk);
str registrations_graph_bmp();
// The grid every graph is drawn on (241 x 101, 4 bits), built on first use.
bitmap const& usage_graph_template();

// ---- Seams. Registered at start-up before any worker thread exists; read without a lock.

// The wall clock in seconds since 1970; time() unless replaced (tests).
extern uint32_t (*usage_clock)();
// The media thread's busy share in percent since the previous call. Null: 0.
extern int (*media_load_reader)();
// Queues the daily performance mail to an address list with the three graphs as
// "performance.bmp", "calls.bmp" and "registrations.bmp". Null: no mail.
extern void (*performance_mail_sender)(str const& addresses, str const& performance,
                                       str const& calls, str const& registrations);
