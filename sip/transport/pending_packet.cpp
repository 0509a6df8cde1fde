#include "sip/transport/pending_packet.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "core/ip_text.h"
#include "core/text_concat.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/str_format.h"
#include "core/text.h"
#include "crypto/md5.h"
#include "sip/syntax/sip_grammar.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/dns_route.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/repetition.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

pending_map pending_packets;
int32_t pending_packet_counter = 0;

// Pending packets by the Call-ID of their message, so that matching a response, a repetition
// or a CANCEL looks only at its own call instead of the whole table. A call has a handful of
// packets at a time: their numbers in ascending order (newest first) in one vector, where a
// set took a node from the allocator for each packet and gave it back at the purge, long after
// it had left the cache. Guarded by srv_run_mutex.
static std::unordered_map<str, std::vector<int32_t>> pending_by_call;
// Numbers of the packets finished since the purge last ran, oldest first.
static std::deque<int32_t> finished_numbers;
// Entries of erased packets, emptied, for the next packets: an entry holds a whole message
// (over two kilobytes), and taking it from the allocator and giving it back for every message
// sent cost more than the rest of creating a packet. At most spare_entry_limit wait, so a burst
// leaves little behind. Guarded by srv_run_mutex.
static std::vector<pending_map::node_type> spare_entries;
static constexpr size_t spare_entry_limit = 64;

int32_t unacknowledged_answer_capacity = 16384;
int64_t unacknowledged_answers_dropped = 0;
// Numbers of the packets that were marked awaits_ack, oldest first; the front entries that no
// longer await their ACK are dropped as new ones come, so it holds about 32 s of them.
static std::deque<int32_t> unacknowledged_numbers;
static int32_t unacknowledged_count = 0;

int32_t unacknowledged_answer_count() { return unacknowledged_count; }

static bool awaits_ack(int32_t number) {
  auto it = pending_packets.find(number);
  if (it != pending_packets.end()) return it->second.awaits_ack;
  answered_packet const* record = find_answered_packet(number);
  return record != nullptr && record->awaits_ack;
}

static void forget_unacknowledged(pending_packet& packet) {
  if (!packet.awaits_ack) return;
  packet.awaits_ack = false;
  unacknowledged_count--;
}

// Enters a new error response to an INVITE; the oldest waiting one is finished when too many
// wait.
static void track_unacknowledged(int32_t number, pending_packet& packet) {
  packet.awaits_ack = true;
  unacknowledged_count++;
  unacknowledged_numbers.push_back(number);
  while (!unacknowledged_numbers.empty()) {
    int32_t oldest = unacknowledged_numbers.front();
    bool live = awaits_ack(oldest);
    if (live && unacknowledged_count <= unacknowledged_answer_capacity) break;
    unacknowledged_numbers.pop_front();
    if (!live || oldest == number) continue;
    auto it = pending_packets.find(oldest);
    if (it != pending_packets.end()) {
      it->second.retransmission_timer.cancel();
      mark_packet_finished(oldest, it->second);
    } else {
      mark_packet_finished(oldest, *find_answered_packet(oldest));
    }
    if (unacknowledged_answers_dropped++ % 10000 == 0 && log_enabled(log_sip, 2))
      log_message(log_sip, 2,
                  str_format("SIP: %d error responses to INVITE wait for their ACK, no longer "
                             "repeating the oldest",
                             unacknowledged_answer_capacity));
  }
}

pending_packet::pending_packet() : failure_reason(c_not_found) { created.now(); }

void pending_packet::set_failure(int code, str const& reason) {
  failure_code = code;
  failure_reason = reason;
}

// ---- Answered packets ------------------------------------------------------------------------

// The records' texts (see kept_texts). Guarded by srv_run_mutex.
static kept_texts record_texts;

namespace {

// The records of answered packets in a pool whose free entries are used again, found by number
// through a flat table of (number, pool index) slots probed linearly, at most half full. The
// purge of a call's records 32 s later reads a slot and a record each, instead of a tree node
// and a whole packet.
class answered_table {
  struct slot {
    int32_t number = 0;  // 0: free (packet numbers are negative)
    int32_t index = 0;
  };

public:
  answered_packet* find(int32_t number) {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(number); slots_[i].number != 0; i = (i + 1) & mask_)
      if (slots_[i].number == number) return &pool_[size_t(slots_[i].index)];
    return nullptr;
  }

  // A new, empty record for `number`, which must not be in the table.
  answered_packet& add(int32_t number) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    int32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = int32_t(pool_.size());
      pool_.emplace_back();
    }
    size_t i = home(number);
    while (slots_[i].number != 0) i = (i + 1) & mask_;
    slots_[i] = slot{number, index};
    count_++;
    return pool_[size_t(index)];
  }

  void erase(int32_t number) {
    if (slots_.empty()) return;
    size_t i = home(number);
    while (slots_[i].number != 0 && slots_[i].number != number) i = (i + 1) & mask_;
    if (slots_[i].number == 0) return;
    int32_t const index = slots_[i].index;
    // Backward shift: a later slot of the cluster moves into the hole unless its home lies
    // cyclically in (hole, slot], where it would no longer be found.
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (slots_[j].number == 0) break;
      size_t const k = home(slots_[j].number);
      bool const stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].number = 0;
    count_--;
    // The record starts afresh for its next packet; its texts are let go now.
    answered_packet& record = pool_[size_t(index)];
    record_texts.let_go(record.sent);
    record_texts.let_go(record.texts);
    std::destroy_at(&record);
    std::construct_at(&record);
    free_.push_back(index);
  }

  size_t size() const { return count_; }

  void clear() {
    pool_.clear();
    free_.clear();
    std::vector<slot>().swap(slots_);
    mask_ = 0;
    count_ = 0;
  }

  // Calls f(number, record) for every record, in no particular order.
  template <class function>
  void for_each(function f) {
    for (slot const& s : slots_)
      if (s.number != 0) f(s.number, pool_[size_t(s.index)]);
  }

private:
  size_t home(int32_t number) const {
    return size_t((uint64_t(uint32_t(number)) * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
  }

  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    size_t const size = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(size, slot{});
    mask_ = size - 1;
    for (slot const& s : old) {
      if (s.number == 0) continue;
      size_t i = home(s.number);
      while (slots_[i].number != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::deque<answered_packet> pool_;  // records never move: a deque grows at its end in place
  std::vector<int32_t> free_;         // indices of free pool entries
  std::vector<slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace

// Guarded by srv_run_mutex.
static answered_table answered_packets;

answered_packet* find_answered_packet(int32_t number) { return answered_packets.find(number); }
size_t answered_packet_count() { return answered_packets.size(); }
void answered_packets_for_each(std::function<void(int32_t, answered_packet&)> const& visit) {
  answered_packets.for_each(visit);
}

str answered_packet::text(field f) const {
  int32_t const from = f == 0 ? 0 : ends[f - 1];
  int32_t const n = ends[f] - from;
  return n == 0 ? str() : str(record_texts.bytes(texts) + from, n);
}

bool answered_packet::text_equals(field f, str const& value) const {
  int32_t const from = f == 0 ? 0 : ends[f - 1];
  int32_t const n = ends[f] - from;
  return value.length() == n &&
         (n == 0 || std::memcmp(record_texts.bytes(texts) + from, value.peek(), size_t(n)) == 0);
}

str answered_packet::sent_text() const { return record_texts.copy(sent); }

ip_port answered_packet::destination() const {
  return ip_port(str(reinterpret_cast<char const*>(address), address_length), port);
}

str answered_packet::call_id() const { return call ? call->first : str(); }

// Each field's text and its end in the record's one text; false when they do not fit the
// offsets (the packet then stays whole).
static bool gather_texts(answered_packet& record, str const (&fields)[answered_packet::field_count]) {
  int64_t total = 0;
  for (str const& f : fields) total += f.length();
  if (total > UINT16_MAX) return false;
  if (total == 0) return true;
  // Filled in place.
  char* w = record_texts.make_room(int32_t(total), record.texts);
  if (w == nullptr) return false;
  int32_t at = 0;
  for (int f = 0; f < answered_packet::field_count; f++) {
    std::memcpy(w + at, fields[f].peek(), size_t(fields[f].length()));
    at += fields[f].length();
    record.ends[f] = uint16_t(at);
  }
  return true;
}

void keep_answered_record(int32_t number, bool keep_request) {
  auto entry = pending_packets.find(number);
  if (entry == pending_packets.end()) return;
  pending_packet& packet = entry->second;
  if (!packet.route_steps.empty() || packet.destination.address.length() > 16) return;
  sip_message const& m = packet.message;
  str const none;
  str const fields[answered_packet::field_count] = {
      m.request ? m.method : none,
      m.cseq_method,
      m.request ? m.request_uri.to_text() : m.reason,
      m.from.tag(),
      m.request ? m.via_branch : none,
      !m.request && !m.via.empty() ? m.via.front() : none,
      packet.socket};
  answered_packet& record = answered_packets.add(number);
  // A response or an ACK over UDP is sent again for a repetition of what it answers.
  bool const resent = (!m.request || m.method == m_ack) && packet.transport == transport_type::udp;
  if (!gather_texts(record, fields) ||
      (resent &&
       !record_texts.keep(packet.sent_text.peek(), packet.sent_text.length(), record.sent))) {
    answered_packets.erase(number);
    return;
  }
  record.request = m.request;
  record.cseq = m.cseq;
  record.status = m.status;
  record.via_count = int32_t(m.via.size());
  record.port_index = m.port_index;
  record.transport = packet.transport;
  record.port = uint16_t(packet.destination.port);
  record.address_length = uint8_t(packet.destination.address.length());
  std::memcpy(record.address, packet.destination.address.peek(), record.address_length);
  record.answered = packet.answered;
  record.finished = packet.finished;
  record.awaits_ack = packet.awaits_ack;
  if (keep_request) record.original = std::move(packet.original);
  // The record takes over the packet's queue entry when its end is still the one armed.
  if (packet.transaction_timer.is_armed()) {
    if (packet.transaction_timer.due() == packet.transaction_due.value)
      record.end_due = packet.transaction_due.value;
    else
      arm_answered_end(number, record, packet.transaction_due, packet.transaction_seconds);
  }
  auto call = pending_by_call.find(m.call_id);
  if (call != pending_by_call.end() &&
      std::binary_search(call->second.begin(), call->second.end(), number))
    record.call = &*call;
  // Freed now, while it is warm; its entry serves the next packet.
  pending_map::node_type spare = pending_packets.extract(entry);
  if (spare_entries.size() >= spare_entry_limit) return;
  std::destroy_at(&spare.mapped());
  std::construct_at(&spare.mapped());
  spare_entries.push_back(std::move(spare));
}

// ---- The due times of packets and records ----------------------------------------------------

namespace {

struct due_entry {
  int64_t due;  // rtimestamp value
  int32_t number;
};
// The entries armed for one length of time, in order of due time. An entry whose packet or
// record is gone, or is now due at another time, is passed over when reached.
struct due_queue {
  int64_t length = 0;
  std::deque<due_entry> entries;
};

// Queues of due times of one kind (retransmissions, or the ends of transactions) and the one
// timer on sip_thread_queue that follows their earliest live entry. Due times armed for one
// length of time come in the order they are armed, so each queue takes a new entry at its
// back; a handful of lengths are in use. `live` tells whether an entry is still its packet's
// due time; `fire` runs a due entry (checking it again: an earlier one may have changed it);
// `on_timer` is the timer's callback, which calls run_due. Guarded by srv_run_mutex.
class due_queues {
public:
  due_queues(bool (*live)(due_entry const&), void (*fire)(due_entry const&), void (*on_timer)())
      : live_(live), fire_(fire), on_timer_(on_timer) {}

  void add(int64_t length, int64_t due, int32_t number) {
    due_queue* queue = nullptr;
    for (due_queue& q : queues_)
      if (q.length == length) queue = &q;
    if (queue == nullptr) {
      queues_.emplace_back();
      queue = &queues_.back();
      queue->length = length;
    }
    std::deque<due_entry>& entries = queue->entries;
    due_entry const e{due, number};
    // Out of order only for a due time taken over from before (an ACK routed after a
    // look-up), which goes into its place.
    if (entries.empty() || entries.back().due <= e.due)
      entries.push_back(e);
    else
      entries.insert(
          std::upper_bound(entries.begin(), entries.end(), e,
                           [](due_entry const& x, due_entry const& y) { return x.due < y.due; }),
          e);
    if (timer_due_ == 0 || e.due < timer_due_) follow();
  }

  // The timer's work: runs every live entry due, earliest first over all queues, within the
  // half millisecond that the timer queue rounds its waits to, as a timer of each would.
  void run_due() {
    assert_locked(srv_run_mutex, "due_queues::run_due");
    timer_due_ = 0;
    running_ = true;
    int64_t const now = rtimestamp::current().value + rtimestamp::from_ms(1).value / 2;
    for (;;) {
      // By index: an entry's work may add a queue.
      size_t best = queues_.size();
      for (size_t k = 0; k < queues_.size(); k++) {
        std::deque<due_entry> const& q = queues_[k].entries;
        if (!q.empty() && q.front().due <= now &&
            (best == queues_.size() || q.front().due < queues_[best].entries.front().due))
          best = k;
      }
      if (best == queues_.size()) break;
      due_entry const e = queues_[best].entries.front();
      queues_[best].entries.pop_front();
      fire_(e);
    }
    running_ = false;
    follow();
  }

  void clear() {
    queues_.clear();
    timer_.cancel();
    timer_due_ = 0;
  }

private:
  // Arms the timer for the earliest live entry; the entries passed over on the way go, so that
  // a cancelled due time does not wake the timer thread.
  void follow() {
    if (running_) return;
    int64_t earliest = 0;
    for (due_queue& q : queues_) {
      while (!q.entries.empty() && !live_(q.entries.front())) q.entries.pop_front();
      if (!q.entries.empty() && (earliest == 0 || q.entries.front().due < earliest))
        earliest = q.entries.front().due;
    }
    if (earliest == timer_due_) return;
    timer_due_ = earliest;
    if (earliest == 0)
      timer_.cancel();
    else
      timer_.start_at(sip_thread_queue, rtimestamp(earliest), callback(on_timer_));
  }

  bool (*live_)(due_entry const&);
  void (*fire_)(due_entry const&);
  void (*on_timer_)();
  std::vector<due_queue> queues_;
  timeout timer_;
  int64_t timer_due_ = 0;  // 0: not armed
  bool running_ = false;   // in run_due, which arms the timer once at its end
};

// A transaction's end is its pending packet's, or that of the record that took it over.
bool transaction_end_live(due_entry const& e) {
  if (answered_packet const* record = answered_packets.find(e.number))
    return record->end_due == e.due;
  auto it = pending_packets.find(e.number);
  return it != pending_packets.end() && it->second.transaction_timer.due() == e.due;
}

void fire_transaction_end(due_entry const& e) {
  if (answered_packet const* record = answered_packets.find(e.number)) {
    if (record->end_due == e.due) pending_packet_timeout(e.number);
    return;
  }
  auto it = pending_packets.find(e.number);
  if (it == pending_packets.end() || it->second.transaction_timer.due() != e.due) return;
  it->second.transaction_timer.cancel();
  pending_packet_timeout(e.number);
}

bool retransmission_live(due_entry const& e) {
  auto it = pending_packets.find(e.number);
  return it != pending_packets.end() && it->second.retransmission_timer.due() == e.due;
}

void fire_retransmission(due_entry const& e) {
  auto it = pending_packets.find(e.number);
  if (it == pending_packets.end() || it->second.retransmission_timer.due() != e.due) return;
  it->second.retransmission_timer.cancel();
  resend_packet(e.number);
}

void run_transaction_ends();
void run_retransmissions();

// The ends of transactions by their seconds (a handful: the transaction time, 32 s after an
// answer, 1 s for MESSAGE and NOTIFY, 180 s while an INVITE rings), pending packets' and
// records' alike; the retransmissions by their interval (500 ms doubled up to 16 s).
due_queues transaction_ends(transaction_end_live, fire_transaction_end, run_transaction_ends);
due_queues retransmissions(retransmission_live, fire_retransmission, run_retransmissions);

void run_transaction_ends() { transaction_ends.run_due(); }
void run_retransmissions() { retransmissions.run_due(); }

}  // namespace

int64_t packet_timer::ms_left() const {
  if (due_ == 0) return 0;
  return rtimestamp::ms_since(rtimestamp(due_), rtimestamp::current());
}

int64_t packet_timer::seconds_left() const {
  if (due_ == 0) return 0;
  return (ms_left() + 500) / 1000;
}

void arm_retransmission(int32_t number, pending_packet& packet) {
  int64_t const length =
      rtimestamp::from_ms(int64_t(retransmission_base_ms) * packet.multiplier).value;
  packet.retransmission_timer.due_ = rtimestamp::current().value + length;
  retransmissions.add(length, packet.retransmission_timer.due_, number);
}

void arm_transaction_end(int32_t number, pending_packet& packet) {
  packet.transaction_timer.due_ = packet.transaction_due.value;
  transaction_ends.add(packet.transaction_seconds, packet.transaction_due.value, number);
}

void arm_answered_end(int32_t number, answered_packet& record, rtimestamp due, int seconds) {
  record.end_due = due.value;
  transaction_ends.add(seconds, due.value, number);
}

void cancel_answered_end(answered_packet& record) { record.end_due = 0; }

int64_t answered_seconds_left(answered_packet const& record) {
  if (record.end_due == 0) return 0;
  int64_t const ms = rtimestamp::ms_since(rtimestamp(record.end_due), rtimestamp::current());
  return (ms + 500) / 1000;
}

static void unindex(pending_call_entry* call, int32_t number) {
  if (call == nullptr) return;
  std::vector<int32_t>& numbers = call->second;
  auto at = std::lower_bound(numbers.begin(), numbers.end(), number);
  if (at != numbers.end() && *at == number) numbers.erase(at);
  if (numbers.empty()) pending_by_call.erase(pending_by_call.find(call->first));
}

void erase_answered_packet(int32_t number) {
  answered_packet* record = answered_packets.find(number);
  if (record == nullptr) return;
  if (record->awaits_ack) {
    record->awaits_ack = false;
    unacknowledged_count--;
  }
  unindex(record->call, number);
  answered_packets.erase(number);
}

int32_t new_pending_packet() {
  // Numbers stay negative, and logs show them negated: after 2^31 - 1 packets they start
  // again at -1.
  pending_packet_counter =
      pending_packet_counter <= INT32_MIN + 1 ? -1 : pending_packet_counter - 1;
  int32_t number = pending_packet_counter;
  if (spare_entries.empty()) {
    pending_packets.try_emplace(number);
    return number;
  }
  pending_map::node_type entry = std::move(spare_entries.back());
  spare_entries.pop_back();
  entry.key() = number;
  entry.mapped().created.now();
  // The newest number is the lowest, so it goes first unless the numbers wrapped.
  pending_packets.insert(pending_packets.begin(), std::move(entry));
  return number;
}

void index_pending_packet(int32_t number) {
  auto it = pending_packets.find(number);
  if (it == pending_packets.end() || it->second.message.call_id.is_empty()) return;
  str const& call_id = it->second.message.call_id;
  auto call = pending_by_call.find(call_id);
  // A Call-ID's key is a copy of its own: the message's is mostly a view of a datagram it
  // answers, which the key would keep alive for as long as the call's records stay.
  if (call == pending_by_call.end())
    call = pending_by_call.emplace(own_text(call_id), std::vector<int32_t>()).first;
  std::vector<int32_t>& numbers = call->second;
  if (numbers.empty()) numbers.reserve(8);
  auto at = std::lower_bound(numbers.begin(), numbers.end(), number);
  if (at == numbers.end() || *at != number) numbers.insert(at, number);
}

std::vector<int32_t> pending_packets_of_call(str const& call_id) {
  auto it = pending_by_call.find(call_id);
  if (it == pending_by_call.end()) return {};
  return it->second;
}

void erase_pending_packet(pending_entry entry) {
  forget_unacknowledged(entry->second);
  auto it = pending_by_call.find(entry->second.message.call_id);
  if (it != pending_by_call.end()) {
    std::vector<int32_t>& numbers = it->second;
    auto at = std::lower_bound(numbers.begin(), numbers.end(), entry->first);
    if (at != numbers.end() && *at == entry->first) numbers.erase(at);
    if (numbers.empty()) pending_by_call.erase(it);
  }
  if (spare_entries.size() >= spare_entry_limit) {
    pending_packets.erase(entry);
    return;
  }
  pending_map::node_type spare = pending_packets.extract(entry);
  // Emptied now, so that a spare entry holds no message, text or armed timer.
  pending_packet& packet = spare.mapped();
  std::destroy_at(&packet);
  std::construct_at(&packet);
  spare_entries.push_back(std::move(spare));
}

void clear_pending_packets() {
  pending_packets.clear();
  answered_packets.clear();
  record_texts.clear();
  transaction_ends.clear();
  retransmissions.clear();
  spare_entries.clear();
  pending_by_call.clear();
  finished_numbers.clear();
  unacknowledged_numbers.clear();
  unacknowledged_count = 0;
}

void mark_packet_finished(int32_t number, pending_packet& packet) {
  forget_unacknowledged(packet);
  if (packet.finished) return;
  packet.finished = true;
  finished_numbers.push_back(number);
}

void mark_packet_finished(int32_t number, answered_packet& packet) {
  if (packet.awaits_ack) {
    packet.awaits_ack = false;
    unacknowledged_count--;
  }
  if (packet.finished) return;
  packet.finished = true;
  finished_numbers.push_back(number);
}

void erase_finished_packets(int limit) {
  if (pending_packets.empty() && answered_packets.size() == 0) {
    finished_numbers.clear();
    return;
  }
  for (int i = 0; i < limit && !finished_numbers.empty(); i++) {
    int32_t number = finished_numbers.front();
    if (!pending_packets.empty() && number == pending_packets.begin()->first) return;
    finished_numbers.pop_front();
    auto it = pending_packets.find(number);
    if (it != pending_packets.end()) {
      if (it->second.finished) erase_pending_packet(it);
    } else if (answered_packet* record = answered_packets.find(number)) {
      if (record->finished) erase_answered_packet(number);
    }
  }
}

str sip_transaction_key(sip_message const& message) {
  str text = message.call_id + str::space;
  if (!message.via.empty()) {
    str branch = sip_param_value(message.via.front(), c_branch);
    if (!branch.is_empty()) text += branch + str::space;
  }
  text += str(int(message.cseq), 0);
  text += message.invite_transaction ? m_invite : message.method;
  return md5_hex(text);
}

str direct_step_text(transport_type transport, ip_port const& destination) {
  return concat_text(
      {transport.text(), " ", ip_address_text(destination.address, true), " ", destination.port});
}

str packet_route_text(answered_packet const& packet) {
  return concat_text({packet.transport.text(), " ",
                      ip_address_text(packet.destination().address, true), " ",
                      packet.destination().port, " ", packet.text(answered_packet::socket)});
}

str packet_route_text(pending_packet const& packet) {
  return concat_text({packet.transport.text(), " ",
                      ip_address_text(packet.destination.address, true), " ",
                      packet.destination.port, " ", packet.socket});
}

rtimestamp packet_end_time(int seconds) {
  int64_t const grid = rtimestamp::from_ms(250).value;
  int64_t const due = rtimestamp::current().value + rtimestamp::from_seconds(seconds).value;
  return rtimestamp((due + grid - 1) / grid * grid);
}

// Every packet has one: the 408 of an unanswered request, the end of a response's wait for its
// ACK, and otherwise the purge of a packet nobody answers (an ACK, a superseded provisional
// response).
static void arm_transaction_timer(pending_packet& packet, int32_t number, int seconds) {
  if (seconds < 1) seconds = default_transaction_seconds;
  packet.transaction_due = packet_end_time(seconds);
  packet.transaction_seconds = seconds;
  arm_transaction_end(number, packet);
}

static str new_via(char const* prefix, str const& branch) {
  return concat_text({prefix, "{x-pre-adr}:{x-pre-port}", branch, c_rport_param});
}

static void set_branch(sip_message& w) {
  w.via_branch = ";branch=z9hG4bK-" + sip_transaction_key(w);
}

// A message for an existing TCP or TLS connection goes out at once; the entry carries only
// the transaction timer.
static void send_on_connection(sip_message& w, ip_port const& peer, bool tls) {
  assert_locked(srv_run_mutex, "sip_connections");
  sip_transmit++;
  int32_t number = new_pending_packet();
  pending_packet& packet = pending_packets.find(number)->second;
  packet.multiplier = 1;
  transport_type transport = tls ? transport_type::tls : transport_type::tcp;
  if (w.request) {
    w.cseq = uint32_t(next_cseq(w.method, w.call_id));
    set_branch(w);
    w.via.insert(w.via.begin(), new_via(tls ? "SIP/2.0/TLS " : "SIP/2.0/TCP ", w.via_branch));
  }
  packet.retransmit = w.request && w.method != m_ack;
  arm_transaction_timer(packet, number, w.transaction_timeout);
  str text = w.to_text(peer, transport);
  log_sip_message(w, peer, transport.text(), "Tx", text);
  (void)sip_connection_send(w.socket_key, text);
}

// The CANCEL goes first where its INVITE went, with the INVITE's branch (RFC 3261 9.1).
static void add_cancel_step(pending_packet& packet, sip_message& w) {
  for (int32_t n : pending_packets_of_call(w.call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) {
      answered_packet const* other = find_answered_packet(n);
      if (other == nullptr || !other->request || other->cseq != w.cseq ||
          !other->text_equals(answered_packet::from_tag, w.from.tag()) ||
          other->transport == transport_type::none)
        continue;
      packet.route_steps.push_back(direct_step_text(other->transport, other->destination()));
      w.via_branch = other->text(answered_packet::via_branch);
      return;
    }
    pending_packet const& other = it->second;
    if (!other.message.request || other.message.cseq != w.cseq ||
        other.message.from.tag() != w.from.tag() || other.transport == transport_type::none)
      continue;
    packet.route_steps.push_back(direct_step_text(other.transport, other.destination));
    w.via_branch = other.message.via_branch;
    return;
  }
}

static void add_address_steps(pending_packet& packet, str const& transport, str const& host,
                              str const& port) {
  packet.route_steps.push_back(concat_text({"aaaa ", transport, " ", host, " ", port}));
  packet.route_steps.push_back(concat_text({"a ", transport, " ", host, " ", port}));
}

// Loopback outbound proxy: straight to our own first UDP socket on the any or loopback address.
static void add_loopback_step(pending_packet& packet) {
  static str const loop4 = str(char(127), char(0), char(0), char(1));
  for (auto& [key, socket] : sip_udp_ports) {
    str bound = socket.bind_address();
    str v6_loop(char(0), 15);
    v6_loop.append_char(1);
    if (bound.length() != 16 && (is_any_address(bound) || bound == loop4)) {
      packet.route_steps.push_back(str_format("udp 127.0.0.1 %d", socket.local_port()));
      return;
    }
    if (bound.length() == 16 && (is_any_address(bound) || bound == v6_loop)) {
      packet.route_steps.push_back(str_format("udp ::1 %d", socket.local_port()));
      return;
    }
  }
}

// Chooses the target of a request without preset route; false when the route is settled.
static bool choose_target(pending_packet& packet, sip_message const& w, sip_uri& target) {
  if (!w.route.empty() && !w.strict_routing) {
    target = w.route.front().uri();
    return true;
  }
  if (w.outbound_proxy.is_empty()) {
    sip_uri const& ruri = w.request_uri;
    if (ruri.param("enum").equals_nocase_cstr("true")) {
      str domain = enum_domain(ruri.user(), ruri.host());
      if (!domain.is_empty()) {
        if (log_enabled(log_sip, 8))
          log_message(log_sip, 8, str_format("Converting phone %s into %s", ruri.user(), domain));
        packet.route_steps.push_back("enum " + domain);
        return false;
      }
    }
    target = ruri;
    return true;
  }
  if (w.outbound_proxy.equals_cstr("sip:loopback")) {
    add_loopback_step(packet);
    return false;
  }
  target.assign(w.outbound_proxy);
  if (target.scheme().is_empty()) target.set_scheme(c_sip);
  return true;
}

// Digits only, at least one.
static bool all_digits(str const& text) {
  char const* p = text.peek();
  char const* const end = p + text.length();
  if (p == end) return false;
  for (; p < end; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// A host that the "a" and "url" steps would take as an IPv4 address as it stands, without a
// look-up.
static bool literal_ipv4_host(str const& host) { return is_ipv4_quad(host) && !is_host_name(host); }

// The direct step that a URI's "url" step comes to at once when it names an IPv4 address and
// no transport: the transport of its scheme, the address, its port or the scheme's. Empty for
// any other URI (a name to look up, a transport parameter, a text with a blank, which the step
// would cut), which takes the "url" step.
static bool literal_url_parts(sip_uri const& target, bool& secure, str& host, str& port) {
  str const& text = target.to_text();
  if (memchr(text.peek(), ' ', size_t(text.length())) != nullptr ||
      memchr(text.peek(), '\r', size_t(text.length())) != nullptr ||
      memchr(text.peek(), '\n', size_t(text.length())) != nullptr)
    return false;
  host = target.host();
  if (!literal_ipv4_host(host) || !target.param(c_transport).is_empty()) return false;
  secure = target.scheme() == c_sips;
  port = target.port();
  if (!port.is_empty() && !all_digits(port)) return false;
  if (port.is_empty()) port = secure ? "5061" : "5060";
  return true;
}
static str literal_url_step(sip_uri const& target) {
  bool secure = false;
  str host, port;
  if (!literal_url_parts(target, secure, host, port)) return str();
  return concat_text({secure ? "tls " : "udp ", host, " ", port});
}

// The step of literal_url_step as its transport and destination, read as the direct step
// would read its text.
static bool literal_url_destination(sip_uri const& target, transport_type& transport,
                                    ip_port& destination) {
  bool secure = false;
  str host, port;
  if (!literal_url_parts(target, secure, host, port)) return false;
  destination.address = parse_ip_address(host);
  uint32_t value = 0;
  for (int32_t i = 0; i < port.length(); i++) value = value * 10 + uint32_t(port.char_at(i) - '0');
  destination.port = int(value);
  transport = secure ? transport_type::tls : transport_type::udp;
  return true;
}

// Runs a packet's first route step, given as its transport and destination instead of a step
// text at the front of its steps, as route_pending_packet runs a direct step; the steps after
// it run as usual when it passes the packet on. Not while a test routes the packets.
static void route_packet_at_once(int32_t number, pending_packet& packet, transport_type transport,
                                 ip_port const& destination) {
  if (log_enabled(log_sip, 9))
    log_message(log_sip, 9,
                str_format("Resolve %d: %s", -number, direct_step_text(transport, destination)));
  packet.route_passes++;
  if (!route_step_at_once(number, packet, transport, destination)) route_packet(number);
}

static void add_target_steps(pending_packet& packet, sip_uri const& target) {
  str maddr = target.param(c_maddr);
  if (maddr.is_empty()) {
    str direct = literal_url_step(target);
    packet.route_steps.push_back(direct.is_empty() ? "url " + target.to_text() : direct);
    return;
  }
  str transport = target.param(c_transport).to_lower();
  if (transport.is_empty()) transport = c_udp;
  str port = target.port();
  if (port.is_empty()) port = transport == "tls" ? "5061" : "5060";
  add_address_steps(packet, transport, maddr, port);
}

static void send_request(std::shared_ptr<sip_message const> original, sip_message& w) {
  w.cseq = uint32_t(next_cseq(w.method, w.call_id));
  char const* missing = w.from.uri().is_empty() ? "From"
                        : w.to.uri().is_empty() ? "To"
                        : w.call_id.is_empty()  ? "Call-ID"
                                                : nullptr;
  if (missing) {
    log_message(log_sip, 0, str_format("send_packet: %S missing %s", missing, w.call_id));
    return;
  }
  int32_t number = new_pending_packet();
  pending_packet& packet = pending_packets.find(number)->second;
  packet.multiplier = 1;
  packet.retransmit = w.method != m_ack;
  arm_transaction_timer(packet, number, w.transaction_timeout);
  set_branch(w);
  bool settled = false;
  if (!w.preset_route.is_empty()) {
    packet.route_steps.push_back(w.preset_route);
    settled = true;
  }
  if (!settled && w.method == m_cancel) add_cancel_step(packet, w);
  sip_uri target;
  // A target named by an IPv4 address goes to its direct step at once (no step text).
  transport_type first_transport;
  ip_port first;
  bool at_once = false;
  if (!settled && choose_target(packet, w, target)) {
    at_once = !route_pending_packet_hook && packet.route_steps.empty() &&
              target.param(c_maddr).is_empty() &&
              literal_url_destination(target, first_transport, first);
    if (!at_once) add_target_steps(packet, target);
  }
  // The sent-protocol is the transport's to write; a request sent at once gets its own now, so
  // that the transport finds it there instead of writing the Via again.
  char const* const protocol = !at_once                                  ? "SIP/2.0/XXX "
                               : first_transport == transport_type::tls ? "SIP/2.0/TLS "
                                                                         : "SIP/2.0/UDP ";
  w.via.insert(w.via.begin(), new_via(protocol, w.via_branch));
  packet.socket = w.socket_key;
  packet.message = std::move(w);
  packet.original = std::move(original);
  index_pending_packet(number);
  if (at_once)
    route_packet_at_once(number, packet, first_transport, first);
  else
    route_packet(number);
}

// Parts of the top Via a response is routed by (RFC 3261 18.2.2).
struct via_route {
  str protocol, sent_by, received, maddr, rport, transport;
};

static via_route read_top_via(str const& via) {
  via_route v;
  str rest;
  v.protocol = via_sent_protocol(via, &rest);
  int semi = rest.find_char(';');
  v.sent_by = (semi < 0 ? rest : rest.left(semi)).trim(str::lws);
  str params = semi < 0 ? str() : rest.substr_from(semi + 1);
  // The three parameters in one walk of the text.
  str found[3];
  str const* const names[3] = {&c_received, &c_maddr, &c_rport};
  get_param_values(params, ';', names, found, 3);
  v.received = found[0];
  v.maddr = found[1];
  v.rport = found[2];
  if (v.protocol.equals_nocase_cstr("SIP/2.0/UDP"))
    v.transport = c_udp;
  else if (v.protocol.equals_nocase_cstr("SIP/2.0/TCP"))
    v.transport = c_tcp;
  else if (v.protocol.equals_nocase_cstr("SIP/2.0/TLS"))
    v.transport = c_tls;
  else {
    log_message(log_sip, 0, str_format("Unsupported transport layer in %s", via));
    v.transport = v.protocol.word(3, "/ \t");
  }
  return v;
}

// A response to a stream request goes back to where that request came from.
static ip_port stream_request_source(sip_message const& w) {
  str const branch = sip_param_value(w.via.front(), c_branch);
  uint64_t const digest = branch.is_empty() ? 0 : received_branch_digest(branch);
  for (int32_t n : received_packets_of(w.call_id, w.cseq)) {
    received_packet const& r = *received_packets.find(n);
    if (r.request && r.via_count > 0 && r.branch == digest) return r.source();
  }
  return ip_port();
}

// A request that came over UDP while its Via names a stream transport has no connection to
// answer on (RFC 3261 18.2.2 wants the existing one); it is answered the way it came.
static via_route response_via(str const& top_via, str const& socket_key) {
  via_route v = read_top_via(top_via);
  if (v.transport != c_udp && sip_udp_ports.count(socket_key)) v.transport = c_udp;
  return v;
}
static via_route response_via(sip_message const& w) {
  return response_via(w.via.front(), w.socket_key);
}

// Where the route steps of add_response_steps lead when they are a single UDP destination
// named by numbers (the received address, or a sent-by that is an IPv4 address): false when
// they take another transport, an maddr or a name to look up.
static bool udp_response_destination(via_route const& v, ip_port& d) {
  if (v.transport != c_udp || !v.maddr.is_empty()) return false;
  str const sent_port = port_part(v.sent_by);
  str address, port;
  if (v.received.is_empty()) {
    address = host_part(v.sent_by);
    if (!is_ipv4_quad(address)) return false;
    port = sent_port.is_empty() ? str("5060") : sent_port;
  } else {
    address = v.received;
    for (int i = 0; i < address.length(); i++)
      if (address.char_at(i) == ' ' || address.char_at(i) == '\t') return false;
    port = sent_port.is_number() ? sent_port : str("5060");
    if (address.contains_char(':') && address.char_at(0) != '[') address = "[" + address + "]";
  }
  if (!v.rport.is_empty()) port = v.rport;
  if (!port.is_number() || port.length() > 5) return false;
  d.address = parse_ip_address(address);
  d.port = port.to_int();
  return !d.address.is_empty() && d.port >= 1 && d.port <= 65535;
}

// Where add_response_steps would send a response as its one direct UDP step (an address as it
// stands: the received one, or a sent-by that is an IPv4 address); false for every other way.
static bool udp_direct_response(via_route const& v, ip_port& d) {
  if (!udp_response_destination(v, d)) return false;
  if (!v.received.is_empty()) return true;
  str const sent_port = port_part(v.sent_by);
  str const& port = !v.rport.is_empty() ? v.rport : sent_port;
  return literal_ipv4_host(host_part(v.sent_by)) && (port.is_empty() || all_digits(port));
}

static void add_response_steps(pending_packet& packet, sip_message const& w, via_route v) {
  str sent_port = port_part(v.sent_by);
  str port = sent_port.is_empty() ? str(v.transport == "tls" ? "5061" : "5060") : sent_port;
  if (!v.rport.is_empty()) port = v.rport;
  ip_port d;
  if (v.transport != "udp") d = stream_request_source(w);
  if (d.port >= 1 && !v.transport.is_empty()) {
    packet.route_steps.push_back(direct_step_text(transport_type::from_text(v.transport), d));
  } else if (v.maddr.is_empty() && v.received.is_empty()) {
    str const host = host_part(v.sent_by);
    if (!(v.transport == "udp" || v.transport == "tcp" || v.transport == "tls"))
      log_message(log_sip, 5, str_format("Unsupported transport layer %s", w.via.front()));
    else if (literal_ipv4_host(host) && all_digits(port))
      // What the address steps come to for an IPv4 address: the "aaaa" step passes it over and
      // the "a" step takes it as it is.
      packet.route_steps.push_back(concat_text({v.transport, " ", host, " ", port}));
    else
      add_address_steps(packet, v.transport, host, port);
  } else if (v.maddr.is_empty()) {
    str p = sent_port.is_number() ? sent_port : str("5060");
    if (!v.rport.is_empty()) p = v.rport;
    str address = v.received;
    if (address.contains_char(':') && address.char_at(0) != '[') address = "[" + address + "]";
    if (!v.transport.is_empty())
      packet.route_steps.push_back(str_format("%s %s %s", v.transport, address, p));
  } else {
    add_address_steps(packet, v.transport, v.maddr, port.is_number() ? port : str("5060"));
  }
}

// RFC 3261 17.2.1: a newer response of the same server transaction replaces the older one.
// `top_via` is the response's first Via of `via_count`.
static void supersede_responses(str const& call_id, int status, uint32_t cseq,
                                str const& cseq_method, size_t via_count, str const& top_via) {
  for (int32_t n : pending_packets_of_call(call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) {
      answered_packet* r = find_answered_packet(n);
      if (r == nullptr || r->request || r->status == status || r->cseq != cseq ||
          !r->text_equals(answered_packet::cseq_method, cseq_method) || r->via_count == 0 ||
          size_t(r->via_count) != via_count || !r->text_equals(answered_packet::top_via, top_via))
        continue;
      mark_packet_finished(n, *r);
      continue;
    }
    pending_packet& p = it->second;
    sip_message const& m = p.message;
    if (m.request || m.status == status || m.cseq != cseq || m.cseq_method != cseq_method ||
        m.via.empty() || m.via.size() != via_count || m.via.front() != top_via)
      continue;
    mark_packet_finished(n, p);
    // Stop its retransmission now rather than at the purge: a superseded 180 must not be
    // repeated after the 200.
    p.retransmission_timer.cancel();
  }
}
static void supersede_responses(sip_message const& w) {
  supersede_responses(w.call_id, w.status, w.cseq, w.cseq_method, w.via.size(),
                      w.via.empty() ? str::null : w.via.front());
}

// True when `text` at p (n bytes left) begins with the lower-case word `word`, ignoring ASCII
// case.
static bool starts_nocase(char const* p, int32_t n, char const* word) {
  for (int32_t i = 0; word[i]; i++)
    if (i >= n || (p[i] | 0x20) != word[i]) return false;
  return true;
}

// What udp_response_destination finds for the plainest top Via, read on its bytes: "SIP/2.0/UDP"
// (any case) and one blank, an IPv4 address in its shortest form, an optional port, then
// nothing or parameters none of which names received, maddr or rport. False for every other
// form, which takes the general reading.
static bool plain_udp_via_destination(str const& via, ip_port& d) {
  char const* p = via.peek();
  int32_t const n = via.length();
  if (n < 12 || !starts_nocase(p, n, "sip/2.0/udp") || p[11] != ' ') return false;
  int32_t i = 12;
  char quad[4];
  for (int k = 0; k < 4; k++) {
    if (k > 0) {
      if (i >= n || p[i] != '.') return false;
      i++;
    }
    int32_t const start = i;
    unsigned value = 0;
    while (i < n && i - start < 3 && p[i] >= '0' && p[i] <= '9')
      value = value * 10 + unsigned(p[i++] - '0');
    if (i == start || value > 255 || (p[start] == '0' && i - start > 1)) return false;
    quad[k] = char(value);
  }
  unsigned port = 5060;
  if (i < n && p[i] == ':') {
    i++;
    int32_t const start = i;
    port = 0;
    while (i < n && i - start < 5 && p[i] >= '0' && p[i] <= '9')
      port = port * 10 + unsigned(p[i++] - '0');
    if (i == start || port < 1 || port > 65535) return false;
  }
  if (i < n && p[i] != ';') return false;
  for (int32_t j = i; j < n; j++) {
    char const c = char(p[j] | 0x20);
    if ((c == 'r' &&
         (starts_nocase(p + j, n - j, "received") || starts_nocase(p + j, n - j, "rport"))) ||
        (c == 'm' && starts_nocase(p + j, n - j, "maddr")))
      return false;
  }
  d.address = str(quad[0], quad[1], quad[2], quad[3]);
  d.port = int(port);
  return true;
}

static void send_response(sip_message& w) {
  supersede_responses(w);
  if (w.cseq_method == m_ack) return;
  if (w.via.empty()) {
    if (w.source.is_empty())
      log_message(log_sip, 3, "Via is empty, cannot send reply");
    else
      log_message(log_sip, 3,
                  str_format("Via is empty, cannot send reply to %s",
                             w.source.to_text_with_transport(w.transport.text())));
    return;
  }
  // The plainest top Via (UDP to an IPv4 address, no received, maddr or rport) is read on its
  // bytes, for the destination its direct step would have; the others take the general reading.
  ip_port d;
  bool const plain = plain_udp_via_destination(w.via.front(), d);
  via_route v;
  if (!plain || route_pending_packet_hook) v = response_via(w);
  // A final answer to a non-INVITE request over UDP is sent once and kept for repetitions of
  // its request (RFC 3261 17.2.2): it needs no pending packet, no route steps and no timer.
  if (!route_pending_packet_hook && w.cseq_method != m_invite && w.status >= 200 &&
      !w.secure_only && w.method != m_discover && (plain || udp_response_destination(v, d)) &&
      send_udp_answer_kept(w, d))
    return;
  int32_t number = new_pending_packet();
  pending_packet& packet = pending_packets.find(number)->second;
  ip_port first = d;
  bool const at_once = !route_pending_packet_hook && (plain || udp_direct_response(v, first));
  if (!at_once) add_response_steps(packet, w, v);
  packet.socket = w.socket_key;
  arm_transaction_timer(packet, number, w.transaction_timeout);
  packet.multiplier = 1;
  packet.retransmit = w.cseq_method == m_invite && w.status != 100;
  bool error_to_invite = w.cseq_method == m_invite && w.status >= 300;
  packet.message = std::move(w);
  index_pending_packet(number);
  if (error_to_invite) track_unacknowledged(number, packet);
  if (at_once)
    route_packet_at_once(number, packet, transport_type::udp, first);
  else
    route_packet(number);
}

// True when the top Via names UDP, TCP or TLS in the plain form "SIP/2.0/UDP " (any case): the
// others take the record's way, which reads and reports them.
static bool plain_sent_protocol(str const& via) {
  char const* d = via.peek();
  int32_t const n = via.length();
  if (n < 12 || !str(d, 8).equals_nocase_cstr("SIP/2.0/")) return false;
  str const word(d + 8, 3);
  if (!word.equals_nocase_cstr("UDP") && !word.equals_nocase_cstr("TCP") &&
      !word.equals_nocase_cstr("TLS"))
    return false;
  return d[11] == ' ' || d[11] == '\t';
}

bool send_kept_answer(sip_message const& request, answer_fields& answer) {
  assert_locked(srv_run_mutex, "send_kept_answer");
  // The way send_packet takes with the record sip_message(status, reason, request): a socket
  // key naming a connection, a pending packet, a Via the route reading would report: each of
  // those is left to the record. The trace reads only the CSeq method and the call port of
  // the record, which are the request's.
  // A 100 to an INVITE goes this way too: it is never repeated on its own timer, only for a
  // repetition of the INVITE until a later response takes over.
  bool const trying = answer.status == 100 && request.cseq_method == m_invite &&
                      request.method == m_invite && answer.contact == nullptr &&
                      answer.header_count == 0 && answer.expires.is_empty();
  if (route_pending_packet_hook || request.via.empty() || !request.request ||
      (answer.status < 200 && !trying) || request.cseq_method == m_ack ||
      (request.cseq_method == m_invite && !trying) || sip_udp_ports.empty())
    return false;
  str const& top = request.via.front();
  if (!plain_sent_protocol(top)) return false;
  if (!request.socket_key.is_empty()) {
    ip_port peer;
    bool tls = false;
    if (sip_connection_peer(request.socket_key, peer, tls)) return false;
  }
  ip_port d;
  if (!plain_udp_via_destination(top, d) &&
      !udp_response_destination(response_via(top, request.socket_key), d))
    return false;
  str const& asked = request.socket_key;
  str key = asked.is_empty() ? first_sip_udp_socket(d.address) : asked;
  if (!sip_udp_ports.count(key)) key = first_sip_udp_socket(d.address);
  answer.top_via = via_with_protocol(top, "SIP/2.0/UDP ");
  answer.socket_key = key;
  str text = answer_text(request, answer, d.address, transport_type::udp);
  received_packet* entry =
      trying ? received_trying_slot(top, request.call_id, request.cseq, d, text.length())
             : received_answer_slot(answer.status, request.cseq_method, top, request.call_id,
                                    request.cseq, d, text.length());
  if (!entry) return false;
  supersede_responses(request.call_id, answer.status, request.cseq, request.cseq_method,
                      request.via.size(), top);
  send_to_sip_socket(key, d, text);
  log_sip_message(request, d, c_udp, c_tx_tag, text);
  keep_answer_in(*entry, key, d, text);
  return true;
}

void send_answer(sip_message const& request, int status, str const& reason) {
  assert_locked(srv_run_mutex, "send_answer");
  answer_fields answer;
  answer.status = status;
  answer.reason = reason;
  if (send_kept_answer(request, answer)) return;
  send_packet(sip_message(status, reason, request));
}

// A request as its caller gave it is needed only to send it again with credentials when it is
// challenged (RFC 3261 22.2); one without credentials answers no challenge, and an ACK gets no
// response at all (RFC 3261 17.1.1.3), so nothing keeps those.
static bool keeps_original(sip_message const& message) {
  return message.request && message.method != m_ack && !message.auth_user.is_empty();
}

// `original` is the caller's request, kept for sending it again with credentials (null when
// it has none, and for a response).
static void send_message(std::shared_ptr<sip_message const> original, sip_message& w) {
  if (!w.socket_key.is_empty()) {
    ip_port peer;
    bool tls = false;
    if (sip_connection_peer(w.socket_key, peer, tls)) {
      send_on_connection(w, peer, tls);
      return;
    }
  }
  if (w.request)
    send_request(std::move(original), w);
  else
    send_response(w);
}

void send_packet(sip_message const& message) {
  assert_locked(srv_run_mutex, "send_packet");
  sip_message w = message;
  send_message(keeps_original(message) ? std::make_shared<sip_message>(message) : nullptr, w);
}

void send_packet(sip_message&& message) {
  assert_locked(srv_run_mutex, "send_packet");
  if (keeps_original(message)) {
    // The working copy is changed on the way out (CSeq, branch, Via); the request as given is
    // kept for a retry with credentials.
    sip_message w = message;
    send_message(std::make_shared<sip_message>(std::move(message)), w);
    return;
  }
  // Nothing is kept: the caller's message is the working copy.
  send_message(nullptr, message);
}

void send_packet_shared(std::shared_ptr<sip_message const> const& message) {
  send_packet_shared(message, sip_message(*message));
}

void send_packet_shared(std::shared_ptr<sip_message const> const& message, sip_message&& working) {
  assert_locked(srv_run_mutex, "send_packet");
  send_message(keeps_original(*message) ? message : nullptr, working);
}
