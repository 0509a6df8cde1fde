#include "callport/call_port_table.h"

#include <algorithm>
#include <cstring>

#include "callport/call_port_events.h"
#include "callport/call_port_media_hooks.h"
#include "callport/dialog_journal.h"
#include "callport/invite_budget.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text_concat.h"
#include "sip/transport/transport_steps.h"

call_port call_ports[call_port_count];
std::unordered_map<str, int, call_port_key_hash, call_port_key_equal> call_port_index;
std::multimap<str, int> call_port_index2;
call_port_media_hooks call_port_media;

namespace {

// The allocation cursor: the port probed last. Guarded by srv_run_mutex.
int last_probed = call_port_count - 1;

// A port's key: one block of the key's length.
str port_key(str const& call_id, str const& tag) { return concat_text({call_id, "#", tag}); }

// Bytes of a key as pieces laid end to end.
struct byte_run {
  char const* at;
  int32_t length;
};

// Copies `count` bytes from offset `from` of the joined runs to `out`.
void copy_joined(byte_run const* runs, int run_count, int32_t from, int32_t count, char* out) {
  for (int i = 0; i < run_count && count > 0; i++) {
    if (from >= runs[i].length) {
      from -= runs[i].length;
      continue;
    }
    int32_t take = std::min(count, runs[i].length - from);
    memcpy(out, runs[i].at + from, size_t(take));
    out += take;
    count -= take;
    from = 0;
  }
}

size_t mix_ends(uint64_t first, uint64_t last, int32_t length) {
  uint64_t h = first * 0x9e3779b97f4a7c15ull;
  h ^= (last + uint64_t(length)) * 0xc2b2ae3d27d4eb4full;
  return size_t(h ^ (h >> 29));
}

// The length and the first and last eight bytes (fewer of a shorter key, zero-filled). A first
// run of eight bytes or more holds the first eight, a last one the last eight: most keys take
// two plain loads.
size_t hash_joined(byte_run const* runs, int run_count, int32_t length) {
  uint64_t first = 0, last = 0;
  int32_t n = length < 8 ? length : 8;
  if (runs[0].length >= 8)
    memcpy(&first, runs[0].at, 8);
  else
    copy_joined(runs, run_count, 0, n, reinterpret_cast<char*>(&first));
  byte_run const& end = runs[run_count - 1];
  if (end.length >= 8)
    memcpy(&last, end.at + end.length - 8, 8);
  else
    copy_joined(runs, run_count, length - n, n, reinterpret_cast<char*>(&last));
  return mix_ends(first, last, length);
}

}  // namespace

size_t call_port_key_hash::operator()(str const& key) const {
  byte_run run{key.peek(), key.length()};
  return hash_joined(&run, 1, run.length);
}

size_t call_port_key_hash::operator()(call_port_key_parts const& parts) const {
  byte_run runs[3] = {{parts.call_id.peek(), parts.call_id.length()},
                      {"#", 1},
                      {parts.tag.peek(), parts.tag.length()}};
  return hash_joined(runs, 3, runs[0].length + 1 + runs[2].length);
}

bool call_port_key_equal::operator()(call_port_key_parts const& parts, str const& key) const {
  int32_t const id_length = parts.call_id.length(), tag_length = parts.tag.length();
  if (key.length() != id_length + 1 + tag_length) return false;
  char const* k = key.peek();
  return k[id_length] == '#' && memcmp(k, parts.call_id.peek(), size_t(id_length)) == 0 &&
         memcmp(k + id_length + 1, parts.tag.peek(), size_t(tag_length)) == 0;
}

int find_call_port_by_key(str const& key) {
  auto it = call_port_index.find(key);
  return it == call_port_index.end() ? -1 : it->second;
}

int find_call_port(str const& call_id, str const& tag) {
  auto it = call_port_index.find(call_port_key_parts{call_id, tag});
  return it == call_port_index.end() ? -1 : it->second;
}

int find_call_port_by_callid(str const& call_id) {
  auto it = call_port_index2.find(call_id);
  return it == call_port_index2.end() ? -1 : it->second;
}

int alloc_call_port(str const& call_id, str const& tag) {
  for (int probes = 0; probes < call_port_count; probes++) {
    last_probed = (last_probed + 1) % call_port_count;
    call_port& port = call_ports[last_probed];
    if (!port.is_free()) continue;
    port.index = last_probed;
    port.key = port_key(call_id, tag);
    port.call_id_length = call_id.length();
    call_port_index[port.key] = last_probed;
    call_port_index2.emplace(call_id, last_probed);
    create_dialog_cseq(call_id);
    // With the release line, the last of the two always tells the ports in use right now.
    if (log_enabled(log_sip, 7))
      log_message(log_sip, 7,
                  str_format("Allocated call port %s, %d in use", port.key, call_ports_in_use()));
    return last_probed;
  }
  return -1;
}

void setup_call_port(int index) {
  if (index < 0 || index >= call_port_count) return;
  call_port& port = call_ports[index];
  port.setup(port.key);
  if (call_port_media.setup) call_port_media.setup(index);
}

void free_call_port(int index) {
  if (index < 0 || index >= call_port_count) return;
  call_port& port = call_ports[index];
  if (port.is_free()) return;
  if (call_port_media.release) call_port_media.release(index);
  str key = port.key;
  str call_id = key.left(port.call_id_length);
  auto it = call_port_index.find(key);
  if (it != call_port_index.end() && it->second == index) call_port_index.erase(it);
  auto range = call_port_index2.equal_range(call_id);
  bool erased = false, others = false;  // `others`: another entry carries the Call-ID
  for (auto i = range.first; i != range.second;) {
    if (!erased && i->second == index) {
      i = call_port_index2.erase(i);
      erased = true;
    } else {
      others = true;
      ++i;
    }
  }
  // Both legs of a call to ourselves share the Call-ID and its CSeq counter.
  if (!others) remove_dialog_cseq(call_id);
  journal_dialog_released(port);
  invite_budget_port_released(port);
  port.reset();
  // Operators (and the interop tests) follow leaks by this line: the count must come back to 0.
  if (log_enabled(log_sip, 7))
    log_message(log_sip, 7,
                str_format("Released call port %s, %d in use", key, call_ports_in_use()));
  post_dialog_end(key);
}

void log_call_ports() {
  if (call_port_index.empty() || !log_enabled(log_sip, 7)) return;
  log_message(log_sip, 7, str_format("Other Ports: %d", static_cast<int>(call_port_index.size())));
  for (str const& key : call_port_keys_in_order())
    log_message(log_sip, 7, str_format("Call Port: %s", key));
}

std::vector<str> call_port_keys_in_order() {
  std::vector<str> keys;
  keys.reserve(call_port_index.size());
  for (auto const& entry : call_port_index) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

int call_ports_in_use() { return static_cast<int>(call_port_index2.size()); }
