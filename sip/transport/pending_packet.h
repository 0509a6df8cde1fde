// Pending packets: every SIP request or response the server half sends, from `send_packet`
// until its transaction is over and the purge erases it.
//
// A packet is named by its number, negative and counting down from -1 over the whole run (log
// lines show it negated). Timer callbacks and other threads carry the number, never a pointer
// or iterator, and look the packet up again; a packet that is gone is harmless.
//
// Route steps are texts of blank-separated words whose first word names the step: "udp",
// "tcp" or "tls" followed by an address and a port (a direct step, sent by the transport
// steps); "url" followed by a URI; "enum", "naptr", "naptrs" followed by a domain; "srv"
// followed by a transport and a service name; "a" and "aaaa" followed by a transport, a host
// and a port. The first step of `route_steps` runs next; a step that resolves puts its results
// at the front.
//
// Everything here is used only under srv_run_mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/str.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/transport_type.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/kept_texts.h"

class pending_packet;

// When a pending packet's retransmission or the end of its transaction is due. A packet carries
// no timer object of its own: packets are made and answered by the thousand a second, and each
// timer's arming and cancelling took the timer lock and moved entries of the SIP timer heap.
// Instead the due time is kept here, and an entry (due time, packet number) waits in one queue
// of due times per length of time, in order, behind a single timer on sip_thread_queue that
// follows their earliest (see arm_retransmission and arm_transaction_end). Cancelling only
// clears the due time: the queue's entry no longer matches it and is passed over when reached.
class packet_timer {
public:
  [[nodiscard]] bool is_armed() const { return due_ != 0; }
  void cancel() { due_ = 0; }
  // The due time on the rtimestamp clock; 0 when none is due.
  [[nodiscard]] int64_t due() const { return due_; }
  // Due time minus now, rounded to ms; 0 when none is due. As timeout::ms_left.
  [[nodiscard]] int64_t ms_left() const;
  // (ms_left + 500) / 1000; 0 when none is due.
  [[nodiscard]] int64_t seconds_left() const;

private:
  friend void arm_retransmission(int32_t number, pending_packet& packet);
  friend void arm_transaction_end(int32_t number, pending_packet& packet);
  int64_t due_ = 0;
};

class pending_packet {
public:
  pending_packet();
  pending_packet(pending_packet const&) = delete;
  pending_packet& operator=(pending_packet const&) = delete;

  // The status and reason of the local final response the caller gets if the packet fails.
  void set_failure(int code, str const& reason);

  // A request as the caller handed it to send_packet, for sending it again with credentials
  // when it is challenged; null for an ACK and a request without credentials (`auth_user`
  // empty), which answer no challenge, and for a response, which is never sent again that way.
  // Read only (a retry works on a copy); the caller of send_packet_shared holds it too.
  std::shared_ptr<sip_message const> original;
  str sent_text;                // the text last written to the network
  sip_message message;          // the prepared copy: CSeq, branch and top Via applied
  int32_t route_passes = 0;     // route steps run; routing ends the packet above 50
  bool answered = false;        // a final response (or, for a response, its ACK) arrived
  str socket;                   // key of the UDP socket or connection it leaves on
  ip_port destination;          // address and port of the current direct step
  transport_type transport;     // transport of the current direct step; none before
  bool retransmit = false;      // repeated while it travels over UDP
  route_step_list route_steps;  // steps still to try, first to last
  // Due 500 ms times `multiplier` after the last sending (arm_retransmission).
  packet_timer retransmission_timer;
  int32_t multiplier = 0;  // 1 when sent, doubled per retransmission
  bool finished = false;   // the transaction is over; the purge may erase it
  rtimestamp created;
  packet_timer transaction_timer;
  // The transaction's end and the seconds it is armed for: as last armed, or as noted since
  // for a record that takes over the packet's end (arm_transaction_end arms the timer for it).
  rtimestamp transaction_due;
  int32_t transaction_seconds = 0;
  int32_t failure_code = 404;
  str failure_reason;
  // A final error response to an INVITE over UDP, repeated until its ACK: one of the few that
  // unacknowledged_answer_capacity bounds.
  bool awaits_ack = false;
};

using pending_map = std::map<int32_t, pending_packet>;
using pending_entry = pending_map::iterator;

// The packets of one call by number, ascending (newest first), under its Call-ID.
using pending_call_entry = std::pair<str const, std::vector<int32_t>>;

// What a packet keeps for its last seconds once it is answered (or, for an ACK, sent over
// UDP): what the readers of those seconds need and nothing else. Its number stays, in the
// lookup by Call-ID too; the packet itself (over two kilobytes with its message) is freed at
// the answer, while it is still in the cache, and the purge 32 s later touches only this.
// The readers: the matching of responses, ACKs and repetitions (with the sent text of a
// response or an ACK over UDP, sent again for a repetition), the supersession of a response,
// the step of a CANCEL, the end of a PRACKed provisional response, a late challenge (the
// request as given), the unacknowledged answers and the status text.
class answered_packet {
public:
  answered_packet() = default;
  answered_packet(answered_packet const&) = delete;
  answered_packet& operator=(answered_packet const&) = delete;

  // The texts kept, one after another in `texts`.
  enum field : uint8_t {
    method,        // of a request
    cseq_method,
    shown,         // the Request-URI of a request, the reason of a response (status text)
    from_tag,
    via_branch,    // of a request: a CANCEL takes it
    top_via,       // of a response: a newer response of its transaction supersedes it
    socket,        // key of the UDP socket or connection it left on
    field_count
  };
  [[nodiscard]] str text(field f) const;  // a copy
  [[nodiscard]] bool text_equals(field f, str const& value) const;
  // A copy of the text kept to send again; empty when none is kept.
  [[nodiscard]] str sent_text() const;
  [[nodiscard]] ip_port destination() const;
  [[nodiscard]] str call_id() const;

  std::shared_ptr<sip_message const> original;  // as pending_packet::original
  // The texts, in a store of the records' texts: the one sent, kept only for a response or an
  // ACK over UDP, and the fields, one after another.
  kept_text sent;
  kept_text texts;
  // Its end (the transaction timer's), on the rtimestamp clock; 0 when none is due. Records
  // carry no timer of their own: see arm_answered_end.
  int64_t end_due = 0;
  uint16_t ends[field_count] = {};
  uint32_t cseq = 0;
  int32_t status = 0;
  int32_t via_count = 0;
  int32_t port_index = -1;  // the message's call port, for the trace of a resent answer
  transport_type transport;
  uint16_t port = 0;  // of the destination
  uint8_t address_length = 0;
  uint8_t address[16] = {};
  bool request = false;
  bool answered = false;
  bool finished = false;
  bool awaits_ack = false;
  pending_call_entry* call = nullptr;  // its entry in the lookup by Call-ID; null without one
};

// The record of an answered packet; null when `number` has none (it is pending or gone).
// Guarded by srv_run_mutex.
[[nodiscard]] answered_packet* find_answered_packet(int32_t number);
// How many answered packets are kept.
[[nodiscard]] size_t answered_packet_count();
// Calls `visit` for every answered packet, in no particular order; `visit` adds and erases
// none. For the status text and the rare walks of every packet.
void answered_packets_for_each(std::function<void(int32_t, answered_packet&)> const& visit);
// Moves what the last seconds of an answered packet (or an ACK sent over UDP) read into its
// record and frees the packet, whose timers go with it (the end of an armed transaction timer
// moves to the record). Nothing for a packet with route steps left. The caller uses no
// reference to the packet afterwards. Without `keep_request` the request as given goes with
// the packet.
void keep_answered_record(int32_t number, bool keep_request = true);

// Ends the record of packet `number` at `due` (packet_end_time(seconds)), as its transaction
// timer would, replacing an end due before. Records end in the tens of thousands at once while
// calls run, all after the same few lengths of time: their ends wait in one queue per length,
// in order of due time, and a single timer on sip_thread_queue follows the earliest, instead
// of a timer object and a heap entry per record. At its end a record goes through
// pending_packet_timeout, as with a timer. Caller holds srv_run_mutex.
void arm_answered_end(int32_t number, answered_packet& record, rtimestamp due, int seconds);
// Arms the packet's retransmission for 500 ms times its multiplier from now (RFC 3261
// 17.1.2.2), replacing one due before; at its time resend_packet(number) runs, as a timer's
// callback would. Caller holds srv_run_mutex.
void arm_retransmission(int32_t number, pending_packet& packet);
// Arms the packet's transaction timer for packet.transaction_due, which packet.transaction_seconds
// names the length of (the queue it waits in), replacing one due before; at its time
// pending_packet_timeout(number) runs. A record that takes over the packet's end takes over
// its queue entry too. Caller holds srv_run_mutex.
void arm_transaction_end(int32_t number, pending_packet& packet);
// The record ends at no time (its queue entry, found later, is passed over).
void cancel_answered_end(answered_packet& record);
// Seconds until the record's end, rounded as timeout::seconds_left; 0 when none is due.
[[nodiscard]] int64_t answered_seconds_left(answered_packet const& record);

// Ascending key order visits the newest packet first. Guarded by srv_run_mutex.
extern pending_map pending_packets;
// Decremented before each use: -1, -2, ... Guarded by srv_run_mutex.
extern int32_t pending_packet_counter;

// Final error responses to INVITEs over UDP wait for their ACK up to 32 s, each with its whole
// message: a flood of INVITEs that never acknowledges would hold memory in proportion to its
// rate. At most this many wait at once (about 4 KB each); past it the oldest stops being
// repeated and is finished early (an ACK still ends nothing that matters then). Tests make it
// smaller. Guarded by srv_run_mutex, as is the count of those finished early.
extern int32_t unacknowledged_answer_capacity;
extern int64_t unacknowledged_answers_dropped;
// How many wait now.
int32_t unacknowledged_answer_count();

// Creates the entry of a new packet and returns its number.
int32_t new_pending_packet();
// Enters the packet's message Call-ID in the lookup by Call-ID (once its message is stored).
void index_pending_packet(int32_t number);
// The numbers of the stored packets whose message has this Call-ID, newest first.
std::vector<int32_t> pending_packets_of_call(str const& call_id);
// Erases an entry (its timers are destroyed with it) and its Call-ID index entry.
void erase_pending_packet(pending_entry entry);
// The same for an answered packet's record.
void erase_answered_packet(int32_t number);
// Empties the table, the answered packets and the index without any local response (reset of
// the server half).
void clear_pending_packets();
// Marks a packet finished (once) and queues it for the purge, which erases finished packets
// wherever they sit in the table: a few long transactions at the old end must not keep every
// newer finished packet in memory until they end.
void mark_packet_finished(int32_t number, pending_packet& packet);
void mark_packet_finished(int32_t number, answered_packet& packet);
// The end of a packet's time, `seconds` from now rounded up to the next quarter second of the
// clock. Packets end in a steady stream while calls run, and each end due alone would wake the
// SIP timer thread for a few microseconds of work; rounded, one wake-up ends all that fall in
// its quarter. A packet lasts at most that much longer.
[[nodiscard]] rtimestamp packet_end_time(int seconds);
// Erases up to `limit` packets finished since they were marked, oldest first, never the
// newest packet of the table (answered ones with their record).
void erase_finished_packets(int limit);

// The transaction key of a message: md5_hex of the Call-ID, a blank, the top Via "branch"
// followed by a blank when there is one, the CSeq number and the method ("INVITE" when
// `invite_transaction` is set).
[[nodiscard]] str sip_transaction_key(sip_message const& message);

// Sends a request or response: assigns a request's CSeq, adds the top Via with its branch,
// chooses the route steps, stores the packet with its transaction timer and starts routing.
// A message whose socket key names an existing connection is written to it at once. The caller
// keeps `message`. Caller holds srv_run_mutex.
void send_packet(sip_message const& message);
// The same for a message the caller no longer needs: a response, an ACK and a request without
// credentials are sent without a copy; another request with one copy fewer.
void send_packet(sip_message&& message);
// The same for a request the caller keeps as it gave it: the packet shares `message` as its
// request to send again with credentials instead of copying it. The caller changes nothing of
// it afterwards but its CSeq, which a retry numbers anew. Caller holds srv_run_mutex.
void send_packet_shared(std::shared_ptr<sip_message const> const& message);
// The same with `working`, an equal copy of `*message` the caller no longer needs, taken as the
// packet's copy to change on the way out instead of making one.
void send_packet_shared(std::shared_ptr<sip_message const> const& message, sip_message&& working);

// Sends the final answer to a non-INVITE request that send_packet would send once over UDP and
// keep for the request's repetitions, written straight from the request's fields (answer_text)
// instead of from the answer's record; the same bytes go to the same place. False, with nothing
// sent, when the answer would take another way: the caller then sends the record. Fills the
// answer's top Via and socket key. Caller holds srv_run_mutex.
// A 100 to an INVITE (no contacts, headers or Expires) goes the same way: it is never repeated
// on its own timer, and the INVITE's entry in the repetition store keeps it for the INVITE's
// repetitions until a later response to it takes over.
[[nodiscard]] bool send_kept_answer(sip_message const& request, answer_fields& answer);

// Sends the answer sip_message(status, reason, request) would be, with nothing added: by
// send_kept_answer when it can, else as that record through send_packet. Caller holds
// srv_run_mutex.
void send_answer(sip_message const& request, int status, str const& reason);

// Text of a direct step: transport word, address (IPv6 in brackets) and port.
str direct_step_text(transport_type transport, ip_port const& destination);
// The route text of a packet for `preset_route`: transport, address, port and socket key.
str packet_route_text(pending_packet const& packet);
str packet_route_text(answered_packet const& packet);
