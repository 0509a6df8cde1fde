/*
 * Answers name lookups from a shared cache and fills it by asking name servers. A request is filed
 * under a random id and under its cache key, sent, and given a resend timer; then either a usable
 * datagram in receive or the timer's last firing ends it through complete_request. Results travel
 * through the cache, not through the callbacks, which only tell waiters to look again. The outcome
 * must therefore be cached before the request is completed.
 */
#include "net/dns_resolver.h"

#include <poll.h>
#include <unistd.h>

#include "core/encoding.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "net/network_config.h"

mutex dns_mutex;
dns_resolver dns_services;

str dns_cache_key(str const& name, int type) {
  str key(dns_type_name(type));
  key.append_char(' ');
  key += dns_canonical_name(name);
  return key;
}

str dns_apply_search_domain(str const& name) {
  str domain = get_search_domain();
  if (domain.is_empty()) return name;
  // Outer dots are trimmed first so that "pbx." still counts as a single piece. With the domain
  // "example.com", "pbx" becomes "pbx.example.com" while "pbx.local" stays as it is.
  if (!name.trim_char('.').field(1, '.').is_empty()) return name;
  return name + str(".") + domain;
}

bool dns_resolver::lookup(str const& name, int type, str& value) {
  str current = dns_apply_search_domain(name);
  value.clear();
  // Follows cached CNAME records; a chain longer than the bound (a cycle) finds nothing.
  for (int step = 0; step <= dns_max_cname_steps; step++) {
    {
      mutex_guard hold(dns_mutex);
      auto it = cache.find(dns_cache_key(current, type));
      if (it != cache.end()) {
        value = it->second.value;
        return true;
      }
      // A CNAME lookup reports the direct alias only; resolve_cname does the walking.
      if (type == dns_type_cname) return false;
      auto alias = cache.find(dns_cache_key(current, dns_type_cname));
      if (alias == cache.end() || alias->second.value.is_empty()) return false;
      // The loop bound allows 17 lookups: the starting name and up to 16 alias targets.
      current = alias->second.value;
    }
  }
  return false;
}

str dns_resolver::resolve_cname(str const& name) {
  str current = name;
  std::set<str> seen;
  for (int step = 0; step < dns_max_cname_steps; step++) {
    str value;
    if (!lookup(current, dns_type_cname, value)) break;
    str next = value.field(0, ' ');
    if (next.is_empty() || next == current) break;
    // Canonical names are compared, so a change of case cannot hide a cycle. With a -> b -> a, the
    // third round meets "a" again and the function returns "a".
    if (!seen.insert(dns_canonical_name(current)).second) break;
    current = next;
  }
  return current;
}

int dns_resolver::new_id_locked() {
  // RFC 5452 9.2: unpredictable ids make forged answers hard to place.
  for (;;) {
    str r = random_bytes(2);
    int id = static_cast<int>(u16_be_at(r, 0));
    // Zero is left out because pending_id returns it for "no request". The caller keeps dns_mutex
    // until the id is inserted, or another thread could draw the same one.
    if (id != 0 && pending_requests.find(id) == pending_requests.end()) return id;
  }
}

void dns_resolver::request(str const& name, int type, callback const& done) {
  // Tested before the search domain is applied, which would turn an empty name into the domain
  // itself.
  if (dns_canonical_name(name).is_empty()) {
    if (log_enabled(log_sip, 6))
      log_message(log_sip, 6, str("DNS: Cannot resolve empty DNS address"));
    return;
  }
  str asked = dns_canonical_name(dns_apply_search_domain(name));
  str key = dns_cache_key(asked, type);
  // Held from the search to the insertion, so two threads asking for the same key cannot both
  // start a query.
  mutex_guard hold(dns_mutex);
  auto known = pending_ids.find(key);
  if (known != pending_ids.end()) {
    pending_requests[known->second].waiting.push_back(done);
    return;
  }
  int id = new_id_locked();
  dns_request& r = pending_requests[id];
  r.id = id;
  r.waiting.push_back(done);
  r.name = asked;
  r.type = type;
  r.packet = dns_build_query(asked, id, type);
  // The timer carries the id, not a pointer, so a firing after the request has ended just finds
  // nothing in the map.
  r.resend_timer.start_in(sip_thread_queue, rtimestamp::from_ms(dns_retry_delays[0]),
                          callback(&dns_resolver::resend_request, id));
  pending_ids[key] = id;
  if (preferred_server.is_empty()) {
    std::vector<str> servers = get_dns_servers();
    if (!servers.empty()) preferred_server = servers.front();
  }
  // With no server configured nothing is sent, but the timer still runs: the first resend reads
  // the server list again, and the last firing ends the request.
  if (!preferred_server.is_empty()) {
    r.asked.insert(preferred_server);
    send_dns_packet(preferred_server, r.packet);
  }
}

void dns_resolver::resend_request(int id) {
  dns_resolver& self = dns_services;
  // Locked by hand because the give-up branch must release the mutex before add_entry and
  // complete_request, which take it themselves.
  dns_mutex.lock();
  auto it = self.pending_requests.find(id);
  if (it == self.pending_requests.end()) {
    dns_mutex.unlock();
    if (log_enabled(log_sip, 0))
      log_message(log_sip, 0, str_format("DNS: Resending packet %d not found", id));
    return;
  }
  dns_request& r = it->second;
  r.retries++;
  // The timer fires 0.5, 1.5, 3.5, 7.5, 11.5, 15.5 and 19.5 seconds after the start; the first six
  // firings resend, the seventh gives up.
  if (r.retries > dns_max_resends) {
    // Copied while locked, since the request may be erased once the mutex is released.
    str name = r.name;
    int type = r.type;
    dns_mutex.unlock();
    // The negative entry comes first, so that a callback's lookup finds it instead of starting the
    // same query again.
    self.add_entry(name, str(), dns_negative_ttl, type);
    self.complete_request(id);
    return;
  }
  // The server list is shared by all requests and refreshed at a request's first resend.
  if (r.retries == 1) self.resend_servers = get_dns_servers();
  // The first query goes to the preferred server alone; resends go to all listed servers.
  for (str const& server : self.resend_servers) {
    r.asked.insert(server);
    send_dns_packet(server, r.packet);
  }
  // retries is 1 to 6 here, which stays inside the seven delays.
  r.resend_timer.start_in(sip_thread_queue, rtimestamp::from_ms(dns_retry_delays[r.retries]),
                          callback(&dns_resolver::resend_request, id));
  dns_mutex.unlock();
}

void dns_resolver::add_entry(str const& name, str const& value, int ttl, int type) {
  if (ttl < dns_min_ttl) ttl = dns_min_ttl;
  str key = dns_cache_key(name, type);
  bool added = false;
  {
    mutex_guard hold(dns_mutex);
    auto it = cache.find(key);
    if (it == cache.end()) {
      it = cache.emplace(key, dns_cache_entry()).first;
      added = true;
    }
    // An existing entry gets the new value and a new lifetime; only a first insertion is logged.
    it->second.value = value;
    it->second.expiry.start_in(sip_thread_queue, rtimestamp::from_seconds(ttl),
                               callback(&dns_resolver::unregister_entry, key));
  }
  if (added && log_enabled(log_sip, 8))
    log_message(log_sip, 8,
                str_format("DNS: Add %s %s (ttl=%d)", str_arg(key), str_arg(value), ttl));
}

void dns_resolver::unregister_entry(str const& key) {
  bool erased = false;
  {
    mutex_guard hold(dns_mutex);
    erased = dns_services.cache.erase(key) > 0;
  }
  if (erased && log_enabled(log_sip, 8))
    log_message(log_sip, 8, str_format("DNS: %s expired", str_arg(key)));
}

void dns_resolver::complete_request(int id) {
  std::vector<callback> waiting;
  {
    mutex_guard hold(dns_mutex);
    auto it = pending_requests.find(id);
    // A second ending of the same request stops here, so its callbacks cannot run twice.
    if (it == pending_requests.end()) return;
    waiting.swap(it->second.waiting);
    // Must precede the erase below, which destroys the name and type the key is built from.
    pending_ids.erase(dns_cache_key(it->second.name, it->second.type));
    pending_requests.erase(it);
  }
  // Callbacks may call lookup or request, which lock dns_mutex. As both maps are already cleared
  // of this request, a repeated request starts a fresh query rather than joining a finished one.
  for (callback const& c : waiting) c.run();
}

void dns_resolver::store_negative_if_missing(str const& name, int type) {
  str value;
  // lookup follows cached aliases, so a name whose chain ends in an entry gets no negative one. An
  // existing negative entry also counts as found and keeps its lifetime.
  if (!lookup(name, type, value)) add_entry(name, str(), dns_negative_ttl, type);
}

void dns_resolver::receive(str const& packet, ip_port const& source) {
  int id = dns_packet_id(packet);
  // RFC 5452 9.1: an answer must come from the address and port the query went to; the
  // address is checked against the request in process_answer.
  if (source.port != dns_server_port) {
    if (log_enabled(log_sip, 2))
      log_message(log_sip, 2,
                  str_format("DNS: Ignoring answer %d from %s", id, str_arg(source.to_text())));
    return;
  }
  // An unusable answer leaves the request pending and its resend timer running.
  if (!process_answer(packet, id, source.address)) return;
  {
    mutex_guard hold(dns_mutex);
    // Later requests start with the server that answered, provided it is in the list loaded by a
    // resend.
    for (str const& server : resend_servers)
      if (server == source.address) preferred_server = server;
  }
  complete_request(id);
}

int dns_resolver::pending_id(str const& name, int type) {
  mutex_guard hold(dns_mutex);
  auto it = pending_ids.find(dns_cache_key(dns_apply_search_domain(name), type));
  return it == pending_ids.end() ? 0 : it->second;
}

int dns_resolver::cache_size() {
  mutex_guard hold(dns_mutex);
  return static_cast<int>(cache.size());
}

void dns_resolver::clear() {
  mutex_guard hold(dns_mutex);
  pending_requests.clear();
  pending_ids.clear();
  cache.clear();
  preferred_server.clear();
  resend_servers.clear();
}

namespace {

void dns_no_op() {}

str blocking_lookup(str const& host, int type) {
  str value;
  for (int i = 0; i < 120; i++) {
    // Repeated every round, because an alias may have entered the cache since the last one.
    str name = dns_services.resolve_cname(host);
    // A negative entry also ends the wait, with an empty value. Otherwise 120 rounds of half a
    // second make about 60 seconds per family.
    if (dns_services.lookup(name, type, value)) return value;
    // While a query is under way this only joins it, so polling sends no extra packets.
    dns_services.request(name, type, callback(&dns_no_op));
    usleep(500 * 1000);
  }
  return str();
}

}  // namespace

str dns_resolve_blocking(str const& host) {
  if (!is_host_name(host)) return host;
  // request ignores such a name, so polling for it could use up every round for nothing.
  if (dns_canonical_name(host).is_empty()) return str();
  str result;
  if (system_ipv6) result = blocking_lookup(host, dns_type_aaaa);
  if (!result.is_empty()) return result;
  if (system_ipv4) result = blocking_lookup(host, dns_type_a);
  return result;
}

void dns_poll_sockets(int ms) {
  pollfd fds[2];
  udp* sockets[2];
  int n = 0;
  if (dns_port4.is_open()) {
    fds[n] = {dns_port4.fd(), POLLIN, 0};
    // Both arrays grow together, so fds[i] belongs to sockets[i] even when only one socket is
    // open.
    sockets[n++] = &dns_port4;
  }
  if (dns_port6.is_open()) {
    fds[n] = {dns_port6.fd(), POLLIN, 0};
    sockets[n++] = &dns_port6;
  }
  if (n == 0 || poll(fds, static_cast<nfds_t>(n), ms) <= 0) return;
  for (int i = 0; i < n; i++) {
    // POLLERR leads to a receive too, since poll keeps reporting a pending socket error until a
    // socket call collects it.
    if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
    for (int k = 0; k < 64; k++) {  // bounded: one pass never starves the caller
      str data;
      ip_port source;
      sockets[i]->receive(data, source);
      // An empty result counts as a drained socket; datagrams left behind here or by the bound of
      // 64 wait for the next call.
      if (data.is_empty()) break;
      dns_services.receive(data, source);
    }
  }
}
