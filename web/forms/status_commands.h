// The status figures and the log view of the administration pages, as template commands:
//   {max_calls TRUNK} {max_registrations}  usage peaks of the day (whole system: empty TRUNK)
//   {cwd} {fsstat} {mac}                   working directory, its free space in percent, MACs
//   {uptime}                               local time, uptime, string memory, audio cache and
//                                          the detail that setting `extended_status` selects
//   {rlog}                                 the recent log lines as table rows
//   {num_regs} {registrations L1..L6}      the live registrations of the session's account, a
//                                          count and a table with translated headings
//   {packet_stat} {reset_ip_cache}         SIP message counters; forget the local addresses
//   {dnd ON OFF}                           the session account's do-not-disturb state
// ({list_access}, the access list rows, is among the option lists: web/forms/option_lists.h.)
// Nothing here checks the session's access level: the pages guard themselves. Web connection
// threads, pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// What only the start-up code knows; filled by system/ at start-up (null: the figure shows 0 or
// nothing).
struct status_sources {
  int (*trunk_usage_peak)(str const& trunk) = nullptr;
  int (*registration_usage_peak)() = nullptr;
  int64_t (*uptime_milliseconds)() = nullptr;
  str (*statistics_dump)() = nullptr;
};
extern status_sources status_source;

// "%d%%" of available x 100 / total, rounded down, in 64 bits; empty for a total of 0.
str free_space_text(uint64_t available, uint64_t total);
// The working directory; empty when the system cannot tell it.
str working_directory_text();
// "(uptime: %d days %s:%s:%s)" part: days, then two-digit hours, minutes, seconds.
str uptime_span_text(int64_t seconds);
// The log list as rows: "<tr><td>[level]&nbsp;YYYY/MM/DD&nbsp;hh:mm:ss:</td><td ...>text
// </td></tr>" per entry, and a second row for an extra text. Takes log_mutex.
str log_rows();

// Registers the commands above (start-up).
void register_status_commands();
