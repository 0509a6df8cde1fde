#include "net/access_list.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/ip_text.h"
#include "core/lock.h"
#include "net/net_settings.h"

namespace {

constexpr int setting_blacklist_attempts = 47;
constexpr int setting_blacklist_period = 48;

// The prefix lengths that can hold an entry, longest first, which is the search order.
constexpr int v4_lengths[] = {32, 30, 29, 28, 27, 26, 25, 24, 16, 8, 0};
constexpr int v6_lengths[] = {128, 64, 0};
constexpr int v4_count = sizeof v4_lengths / sizeof v4_lengths[0];
constexpr int v6_count = sizeof v6_lengths / sizeof v6_lengths[0];

// A masked IPv6 address as two 64-bit halves.
struct v6_key {
  uint64_t high, low;
  bool operator==(v6_key const& o) const { return high == o.high && low == o.low; }
};
struct v6_key_hash {
  size_t operator()(v6_key const& k) const { return k.high * 0x9E3779B97F4A7C15ull ^ k.low; }
};

// Every map holds prefixes of one length, stored as the address masked to that length (which
// is the same thing as the text of its first N bits). The value is 1 for allow, 0 for deny.
// Guarded by bw_mutex, like everything below.
mutex bw_mutex;
std::unordered_map<uint32_t, uint8_t> access_list_v4[v4_count];
std::unordered_map<v6_key, uint8_t, v6_key_hash> access_list_v6[v6_count];
// Bit i set while map i is not empty, so the common check skips empty lengths cheaply.
unsigned v4_in_use = 0;
unsigned v6_in_use = 0;

struct authentication_failure {
  int64_t first_ms;  // time of the failure that created the record
  int count;         // failures counted, 1 for a new record
};
std::map<str, authentication_failure> authentication_failures;
// One entry per counted failure, oldest first (equal times keep their order).
std::multimap<int64_t, str> authentication_failure_times;

black_list_reporter reporter = nullptr;  // set once at start-up

uint32_t v4_value(str const& address) {
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.data());
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t v4_masked(uint32_t value, int length) {
  return length == 0 ? 0 : value & (0xFFFFFFFFu << (32 - length));
}

v6_key v6_value(str const& address) {
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.data());
  v6_key k{0, 0};
  for (int i = 0; i < 8; i++) k.high = k.high << 8 | p[i];
  for (int i = 8; i < 16; i++) k.low = k.low << 8 | p[i];
  return k;
}

v6_key v6_masked(v6_key k, int length) {
  if (length == 0) return v6_key{0, 0};
  if (length == 64) return v6_key{k.high, 0};
  return k;
}

int length_index(int const* lengths, int count, int length) {
  for (int i = 0; i < count; i++)
    if (lengths[i] == length) return i;
  return -1;
}

// The byte of the longest matching entry, or -1 when no entry covers the address.
// With `allow_only`, the first allow entry at any length instead (the white-list test).
int lookup(str const& address, bool allow_only) {
  if (address.length() == 4) {
    uint32_t value = v4_value(address);
    for (int i = 0; i < v4_count; i++) {
      if (!(v4_in_use & (1u << i))) continue;
      auto it = access_list_v4[i].find(v4_masked(value, v4_lengths[i]));
      if (it != access_list_v4[i].end() && (!allow_only || it->second == 1)) return it->second;
    }
  } else if (address.length() == 16) {
    v6_key value = v6_value(address);
    for (int i = 0; i < v6_count; i++) {
      if (!(v6_in_use & (1u << i))) continue;
      auto it = access_list_v6[i].find(v6_masked(value, v6_lengths[i]));
      if (it != access_list_v6[i].end() && (!allow_only || it->second == 1)) return it->second;
    }
  }
  return -1;
}

bool change_entry(str const& address, int prefix_length, int byte /* -1: remove */) {
  bool changed = false;
  bw_mutex.lock();
  if (address.length() == 4) {
    int i = length_index(v4_lengths, v4_count, prefix_length);
    if (i >= 0) {
      uint32_t key = v4_masked(v4_value(address), prefix_length);
      if (byte < 0)
        changed = access_list_v4[i].erase(key) > 0;
      else
        changed = (access_list_v4[i][key] = uint8_t(byte), true);
      v4_in_use = access_list_v4[i].empty() ? v4_in_use & ~(1u << i) : v4_in_use | (1u << i);
    }
  } else if (address.length() == 16) {
    int i = length_index(v6_lengths, v6_count, prefix_length);
    if (i >= 0) {
      v6_key key = v6_masked(v6_value(address), prefix_length);
      if (byte < 0)
        changed = access_list_v6[i].erase(key) > 0;
      else
        changed = (access_list_v6[i][key] = uint8_t(byte), true);
      v6_in_use = access_list_v6[i].empty() ? v6_in_use & ~(1u << i) : v6_in_use | (1u << i);
    }
  }
  bw_mutex.unlock();
  return changed;
}

// Drops failure records whose window has passed, oldest first; stops at the first entry that
// is still inside its window. Caller holds bw_mutex.
void purge_failures(int64_t now_ms, int64_t period_ms) {
  while (!authentication_failure_times.empty()) {
    auto oldest = authentication_failure_times.begin();
    if (now_ms - oldest->first < period_ms) return;
    auto record = authentication_failures.find(oldest->second);
    if (record != authentication_failures.end()) {
      if (now_ms - record->second.first_ms < period_ms) return;
      authentication_failures.erase(record);
    }
    authentication_failure_times.erase(oldest);
  }
}

}  // namespace

bool access_list_check(str const& address) {
  int n = address.length();
  if (n != 4 && n != 16) return false;
  bw_mutex.lock();
  int byte = lookup(address, false);
  bw_mutex.unlock();
  return byte != 0;
}

bool access_list_set(str const& address, int prefix_length, bool allow) {
  return change_entry(address, prefix_length, allow ? 1 : 0);
}

bool access_list_remove(str const& address, int prefix_length) {
  return change_entry(address, prefix_length, -1);
}

void access_list_clear() {
  bw_mutex.lock();
  for (auto& m : access_list_v4) m.clear();
  for (auto& m : access_list_v6) m.clear();
  v4_in_use = v6_in_use = 0;
  authentication_failures.clear();
  authentication_failure_times.clear();
  bw_mutex.unlock();
}

int access_list_size() {
  size_t n = 0;
  bw_mutex.lock();
  for (auto& m : access_list_v4) n += m.size();
  for (auto& m : access_list_v6) n += m.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

int authentication_failures_size() {
  bw_mutex.lock();
  size_t n = authentication_failures.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

void set_black_list_reporter(black_list_reporter r) { reporter = r; }

void report_authentication_result(rtimestamp time, str const& address, bool success,
                                  str const& reason) {
  int n = address.length();
  if (n != 4 && n != 16) return;
  int64_t now_ms = rtimestamp::ms_since(time, rtimestamp());
  bool report = false;
  bool state = false;
  bw_mutex.lock();
  if (lookup(address, true) == 1) {
    bw_mutex.unlock();
    return;  // white-listed: never counted
  }
  int attempts = net_setting_int(setting_blacklist_attempts, 4);
  int64_t period_ms = net_setting_int(setting_blacklist_period, 1000);
  auto record = authentication_failures.find(address);
  if (success) {
    if (record != authentication_failures.end()) {
      authentication_failures.erase(record);
      report = true;
    }
  } else {
    if (record == authentication_failures.end()) {
      authentication_failures.emplace(address, authentication_failure{now_ms, 1});
    } else if (now_ms - record->second.first_ms >= period_ms) {
      // The window of the old record has passed: a late failure starts a new count instead
      // of adding to one that should already have been dropped.
      record->second = authentication_failure{now_ms, 1};
    } else if (++record->second.count >= attempts) {
      report = state = true;
    }
    authentication_failure_times.emplace(now_ms, address);
  }
  purge_failures(now_ms, period_ms);
  bw_mutex.unlock();
  if (!report) return;
  if (state) (void)access_list_set(address, n == 4 ? 32 : 128, false);
  if (reporter != nullptr) reporter(ip_address_text(address, true), state, reason);
}
