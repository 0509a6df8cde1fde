#include "net/access_list.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/ip_text.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/net_settings.h"

namespace {

// The prefix lengths that can hold an entry, longest first, which is the search order.
constexpr int v4_lengths[] = {32, 30, 29, 28, 27, 26, 25, 24, 16, 8, 0};
constexpr int v6_lengths[] = {128, 64, 0};
constexpr int v4_count = sizeof v4_lengths / sizeof v4_lengths[0];
constexpr int v6_count = sizeof v6_lengths / sizeof v6_lengths[0];

// One entry's key: the address masked to the prefix length (which is the same thing as the
// text of its first N bits) together with that length. IPv4 uses `low` only.
struct prefix_key {
  uint64_t high = 0, low = 0;
  uint32_t length = 0;
  bool operator==(prefix_key const& o) const {
    return high == o.high && low == o.low && length == o.length;
  }
};

// A small open-addressing hash table (linear probing, power-of-two size, at most half full):
// the check runs on every received datagram, and one probe costs less than a node-based map.
class prefix_table {
public:
  // The entry's byte (1 allow, 0 deny), or -1 when there is none.
  int find(prefix_key const& key) const {
    if (count == 0) return -1;
    for (size_t i = slot_of(key);; i = (i + 1) & mask()) {
      if (!slots[i].used) return -1;
      if (slots[i].key == key) return slots[i].value;
    }
  }
  void set(prefix_key const& key, uint8_t value) {
    if ((count + 1) * 2 > slots.size()) grow();
    size_t i = slot_of(key);
    while (slots[i].used && !(slots[i].key == key)) i = (i + 1) & mask();
    if (!slots[i].used) count++;
    slots[i] = slot{key, true, value};
  }
  bool erase(prefix_key const& key) {
    if (count == 0) return false;
    size_t i = slot_of(key);
    while (slots[i].used && !(slots[i].key == key)) i = (i + 1) & mask();
    if (!slots[i].used) return false;
    // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
    for (size_t j = (i + 1) & mask(); slots[j].used; j = (j + 1) & mask()) {
      size_t home = slot_of(slots[j].key);
      bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i].used = false;
    count--;
    return true;
  }
  size_t size() const { return count; }
  void clear() {
    slots.clear();
    count = 0;
  }

private:
  struct slot {
    prefix_key key;
    bool used = false;
    uint8_t value = 0;
  };
  std::vector<slot> slots;
  size_t count = 0;

  size_t mask() const { return slots.size() - 1; }
  size_t slot_of(prefix_key const& k) const {
    // Masked addresses end in runs of zero bits, so every input bit must reach the low bits
    // that pick the slot (the finaliser of MurmurHash3).
    uint64_t h = k.high * 0x9E3779B97F4A7C15ull ^ k.low ^ uint64_t(k.length) << 56;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h) & mask();
  }
  void grow() {
    std::vector<slot> old = std::move(slots);
    slots.assign(old.empty() ? 16 : old.size() * 2, slot());
    count = 0;
    for (slot const& s : old)
      if (s.used) set(s.key, s.value);
  }
};

// Guarded by bw_mutex, like everything below.
mutex bw_mutex;
prefix_table access_list_v4;
prefix_table access_list_v6;
// Entries per prefix length, so the check skips lengths that hold nothing.
int v4_entries[v4_count];
int v6_entries[v6_count];

struct authentication_failure {
  int64_t first_ms;     // time of the failure that created the record
  int count;            // failed credentials counted
  int unauthenticated;  // requests without credentials counted
  // Hashes of the credentials values counted in this window: a phone that resends the same
  // wrong response is one mistake, not several. Bounded; beyond it every value counts.
  std::vector<uint64_t> seen = {};
  // Failed credentials counted per user name: the one with the most is the account refused at
  // an address with registered phones. Bounded; beyond it new names are not told apart.
  std::vector<std::pair<str, int>> users = {};
};
size_t const max_counted_users = 16;
size_t const max_seen_credentials = 32;

// Requests without credentials count against this many times blacklist_attempts: every phone's
// first REGISTER or INVITE is challenged, so a whole office behind one NAT address starting at
// once must not look like an attack, while a scanner that never answers a challenge still does.
int const unauthenticated_factor = 10;
std::map<str, authentication_failure> authentication_failures;
// One entry per start of a record's window, oldest first (equal times keep their order): the
// purge finds through it the records whose window has passed. Not one per failure: a phone
// system whose every INVITE counts would add and drop an entry on each one.
std::multimap<int64_t, str> authentication_failure_times;

black_list_reporter reporter = nullptr;  // set once at start-up
registered_address_check registered_address = nullptr;  // set once at start-up

// (raw address, user) of the accounts refused at an address instead of blocking it, with the
// time in milliseconds until which they are refused.
std::map<std::pair<str, str>, int64_t> refused_accounts;

uint64_t text_hash(str const& text) {
  // FNV-1a: only equality matters, and a collision merely lets one wrong attempt go uncounted.
  uint64_t h = 0xCBF29CE484222325ull;
  for (int i = 0; i < text.length(); i++) {
    h ^= static_cast<unsigned char>(text.peek()[i]);
    h *= 0x100000001B3ull;
  }
  return h;
}

// True while the pair is refused; drops the entry once its time has passed. Caller holds
// bw_mutex.
bool refused_now(int64_t now_ms, str const& address, str const& user) {
  if (user.is_empty() || refused_accounts.empty()) return false;
  auto it = refused_accounts.find({address, user});
  if (it == refused_accounts.end()) return false;
  if (now_ms < it->second) return true;
  refused_accounts.erase(it);
  return false;
}

// Accounts refused at the address now, other than `user`. Caller holds bw_mutex.
int other_refusals(int64_t now_ms, str const& address, str const& user) {
  int n = 0;
  for (auto it = refused_accounts.lower_bound({address, str()});
       it != refused_accounts.end() && it->first.first == address; ++it)
    if (it->first.second != user && now_ms < it->second) n++;
  return n;
}

prefix_key v4_key(str const& address, int length) {
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.data());
  uint32_t value = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  prefix_key k;
  k.low = length == 0 ? 0 : value & (0xFFFFFFFFu << (32 - length));
  k.length = static_cast<uint32_t>(length);
  return k;
}

prefix_key v6_key(str const& address, int length) {
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.data());
  prefix_key k;
  for (int i = 0; i < 8; i++) k.high = k.high << 8 | p[i];
  for (int i = 8; i < 16; i++) k.low = k.low << 8 | p[i];
  if (length <= 64) k.low = 0;
  if (length == 0) k.high = 0;
  k.length = static_cast<uint32_t>(length);
  return k;
}

int length_index(int const* lengths, int count, int length) {
  for (int i = 0; i < count; i++)
    if (lengths[i] == length) return i;
  return -1;
}

// The key of `full` (a whole address, length 32 or 128) cut to `length` bits.
prefix_key masked_key(prefix_key full, int length, bool ipv6) {
  if (ipv6) {
    if (length <= 64) full.low = 0;
    if (length == 0) full.high = 0;
  } else {
    full.low = length == 0 ? 0 : full.low & (0xFFFFFFFFull << (32 - length) & 0xFFFFFFFFull);
  }
  full.length = static_cast<uint32_t>(length);
  return full;
}

// The byte of the longest matching entry, or -1 when no entry covers the address.
// With `allow_only`, the first allow entry at any length instead (the white-list test).
int lookup(str const& address, bool allow_only) {
  bool ipv6 = address.length() == 16;
  if (!ipv6 && address.length() != 4) return -1;
  int const* lengths = ipv6 ? v6_lengths : v4_lengths;
  int const* entries = ipv6 ? v6_entries : v4_entries;
  prefix_table const& table = ipv6 ? access_list_v6 : access_list_v4;
  int count = ipv6 ? v6_count : v4_count;
  prefix_key full = ipv6 ? v6_key(address, 128) : v4_key(address, 32);
  for (int i = 0; i < count; i++) {
    if (entries[i] == 0) continue;
    int byte = table.find(masked_key(full, lengths[i], ipv6));
    if (byte >= 0 && (!allow_only || byte == 1)) return byte;
  }
  return -1;
}

bool change_entry(str const& address, int prefix_length, int byte /* -1: remove */) {
  bool ipv6 = address.length() == 16;
  if (!ipv6 && address.length() != 4) return false;
  int i = ipv6 ? length_index(v6_lengths, v6_count, prefix_length)
               : length_index(v4_lengths, v4_count, prefix_length);
  if (i < 0) return false;
  prefix_key key = ipv6 ? v6_key(address, prefix_length) : v4_key(address, prefix_length);
  prefix_table& table = ipv6 ? access_list_v6 : access_list_v4;
  int* entries = ipv6 ? v6_entries : v4_entries;
  bool changed = true;
  bw_mutex.lock();
  if (byte < 0) {
    changed = table.erase(key);
    if (changed) entries[i]--;
  } else {
    if (table.find(key) < 0) entries[i]++;
    table.set(key, static_cast<uint8_t>(byte));
  }
  bw_mutex.unlock();
  return changed;
}

// Drops the entries older than the period, oldest first, and the records whose window has
// passed with them; stops at the first entry still inside the period. An old entry goes even
// while its address's record is young: a record that a late failure started again must not
// hold the entries of its earlier windows. Caller holds bw_mutex.
void purge_failures(int64_t now_ms, int64_t period_ms) {
  while (!authentication_failure_times.empty()) {
    auto oldest = authentication_failure_times.begin();
    if (now_ms - oldest->first < period_ms) return;
    auto record = authentication_failures.find(oldest->second);
    if (record != authentication_failures.end() && now_ms - record->second.first_ms >= period_ms)
      authentication_failures.erase(record);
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
  access_list_v4.clear();
  access_list_v6.clear();
  for (int& n : v4_entries) n = 0;
  for (int& n : v6_entries) n = 0;
  authentication_failures.clear();
  authentication_failure_times.clear();
  refused_accounts.clear();
  bw_mutex.unlock();
}

int access_list_size() {
  bw_mutex.lock();
  size_t n = access_list_v4.size() + access_list_v6.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

int authentication_failures_size() {
  bw_mutex.lock();
  size_t n = authentication_failures.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

int authentication_failure_times_size() {
  bw_mutex.lock();
  size_t n = authentication_failure_times.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

int refused_accounts_size() {
  bw_mutex.lock();
  size_t n = refused_accounts.size();
  bw_mutex.unlock();
  return static_cast<int>(n);
}

void set_black_list_reporter(black_list_reporter r) { reporter = r; }

void set_registered_address_check(registered_address_check check) { registered_address = check; }

bool is_loopback_address(str const& address) {
  unsigned char const* p = reinterpret_cast<unsigned char const*>(address.peek());
  if (address.length() == 4) return p[0] == 127;
  if (address.length() != 16) return false;
  for (int i = 0; i < 10; i++)
    if (p[i] != 0) return false;
  if (p[10] == 0xFF && p[11] == 0xFF) return p[12] == 127;  // ::ffff:127.x.x.x
  if (p[10] != 0 || p[11] != 0 || p[12] != 0 || p[13] != 0 || p[14] != 0) return false;
  return p[15] == 1;  // ::1
}

str digest_credentials_user(str const& credentials) {
  // The parameter names are case-insensitive (RFC 2617 3.2.2); the value is a quoted string.
  char const* p = credentials.peek();
  int const n = credentials.length();
  static char const name[] = "username";
  int const name_length = sizeof name - 1;
  for (int i = 0; i + name_length < n; i++) {
    bool starts = i == 0 || p[i - 1] == ' ' || p[i - 1] == ',' || p[i - 1] == '\t';
    if (!starts) continue;
    int j = 0;
    while (j < name_length && (p[i + j] | 0x20) == name[j]) j++;
    if (j < name_length) continue;
    int k = i + j;
    while (k < n && (p[k] == ' ' || p[k] == '\t')) k++;
    if (k >= n || p[k] != '=') continue;
    k++;
    while (k < n && (p[k] == ' ' || p[k] == '\t')) k++;
    if (k < n && p[k] == '"') {
      int end = k + 1;
      while (end < n && p[end] != '"') end += p[end] == '\\' && end + 1 < n ? 2 : 1;
      return str(p + k + 1, (end < n ? end : n) - k - 1);
    }
    int end = k;
    while (end < n && p[end] != ',' && p[end] != ' ') end++;
    return str(p + k, end - k);
  }
  return str();
}

namespace {

enum class attempt { success, failed_credentials, no_credentials };

void count_user_failure(authentication_failure& record, str const& user) {
  for (auto& [name, n] : record.users)
    if (name == user) {
      n++;
      return;
    }
  if (record.users.size() < max_counted_users) record.users.emplace_back(user, 1);
}

// The user with the most counted failures; `current` (the one that reached the count) when
// none has more.
str most_failing_user(authentication_failure const& record, str const& current) {
  str chosen = current;
  int most = 0;
  for (auto const& [name, n] : record.users)
    if (name == current) most = n;
  for (auto const& [name, n] : record.users)
    if (n > most) {
      most = n;
      chosen = name;
    }
  return chosen;
}

// Counts one attempt (Reporting steps 1-6) and tells whether the address is now reported, and
// with which state. Takes bw_mutex.
bool count_attempt(int64_t now_ms, str const& address, attempt kind, str const& credentials,
                   str const& user, bool& state, str& blamed) {
  bool report = false;
  state = false;
  mutex_guard hold(bw_mutex);
  if (lookup(address, true) == 1) return false;  // white-listed: never counted
  int attempts = net_setting_int(setting::blacklist_attempts, 4);
  int64_t period_ms = net_setting_int(setting::blacklist_period, 1000);
  auto record = authentication_failures.find(address);
  if (kind == attempt::success) {
    if (record != authentication_failures.end()) {
      authentication_failures.erase(record);
      report = true;
    }
  } else {
    bool const with_credentials = kind == attempt::failed_credentials;
    if (with_credentials && refused_now(now_ms, address, user)) {
      // Answered 403 by the digest check; the address is not to pay for it.
      purge_failures(now_ms, period_ms);
      return false;
    }
    if (record == authentication_failures.end()) {
      record = authentication_failures.emplace(address, authentication_failure{now_ms, 0, 0}).first;
      authentication_failure_times.emplace(now_ms, address);
    } else if (now_ms - record->second.first_ms >= period_ms) {
      // The window of the old record has passed: a late failure starts a new count instead
      // of adding to one that should already have been dropped.
      record->second = authentication_failure{now_ms, 0, 0};
      authentication_failure_times.emplace(now_ms, address);
    }
    std::vector<uint64_t>& seen = record->second.seen;
    bool repeated = false;
    if (with_credentials && !credentials.is_empty()) {
      uint64_t const h = text_hash(credentials);
      for (uint64_t known : seen) repeated = repeated || known == h;
      if (!repeated && seen.size() < max_seen_credentials) seen.push_back(h);
    }
    if (!repeated) {
      // The attempt that opens a count is never compared with the limit.
      int& count = with_credentials ? record->second.count : record->second.unauthenticated;
      // In 64 bits: a limit set very high to switch blacklisting off must not wrap.
      int64_t limit =
          with_credentials ? int64_t(attempts) : int64_t(attempts) * unauthenticated_factor;
      if (count++ > 0 && count >= limit) report = state = true;
      if (with_credentials && !user.is_empty()) count_user_failure(record->second, user);
      if (state && with_credentials) blamed = most_failing_user(record->second, user);
    }
  }
  purge_failures(now_ms, period_ms);
  return report;
}

// At the count of an address from which phones are registered: refuses the account instead
// and tells whether that was done (false: the address is to be blocked).
bool refuse_account_instead(int64_t now_ms, str const& address, str const& user) {
  if (user.is_empty() || registered_address == nullptr || !registered_address(address))
    return false;
  int64_t const expires_s = net_setting_int(setting::blacklist_expires, 3600);
  int const attempts = net_setting_int(setting::blacklist_attempts, 4);
  {
    mutex_guard hold(bw_mutex);
    if (other_refusals(now_ms, address, user) + 1 >= (attempts > 1 ? attempts : 2)) return false;
    refused_accounts[{address, user}] = now_ms + (expires_s > 0 ? expires_s : 0) * 1000;
    // The next failures of other accounts count from nothing.
    authentication_failures.erase(address);
  }
  if (log_enabled(log_general, 2))
    log_message(log_general, 2,
                str_format("Account %s refused from %s for %d s after repeated failed "
                           "authentication; the address stays open for its registered phones",
                           user, ip_address_text(address, true), int(expires_s)));
  return true;
}

void report_attempt(rtimestamp time, str const& address, attempt kind, str const& reason,
                    str const& credentials = str()) {
  int n = address.length();
  if (n != 4 && n != 16) return;
  int64_t now_ms = rtimestamp::ms_since(time, rtimestamp());
  bool state = false;
  str const user = credentials.is_empty() ? str() : digest_credentials_user(credentials);
  str blamed;
  if (!count_attempt(now_ms, address, kind, credentials, user, state, blamed)) return;
  // The exchange's own host cannot lock itself out: a softphone on it with a wrong password
  // must not shut the phones and pages of everyone else on the loopback address, nor lock its
  // own account. Its failures are still counted, so that a success still clears them.
  if (state && is_loopback_address(address)) return;
  if (state && kind == attempt::failed_credentials &&
      refuse_account_instead(now_ms, address, blamed))
    return;
  str text = ip_address_text(address, true);
  if (state) {
    (void)access_list_set(address, n == 4 ? 32 : 128, false);
    // An administrator must see every block at the default log level: a blocked office is
    // otherwise a mystery.
    if (log_enabled(log_general, 2))
      log_message(log_general, 2,
                  str_format("Address %s blacklisted after %s (%s)", text,
                             kind == attempt::failed_credentials
                                 ? str("repeated failed authentication")
                                 : str("repeated requests without credentials"),
                             reason));
  }
  if (reporter != nullptr) reporter(text, state, reason);
}

}  // namespace

void report_authentication_result(rtimestamp time, str const& address, bool success,
                                  str const& reason) {
  report_attempt(time, address, success ? attempt::success : attempt::failed_credentials, reason);
}

void report_unauthenticated_request(rtimestamp time, str const& address, str const& reason) {
  report_attempt(time, address, attempt::no_credentials, reason);
}

void report_failed_credentials(rtimestamp time, str const& address, str const& reason,
                               str const& credentials) {
  report_attempt(time, address, attempt::failed_credentials, reason, credentials);
}

bool account_refused(rtimestamp time, str const& address, str const& user) {
  int64_t now_ms = rtimestamp::ms_since(time, rtimestamp());
  mutex_guard hold(bw_mutex);
  return refused_now(now_ms, address, user);
}
