// The system's own DNS resolver: a cache of answers with their lifetimes, queries to the
// configured name servers with growing resend delays, and the callbacks of the parties waiting
// for an answer.
//
// Asynchronous users (SIP routing, trunk keep-alives, bus requests):
//   1. name = dns_services.resolve_cname(name)
//   2. if (dns_services.lookup(name, type, value)) use value (empty: resolution failed)
//   3. else dns_services.request(name, type, callback that repeats the step)
// Client threads (e-mail, SQL, HTTP client) call dns_resolve_blocking.
//
// Cache values are the text forms of net/dns_message.h; SRV and NAPTR values hold one line per
// record, each ended by CR LF, in answer order. An entry with an empty value is a negative
// answer. Cache keys are "<type prefix> <canonical name>", e.g. "dns_srv _sip._udp.example.com".
//
// Defences against forged answers: request ids are random (getrandom); an answer is used only
// when it comes from a server this request was sent to, carries a pending id, and repeats the
// request's question; only the records of the question's own CNAME chain are cached.
//
// Threads: answers arrive through `receive` on the socket thread; resend and expiry timers run
// on sip_thread_queue; any thread may look up and request. `dns_mutex` guards everything here;
// callbacks and log lines run after it is released.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "core/timer.h"
#include "net/dns_message.h"
#include "net/ip_port.h"

// Resend delays by retries done (ms); the 7th firing of the timer ends the request.
constexpr int dns_retry_delays[7] = {500, 1000, 2000, 4000, 4000, 4000, 4000};
constexpr int dns_max_resends = 6;
// Smallest lifetime of an entry, and the lifetime of a negative entry (seconds).
constexpr int dns_min_ttl = 60;
constexpr int dns_negative_ttl = 60;
// Longest CNAME chain followed in the cache (a cycle ends there too).
constexpr int dns_max_cname_steps = 16;

struct dns_request {
  int id = 0;
  std::vector<callback> waiting;  // run once each, in arrival order, when the request ends
  str name;                       // canonical name asked
  int type = 0;
  str packet;  // the query, resent unchanged
  int retries = 0;
  std::set<str> asked;  // raw addresses the query went to; answers only from these
  timeout resend_timer;
};

struct dns_cache_entry {
  str value;
  timeout expiry;
};

class dns_resolver {
public:
  // Guarded by dns_mutex.
  std::map<int, dns_request> pending_requests;
  std::map<str, int> pending_ids;
  str preferred_server;
  std::vector<str> resend_servers;
  std::map<str, dns_cache_entry> cache;

  // True with the cached value (possibly empty: a negative answer) when the cache holds the
  // name and type, directly or at the end of a chain of cached CNAME records. Never queries.
  [[nodiscard]] bool lookup(str const& name, int type, str& value);
  // The name reached by following cached CNAME records (the name itself without any).
  str resolve_cname(str const& name);
  // Starts a query for the name and type, or joins the one under way for the same key. A copy
  // of `done` runs exactly once when the request ends; for an empty name it never runs.
  void request(str const& name, int type, callback const& done);
  // Stores or refreshes an entry; TTLs below dns_min_ttl become dns_min_ttl.
  void add_entry(str const& name, str const& value, int ttl, int type);
  // The functions of the expiry and resend timers (sip_thread_queue).
  static void unregister_entry(str const& key);
  static void resend_request(int id);
  // Takes what the answer holds for the pending request `id`, asked of `source`; true when the
  // answer was usable and the request can end.
  [[nodiscard]] bool process_answer(str const& packet, int id, str const& source);
  // Every datagram that arrives on dns_port4 or dns_port6. Datagrams from a port other than
  // dns_server_port, or from an address the request was not sent to, are dropped.
  void receive(str const& packet, ip_port const& source);
  // Ends the request and runs its callbacks on the calling thread.
  void complete_request(int id);

  // The id of the request under way for the name and type, 0 when there is none (tests and
  // statistics). Takes dns_mutex.
  int pending_id(str const& name, int type);
  int cache_size();
  // Forgets every entry and request without running callbacks (tests).
  void clear();

private:
  int new_id_locked();
  void store_negative_if_missing(str const& name, int type);
};

// The key of a name and type: the type's prefix, a blank and the canonical name.
str dns_cache_key(str const& name, int type);
// Appends the search domain to a name that has a single piece.
str dns_apply_search_domain(str const& name);

extern mutex dns_mutex;            // guards dns_services
extern dns_resolver dns_services;  // guarded by dns_mutex

// A host name's address text ("192.0.2.1" or "[2001:db8::1]"); an address literal comes back
// unchanged; empty when the name cannot be resolved. Polls the cache every 500 ms, at most 120
// times per family (AAAA first when IPv6 is on, then A). Any thread but the ones that deliver
// DNS answers and run sip_thread_queue; holds no lock while it sleeps.
str dns_resolve_blocking(str const& host);

// Reads every datagram waiting on the two client sockets, waiting at most `ms` for the first,
// and hands them to dns_services.receive. For the socket thread (and tests).
void dns_poll_sockets(int ms);
