// The host's network surroundings as the exchange sees them: the MAC addresses of its
// interfaces, its name servers and search domain, the explicit routes of setting `ip_routing_list`
// `ip_routing_list`, and the local address that reaches a given destination (cached).
//
// All state is guarded by `mutex_ip`. It is taken after a half's lock or the DNS resolver's
// lock; while it is held only the string, settings and log mutexes are taken. Addresses are raw
// bytes (4 or 16), as everywhere in the network layer.
#pragma once

#include <vector>

#include "core/lock.h"
#include "core/str.h"

// Which address families the process serves; set by start-up from the command line and the
// IPv6 test bind, before the worker threads start, and only read afterwards.
extern bool system_ipv4;
extern bool system_ipv6;

extern mutex mutex_ip;

// The host files read by `read_network_configuration` and `lookup_mac_address`. Tests point
// them at fixtures; the defaults are "/proc/net/dev", "/etc/resolv.conf" and "/proc/net/arp".
void set_network_file_paths(str const& dev, str const& resolv_conf, str const& arp);

// Start-up, once, before the worker threads: reads the MAC addresses, the explicit routes, the
// name servers and the search domain. Takes mutex_ip.
void read_network_configuration();
// Replaces the explicit routes from setting `ip_routing_list`. The caller holds mutex_ip.
void load_explicit_routes();
// Forgets everything read (for tests and a full reload).
void reset_network_configuration();

// The local address that reaches `destination`: from the cache, the explicit routes, or by
// asking the system (a UDP socket connected to it; nothing is sent). Empty when the system
// cannot tell; only non-empty answers are cached. Takes mutex_ip (released around the probe).
str get_local_address(str const& destination);
// The same from the cache and the routes only, never asking the system; `fallback` when they
// do not answer (and for an empty or any destination).
str cached_local_address(str const& destination, str const& fallback);
void clear_local_address_cache();
int local_address_cache_size();
// Changes whenever the routes, the cache or the configuration are read again or cleared, so
// that a caller may keep an answer of get_local_address while it stays the same. Any thread;
// no lock.
uint32_t local_address_generation();

std::vector<str> get_dns_servers();
str get_search_domain();
// Appends a name server unless an equal one is listed. The caller holds mutex_ip.
void add_dns_server(str const& address);

// The neighbour's MAC address from the ARP table as 12 upper-case hex digits, or empty.
str lookup_mac_address(str const& address);
// The interfaces' MAC addresses as 12 upper-case hex digits each, in byte order, blank-separated.
str mac_address_list();
// False for addresses the interface scan leaves out: first byte 0 and next two 00 00, 1A 1B or
// 2A 2B. The argument has 6 bytes.
bool is_usable_mac(str const& hardware_address);
