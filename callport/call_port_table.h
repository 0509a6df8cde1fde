// The table of call ports and its two indexes.
//
// `call_ports` holds the 512 ports for the whole process. `call_port_index` maps a port's key
// (Call-ID "#" our tag) to its index, by hash: every message of every call looks its port up
// there, and a lookup should not cost more with more calls up; a walk over it meets the keys
// in no particular order (sort them where the order shows). A key is hashed by its length and
// its first and last eight bytes (the front of the Call-ID and the end of our tag, which tell
// the keys apart), and a Call-ID and tag are looked up as they stand, without making the key.
// `call_port_index2` maps a Call-ID to every index that carries it, in the order they were
// entered (both legs of a call the exchange places to itself share one Call-ID). A port is in
// both indexes exactly while its `index` is 0..511.
//
// Everything here is used only with srv_run_mutex held.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "callport/call_port.h"
#include "core/str.h"

constexpr int call_port_count = 512;

// A key given as its Call-ID and tag, for look-ups; both must outlive the look-up.
struct call_port_key_parts {
  str const& call_id;
  str const& tag;
};

// The hash and equality of call_port_index, for a key and for its parts alike.
struct call_port_key_hash {
  using is_transparent = void;
  size_t operator()(str const& key) const;
  size_t operator()(call_port_key_parts const& parts) const;
};
struct call_port_key_equal {
  using is_transparent = void;
  bool operator()(str const& a, str const& b) const { return a == b; }
  bool operator()(call_port_key_parts const& parts, str const& key) const;
  bool operator()(str const& key, call_port_key_parts const& parts) const {
    return (*this)(parts, key);
  }
};

// All three guarded by srv_run_mutex.
extern call_port call_ports[call_port_count];
extern std::unordered_map<str, int, call_port_key_hash, call_port_key_equal> call_port_index;
extern std::multimap<str, int> call_port_index2;

// The port registered under Call-ID "#" tag; -1 when none.
[[nodiscard]] int find_call_port(str const& call_id, str const& tag);
[[nodiscard]] int find_call_port_by_key(str const& key);
// The first port entered for the Call-ID; -1 when none.
[[nodiscard]] int find_call_port_by_callid(str const& call_id);

// Takes the next free port after the last one probed (a rotating cursor that wraps after
// 511), enters it in both indexes under Call-ID "#" tag, creates the Call-ID's CSeq record and
// returns its index; -1 when all 512 are busy. Does not check whether the key is taken. Logs
// "Allocated call port %s, %d in use" (sip, level 7).
[[nodiscard]] int alloc_call_port(str const& call_id, str const& tag);
// Prepares a port just allocated for a new dialog under its key: the dialog set-up values,
// then the media half (both as the port's release or the start left them, so once only).
void setup_call_port(int index);
// Releases a port: the media half first, then both index entries, the Call-ID's CSeq record
// when no other port carries the Call-ID, the record itself; then the control half is told
// (DialogEND with the former key), after the log line "Released call port %s, %d in use" (sip,
// level 7). Nothing for an index outside 0..511 or a free port.
void free_call_port(int index);

// Lists the ports in use at sip level 7: "Other Ports: %d" and one "Call Port: %s" per key,
// in key order.
void log_call_ports();
// The keys of call_port_index in ascending order (copies; the index may change afterwards).
std::vector<str> call_port_keys_in_order();

// Number of ports in use.
[[nodiscard]] int call_ports_in_use();
