/*
 * Builds a plain text report of container sizes, table statistics and string memory, one "name:
 * value" line for each figure. Two constant arrays fix the order and wording of most lines, and
 * the dump walks them in turn, then appends the string memory figures. A container figure comes
 * either from a function named in the array or from a slot that the container's owner fills in
 * `container_size_sources`. Three of those slots can also be read singly through the count
 * functions.
 */
#include "system/statistics_dump.h"

#include "bus/bus.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "crypto/tls.h"
#include "net/http_client.h"
#include "net/network_config.h"
#include "records/cdr_record_writer.h"
#include "store/schema.h"
#include "store/table.h"

// Indexed by the size_ constants; static storage starts with each slot null, which means that no
// owner has registered a size function yet.
int (*container_size_sources[container_size_source_count])() = {};

namespace {

// Reads one slot, giving 0 while it is null; the dump leaves the line out in that case.
int registered_size(int index) {
  int (*source)() = container_size_sources[index];
  return source ? source() : 0;
}

// These small wrappers give member calls, atomics and wider counts the plain `int (*)()` shape
// that the `direct` field needs.
int sip_queue_size() { return sip_thread_queue.size(); }
int rtp_queue_size() { return rtp_thread_queue.size(); }
int http_queue_size() { return http_thread_queue.size(); }
// Relaxed loads are enough because each count is printed alone and no other data is read on the
// strength of it.
int callbacks_alive() { return callback_objects.load(std::memory_order_relaxed); }
int timeouts_alive() { return timeout_objects.load(std::memory_order_relaxed); }
int log_list_size() { return log_entries_count(); }
// Network-triggered events the bus dropped over its bound since start.
int bus_events_dropped() { return int(ctrl_queue_dropped.load(std::memory_order_relaxed)); }
// The call record writer: records waiting for it, and records and batches written since start.
int clamped(int64_t count) { return count > INT32_MAX ? INT32_MAX : int(count); }
// A total beyond the int range is printed as its maximum, so 3000000000 shows as 2147483647 and
// does not turn negative.
int cdr_records_written() { return clamped(cdr_writer_written()); }
int cdr_batches_written() { return clamped(cdr_writer_batches()); }

// One container line: either a counter registered by the owner (`source` >= 0) or one that this
// library can read itself (`direct`).
struct container_line {
  char const* format;
  // Index into `container_size_sources`, or -1 when `direct` is set; -1 must never be used as an
  // index.
  int source;
  int (*direct)();
};

// The report prints these in array order. Each format must hold exactly one %d, since one int is
// passed to it.
container_line const container_lines[] = {
    {"call_port_index: %d\r\n", size_call_port_index, nullptr},
    {"call_port_index2: %d\r\n", size_call_port_index2, nullptr},
    {"sip_connections: %d\r\n", size_sip_connections, nullptr},
    {"ip_adr_cache: %d\r\n", -1, local_address_cache_size},
    {"reg_ins: %d\r\n", size_reg_ins, nullptr},
    {"ipadr2regs: %d\r\n", size_ipadr2regs, nullptr},
    {"confmixs: %d\r\n", size_confmixs, nullptr},
    {"sip_connection_objects: %d\r\n", size_sip_connection_objects, nullptr},
    {"pending_packets: %d\r\n", size_pending_packets, nullptr},
    {"received_packets: %d\r\n", size_received_packets, nullptr},
    {"dirty_hosts: %d\r\n", size_dirty_hosts, nullptr},
    {"srvtrunks: %d\r\n", size_srvtrunks, nullptr},
    {"log_entries: %d\r\n", -1, log_list_size},
    {"dialog_cseqs: %d\r\n", size_dialog_cseqs, nullptr},
    {"srv_queue: %d\r\n", -1, srv_queue_size},
    {"publishers: %d\r\n", size_publishers, nullptr},
    {"moh_rtps: %d\r\n", size_moh_rtps, nullptr},
    {"media_socket_pool: %d\r\n", size_media_socket_pool, nullptr},
    {"tls_sessions: %d\r\n", -1, tls_session_count},
    {"ringtone_entries: %d\r\n", size_ringtone_entries, nullptr},
    {"pnp_ua: %d\r\n", size_pnp_ua, nullptr},
    {"pnp_entries: %d\r\n", size_pnp_entries, nullptr},
    {"ctrl_queue: %d\r\n", -1, ctrl_queue_length},
    {"ctrl_queue_dropped: %d\r\n", -1, bus_events_dropped},
    {"sessions: %d\r\n", size_sessions, nullptr},
    {"web_requests: %d\r\n", -1, http_client_request_count},
    {"web_responses: %d\r\n", -1, http_client_result_count},
    {"sip_thread_queue: %d\r\n", -1, sip_queue_size},
    {"rtp_thread_queue: %d\r\n", -1, rtp_queue_size},
    {"http_thread_queue: %d\r\n", -1, http_queue_size},
    {"callback_objects: %d\r\n", -1, callbacks_alive},
    {"timeout_objects: %d\r\n", -1, timeouts_alive},
    {"cdr_writer_waiting: %d\r\n", -1, cdr_writer_waiting},
    {"cdr_writer_written: %d\r\n", -1, cdr_records_written},
    {"cdr_writer_batches: %d\r\n", -1, cdr_batches_written},
};

struct table_line {
  // Must hold exactly one %s, which receives the text from the table's `stats_text`.
  char const* format;
  table* object;
};

// The configuration and call tables; sql, rates, trunk_cdr, accesslist, email_templates, macs
// and cells are left out on purpose (fixed or derived content).
table_line const table_lines[] = {
    {"domains: %s\r\n", &domains},
    {"domain_alias: %s\r\n", &domain_alias},
    {"users: %s\r\n", &users},
    {"user_alias: %s\r\n", &user_alias},
    {"extensions: %s\r\n", &extensions},
    {"attendants: %s\r\n", &attendants},
    {"auto_callbacks: %s\r\n", &auto_callbacks},
    {"callingcards: %s\r\n", &callingcards},
    {"hunts: %s\r\n", &hunts},
    {"hoots: %s\r\n", &hoots},
    {"srvflags: %s\r\n", &srvflags},
    {"ivrnodes: %s\r\n", &ivrnodes},
    {"acds: %s\r\n", &acds},
    {"conferences: %s\r\n", &conferences},
    {"schedules: %s\r\n", &schedules},
    {"wipers: %s\r\n", &wipers},
    {"registrations: %s\r\n", &registrations},
    {"regidx: %s\r\n", &regidx},
    {"dial_plan: %s\r\n", &dial_plan},
    {"dial_plan_entry: %s\r\n", &dial_plan_entry},
    {"calls: %s\r\n", &calls},
    {"cdr: %s\r\n", &cdr},
    {"messages: %s\r\n", &messages},
    {"adrbook: %s\r\n", &adrbook},
    {"trunks: %s\r\n", &trunks},
    {"colines: %s\r\n", &colines},
    {"lamps: %s\r\n", &lamps},
    {"mohs: %s\r\n", &mohs},
    {"button_lists: %s\r\n", &button_lists},
    {"buttons: %s\r\n", &buttons},
    {"pnp_parms: %s\r\n", &pnp_parms},
};

}  // namespace

// These three read the same slots as the dump, so a caller sees the figure the report would print,
// or 0 where the report has no line.
int pnp_entries_count() { return registered_size(size_pnp_entries); }
int ringtone_entries_count() { return registered_size(size_ringtone_entries); }
int pnp_ua_count() { return registered_size(size_pnp_ua); }

str statistics_dump() {
  // The table statistics below are read in place, so the caller must already hold pbx_mutex; this
  // function does not take it.
  assert_locked(pbx_mutex, "statistics_dump");
  str out;
  for (container_line const& line : container_lines) {
    // `direct` is tested first because such lines carry source -1, which would index before the
    // array. Otherwise a registered slot is called: if the one for `size_sessions` returns 3, the
    // line is "sessions: 3". A null slot adds nothing, so a missing line means not registered,
    // while a 0 is a real count.
    if (line.direct) {
      out += str_format(line.format, line.direct());
    } else if (container_size_sources[line.source]) {
      out += str_format(line.format, container_size_sources[line.source]());
    }
  }
  // The array holds only table addresses, so the statistics are those at the time of the call.
  for (table_line const& line : table_lines)
    out += str_format(line.format, line.object->stats_text());
  // String memory: bytes obtained for string blocks, and the blocks of each size class. Read
  // without str_mutex; each figure is one word and only grows.
  out += str_format("str_memory: %d\r\n", static_cast<int64_t>(allocated_memory));
  out += str_format("str_blocks: %s\r\n", str_memory_statistics());
  return out;
}
