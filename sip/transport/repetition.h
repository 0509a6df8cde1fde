// Repetition detection and response matching for every parsed received message.
//
// A message received again within 32 s is dropped; over UDP a repeated request gets the stored
// response again and a repeated final response to an INVITE the stored ACK. Responses and ACKs
// are matched to the pending packet they answer, which stops its retransmission and re-arms its
// transaction timer, and a 4xx challenge to one of our own requests is answered once with
// credentials.
//
// What is kept of received messages lives in a bounded store, whatever the message rate: for
// each message 128-bit digests of what makes a later copy a repetition (never a view of the
// received text), its source, and for a request the answer sent to it over UDP (the text, so a
// repetition gets it again without a pending packet per answer). Each source address may hold
// a quarter of the store; past it the source's oldest entries make room, and past the whole
// store the oldest of all. An entry younger than `received_minimum_window_ms` does not go for
// another: a source whose oldest is that young borrows room up to half the store, and a source
// within its quarter takes borrowed room back when the store is full. Only when no entry may go
// does a message not fit: a request then gets a stateless 503 with Retry-After, which is not
// kept.
//
// Everything runs under srv_run_mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/str.h"
#include "net/ip_port.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/kept_texts.h"

// One kept message: 88 bytes, its answer's text (if any) in the answer store, so that the
// store's tens of thousands of entries are read and written a cache line or two each.
class received_packet {
public:
  received_packet() = default;
  received_packet(received_packet const&) = delete;
  received_packet& operator=(received_packet const&) = delete;

  ip_port source() const;  // where it came from: answers to stream requests go back there
  bool has_answer() const { return !answer.is_empty(); }
  // A copy of the kept answer's text; empty when none is kept.
  [[nodiscard]] str answer_text() const;

  uint64_t identity[2] = {};  // what a later copy is recognised by
  uint64_t transaction = 0;   // digest of Call-ID and CSeq number: the index
  uint64_t branch = 0;        // digest of the top Via's "branch"; 0 without Via
  int64_t arrived_ms = 0;     // monotonic
  uint8_t address[16] = {};
  int32_t older = -1;  // the next older and newer entry of the same source, -1 at the ends
  int32_t newer = -1;
  int32_t number = -1;  // the table's: its receive number, -1 while the entry is free
  // The final answer sent over UDP to this request, in the store of kept answers; empty when
  // none was kept.
  kept_text answer;
  uint16_t port = 0;
  uint16_t answer_port = 0;
  uint16_t answer_socket = 0;  // the socket it left on, by received_answer_socket's number
  uint16_t via_count = 0;      // at most 65,535
  uint8_t address_length = 0;
  bool request = false;
};

// The entries by receive number. Numbers are handed out in rising order and an entry lives at
// most 32 s, so the live numbers span a window of recent ones: the table is a ring of slots
// indexed by the number's low bits (twice as large when two live numbers would share a slot),
// each naming an entry of a pool whose free entries are used again. A look-up reads one slot
// and one entry instead of walking a tree of every kept message. The numbers' wrap from
// INT32_MAX to 0 keeps them adjacent in the ring, whose size divides 2^31. The pool is made of
// blocks of entries side by side that never move.
class received_packet_table {
  static constexpr int block_shift = 12;  // 4,096 entries a block
  static constexpr size_t block_size = size_t(1) << block_shift;

public:
  received_packet_table() = default;
  received_packet_table(received_packet_table const&) = delete;
  received_packet_table& operator=(received_packet_table const&) = delete;

  // The entry numbered `number`; null when there is none.
  received_packet* find(int32_t number);
  // A new, empty entry for `number`, which must not be in the table.
  received_packet& add(int32_t number);
  // Erases the entry numbered `number`; an absent number is ignored.
  void erase(int32_t number);
  bool contains(int32_t number) { return find(number) != nullptr; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

  // Every live entry as (number, entry), in no particular order.
  class iterator {
  public:
    iterator(received_packet_table* table, size_t at) : table_(table), at_(at) { skip(); }
    std::pair<int32_t const, received_packet&> operator*() const {
      received_packet& e = table_->at(at_);
      return {e.number, e};
    }
    iterator& operator++() {
      at_++;
      skip();
      return *this;
    }
    bool operator!=(iterator const& other) const { return at_ != other.at_; }

  private:
    void skip() {
      while (at_ < table_->used_ && table_->at(at_).number < 0) at_++;
    }
    received_packet_table* table_;
    size_t at_;
  };
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, used_); }

private:
  void grow();
  received_packet& at(size_t index) {
    return blocks_[index >> block_shift][index & (block_size - 1)];
  }

  std::vector<std::unique_ptr<received_packet[]>> blocks_;
  size_t used_ = 0;             // pool entries ever taken
  std::vector<int32_t> free_;   // indices of free pool entries
  std::vector<int32_t> slots_;  // pool index + 1 by number & mask_; 0: empty
  uint32_t mask_ = 0;
  size_t count_ = 0;
};

// Guarded by srv_run_mutex.
extern received_packet_table received_packets;
extern int32_t received_packet_counter;

constexpr int received_packet_lifetime_ms = 32000;
// Most entries of the store (about 120 bytes each with their indexes, without answer) and most
// answer bytes it keeps; a source holds a quarter of the entries, half while it borrows. Tests make them
// smaller.
extern int32_t received_store_capacity;
extern int64_t received_answer_budget;
// An entry younger than this is never pushed out for another: a repeated request within it is
// recognised whatever the load (RFC 3261 17.1.2.2 retransmits after 0.5 and 1.5 s).
// 2,000 ms; tests shorten it.
extern int32_t received_minimum_window_ms;
// Retry-After of the 503 for a message that does not fit (RFC 3261 21.5.4).
constexpr int received_store_retry_after_s = 5;

// What the store did since start (statistics and the load scripts). Guarded by srv_run_mutex.
struct received_store_counts {
  int64_t evicted = 0;         // entries pushed out before their 32 s
  int64_t refused = 0;         // requests answered 503 because they did not fit
  int64_t answers_kept = 0;    // answers kept for repetitions
  int64_t answers_resent = 0;  // repetitions answered from the store
  int64_t answer_bytes = 0;    // answer bytes held now
};
extern received_store_counts received_store_stats;

// True: the message was consumed (a repetition, a challenge answered here, or a request
// answered 503 because the store has no room for it) and must not be dispatched. `transport`
// is "udp", "tcp" or "tls".
[[nodiscard]] bool message_repetition(sip_message const& message, str const& transport);

// Keeps `text`, a final response just sent over UDP on socket `socket` to `destination`, with
// the entry of the request it answers, to be sent again for a repetition of that request. True
// when kept; the caller then needs no pending packet for it. Responses to INVITE are never
// kept here (they wait for their ACK as pending packets).
bool keep_received_answer(sip_message const& response, str const& socket,
                          ip_port const& destination, str const& text);

// The two halves of keep_received_answer, for a sender that wants to know before it sends:
// the entry that would keep a response of `length` bytes to `destination` (null when none
// would), and the keeping itself.
[[nodiscard]] received_packet* received_answer_slot(sip_message const& response,
                                                    ip_port const& destination, int32_t length);
// The same for a response given by its status, CSeq method, top Via, Call-ID and CSeq number.
[[nodiscard]] received_packet* received_answer_slot(int status, str const& cseq_method,
                                                    str const& top_via, str const& call_id,
                                                    uint32_t cseq, ip_port const& destination,
                                                    int32_t length);
// The same for a 100 to an INVITE: kept until the entry's end, but a repetition of the INVITE
// gets any later response to it (a pending packet) instead.
[[nodiscard]] received_packet* received_trying_slot(str const& top_via, str const& call_id,
                                                    uint32_t cseq, ip_port const& destination,
                                                    int32_t length);
void keep_answer_in(received_packet& entry, str const& socket, ip_port const& destination,
                    str const& text);

// The key of the socket an entry's answer left on, by the number the entry keeps.
[[nodiscard]] str const& received_answer_socket(uint32_t number);

// The digest of a top Via's "branch" as entries keep it.
[[nodiscard]] uint64_t received_branch_digest(str const& branch);
// The numbers of the received messages with this Call-ID and CSeq number, oldest first.
std::vector<int32_t> received_packets_of(str const& call_id, uint32_t cseq);
// Whether a message with this Call-ID and CSeq number is kept: the same as
// !received_packets_of(...).empty(), without building the list.
[[nodiscard]] bool received_transaction_known(str const& call_id, uint32_t cseq);
// Erases one received message and its index entry; an absent number is ignored.
void erase_received_packet(int32_t number);
// Erases the entries older than 32 s; every received message runs it first.
void expire_received_packets();
void clear_received_packets();
