// Routing of outgoing SIP messages through DNS (RFC 3263): the route steps of a packet in
// transit, the steps that resolve a URI, SRV, A and AAAA records, and the loop that runs them.
//
// A packet's route steps are texts of blank-separated words whose first word is the step's
// kind; the first entry runs next, and a step removes itself and puts what it produces at the
// front, so the list is worked like a stack:
//   "udp|tcp|tls ADDRESS PORT"   a direct step: send there (the transport's own handlers)
//   "url URI"                    route towards a URI
//   "naptr DOMAIN", "naptrs DOMAIN", "enum DOMAIN"   NAPTR lookups (sip/transport/naptr.h)
//   "srv TRANSPORT NAME"         SRV lookup
//   "a TRANSPORT HOST PORT", "aaaa TRANSPORT HOST PORT"   address lookups
//
// DNS never blocks a thread: a step whose answer is not cached starts a request with the
// resolver and returns; once the answer (or the empty answer of a final failure) is cached the
// resolver runs the context's `resume` function with the packet number, which runs the loop
// again and meets the same step, now answered.
//
// Everything here runs in the server half with srv_run_mutex held, like the packets it routes.
// Log lines go to the SIP category (1).
#pragma once

#include <initializer_list>
#include <vector>

#include "core/str.h"
#include "sip/syntax/sip_uri.h"

// The route steps of a pending packet, first to run first. A packet has a handful at most, and
// every packet in transit holds the list, so it is a plain vector (empty costs nothing) used
// as a queue.
class route_step_list {
public:
  route_step_list() = default;
  route_step_list(std::initializer_list<str> steps) : steps_(steps) {}

  bool empty() const { return steps_.empty(); }
  size_t size() const { return steps_.size(); }
  str const& front() const { return steps_.front(); }
  str const& operator[](size_t i) const { return steps_[i]; }
  void push_back(str const& step) { steps_.push_back(step); }
  void push_front(str const& step) { steps_.insert(steps_.begin(), step); }
  void pop_front() { steps_.erase(steps_.begin()); }
  void clear() { steps_.clear(); }
  // Puts `steps` at the front, in their order.
  void push_front_in_order(std::vector<str> const& steps) {
    steps_.insert(steps_.begin(), steps.begin(), steps.end());
  }
  template <class iterator>
  void assign(iterator first, iterator last) {
    steps_.assign(first, last);
  }
  std::vector<str>::const_iterator begin() const { return steps_.begin(); }
  std::vector<str>::const_iterator end() const { return steps_.end(); }

private:
  std::vector<str> steps_;
};

// What the route steps read and change of the packet they route. The pointers name fields of
// one packet (or of a test's record) and must stay valid while the loop runs.
struct route_context {
  int number = 0;                    // packet number (negative); logs show it negated
  route_step_list* steps = nullptr;  // the packet's route steps, first to run first
  int* route_passes = nullptr;       // steps run for this packet over its whole life
  int* failure_code = nullptr;       // the local answer the caller gets if routing fails
  str* failure_reason = nullptr;
  sip_uri* request_uri = nullptr;  // of the prepared message; ENUM may rewrite it
  str method;                      // of the prepared message ("DISCOVER" is quiet)
  // Run by the resolver (with the packet number) when an awaited answer is cached.
  void (*resume)(int number) = nullptr;
};

// Sets the failure status of the packet.
void route_set_failure(route_context& context, int code, char const* reason);

// A handler for the direct steps "udp", "tcp" and "tls": removes its step and returns true
// when the message was handed to a transport (routing stops), false to go on.
using direct_step_fn = bool (*)(route_context& context, str const& step);

enum class route_result {
  handed_on,        // a handler took the packet (sent it, or it waits for DNS)
  exhausted,        // no step is left: the packet ends with its failure status
  too_many_passes,  // the pass limit was reached: the packet ends with its failure status
};

// Passes a packet may run over its life; the next one ends it.
constexpr int route_pass_limit = 50;

// Runs the packet's steps until one hands it on or none is left (see the file comment). Logs
// "Resolve %d: %s" per step, "Cannot route packet %d (too many iterations): %s" at the pass
// limit and "Could not determine destination address on %d" when the list runs empty (not for
// DISCOVER). The caller ends the packet on the last two results.
route_result run_route_steps(route_context& context, direct_step_fn direct);

// The step handlers of this file (each takes its own copy of the step, which it removes from
// the list): true while a DNS query is outstanding (the step stays
// first), false to go on with whatever step is now first.
bool route_step_url(route_context& context, str const step);
bool route_step_a(route_context& context, str const step);
bool route_step_aaaa(route_context& context, str const step);
bool route_step_srv(route_context& context, str const step);

// The waiting rule of every DNS step: true with `answer` (possibly empty: the name has no such
// record) when the resolver's cache holds it; otherwise false after starting a request whose
// completion runs `context.resume(context.number)`. An empty name is answered empty at once,
// since the resolver would never call back for it. `name` is replaced by the end of its chain
// of cached CNAME records.
[[nodiscard]] bool route_wait_for_dns(route_context& context, str& name, int type, str& answer);

// The record lines of an SRV or NAPTR answer in routing order: ascending priority (first
// field); within one priority a weighted random choice on the second field (RFC 2782). Lines
// whose priority is outside 0..65535 are dropped. `draw` gives non-negative random numbers
// (tests pass a seeded generator).
std::vector<str> order_dns_records(str const& answer, int (*draw)());
std::vector<str> order_dns_records(str const& answer);

// Text tests of the steps. An IPv6 literal: only hex digits and colons, at least one colon.
bool is_ipv6_literal(str const& text);
// Only digits and dots, exactly three dots (values unchecked).
bool is_ipv4_quad(str const& text);
// "udp", "tcp" or "tls".
bool is_route_transport(str const& word);

// Word n of a step (words are separated by blanks; the kind also ends at CR or LF).
str route_step_word(str const& step, int n);
// Removes the first step of the list (the step a handler runs is always the first).
void route_pop_step(route_context& context);
// Puts a step in front of the list.
void route_push_step(route_context& context, str const& step);

// ---- The packets of the transport -------------------------------------------------------------

// Works through the route steps of pending packet `number`: the DNS steps here, the direct
// steps by the transport (route_step_udp, _tcp, _tls). A packet whose steps run out or pass
// the limit ends with its failure status (pending_packets_erase). A number that is gone (the
// transaction ended while a query was outstanding) is logged and ignored.
// Caller holds srv_run_mutex.
void route_pending_packet(int number);
