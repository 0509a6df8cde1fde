// The main thread's loop: it serves the SNMP, SNTP and TFTP sockets and the listening web
// sockets under pbx_mutex, with a rate limit on the web connections of each source address
// (web_connection.h), until a stop is requested.
#pragma once

#include <atomic>
#include <vector>

#include "core/time_value.h"
#include "net/tcp_socket.h"

// Minimum milliseconds between two web connections of one busy source for a setting-82 text:
// 1000 divided by the rate when it is 1 or more, else 0 (no limit).
int accept_interval_of(str const& http_rate);

// Milliseconds accepts are still held back: 0 before the first accept, else the interval minus
// the time since the last accept (may be negative).
int64_t accept_wait_ms(int interval_ms, rtimestamp last_accept, rtimestamp now);

// Seconds from `unix_seconds` to the next 15-second boundary of the clock: 1 to 15, never 0.
int seconds_to_next_quarter_minute(int64_t unix_seconds);

// The control half's periodic task; runs on the control timer thread with pbx_mutex held and
// re-arms itself on the next 15-second boundary. `keep_alive_runs` counts its runs.
void keep_alive_timer();
extern std::atomic<int> keep_alive_runs;
// The wall clock the keep-alive task reads (milliseconds since 1970): time_of_day_milliseconds;
// tests may replace it.
extern int64_t (*keep_alive_clock)();

// Asks the main loop to return; safe in a signal handler. Before main_loop runs it only marks
// the request.
void request_main_loop_stop();

// Runs the loop on the calling thread until request_main_loop_stop. Takes pbx_mutex itself and
// releases it before it returns. Opens the web, SNMP and TFTP ports before its first pass; a
// web port that cannot be opened ends the process there (see listening_ports.h).
void main_loop();
