#include "sip/transport/repetition.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_trace.h"
#include "sip/transport/kept_texts.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

received_packet_table received_packets;
int32_t received_packet_counter = 0;

// ---- The table by receive number ----------------------------------------------------------------

received_packet* received_packet_table::find(int32_t number) {
  if (slots_.empty() || number < 0) return nullptr;
  int32_t const index = slots_[uint32_t(number) & mask_];
  if (index == 0) return nullptr;
  received_packet& e = at(size_t(index - 1));
  return e.number == number ? &e : nullptr;
}

received_packet& received_packet_table::add(int32_t number) {
  if (slots_.empty()) grow();
  while (slots_[uint32_t(number) & mask_] != 0) grow();
  int32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    if ((used_ >> block_shift) >= blocks_.size())
      blocks_.push_back(std::make_unique<received_packet[]>(block_size));
    index = int32_t(used_++);
  }
  received_packet& e = at(size_t(index));
  e.number = number;
  slots_[uint32_t(number) & mask_] = index + 1;
  count_++;
  return e;
}

void received_packet_table::erase(int32_t number) {
  if (slots_.empty() || number < 0) return;
  int32_t& slot = slots_[uint32_t(number) & mask_];
  if (slot == 0) return;
  received_packet& e = at(size_t(slot - 1));
  if (e.number != number) return;
  free_.push_back(slot - 1);
  slot = 0;
  // The entry starts afresh for its next number.
  std::destroy_at(&e);
  std::construct_at(&e);
  count_--;
}

void received_packet_table::clear() {
  blocks_.clear();
  used_ = 0;
  free_.clear();
  std::vector<int32_t>().swap(slots_);
  mask_ = 0;
  count_ = 0;
}

// Twice the slots (1,024 at first), every live entry filed again by its number.
void received_packet_table::grow() {
  size_t const size = slots_.empty() ? 1024 : slots_.size() * 2;
  slots_.assign(size, 0);
  mask_ = uint32_t(size - 1);
  for (size_t i = 0; i < used_; i++)
    if (at(i).number >= 0) slots_[uint32_t(at(i).number) & mask_] = int32_t(i + 1);
}

int32_t received_store_capacity = 262144;
int64_t received_answer_budget = int64_t(48) << 20;
int32_t received_minimum_window_ms = 2000;
received_store_counts received_store_stats;

namespace {

// ---- Digests ---------------------------------------------------------------------------------
// Two 64-bit lanes over the fields, each field led by its length so that boundaries count. The
// seeds are random per run: nobody can make one message pass for another's repetition.
struct digest_lanes {
  uint64_t a, b;
};

uint64_t seed_a = 0, seed_b = 0;  // guarded by srv_run_mutex; set on first use

uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

void mix(digest_lanes& d, uint64_t w) {
  d.a = (d.a ^ w) * 0x9e3779b97f4a7c15ull;
  d.a ^= d.a >> 29;
  d.b = (d.b + w) * 0xc2b2ae3d27d4eb4full;
  d.b = (d.b << 31) | (d.b >> 33);
}

void feed(digest_lanes& d, char const* p, int32_t n) {
  mix(d, uint64_t(uint32_t(n)) | (uint64_t(1) << 40));
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(d, w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, size_t(n));
    mix(d, w);
  }
}
void feed(digest_lanes& d, str const& s) { feed(d, s.peek(), s.length()); }
void feed(digest_lanes& d, uint64_t v) { mix(d, v); }

digest_lanes new_digest() {
  if (seed_a == 0 && seed_b == 0) {
    str const r = random_bytes(16);
    std::memcpy(&seed_a, r.data(), 8);
    std::memcpy(&seed_b, r.data() + 8, 8);
    seed_a |= 1;
  }
  return digest_lanes{seed_a, seed_b};
}

// The lanes after the Call-ID and CSeq number, which both digests of a message begin with.
digest_lanes transaction_lanes(str const& call_id, uint32_t cseq) {
  digest_lanes d = new_digest();
  feed(d, call_id);
  feed(d, uint64_t(cseq));
  return d;
}

uint64_t transaction_digest(digest_lanes const& d) { return finish(d.a ^ (d.b * 31)); }

uint64_t transaction_digest(str const& call_id, uint32_t cseq) {
  return transaction_digest(transaction_lanes(call_id, cseq));
}

str top_branch(sip_message const& m) {
  return m.via.empty() ? str() : sip_param_value(m.via.front(), c_branch);
}

// What sip_message::is_repetition_of compares (RFC 3261 17.2.3 for requests without a magic
// cookie, 17.1.3 for responses), as two digests. The Request-URI is compared as written: a
// retransmission repeats it byte for byte. `branch` is the message's top_branch; `lanes` are
// transaction_lanes of its Call-ID and CSeq number, which the identity goes on from.
void identity_of(sip_message const& m, str const& branch, digest_lanes lanes, uint64_t out[2]) {
  digest_lanes d = lanes;
  feed(d, uint64_t(m.request));
  feed(d, m.cseq_method);
  feed(d, m.from.tag());
  feed(d, m.to.tag());
  feed(d, uint64_t(m.via.size()));
  if (m.request) {
    feed(d, m.method);
    feed(d, m.request_uri.to_text());
    feed(d, uint64_t(m.route.size()));
  } else {
    static str const rseq_name("RSeq");
    feed(d, uint64_t(uint32_t(m.status)));
    feed(d, branch);
    feed(d, m.get_header(rseq_name));
  }
  out[0] = finish(d.a);
  out[1] = finish(d.b ^ d.a);
}

// ---- The store -------------------------------------------------------------------------------

struct source_key {
  uint64_t high, low;
  bool operator==(source_key const& o) const { return high == o.high && low == o.low; }
};
struct source_key_hash {
  size_t operator()(source_key const& k) const { return size_t(finish(k.high ^ (k.low * 3))); }
};
struct source_entries {
  int32_t oldest = -1, newest = -1;
  int32_t count = 0;
};

// The receive numbers of the entries by transaction digest. Every received message looks
// here at least once (and its answer once more), so it is one flat array of (digest, number)
// slots probed linearly from the digest's low bits, at most half full: a look-up reads one or
// two adjacent cache lines where a node-based multimap chased a bucket, a node and its
// successor through memory for each. Deletion shifts the rest of the cluster back instead of
// leaving tombstones. Slots of one digest keep their arrival order, so `matches` hands them
// out newest first, as the look-ups expect.
class transaction_index {
public:
  void insert(uint64_t digest, int32_t number) {
    if ((count_ + 1) * 2 > int64_t(slots_.size())) grow();
    size_t i = home(digest);
    while (slots_[i].number >= 0) i = (i + 1) & mask_;
    slots_[i] = slot{digest, number};
    count_++;
  }

  void erase(uint64_t digest, int32_t number) {
    if (slots_.empty()) return;
    size_t i = home(digest);
    while (slots_[i].number >= 0 && !(slots_[i].digest == digest && slots_[i].number == number))
      i = (i + 1) & mask_;
    if (slots_[i].number < 0) return;
    // Backward shift: a later slot of the cluster moves into the hole unless its home lies
    // cyclically in (hole, slot], where it would no longer be found.
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (slots_[j].number < 0) break;
      size_t const k = home(slots_[j].digest);
      bool const stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].number = -1;
    count_--;
  }

  // The numbers filed under `digest`, newest first; up to `room` of them, the rest in `more`
  // (oldest last). Returns how many went to `first`.
  int matches(uint64_t digest, int32_t* first, int room, std::vector<int32_t>& more) const {
    more.clear();
    if (slots_.empty()) return 0;
    int n = 0;
    for (size_t i = home(digest); slots_[i].number >= 0; i = (i + 1) & mask_) {
      if (slots_[i].digest != digest) continue;
      if (n < room)
        first[n++] = slots_[i].number;
      else
        more.push_back(slots_[i].number);
    }
    // Found oldest first: reverse the whole sequence first[0..n) + more.
    size_t const total = size_t(n) + more.size();
    auto at = [&](size_t x) -> int32_t& { return x < size_t(n) ? first[x] : more[x - n]; };
    for (size_t a = 0, b = total; a + 1 < b; a++, b--) std::swap(at(a), at(b - 1));
    return n;
  }

  bool contains(uint64_t digest) const {
    if (slots_.empty()) return false;
    for (size_t i = home(digest); slots_[i].number >= 0; i = (i + 1) & mask_)
      if (slots_[i].digest == digest) return true;
    return false;
  }

  void clear() {
    for (slot& s : slots_) s.number = -1;
    count_ = 0;
  }

private:
  struct slot {
    uint64_t digest = 0;
    int32_t number = -1;  // -1: free
  };

  size_t home(uint64_t digest) const { return size_t(digest) & mask_; }

  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    size_t const size = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(size, slot{});
    mask_ = size - 1;
    count_ = 0;
    // Re-inserted in their old probe order, so that slots of one digest keep their order.
    size_t start = 0;
    while (start < old.size() && old[start].number >= 0) start++;
    for (size_t x = 0; x < old.size(); x++) {
      slot const& s = old[(start + x) % old.size()];
      if (s.number < 0) continue;
      size_t i = home(s.digest);
      while (slots_[i].number >= 0) i = (i + 1) & mask_;
      slots_[i] = s;
      count_++;
    }
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  int64_t count_ = 0;
};

// Up to this many entries of one transaction are looked at without an allocation (a request,
// its CANCEL and ACK and their answers are a handful).
constexpr int inline_matches = 16;

// All guarded by srv_run_mutex.
std::unordered_map<source_key, source_entries, source_key_hash> entries_by_source;
transaction_index entries_by_transaction;
std::vector<int32_t> overflow_matches;  // scratch of transaction_index::matches
// Receive numbers in arrival order; numbers already erased (pushed out early) are skipped.
std::deque<int32_t> arrival_order;

source_key key_of(uint8_t const* address, int length) {
  uint8_t bytes[16] = {};
  std::memcpy(bytes, address, size_t(length > 16 ? 16 : length));
  source_key k{};
  std::memcpy(&k.high, bytes, 8);
  std::memcpy(&k.low, bytes + 8, 8);
  k.high ^= uint64_t(length) << 56;
  return k;
}

int64_t now_ms() { return rtimestamp::ms_since(rtimestamp::current(), rtimestamp()); }

int32_t source_share() {
  int32_t const quarter = received_store_capacity / 4;
  return quarter < 1 ? 1 : quarter;
}

// The most a source may hold while its oldest entries are inside the minimum window: half the
// store. A busy source (a proxy, or many phones behind one NAT) sends more in the window than a
// quarter holds well before the SIP thread is busy: 16,000 digest registrations a second were
// 64,000 entries in 2 s.
int32_t source_limit() {
  int32_t const half = received_store_capacity / 2;
  int32_t const share = source_share();
  return half < share ? share : half;
}

// The sources holding more than their share (at most three: four shares fill the store).
std::vector<source_key> borrowers;

void note_count(source_key const& source, int32_t count) {
  auto const at = std::find(borrowers.begin(), borrowers.end(), source);
  bool const borrowing = count > source_share();
  if (borrowing && at == borrowers.end()) borrowers.push_back(source);
  if (!borrowing && at != borrowers.end()) borrowers.erase(at);
}

// The socket keys answers left on, each once (a handful of sockets; a key is added only when a
// socket is new). An entry names its socket by its place here: a handle of the key of its own
// would join the ring of every handle of that key in the daemon, and the end of each entry
// 32 s later touched two of those, long gone from the cache.
std::vector<str> answer_sockets;

uint32_t answer_socket_number(str const& key) {
  for (size_t i = 0; i < answer_sockets.size(); i++)
    if (answer_sockets[i] == key) return uint32_t(i);
  answer_sockets.push_back(key);
  return uint32_t(answer_sockets.size() - 1);
}

// The answers' texts (see kept_texts).
kept_texts answer_store;

// Whether an answer of `length` bytes may be kept: within the budget of answer bytes, and
// while the store's blocks (answers pushed out early leave room in them unused until they
// empty) hold at most twice that.
bool answer_fits(int32_t length) {
  return length > 0 && length <= kept_texts::longest &&
         received_store_stats.answer_bytes + length <= received_answer_budget &&
         answer_store.held_bytes() <= 2 * received_answer_budget;
}

void drop_answer(received_packet& entry) {
  if (entry.answer.is_empty()) return;
  received_store_stats.answer_bytes -= entry.answer.length;
  answer_store.let_go(entry.answer);
  entry.answer_socket = 0;
}

void unlink(int32_t number, received_packet& entry) {
  auto s = entries_by_source.find(key_of(entry.address, entry.address_length));
  if (s != entries_by_source.end()) {
    source_entries& list = s->second;
    if (entry.older >= 0) {
      if (received_packet* o = received_packets.find(entry.older)) o->newer = entry.newer;
    } else {
      list.oldest = entry.newer;
    }
    if (entry.newer >= 0) {
      if (received_packet* n = received_packets.find(entry.newer)) n->older = entry.older;
    } else {
      list.newest = entry.older;
    }
    --list.count;
    if (!borrowers.empty()) note_count(s->first, list.count);
    if (list.count <= 0) entries_by_source.erase(s);
  }
  entries_by_transaction.erase(entry.transaction, number);
}

void erase_entry(int32_t number, received_packet& entry) {
  unlink(number, entry);
  drop_answer(entry);
  received_packets.erase(number);
}

// Pushes out the entry `number` to make room, unless it is younger than the minimum window.
bool push_out(int32_t number, int64_t now) {
  received_packet* entry = received_packets.find(number);
  if (entry == nullptr) return true;
  if (now - entry->arrived_ms < received_minimum_window_ms) return false;
  erase_entry(number, *entry);
  received_store_stats.evicted++;
  return true;
}

// The arrival list keeps numbers of entries pushed out early until it reaches them; when it
// holds far more of those than live ones, it is rebuilt.
void compact_arrival_order() {
  if (arrival_order.size() <= 2 * received_packets.size() + 1024) return;
  std::deque<int32_t> live;
  for (int32_t n : arrival_order)
    if (received_packets.contains(n)) live.push_back(n);
  arrival_order.swap(live);
}

// Pushes out the oldest entry of a source past its share, whatever its age: room it borrowed.
bool take_back_borrowed() {
  for (source_key const& b : borrowers) {
    auto s = entries_by_source.find(b);
    if (s == entries_by_source.end() || s->second.count <= source_share()) continue;
    received_packet* entry = received_packets.find(s->second.oldest);
    if (entry == nullptr) continue;
    erase_entry(s->second.oldest, *entry);
    received_store_stats.evicted++;
    return true;
  }
  return false;
}

// Room for one more entry from `source`: its own oldest goes when it holds its share, unless
// that entry is too young to go; the source then borrows room up to source_limit(). When the
// store is full the oldest of all goes, and when that one is too young, a source within its
// share takes back room that another borrowed. False when no entry may go.
bool make_room(source_key const& source, int64_t now) {
  auto s = entries_by_source.find(source);
  int32_t const held = s == entries_by_source.end() ? 0 : s->second.count;
  if (held >= source_share() && !push_out(s->second.oldest, now) && held >= source_limit())
    return false;
  while (int32_t(received_packets.size()) >= received_store_capacity && !arrival_order.empty()) {
    int32_t const oldest = arrival_order.front();
    if (!received_packets.contains(oldest)) {
      arrival_order.pop_front();
      continue;
    }
    if (!push_out(oldest, now)) return held < source_share() && take_back_borrowed();
    arrival_order.pop_front();
  }
  return true;
}

// The top Via of the last request kept and the digest of its branch: the answer sent to a
// request reads the same Via for its entry, and so need not look for its branch again. Kept
// as bytes (never a view of the received text); a Via that changed since, or a longer one,
// is read as usual. Guarded by srv_run_mutex.
struct noted_via {
  char bytes[256];
  int32_t length = -1;
  uint64_t branch = 0;
};
noted_via last_request_via;

void note_request_via(str const& via, uint64_t branch) {
  if (via.length() > int32_t(sizeof last_request_via.bytes)) {
    last_request_via.length = -1;
    return;
  }
  std::memcpy(last_request_via.bytes, via.peek(), size_t(via.length()));
  last_request_via.length = via.length();
  last_request_via.branch = branch;
}

// received_branch_digest of the top Via's branch, as answer_slot_of compares it.
uint64_t top_via_branch_digest(str const& top_via) {
  if (top_via.length() == last_request_via.length &&
      std::memcmp(top_via.peek(), last_request_via.bytes, size_t(top_via.length())) == 0)
    return last_request_via.branch;
  return received_branch_digest(sip_param_value(top_via, c_branch));
}

void remember(sip_message const& message, str const& branch, uint64_t const identity[2],
              uint64_t transaction, source_key const& source, int64_t now) {
  int32_t const number = received_packet_counter;
  // A daemon that runs for months passes 2^31 messages; the numbers start again at 0.
  received_packet_counter = number == INT32_MAX ? 0 : number + 1;
  received_packet& entry = received_packets.add(number);
  entry.identity[0] = identity[0];
  entry.identity[1] = identity[1];
  entry.transaction = transaction;
  entry.branch = branch.is_empty() ? 0 : received_branch_digest(branch);
  if (message.request && entry.branch != 0) note_request_via(message.via.front(), entry.branch);
  entry.via_count = uint16_t(message.via.size() > UINT16_MAX ? UINT16_MAX : message.via.size());
  entry.request = message.request;
  entry.arrived_ms = now;
  int const length = message.source.address.length();
  entry.address_length = uint8_t(length > 16 ? 16 : length);
  std::memcpy(entry.address, message.source.address.data(), entry.address_length);
  entry.port = uint16_t(message.source.port);
  source_entries& list = entries_by_source[source];
  entry.older = list.newest;
  if (list.newest >= 0)
    if (received_packet* newest = received_packets.find(list.newest)) newest->newer = number;
  list.newest = number;
  if (list.oldest < 0) list.oldest = number;
  list.count++;
  if (list.count > source_share()) note_count(source, list.count);
  entries_by_transaction.insert(entry.transaction, number);
  arrival_order.push_back(number);
}

// The entry that a message with these digests repeats, or -1.
int32_t find_repetition(uint64_t transaction, uint64_t const identity[2]) {
  int32_t first[inline_matches];
  int const n =
      entries_by_transaction.matches(transaction, first, inline_matches, overflow_matches);
  size_t const total = size_t(n) + overflow_matches.size();
  for (size_t x = 0; x < total; x++) {
    int32_t const number = x < size_t(n) ? first[x] : overflow_matches[x - n];
    received_packet const* entry = received_packets.find(number);
    if (entry == nullptr) continue;
    received_packet const& r = *entry;
    if (r.identity[0] != identity[0] || r.identity[1] != identity[1]) continue;
    if (!r.request && r.via_count == 0) continue;  // a response without Via repeats nothing
    return number;
  }
  return -1;
}

// The answer an answered packet keeps, sent again as it was.
void resend_answered(answered_packet const& r) {
  ip_port const destination = r.destination();
  str const socket = r.text(answered_packet::socket);
  str const sent = r.sent_text();
  send_to_sip_socket(socket, destination, sent);
  if (!sip_trace_may_take(r.port_index)) return;
  // The trace reads only what the message answers and its call port.
  sip_message m;
  m.request = r.request;
  m.method = r.text(answered_packet::method);
  m.cseq_method = r.text(answered_packet::cseq_method);
  m.status = r.status;
  m.cseq = r.cseq;
  m.port_index = r.port_index;
  log_sip_message(m, destination.to_text_with_transport(c_udp), "Tm", sent);
}

// Sends the answer kept with a repeated request's entry again, where it went the first time.
void resend_kept_answer(sip_message const& message, received_packet const& r) {
  ip_port const destination(str(reinterpret_cast<char const*>(r.address), r.address_length),
                            r.answer_port);
  send_to_sip_socket(received_answer_socket(r.answer_socket), destination, r.answer_text());
  received_store_stats.answers_resent++;
  if (log_enabled(log_sip, 9))
    log_message(log_sip, 9,
                str_format("Answer to a repeated %s sent again to %s", message.method,
                           destination.to_text()));
}

// RFC 3261 17.2.1 and 13.2.2.4: a repeated request over UDP gets the stored response again, a
// repeated final response to an INVITE the stored ACK.
void resend_stored_answer(sip_message const& message, bool request_side, int32_t repeated) {
  received_packet const* kept = nullptr;
  if (request_side) {
    received_packet const& r = *received_packets.find(repeated);
    if (r.has_answer()) kept = &r;
  }
  // What an INVITE's entry keeps is its 100, which any later response (a pending packet)
  // replaces as the one to repeat (RFC 3261 17.2.1: the most recent provisional response).
  if (kept && message.method != m_invite) {
    resend_kept_answer(message, *kept);
    return;
  }
  for (int32_t n : pending_packets_of_call(message.call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) {
      answered_packet const* r = find_answered_packet(n);
      if (r == nullptr) continue;
      bool match = request_side ? (!r->request && r->cseq == message.cseq)
                                : (r->request && r->text_equals(answered_packet::method, m_ack) &&
                                   r->cseq == message.cseq);
      if (!match) continue;
      if (r->transport == transport_type::udp) resend_answered(*r);
      return;
    }
    pending_packet& p = it->second;
    sip_message const& m = p.message;
    bool match = request_side ? (!m.request && m.cseq == message.cseq)
                              : (m.request && m.method == m_ack && m.cseq == message.cseq);
    if (!match) continue;
    if (p.transport == transport_type::udp) {
      send_to_sip_socket(p.socket, p.destination, p.sent_text);
      log_sip_message(m, p.destination.to_text_with_transport(c_udp), "Tm", p.sent_text);
    }
    return;
  }
  if (kept) resend_kept_answer(message, *kept);
}

// A request that does not fit: 503 with Retry-After, sent without a pending packet and not
// kept (RFC 3261 21.5.4); the client's retransmissions stop, and it comes back later.
void refuse_overloaded(sip_message const& message) {
  received_store_stats.refused++;
  static int64_t last_log_ms = 0;  // guarded by srv_run_mutex
  int64_t const now = now_ms();
  if (now - last_log_ms >= 1000 && log_enabled(log_sip, 4)) {
    last_log_ms = now;
    log_message(log_sip, 4,
                str_format("SIP: Repetition store full for %s, answering 503 (%d so far)",
                           ip_address_text(message.source.address, true),
                           int(received_store_stats.refused)));
  }
  answer_service_unavailable(message, received_store_retry_after_s);
}

}  // namespace

ip_port received_packet::source() const {
  return ip_port(str(reinterpret_cast<char const*>(address), address_length), port);
}

str received_packet::answer_text() const { return answer_store.copy(answer); }

str const& received_answer_socket(uint32_t number) {
  return number < answer_sockets.size() ? answer_sockets[number] : str::null;
}

uint64_t received_branch_digest(str const& branch) {
  digest_lanes d = new_digest();
  feed(d, branch);
  return finish(d.a) | 1;
}

std::vector<int32_t> received_packets_of(str const& call_id, uint32_t cseq) {
  std::vector<std::pair<int64_t, int32_t>> found;
  int32_t first[inline_matches];
  int const n = entries_by_transaction.matches(transaction_digest(call_id, cseq), first,
                                               inline_matches, overflow_matches);
  size_t const total = size_t(n) + overflow_matches.size();
  for (size_t x = 0; x < total; x++) {
    int32_t const number = x < size_t(n) ? first[x] : overflow_matches[x - n];
    if (received_packet const* entry = received_packets.find(number))
      found.emplace_back(entry->arrived_ms, number);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](auto const& x, auto const& y) { return x.first < y.first; });
  std::vector<int32_t> numbers;
  for (auto const& f : found) numbers.push_back(f.second);
  return numbers;
}

bool received_transaction_known(str const& call_id, uint32_t cseq) {
  return entries_by_transaction.contains(transaction_digest(call_id, cseq));
}

void erase_received_packet(int32_t number) {
  received_packet* entry = received_packets.find(number);
  if (entry == nullptr) return;
  erase_entry(number, *entry);
}

void expire_received_packets() {
  int64_t const limit = now_ms() - received_packet_lifetime_ms;
  while (!arrival_order.empty()) {
    int32_t const n = arrival_order.front();
    if (received_packet* entry = received_packets.find(n)) {
      if (entry->arrived_ms > limit) break;
      erase_entry(n, *entry);
    }
    arrival_order.pop_front();
  }
  compact_arrival_order();
}

void clear_received_packets() {
  received_packets.clear();
  entries_by_source.clear();
  entries_by_transaction.clear();
  arrival_order.clear();
  borrowers.clear();
  received_store_stats.answer_bytes = 0;
  answer_store.clear();
}

static received_packet* answer_slot_of(uint64_t branch, str const& call_id, uint32_t cseq,
                                       ip_port const& destination);

received_packet* received_answer_slot(sip_message const& response, ip_port const& destination,
                                      int32_t length) {
  if (response.request) return nullptr;
  if (response.via.empty()) {
    if (response.status < 200 || response.cseq_method == m_invite) return nullptr;
    if (!answer_fits(length)) return nullptr;
    return answer_slot_of(0, response.call_id, response.cseq, destination);
  }
  return received_answer_slot(response.status, response.cseq_method, response.via.front(),
                              response.call_id, response.cseq, destination, length);
}

received_packet* received_answer_slot(int status, str const& cseq_method, str const& top_via,
                                      str const& call_id, uint32_t cseq, ip_port const& destination,
                                      int32_t length) {
  if (status < 200 || cseq_method == m_invite) return nullptr;
  if (!answer_fits(length)) return nullptr;
  return answer_slot_of(top_via_branch_digest(top_via), call_id, cseq, destination);
}

received_packet* received_trying_slot(str const& top_via, str const& call_id, uint32_t cseq,
                                      ip_port const& destination, int32_t length) {
  if (!answer_fits(length)) return nullptr;
  return answer_slot_of(top_via_branch_digest(top_via), call_id, cseq, destination);
}

static received_packet* answer_slot_of(uint64_t branch, str const& call_id, uint32_t cseq,
                                       ip_port const& destination) {
  int32_t first[inline_matches];
  int const n = entries_by_transaction.matches(transaction_digest(call_id, cseq), first,
                                               inline_matches, overflow_matches);
  size_t const total = size_t(n) + overflow_matches.size();
  for (size_t x = 0; x < total; x++) {
    received_packet* found =
        received_packets.find(x < size_t(n) ? first[x] : overflow_matches[x - n]);
    if (found == nullptr) continue;
    received_packet& r = *found;
    if (!r.request || r.branch != branch || r.has_answer()) continue;
    // Sent again only where the request came from (a destination elsewhere, an maddr say,
    // stays with its pending packet).
    if (destination.address != str(reinterpret_cast<char const*>(r.address), r.address_length))
      return nullptr;
    return &r;
  }
  return nullptr;
}

void keep_answer_in(received_packet& entry, str const& socket, ip_port const& destination,
                    str const& text) {
  if (!answer_store.keep(text.peek(), text.length(), entry.answer)) return;
  entry.answer_socket = uint16_t(answer_socket_number(socket));
  entry.answer_port = uint16_t(destination.port);
  received_store_stats.answer_bytes += text.length();
  received_store_stats.answers_kept++;
}

bool keep_received_answer(sip_message const& response, str const& socket,
                          ip_port const& destination, str const& text) {
  received_packet* entry = received_answer_slot(response, destination, text.length());
  if (!entry) return false;
  keep_answer_in(*entry, socket, destination, text);
  return true;
}

// Sends the request again with credentials; true when it did (RFC 3261 22.2). Only a packet
// that kept its request as given (one with credentials) can.
template <class packet_type>
static bool answer_challenge_once(sip_message const& message, packet_type& packet) {
  if (!packet.original) return false;
  sip_message const& work = *packet.original;
  std::vector<str> www = message.get_headers(c_www_authenticate, str());
  std::vector<str> proxy = message.get_headers(c_proxy_authenticate, str());
  if ((www.empty() && proxy.empty()) || work.challenge_answers > 0 || work.auth_user.is_empty())
    return false;
  sip_message q = work;
  if (log_enabled(log_sip, 8))
    log_message(log_sip, 8, str_format("Answer challenge with username %s", q.auth_user));
  q.remove_header(c_authorization, str());
  q.remove_header(c_proxy_authorization, str());
  q.challenge_answers = work.challenge_answers + 1;
  if (!answer_challenge(message, q, www, proxy, q.auth_user, q.auth_password, q.port_index))
    return false;
  if (packet.transport != transport_type::none) q.preset_route = packet_route_text(packet);
  if (q.method == m_invite) {
    sip_message ack(m_ack, message.from, message.to, message.call_id, m_ack);
    ack.route = work.route;
    ack.strict_routing = work.strict_routing;
    ack.request_uri = work.request_uri;
    ack.socket_key = work.socket_key;
    ack.invite_transaction = true;
    if (packet.transport != transport_type::none) ack.preset_route = q.preset_route;
    send_packet(std::move(ack));
  }
  send_packet(std::move(q));
  return true;
}

// Matches a response or an ACK to the pending packet it answers; true when a challenge was
// answered here.
// A provisional answer leaves the transaction open (an INVITE may ring for minutes); a final
// answer or an ACK ends it, and the packet stays only as long as repetitions of that answer are
// recognised (the received store's 32 s). Kept for the full 180 s, the finished packets of
// every call of the last three minutes stayed in memory: about 35 KB a call, over a gigabyte
// under a flood of calls.
static int answer_wait_seconds(bool short_lived, bool answered) {
  return short_lived ? 1 : answered ? 32 : 180;
}
// The packet's new end, noted for the record that takes it over; its timer still runs to the
// old one.
static void note_answer_wait(pending_packet& packet, bool short_lived) {
  int const seconds = answer_wait_seconds(short_lived, packet.answered);
  packet.transaction_due = packet_end_time(seconds);
  packet.transaction_seconds = seconds;
}
static void arm_noted_wait(pending_packet& packet, int32_t number) {
  arm_transaction_end(number, packet);
}

// The same for an answered packet's record: a forked 2xx, a late challenge.
static bool match_answered(sip_message const& message, str const& method, int32_t n,
                           answered_packet& r) {
  if (r.request == message.request || r.cseq != message.cseq ||
      !r.text_equals(answered_packet::cseq_method, method))
    return false;
  if (message.request || message.status >= 200) r.answered = true;
  if (!r.finished) {
    int const seconds =
        answer_wait_seconds(r.text_equals(answered_packet::cseq_method, m_message) ||
                                r.text_equals(answered_packet::cseq_method, m_notify),
                            r.answered);
    arm_answered_end(n, r, packet_end_time(seconds), seconds);
  }
  return message.status >= 400 && message.status <= 499 && answer_challenge_once(message, r);
}

// Matches a response or an ACK to the pending packet it answers; true when a challenge was
// answered here.
static bool match_pending(sip_message const& message) {
  str method = message.request ? m_invite : message.cseq_method;
  for (int32_t n : pending_packets_of_call(message.call_id)) {
    auto it = pending_packets.find(n);
    if (it == pending_packets.end()) {
      answered_packet* r = find_answered_packet(n);
      if (r != nullptr && match_answered(message, method, n, *r)) return true;
      continue;
    }
    pending_packet& p = it->second;
    sip_message const& m = p.message;
    if (m.request == message.request || m.cseq != message.cseq || m.cseq_method != method) continue;
    if (message.request || message.status >= 200) p.answered = true;
    p.retransmission_timer.cancel();
    bool const ends = !p.finished;
    if (ends) note_answer_wait(p, m.cseq_method == m_message || m.cseq_method == m_notify);
    if (!p.answered) {
      if (ends) arm_noted_wait(p, n);
      if (message.status >= 400 && message.status <= 499 && answer_challenge_once(message, p))
        return true;
      continue;
    }
    // A request answered with a 2xx is done: a challenge after it (a fork behind a proxy that
    // should not have passed it on) goes to its sender like one to a request without
    // credentials, instead of sending the request again into a call that was answered, or has
    // ended and left its call port to another call. Its record then keeps no copy of it.
    // The record takes the new end over (an unfinished packet's timer is armed); only a packet
    // kept whole arms its own timer for it.
    bool const done = !message.request && message.status <= 299;
    keep_answered_record(n, !done);
    if (answered_packet* r = find_answered_packet(n)) {
      if (message.status >= 400 && message.status <= 499 && answer_challenge_once(message, *r))
        return true;
      continue;
    }
    // Kept whole (route steps left).
    if (ends) arm_noted_wait(p, n);
    if (message.status >= 400 && message.status <= 499 && answer_challenge_once(message, p))
      return true;
  }
  return false;
}

bool message_repetition(sip_message const& message, str const& transport) {
  assert_locked(srv_run_mutex, "message_repetition");
  bool udp = transport.equals_nocase(c_udp);
  bool request_side = udp && message.request && message.method != m_ack;
  bool response_side =
      udp && !message.request && message.status >= 200 && message.cseq_method == m_invite;
  expire_received_packets();
  uint64_t identity[2];
  // Read once: the identity of a response and the entry of every message use it.
  str const branch = top_branch(message);
  digest_lanes const lanes = transaction_lanes(message.call_id, message.cseq);
  uint64_t const transaction = transaction_digest(lanes);
  identity_of(message, branch, lanes, identity);
  int32_t const repeated = find_repetition(transaction, identity);
  if (repeated >= 0) {
    if (request_side || response_side) resend_stored_answer(message, request_side, repeated);
    return true;
  }
  int64_t const now = now_ms();
  int const length = message.source.address.length();
  source_key const source = key_of(reinterpret_cast<uint8_t const*>(message.source.address.data()),
                                   length > 16 ? 16 : length);
  if (make_room(source, now)) {
    remember(message, branch, identity, transaction, source, now);
  } else if (message.request && message.method != m_ack) {
    refuse_overloaded(message);
    return true;
  }
  // An ACK or a response that does not fit is still matched; only its repetition goes unseen.
  if (message.request && message.method != m_ack) return false;
  return match_pending(message);
}
