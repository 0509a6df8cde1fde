#include "sip/registrar/registrations.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include "bus/bus.h"
#include "bus/events.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "crypto/md5.h"
#include "net/access_list.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_steps.h"

// ---- The expiry order -------------------------------------------------------------------------

// Every armed binding in order of due time (a binary min-heap of due times and pointers, each
// binding knowing its place), served by one timer on the SIP timer thread that is due with the
// earliest of them. A binding costs a slot here instead of a timer of its own, and arming one
// whose due time is not the earliest touches neither the timer queue nor its lock. The due
// times lie in the heap itself: a sift compares them without reading the bindings it passes
// (with ten thousand bindings a dozen levels, each a binding elsewhere in memory), and writes
// only the places of those it moves. Guarded by srv_run_mutex.
class registration_expiry_order {
public:
  void arm(reg_in& binding, int64_t due) {
    binding.expiry_due = due;
    if (binding.expiry_position >= 0) {
      // Moved where it stands: one sift instead of an erase and a push, each walking the heap.
      int32_t const at = binding.expiry_position;
      int64_t const before = heap[size_t(at)].due;
      heap[size_t(at)].due = due;
      if (due < before)
        sift_up(at);
      else
        sift_down(at);
    } else {
      heap.push_back(slot{due, &binding});
      sift_up(int32_t(heap.size()) - 1);
    }
    if (binding.expiry_position == 0) schedule();
  }

  void erase(reg_in& binding) {
    int32_t at = binding.expiry_position;
    if (at < 0) return;
    binding.expiry_position = -1;
    binding.expiry_due = 0;
    slot const last = heap.back();
    heap.pop_back();
    if (at < int32_t(heap.size())) {
      place(at, last);
      sift_up(at);
      sift_down(last.binding->expiry_position);
    }
    // When the earliest went, the timer stays set for its time: it then finds nothing due and
    // sets itself for the next, which costs less than moving it now.
    if (heap.empty()) std::vector<slot>().swap(heap);
  }

  // Runs on the SIP timer thread with srv_run_mutex held: removes every binding that is due.
  void sweep() {
    scheduled = 0;
    int64_t now = rtimestamp::read_clock();
    // A removal reports RegisterExpires and may remove others (a stream connection's): take
    // the earliest again each time.
    while (!heap.empty() && heap[0].due <= now) {
      str call_id = heap[0].binding->call_id;
      erase(*heap[0].binding);
      remove_registration(call_id);
    }
    if (!heap.empty()) schedule();
  }

  int32_t size() const { return int32_t(heap.size()); }

private:
  struct slot {
    int64_t due;
    reg_in* binding;
  };
  void place(int32_t at, slot const& moved) {
    heap[size_t(at)] = moved;
    moved.binding->expiry_position = at;
  }
  void sift_up(int32_t at) {
    slot const moving = heap[size_t(at)];
    while (at > 0) {
      int32_t parent = (at - 1) / 2;
      if (heap[size_t(parent)].due <= moving.due) break;
      place(at, heap[size_t(parent)]);
      at = parent;
    }
    place(at, moving);
  }
  void sift_down(int32_t at) {
    slot const moving = heap[size_t(at)];
    int32_t count = int32_t(heap.size());
    for (;;) {
      int32_t child = 2 * at + 1;
      if (child >= count) break;
      if (child + 1 < count && heap[size_t(child + 1)].due < heap[size_t(child)].due) child++;
      if (heap[size_t(child)].due >= moving.due) break;
      place(at, heap[size_t(child)]);
      at = child;
    }
    place(at, moving);
  }
  // The timer is due with the earliest binding; it is moved only when that one is earlier than
  // the time the timer is set for (a sweep that finds nothing due sets it again).
  void schedule() {
    int64_t due = heap[0].due;
    if (scheduled != 0 && scheduled <= due) return;
    scheduled = due;
    sweep_timer.start_at(sip_thread_queue, rtimestamp(due), callback(sweep_due_registrations));
  }
  static void sweep_due_registrations();

  std::vector<slot> heap;
  timeout sweep_timer;
  int64_t scheduled = 0;  // due time the timer is set for; 0 when it is not set
};

namespace {
// Guarded by srv_run_mutex. Defined before the bindings, so that it outlives them at exit.
registration_expiry_order expiry_order;
}  // namespace

void registration_expiry_order::sweep_due_registrations() { expiry_order.sweep(); }


namespace {

// The seed of call_id_hash, from the kernel when first needed. Read under srv_run_mutex (the
// bindings' table is only touched with it held), so the first use sets it once.
uint64_t call_id_seed = 0;

uint64_t call_id_seed_value() {
  if (call_id_seed == 0) {
    str const r = core_text::random_bytes(8);
    std::memcpy(&call_id_seed, r.peek(), 8);
    call_id_seed |= 1;
  }
  return call_id_seed;
}

}  // namespace

namespace {

// Eight bytes a step, each step a multiply and a shift; the length goes in first so that a
// text and the same text with zero bytes after it differ, and texts hashed one after another
// do not run together.
uint64_t mix_bytes(uint64_t h, char const* p, int32_t n) {
  h ^= uint64_t(uint32_t(n)) * 0x9e3779b97f4a7c15ull;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, size_t(n));
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return h;
}

uint64_t finish_hash(uint64_t h) {
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h == 0 ? 1 : h;  // 0 means "not filed"
}

}  // namespace

size_t call_id_hash::operator()(str const& call_id) const {
  return size_t(finish_hash(mix_bytes(call_id_seed_value(), call_id.peek(), call_id.length())));
}

int64_t bindings_looked_at = 0;  // guarded by srv_run_mutex

namespace {

// The bindings by the seeded hash of what a lookup matches: the source (address bytes, port,
// transport) and From user for the lookup by source, the To user and host for the bindings of
// an address-of-record. Thousands of phones behind one NAT address or session border
// controller share a source, and every INVITE and in-dialog request from there asks which of
// them sent it: a lookup walks only the bindings of its own hash, which are the ones it
// matches (and, rarely, another text of the same hash, which the comparison after it skips).
// An index maps each hash to its newest binding; the others follow it through the links of
// their places, so that a binding is filed and leaves in constant time. Defined before the
// bindings, so that they outlive them at exit. Guarded by srv_run_mutex.
struct binding_index {
  std::unordered_map<uint64_t, reg_in*> first;
  reg_in::index_place reg_in::*place;
};
binding_index by_source_user{{}, &reg_in::source_user_place};
binding_index by_address_of_record{{}, &reg_in::address_of_record_place};

uint64_t source_user_hash_of(ip_port const& source, transport_type transport, str const& user) {
  uint64_t h = call_id_seed_value() ^ 0x5bd1e995u;
  h = mix_bytes(h, source.address.peek(), source.address.length());
  char tail[3] = {char(source.port >> 8), char(source.port), char(transport.value)};
  h = mix_bytes(h, tail, 3);
  return finish_hash(mix_bytes(h, user.peek(), user.length()));
}

uint64_t address_of_record_hash_of(str const& user, str const& host) {
  uint64_t h = call_id_seed_value() ^ 0x27d4eb2fu;
  h = mix_bytes(h, user.peek(), user.length());
  return finish_hash(mix_bytes(h, host.peek(), host.length()));
}

void unfile_binding(binding_index& index, reg_in& binding) {
  reg_in::index_place& place = binding.*index.place;
  if (place.hash == 0) return;
  if (place.previous) {
    (place.previous->*index.place).next = place.next;
  } else {
    auto it = index.first.find(place.hash);
    if (it != index.first.end()) {
      if (place.next)
        it->second = place.next;
      else
        index.first.erase(it);
    }
  }
  if (place.next) (place.next->*index.place).previous = place.previous;
  place = reg_in::index_place();
}

void file_binding(binding_index& index, uint64_t hash, reg_in& binding) {
  reg_in::index_place& place = binding.*index.place;
  if (place.hash == hash) return;
  unfile_binding(index, binding);
  if (hash == 0) return;
  auto [it, fresh] = index.first.try_emplace(hash, &binding);
  if (!fresh) {
    place.next = it->second;
    (it->second->*index.place).previous = &binding;
    it->second = &binding;
  }
  place.hash = hash;
}

// Calls `visit` for each binding filed under `hash` until it returns false.
template <typename visitor>
void for_each_filed(binding_index const& index, uint64_t hash, visitor visit) {
  auto it = index.first.find(hash);
  if (it == index.first.end()) return;
  for (reg_in* b = it->second; b; b = (b->*index.place).next) {
    bindings_looked_at++;
    if (!visit(*b)) return;
  }
}

}  // namespace

std::unordered_map<str, reg_in, call_id_hash> reg_ins;  // guarded by srv_run_mutex
source_pairs ipadr2regs;  // guarded by srv_run_mutex

namespace {
// Requests that waited for the control half and are done with. They were received (their text
// blocks taken from the string allocator) on the SIP thread and are answered on the SIP timer
// thread: freed there, every block would go to the timer thread's free lists and the SIP
// thread would fetch new ones from the shared lists under the allocator lock, each a cache
// miss. So they wait here until the registrar's next received request frees them on the
// receiving thread; a burst of answers with no request between is freed where it ends.
// Guarded by srv_run_mutex.
constexpr size_t finished_request_limit = 64;
std::vector<std::unique_ptr<sip_message>> finished_requests;

void retire_request(std::unique_ptr<sip_message>& request) {
  if (!request || finished_requests.size() >= finished_request_limit) return;  // freed by the caller
  finished_requests.push_back(std::move(request));
}

void retire_requests(std::vector<std::unique_ptr<sip_message>>& requests) {
  for (std::unique_ptr<sip_message>& request : requests) retire_request(request);
}

// The block a request that is to wait lives in: the caller's, else the receive path's.
std::unique_ptr<sip_message> keep_request(sip_message& request,
                                          std::unique_ptr<sip_message>* block) {
  if (block && block->get() == &request) return std::move(*block);
  return take_received_message(request);
}

// Keeps `request` at the end of `queue`; past the limit the oldest goes.
void queue_request(std::vector<std::unique_ptr<sip_message>>& queue, sip_message& request,
                   std::unique_ptr<sip_message>* block) {
  queue.push_back(keep_request(request, block));
  if (int(queue.size()) > registration_queue_limit) queue.erase(queue.begin());
}
}  // namespace

int finished_request_count() { return int(finished_requests.size()); }

namespace {
int compare_texts(str const& a, str const& b) {
  int32_t const x = a.length(), y = b.length();
  char const* p = a.peek();
  char const* q = b.peek();
  if (x == y && p == q) return 0;
  int32_t const n = x < y ? x : y;
  int const c = n > 0 ? std::memcmp(p, q, size_t(n)) : 0;
  if (c != 0) return c;
  return x < y ? -1 : (x > y ? 1 : 0);
}
}  // namespace

size_t source_pair_hash::operator()(std::pair<str, str> const& pair) const {
  uint64_t h = call_id_seed_value() ^ 0x85ebca6bu;
  h = mix_bytes(h, pair.first.peek(), pair.first.length());
  return size_t(finish_hash(mix_bytes(h, pair.second.peek(), pair.second.length())));
}

bool source_pair_equal::operator()(std::pair<str, str> const& a,
                                   std::pair<str, str> const& b) const {
  return compare_texts(a.first, b.first) == 0 && compare_texts(a.second, b.second) == 0;
}

namespace {

str const c_www_contact("WWW-Contact");
str const c_outbound("outbound");
str const c_sip_instance("+sip.instance");
str const c_default_expiry("3600");

// The User-Agent text the last binding took, shared by the next one that sends the same text.
// Guarded by srv_run_mutex.
str shared_user_agent;

// The Date text of the second it was made for: the answers of one second share it. Guarded by
// srv_run_mutex.
int64_t date_second = -1;
str date_of_second;

void log_at(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

void answer(sip_message const& request, int code, str const& reason) {
  send_packet(sip_message(code, reason, request));
}

// The source keys of the last few sources, each with the source it was made for: a phone, or
// the NAT address of many, sends request after request from one address, a few such sources
// take turns, and comparing bytes costs less than formatting the text again. The texts are
// owned (no view of a received message), so the pairs filed under them share them. Guarded by
// srv_run_mutex.
struct last_source_key {
  unsigned char address[16] = {};
  int32_t address_length = -1;
  int32_t port = -1;
  int32_t transport = -1;
  str key;
};
constexpr int kept_source_keys = 4;
last_source_key last_keys[kept_source_keys];
int next_kept_key = 0;  // the entry the next new source replaces

str source_key(sip_message const& request) {
  ip_port const& from = request.source;
  int32_t const length = from.address.length();
  for (last_source_key const& last : last_keys)
    if (length <= int32_t(sizeof last.address) && length == last.address_length &&
        from.port == last.port && request.transport.value == last.transport &&
        (length == 0 || std::memcmp(from.address.peek(), last.address, size_t(length)) == 0))
      return last.key;
  str key = own_text(from.to_text_with_transport(request.transport.text()));
  if (length <= int32_t(sizeof last_keys[0].address)) {
    last_source_key& last = last_keys[next_kept_key];
    next_kept_key = (next_kept_key + 1) % kept_source_keys;
    if (length > 0) std::memcpy(last.address, from.address.peek(), size_t(length));
    last.address_length = length;
    last.port = from.port;
    last.transport = request.transport.value;
    last.key = key;
  }
  return key;
}

// MD5 over the texts, each preceded by its length so that no two lists run together alike.
void digest_texts(std::initializer_list<str const*> texts, uint8_t out[16]) {
  md5_context md5;
  for (str const* text : texts) {
    int32_t length = text->length();
    md5.update(&length, sizeof length);
    md5.update(*text);
  }
  md5.final_raw(out);
}

bool is_sip_scheme(name_addr const& contact) {
  str const& scheme = contact.uri().scheme();
  return scheme.equals_nocase(c_sip) || scheme.equals_nocase(c_sips);
}

bool is_wildcard(name_addr const& contact) { return contact.to_text().trim(str::lws) == "*"; }

bool is_stream(transport_type t) {
  return t.value == transport_type::tcp || t.value == transport_type::tls;
}

// The option tags of a list header value, each cut at its first ';' and trimmed; an empty item
// ends the walk.
bool tag_listed(str const& list, char const* word) {
  int at = 0;
  while (at <= list.length()) {
    int comma = list.find_char(',', at);
    int end = comma < 0 ? list.length() : comma;
    str item = list.substr(at, end - at);
    int semi = item.find_char(';');
    if (semi >= 0) item = item.left(semi);
    item = item.trim(str::lws);
    if (item.is_empty()) return false;
    if (item.equals_nocase_cstr(word)) return true;
    if (comma < 0) return false;
    at = comma + 1;
  }
  return false;
}

str joined_header(sip_message const& request, str const& name, char const* compact) {
  str out;
  for (str const& value : request.get_headers(name, str(compact))) {
    if (!out.is_empty()) out += ',';
    out += value;
  }
  return out;
}

// RFC 3327 5.3: the Path of a REGISTER is the route to the contact, its entries in the order
// received (the proxy nearest the registrar first), several to a header or one header each.
str const c_path_header("Path");
std::vector<name_addr> path_of(sip_message const& request) {
  std::vector<name_addr> path;
  for (str const& value : request.get_headers(c_path_header, str())) parse_name_addr_list(path, value);
  return path;
}

str event_package(sip_message const& request, str* params) {
  str event = request.get_header(c_event, str("o"));
  int semi = event.find_char(';');
  if (params) *params = semi < 0 ? str() : event.substr_from(semi + 1).trim(str::lws);
  return (semi < 0 ? event : event.left(semi)).trim(str::lws).to_lower();
}

// The web address a phone names: the first WWW-Contact, replaced by a later https one; without
// any, the http or https Contact values by the same rule.
str www_address(sip_message const& request) {
  str found;
  auto consider = [&found](str const& text) {
    if (found.is_empty() || text.starts_with_nocase("https")) found = text;
  };
  for (str const& value : request.get_headers(c_www_contact, str(), true)) {
    name_addr www(value.trim(str::lws));
    str uri = www.uri().to_text();
    if (!uri.is_empty()) consider(uri);
  }
  if (!found.is_empty()) return found;
  for (name_addr const& contact : request.contact) {
    if (is_sip_scheme(contact) || is_wildcard(contact)) continue;
    str text = contact.to_text().trim(str::lws);
    if (text.starts_with("<")) text = text.substr_from(1);
    if (text.length() > 0 && text[text.length() - 1] == '>') text = text.left(text.length() - 1);
    str scheme = text.field(0, ':').to_lower();
    if (scheme == c_http || scheme == c_https) consider(text);
  }
  return found;
}

int32_t min_expiry() {
  int32_t low = get_setting(setting::min_expires).to_int();
  return low < 1 ? 1 : low;
}

int32_t max_expiry(int32_t low) {
  int32_t high = get_setting(setting::max_expires).to_int();
  return high < low ? low : high;
}

int32_t clamp_expiry(int32_t value) {
  int32_t low = min_expiry();
  int32_t high = max_expiry(low);
  return value < low ? low : (value > high ? high : value);
}


// The pairs of ipadr2regs by the raw address bytes and port of their source, whatever the
// transport: every request from outside asks whether its source is registered, and this
// answers it with one lookup instead of formatting the source and looking up three keys.
// Guarded by srv_run_mutex.
std::unordered_map<std::string, int32_t> pairs_by_source;

// The text of each source key in ipadr2regs and the pairs filed under it. Guarded by
// srv_run_mutex.
struct source_key_hash {
  size_t operator()(str const& key) const {
    uint64_t const h = call_id_seed_value() ^ 0xc2b2ae35u;
    return size_t(finish_hash(mix_bytes(h, key.peek(), key.length())));
  }
};
std::unordered_map<str, int32_t, source_key_hash> source_key_texts;

std::string raw_source(ip_port const& source) {
  std::string raw(source.address.peek(), size_t(source.address.length()));
  raw.push_back(char(source.port >> 8));
  raw.push_back(char(source.port));
  return raw;
}

void erase_source_pair(reg_in& binding) {
  ip_port const& source = binding.source;
  str const& call_id = binding.call_id;
  unfile_binding(by_source_user, binding);
  std::pair<str const, int32_t>* const entry = binding.source_key_entry;
  binding.source_key_entry = nullptr;
  if (entry == nullptr || ipadr2regs.erase({entry->first, call_id}) == 0) return;
  if (--entry->second <= 0) source_key_texts.erase(source_key_texts.find(entry->first));
  auto it = pairs_by_source.find(raw_source(source));
  if (it != pairs_by_source.end() && --it->second <= 0) pairs_by_source.erase(it);
}

// Phones behind one NAT address share their source key: the new entry shares the text kept
// for its key rather than holding a copy of its own.
// `source` is the request's: the binding takes its address bytes only after this.
void insert_source_pair(str const& key, ip_port const& source, reg_in& binding) {
  str const& call_id = binding.call_id;
  file_binding(by_source_user, source_user_hash_of(source, binding.transport, binding.from_user()),
               binding);
  // A refresh from the same source finds its pair filed already.
  if (ipadr2regs.count({key, call_id}) != 0) return;
  auto shared = source_key_texts.find(key);
  if (shared == source_key_texts.end()) shared = source_key_texts.emplace(own_text(key), 0).first;
  shared->second++;
  ipadr2regs.emplace(shared->first, call_id);
  binding.source_key_entry = &*shared;
  pairs_by_source[raw_source(source)]++;
}

sip_connection* connection_of(ip_port const& source) {
  assert_locked(srv_run_mutex, "sip_connections");
  auto it = sip_connections.find(source.to_text());
  return it == sip_connections.end() ? nullptr : &it->second;
}

// The number of Via headers (a Via header may hold several values).
bool directly_connected(sip_message const& request) {
  if (request.via.empty()) return false;
  if (request.via.size() == 1) return true;
  return get_setting(setting::register_via_count) == "false";
}

// A REGISTER whose only contact is "*" (RFC 3261 10.3 step 6) after authentication: the
// control half clears the account's contacts; here every binding registered for the same
// address of record goes too.
void remove_address_of_record(reg_in const& binding) {
  std::vector<str> doomed;
  for_each_filed(by_address_of_record,
                 address_of_record_hash_of(binding.to_user(), binding.to_host()),
                 [&](reg_in const& other) {
                   if (other.event.is_empty() &&
                       other.text_is(reg_in::to_user_field, binding.to_user()) &&
                       other.text_is(reg_in::to_host_field, binding.to_host()))
                     doomed.push_back(other.call_id);
                   return true;
                 });
  // By Call-ID, so that the control half hears of the removals in a fixed order.
  std::sort(doomed.begin(), doomed.end());
  for (str const& call_id : doomed) remove_registration(call_id);
}

// RFC 3261 10.3 step 7: a contact already bound to the address-of-record under another Call-ID
// is updated, not bound twice. A phone that starts again registers its contact under a new
// Call-ID; the control half's row for that contact takes the new one, and the binding of the
// old Call-ID would stay beside it until its expiry: listed twice in a query's answer, and one
// more binding kept for every restart (or every registration, of a phone that takes a new
// Call-ID each time). Contacts with an instance (RFC 5626) are flows of their own and stay.
void remove_replaced_bindings(reg_in const& binding) {
  if (!binding.event.is_empty() || binding.route.empty()) return;
  str const& contact_text = binding.route.back();
  name_addr const contact(contact_text);
  if (!contact.param(c_sip_instance).is_empty()) return;
  str const uri = contact.uri().to_text();
  if (uri.is_empty()) return;
  std::vector<str> replaced;
  for_each_filed(by_address_of_record,
                 address_of_record_hash_of(binding.to_user(), binding.to_host()),
                 [&](reg_in const& other) {
                   // One still on its way through the control half is left to its answer.
                   if (&other == &binding || !other.answered || other.policy_queue_size() > 0 ||
                       other.response_queue_size() > 0 || !other.event.is_empty() ||
                       other.route.empty() ||
                       !other.text_is(reg_in::to_user_field, binding.to_user()) ||
                       !other.text_is(reg_in::to_host_field, binding.to_host()))
                     return true;
                   // A phone that starts again sends the same text: no parse for it.
                   bool same = other.route.back() == contact_text;
                   if (!same) {
                     name_addr const bound(other.route.back());
                     same = bound.uri().to_text() == uri && bound.param(c_sip_instance).is_empty();
                   }
                   if (same) replaced.push_back(other.call_id);
                   return true;
                 });
  std::sort(replaced.begin(), replaced.end());
  for (str const& call_id : replaced) {
    if (log_enabled(log_register, 5))
      log_message(log_register, 5,
                  str_format("Registration %s replaces %s for contact %s", binding.call_id,
                             call_id, uri));
    remove_registration(call_id);
  }
}

// RFC 3261 17.2.1: a retransmission belongs to the transaction already waiting; queueing it
// again would answer the phone once per copy (a new challenge each time).
bool already_waiting(std::vector<std::unique_ptr<sip_message>> const& queue,
                     sip_message const& request) {
  for (std::unique_ptr<sip_message> const& waiting : queue)
    if (waiting->cseq == request.cseq && waiting->call_id == request.call_id) return true;
  return false;
}

bool request_is_wildcard(sip_message const& request) {
  for (name_addr const& contact : request.contact)
    if (is_wildcard(contact)) return true;
  return false;
}

}  // namespace

// ---- Small helpers ---------------------------------------------------------------------------

str sip_date_text(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm fields = {};
  gmtime_r(&t, &fields);
  static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[fields.tm_wday % 7],
           fields.tm_mday, months[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour,
           fields.tm_min, fields.tm_sec);
  return str(text);
}

int32_t expiry_seconds(str const& text, bool* ok) {
  str t = text.trim(str::lws);
  bool plain = !t.is_empty();
  int64_t value = 0;
  for (int i = 0; i < t.length(); i++) {
    char c = char(t[i]);
    if (c < '0' || c > '9') {
      plain = false;
      break;
    }
    if (value < 0x7fffffff) value = value * 10 + (c - '0');
  }
  if (ok) *ok = plain;
  return value > 0x7fffffff ? 0x7fffffff : int32_t(value);
}

str eventlist_requirement(sip_message const& request) {
  if (event_package(request, nullptr) != c_event_dialog) return str();
  return tag_listed(joined_header(request, c_supported, "k"), "eventlist") ? c_eventlist : str();
}

// ---- The binding -----------------------------------------------------------------------------

// ---- The binding -----------------------------------------------------------------------------

reg_in::~reg_in() {
  expiry_order.erase(*this);
  unfile_binding(by_source_user, *this);
  unfile_binding(by_address_of_record, *this);
}

void reg_in::arm(int seconds) {
  int64_t now = rtimestamp::read_clock();
  int64_t due = now + (seconds > 0 ? rtimestamp::from_seconds(seconds).value : 0);
  expiry_order.arm(*this, due);
}

int64_t reg_in::seconds_left() const {
  if (expiry_due == 0) return 0;
  return (rtimestamp::ms_since(rtimestamp(expiry_due), rtimestamp::current()) + 500) / 1000;
}

str reg_in::text(text_field field) const {
  int32_t from = field == 0 ? 0 : text_ends[field - 1], to = text_ends[field];
  return from == to ? str() : texts.view(from, to);
}

bool reg_in::text_is(text_field field, str const& value) const {
  int32_t from = field == 0 ? 0 : text_ends[field - 1], to = text_ends[field];
  return to - from == value.length() &&
         (from == to || std::memcmp(texts.peek() + from, value.peek(), size_t(to - from)) == 0);
}

void reg_in::change_texts(std::initializer_list<std::pair<text_field, str>> changes) {
  // A changed field takes its new value's bytes, every other one its bytes in the old block,
  // read where they lie (`texts` keeps them until it is replaced at the end).
  str const* changed[text_field_count] = {};
  for (auto const& [field, value] : changes) changed[field] = &value;
  int32_t total = 0;
  for (int i = 0; i < text_field_count; i++)
    total += changed[i] ? changed[i]->length() : text_ends[i] - (i == 0 ? 0 : text_ends[i - 1]);
  str all(nullptr, total);
  char* out = all.writable_data();
  char const* const old = texts.peek();
  int32_t at = 0, from = 0;
  for (int i = 0; i < text_field_count; i++) {
    int32_t const old_end = text_ends[i];
    char const* bytes = changed[i] ? changed[i]->peek() : old + from;
    int32_t const n = changed[i] ? changed[i]->length() : old_end - from;
    if (n > 0) std::memcpy(out + at, bytes, size_t(n));
    at += n;
    from = old_end;
    text_ends[i] = at;
  }
  texts = total > 0 ? all : str();
  // Views of the old block would keep it alive beside the new one.
  if (!route.empty() && !text(contact_field).is_empty()) route.back() = text(contact_field);
  if (!text(address_field).is_empty()) source.address = text(address_field);
}

void reg_in::set_source(ip_port const& from) {
  source.port = from.port;
  if (text_is(address_field, from.address))
    source.address = text(address_field);
  else
    change_texts({{address_field, from.address}});
}

void reg_in::set_contact(str const& contact) {
  if (text_is(contact_field, contact) && !contact.is_empty())
    route.back() = text(contact_field);
  else
    change_texts({{contact_field, contact}});
}

void reg_in::take_fresh_policy() {
  if (address_of_record_place.hash == 0 || policy_reuse_seconds <= 0) return;
  int64_t const oldest =
      rtimestamp::read_clock() - rtimestamp::from_seconds(policy_reuse_seconds).value;
  reg_in const* fresh = nullptr;
  for_each_filed(by_address_of_record, address_of_record_place.hash, [&](reg_in const& other) {
    // The control half's answer depends on From and To alone; one that refused (404) is
    // asked again, the account may exist by now.
    if (&other != this && other.answered && other.policy_found && other.policy_at >= oldest &&
        other.event.is_empty() && other.text_is(to_user_field, to_user()) &&
        other.text_is(to_host_field, to_host()) && other.text_is(from_user_field, from_user()) &&
        other.text_is(from_host_field, from_host()))
      fresh = &other;
    return fresh == nullptr;
  });
  if (!fresh) return;
  policy_received = policy_found = true;
  policy_at = fresh->policy_at;
  set_credentials(fresh->trusted(), fresh->realm(), fresh->username(), fresh->password());
}

void reg_in::set_credentials(str const& trusted_text, str const& realm_text,
                             str const& username_text, str const& password_text) {
  change_texts({{trusted_field, trusted_text},
                {realm_field, realm_text},
                {username_field, username_text},
                {password_field, password_text}});
}

reg_in_traffic& reg_in::traffic() {
  if (!in_flight) in_flight = std::make_unique<reg_in_traffic>();
  return *in_flight;
}

void reg_in::settle() {
  if (in_flight && in_flight->is_idle()) in_flight.reset();
}

bool reg_in::authenticate(sip_message const& request, bool* passed) {
  if (passed) *passed = false;
  if (request.transport_authenticated) return false;
  if (reject_untrusted_source(request, trusted())) return true;
  bool answered_here = challenge_request(request, traffic().challenge_nonces, realm(),
                                         username(), password(), passed);
  settle();
  return answered_here;
}

void reg_in::on_register(sip_message& request, std::unique_ptr<sip_message>* block) {
  if (!is_armed()) arm(registration_pending_seconds);
  if (in_flight && (already_waiting(in_flight->policy_queue, request) ||
                    already_waiting(in_flight->response_queue, request)))
    return;
  bool wildcard = request_is_wildcard(request);
  name_addr const* contact = nullptr;
  for (name_addr const& c : request.contact) {
    if (is_sip_scheme(c)) {
      contact = &c;
      break;
    }
  }
  bool const query = request.contact.empty() && request.method == m_register;
  if (!contact && !wildcard && !query) return;
  if (request.to.tag().is_empty()) request.to.set_tag(str(random_number() & 0x7fffffff, 0));
  if (text(from_field).is_empty() && text(to_field).is_empty()) set_parties(request.from, request.to);
  if (call_id.is_empty()) call_id = own_text(request.call_id);  // a binding made elsewhere

  if (!policy_received && !policy_requested && request.method == m_register) take_fresh_policy();
  if (!policy_received) {
    if (!policy_requested)
      policy_requested = srv_send_get_register_policy(call_id, source_key(request),
                                                      request.from.to_text(), request.to.to_text());
    // The request is not looked at again on its way back through the receive path: its block
    // goes into the queue rather than a copy.
    std::vector<std::unique_ptr<sip_message>>& policy_queue = traffic().policy_queue;
    if (int(policy_queue.size()) >= registration_queue_limit)
      log_at(log_sip, 4,
             str_format("Security has %d pending packets", int(policy_queue.size()) + 1));
    queue_request(policy_queue, request, block);
    return;
  }
  if (!policy_found) {
    answer(request, 404, c_not_found);
    arm(registration_decision_seconds);
    return;
  }
  if (query) {
    answer_query(request);
    return;
  }
  // The shortcut past the digest check holds only for the source that proved itself: a request
  // from anywhere else (a spoofed one) is checked, and cannot move the binding unless it passes.
  bool moved = source != request.source || transport != request.transport;
  bool checked = auth_countdown <= 0 || moved || wildcard;
  if (checked) {
    bool passed = false;
    if (authenticate(request, &passed)) {
      arm(registration_pending_seconds);
      return;
    }
    if (passed) report_authentication_result(rtimestamp(), request.source.address, true, str());
    arm(registration_decision_seconds);
    auth_countdown = 96 + (random_number() & 63);
    send_date = true;
  }
  auth_countdown--;

  if (moved && !source.address.is_empty()) {
    str text = str_format("Source address for %s has changed from %s:%s to %s:%s\r\n\r\n",
                          request.from.to_text(), transport.text(), source.to_text(),
                          request.transport.text(), request.source.to_text()) +
               request.text;
    log_at(log_register, 3, text);
    if (event.is_empty())
      srv_send_admin_email("email_address_change",
                            str_format("Address change for %s", request.from.uri().to_text()), text);
    erase_source_pair(*this);
    if (is_stream(transport))
      if (sip_connection* c = connection_of(source)) c->registrations.erase(call_id);
  }
  // A binding's source is set only together with its pair in ipadr2regs, and the pair goes
  // only when the source moves or the binding ends: a request from the same source finds it
  // filed and skips the two lookups among all pairs of that source.
  bool const filed = !moved && !source.address.is_empty();
  // A new address goes into the block of texts together with a new contact below: one
  // rebuild of the block for a new binding instead of two.
  bool const new_address = !text_is(address_field, request.source.address);
  source.port = request.source.port;
  if (!new_address) source.address = text(address_field);
  transport = request.transport;
  socket_key = request.socket_key;
  str const key = source_key(request);
  if (!filed) insert_source_pair(key, request.source, *this);

  str params;
  str package = request.method == m_subscribe ? event_package(request, &params) : str();
  str new_contact;
  bool contact_changes = false;
  if (contact) {
    std::vector<str> hops;
    if (request.method == m_subscribe)
      for (name_addr const& rr : request.record_route) hops.push_back(own_text(rr.to_text()));
    else
      for (name_addr const& hop : path_of(request)) hops.push_back(own_text(hop.to_text()));
    // A refresh names the same contact along the same hops: the route stays as it is (behind
    // a proxy that adds Path, that is every refresh of every phone).
    str contact_text = contact->to_text();
    bool const same_hops =
        route.size() == hops.size() + 1 && std::equal(hops.begin(), hops.end(), route.begin());
    if (!same_hops || !text_is(contact_field, contact_text)) {
      hops.emplace_back();
      route.swap(hops);
      new_contact = contact_text;
      contact_changes = true;
    }
  }
  if (new_address && contact_changes) {
    change_texts({{address_field, request.source.address}, {contact_field, new_contact}});
  } else {
    if (new_address) set_source(request.source);
    if (contact_changes) set_contact(new_contact);
  }
  event = own_text(package);

  str supported = joined_header(request, c_supported, "k");
  str proxy_require = joined_header(request, c_proxy_require, nullptr);
  str agent = request.get_header(c_user_agent);
  if (!agent.is_empty() && agent != user_agent) {
    // Thousands of phones of one model send one text: they share one copy of it.
    if (agent != shared_user_agent) shared_user_agent = own_text(agent);
    user_agent = shared_user_agent;
  }
  if (!outbound && tag_listed(supported, "outbound")) outbound = true;

  // Flow decision (RFC 5626 5): later requests follow the connection or NAT mapping.
  if (outbound) {
    use_flow = true;
    if (is_stream(transport))
      if (sip_connection* c = connection_of(source)) {
        c->registrations.insert(call_id);
        c->outbound = true;
      }
  } else {
    use_flow = false;
    if (directly_connected(request)) {
      if (is_stream(transport)) {
        use_flow = get_setting(setting::nat_tcp).is_number() ||
                   (contact && !contact->uri().param(c_reg_id).is_empty());
        if (use_flow)
          if (sip_connection* c = connection_of(source)) c->registrations.insert(call_id);
      } else {
        str const* const names[2] = {&c_received, &c_rport};
        str found[2];
        sip_param_values(request.via.front(), names, found, 2);
        use_flow = !found[0].is_empty() || !found[1].is_empty();
      }
    }
  }

  str contact_text, expiry, instance;
  if (request.method == m_subscribe) {
    for (name_addr const& rr : request.record_route) contact_text += rr.to_text() + ",";
    if (contact) contact_text += contact->to_text();
    expiry = request.expires;
  } else if (wildcard) {
    contact_text = "*";
    expiry = request.expires.trim(str::lws);
  } else {
    contact_text = contact->to_text();
    expiry = contact->param(c_expires);
    if (expiry.is_empty()) expiry = request.expires;
    if (expiry.is_empty()) expiry = c_default_expiry;
    instance = contact->param(c_sip_instance);
  }
  if (use_flow && !outbound && expiry_seconds(expiry) != 0) {
    str nat =
        get_setting(transport.value == transport_type::udp ? setting::nat_udp : setting::nat_tcp);
    if (nat.is_number()) expiry = nat;
  }
  str www = www_address(request);
  str from_text = request.from.to_text();
  str to_text = request.to.to_text();

  uint8_t digest[16];
  digest_texts({&key, &from_text, &to_text, &contact_text, &event, &params, &instance, &www,
                &user_agent, &supported, &proxy_require},
               digest);
  bool refresh = !checked && !wildcard && has_last_request &&
                 std::memcmp(digest, last_request_digest, sizeof digest) == 0 &&
                 expiry_seconds(expiry) > 0;
  if (refresh) {
    srv_send_rru(call_id, int(request.cseq), expiry);
    expires = clamp_expiry(expiry_seconds(expiry));
    send_ok(request, eventlist_requirement(request));
  } else {
    uint32_t const cseq = request.cseq;
    std::vector<std::unique_ptr<sip_message>>& response_queue = traffic().response_queue;
    if (int(response_queue.size()) >= registration_queue_limit)
      log_at(log_sip, 4,
             str_format("%d registration messages pending", int(response_queue.size()) + 1));
    queue_request(response_queue, request, block);  // as into the policy queue above
    srv_send_register_request(key, from_text, to_text, call_id, cseq, expiry, contact_text,
                              event, instance, www, user_agent, supported, proxy_require);
  }
  std::memcpy(last_request_digest, digest, sizeof digest);
  has_last_request = true;
}

void reg_in::set_parties(name_addr const& from, name_addr const& to) {
  // The URIs as the request's headers parsed them: the block copies every text, so views of
  // the request serve as well as a parse of the texts made here.
  change_texts({{from_field, from.to_text()},
                {to_field, to.to_text()},
                {from_user_field, from.uri().user()},
                {from_host_field, from.uri().host()},
                {to_user_field, to.uri().user()},
                {to_host_field, to.uri().host()}});
  file_binding(by_address_of_record, address_of_record_hash_of(to_user(), to_host()), *this);
  // Filed by source already (its first request named no parties): under its user from now on.
  if (source_user_place.hash != 0)
    file_binding(by_source_user, source_user_hash_of(source, transport, from_user()), *this);
}

void reg_in::send_ok(sip_message const& request, str const& require) {
  arm(expires > 0 ? expires + registration_pending_seconds : 0);
  answered = true;
  int announced = expires > 0 ? expires + (random_number() & 0x7fffffff) % 5 - 2 : 0;
  if (announced < 0) announced = 0;
  answer_fields answer;
  answer.status = 200;
  answer.reason = c_ok;
  std::vector<name_addr> granted_contacts;
  if (!event.is_empty()) {
    answer.expires = str(announced, 0);
    granted_contacts.push_back(
        name_addr(str("<sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>")));
    answer.contact = &granted_contacts;
  } else if (expires > 0) {
    // The request's contacts, each written with its parameters replaced by the granted expiry.
    answer.contact = &request.contact;
    answer.contact_expires = str(announced, 0);
  }
  std::pair<str, str> headers[4];
  int n = 0;
  if (outbound) headers[n++] = {c_require, c_outbound};
  // RFC 3327 5.3: a phone that supports Path learns the Path stored for it.
  str path;
  if (event.is_empty() && tag_listed(joined_header(request, c_supported, "k"), "path"))
    path = joined_header(request, c_path_header, nullptr);
  if (!path.is_empty()) headers[n++] = {c_path_header, path};
  if (send_date) {
    int64_t const now = int64_t(::time(nullptr));
    if (now != date_second) {
      date_of_second = sip_date_text(now);
      date_second = now;
    }
    static str const date_name("Date");
    headers[n++] = {date_name, date_of_second};
    send_date = false;
  }
  if (!require.is_empty()) headers[n++] = {c_require, require};
  answer.headers = headers;
  answer.header_count = n;
  send_answer_to(request, answer);
}

void reg_in::answer_query(sip_message const& request) {
  // A query changes nothing: it never moves the binding, and a live binding keeps its timer.
  // One made only for the query goes a second after the answer.
  bool passed = false;
  if (authenticate(request, &passed)) {
    if (!answered) arm(registration_pending_seconds);
    return;
  }
  if (passed) report_authentication_result(rtimestamp(), request.source.address, true, str());
  if (!answered) arm(registration_decision_seconds);
  sip_message response(200, c_ok, request);
  // The contacts in the order of their Call-IDs, whatever the order of the table.
  std::vector<std::pair<str, reg_in const*>> listed;
  for_each_filed(by_address_of_record, address_of_record_hash_of(to_user(), to_host()),
                 [&](reg_in const& other) {
                   if (other.event.is_empty() && other.answered && !other.route.empty() &&
                       other.expires > 0 && other.text_is(to_user_field, to_user()) &&
                       other.text_is(to_host_field, to_host()))
                     listed.emplace_back(other.call_id, &other);
                   return true;
                 });
  std::sort(listed.begin(), listed.end(),
            [](auto const& a, auto const& b) { return a.first < b.first; });
  for (auto const& [id, other_binding] : listed) {
    reg_in const& other = *other_binding;
    name_addr granted(other.route.back());
    granted.clear_params();
    granted.set_param(c_lexpires, str(other.expires, 0));
    response.contact.push_back(granted);
  }
  send_packet(response);
}

void reg_in::register_response(uint32_t cseq, int code, str const& reason, int expiry) {
  using queue_type = std::vector<std::unique_ptr<sip_message>>;
  queue_type* queue = in_flight ? &in_flight->response_queue : nullptr;
  auto found = queue ? std::find_if(queue->begin(), queue->end(),
                                    [cseq](std::unique_ptr<sip_message> const& m) {
                                      return m->cseq == cseq;
                                    })
                     : queue_type::iterator();
  if (!queue || found == queue->end()) {
    log_at(log_sip, 4, str_format("RegisterResponse %d not found", int(cseq)));
    return;
  }
  std::unique_ptr<sip_message> taken = std::move(*found);
  queue->erase(found);
  settle();
  sip_message const& request = *taken;
  if (code >= 300) {
    sip_message response(code, reason, request);
    if (code >= 400 && code <= 499) response.add_header(c_retry_after, str("3600"));
    send_packet(response);
    arm(registration_decision_seconds);
  } else if (request_is_wildcard(request)) {
    expires = 0;
    send_ok(request, str());
    remove_address_of_record(*this);  // this binding too
  } else {
    expires = expiry < 0 ? 0 : expiry;
    send_ok(request, eventlist_requirement(request));
    remove_replaced_bindings(*this);
  }
  retire_request(taken);
}

// ---- Entries ---------------------------------------------------------------------------------

void registrar_request(sip_message& request) {
  assert_locked(srv_run_mutex, "registrar_request");
  finished_requests.clear();
  // RFC 3261 10.3 step 3: the To names the address-of-record, a SIP or SIPS URI.
  str const& to_scheme = request.to.uri().scheme();
  if (request.method == m_register && !to_scheme.equals_nocase(c_sip) &&
      !to_scheme.equals_nocase(c_sips)) {
    answer(request, 400, str("To Is Not a SIP URI"));
    return;
  }
  int sip_contacts = 0;
  bool wildcard = false;
  for (name_addr const& c : request.contact) {
    if (is_wildcard(c))
      wildcard = true;
    else if (is_sip_scheme(c))
      sip_contacts++;
  }
  if (wildcard) {
    // RFC 3261 10.3 step 6: "*" stands alone, only with Expires 0, and only in a REGISTER.
    bool ok = false;
    bool zero = expiry_seconds(request.expires, &ok) == 0 && ok;
    if (sip_contacts != 0 || int(request.contact.size()) != 1 || !zero ||
        request.method != m_register) {
      answer(request, 400, str("Invalid Wildcard Contact"));
      return;
    }
  } else if (sip_contacts > 1 || (sip_contacts == 0 && (request.method != m_register || !request.contact.empty()))) {
    answer(request, 500, str("Expecting One Contact"));
    return;
  }
  auto it = reg_ins.find(request.call_id);
  if (it == reg_ins.end() && ctrl_queue_length() > registrar_backlog_limit) {
    // The control half is behind: a new binding would wait for its policy while the phone
    // retransmits (RFC 3261 21.5.4: 503 with Retry-After tells it to come back later). Known
    // bindings go on being served.
    log_at(log_sip, 4, str("Registrar: control half behind, new registration answered 503"));
    sip_message response(503, str("Service Unavailable"), request);
    response.add_header(c_retry_after, str(registrar_retry_after_s, 0));
    send_packet(response);
    return;
  }
  if (it == reg_ins.end()) {
    it = reg_ins.try_emplace(own_text(request.call_id)).first;
    it->second.call_id = it->first;  // one block for the key and the field
  }
  it->second.on_register(request);
}

bool registration_exists(str const& call_id) { return reg_ins.count(call_id) != 0; }

bool registration_dialog_request(str const& call_id, sip_message& request) {
  auto it = reg_ins.find(call_id);
  return it != reg_ins.end() && it->second.on_tapi_request(request);
}

std::vector<str> bindings_of_source(str const& key) {
  std::vector<str> call_ids;
  for (auto const& [filed_key, call_id] : ipadr2regs)
    if (filed_key == key) call_ids.push_back(call_id);
  std::sort(call_ids.begin(), call_ids.end());
  return call_ids;
}

str find_registration_by_source(sip_message const& request) {
  str user = request.from.uri().user();
  str found;
  int count = 0;
  for_each_filed(by_source_user, source_user_hash_of(request.source, request.transport, user),
                 [&](reg_in const& b) {
                   if (b.source == request.source && b.transport == request.transport &&
                       b.text_is(reg_in::from_user_field, user)) {
                     found = b.call_id;
                     count++;
                   }
                   return count < 2;  // two already say that it cannot be told
                 });
  if (count == 1) return found;
  if (count > 1)
    log_at(log_sip, 5, str("Cannot determine from what registration the request was sent"));
  return str();
}

bool transport_layer_authenticates(sip_message const& request) {
  str identity = request.get_header(c_preferred_identity);
  sip_uri uri = identity.is_empty() ? request.from.uri() : name_addr(identity).uri();
  bool vouched = false;
  for_each_filed(by_source_user,
                 source_user_hash_of(request.source, request.transport, uri.user()),
                 [&](reg_in const& b) {
                   vouched = b.answered && b.transport.value == transport_type::tls &&
                             b.transport == request.transport && b.source == request.source &&
                             b.text_is(reg_in::from_user_field, uri.user()) &&
                             b.text_is(reg_in::from_host_field, uri.host());
                   return !vouched;
                 });
  return vouched;
}

str flow_transport(ip_port const& source) {
  assert_locked(srv_run_mutex, "sip_connections");
  sip_connection* c = connection_of(source);
  if (!c) return str();
  for (str const& call_id : c->registrations) {
    auto it = reg_ins.find(call_id);
    if (it != reg_ins.end() && it->second.use_flow) return it->second.transport.text();
  }
  return str();
}

bool registered_source(ip_port const& source) {
  return pairs_by_source.count(raw_source(source)) > 0;
}

bool address_has_registration(str const& address) {
  assert_locked(srv_run_mutex, "address_has_registration");
  // Asked only when an address reaches its count of failures, so a walk over the bindings
  // costs nothing on the paths that matter.
  for (auto const& [id, b] : reg_ins)
    if (b.answered && b.event.is_empty() && b.source.address == address) return true;
  return false;
}

void remove_registration(str const& call_id) {
  assert_locked(srv_run_mutex, "remove_registration");
  auto it = reg_ins.find(call_id);
  if (it == reg_ins.end()) {
    log_at(log_sip, 4, str_format("Cannot find registration %s", call_id));
    return;
  }
  reg_in& binding = it->second;
  remove_dialog_cseq(call_id);
  if (reg_in_traffic const* traffic = binding.traffic_if_any())
    for (auto const& [package, notify_id] : traffic->notify_call_ids) remove_dialog_cseq(notify_id);
  srv_send_register_expires(call_id);
  if (!binding.source.address.is_empty()) {
    erase_source_pair(binding);
    if (is_stream(binding.transport))
      if (sip_connection* c = connection_of(binding.source)) c->registrations.erase(call_id);
  }
  reg_ins.erase(it);
}

void clear_registrations() {
  for (last_source_key& last : last_keys) last = last_source_key();
  next_kept_key = 0;
  // The indexes go first: the bindings then leave nothing to unfile one by one.
  by_source_user.first.clear();
  by_address_of_record.first.clear();
  for (auto& [call_id, binding] : reg_ins)
    binding.source_user_place = binding.address_of_record_place = reg_in::index_place();
  reg_ins.clear();
  finished_requests.clear();
  ipadr2regs.clear();
  source_key_texts.clear();
  pairs_by_source.clear();
}

int registration_count() { return int(reg_ins.size()); }
int registration_address_count() { return int(ipadr2regs.size()); }

str registration_status_list() {
  mutex_guard guard(srv_run_mutex);
  str out;
  // In the order of the Call-IDs, as the list has always been shown.
  std::vector<std::pair<str, reg_in const*>> listed;
  listed.reserve(reg_ins.size());
  for (auto const& [call_id, b] : reg_ins) listed.emplace_back(call_id, &b);
  std::sort(listed.begin(), listed.end(),
            [](auto const& a, auto const& b) { return a.first < b.first; });
  for (auto const& [call_id, binding] : listed) {
    reg_in const& b = *binding;
    reg_in_traffic const* t = b.traffic_if_any();
    out += str_format("\r\nr=%d/n=%d/sp=%d/rp=%d/nc=%d", int(b.route.size()),
                      t ? int(t->challenge_nonces.size()) : 0, b.policy_queue_size(),
                      b.response_queue_size(), t ? int(t->notify_call_ids.size()) : 0);
  }
  return out;
}

// ---- Bus commands ----------------------------------------------------------------------------

void soap_set_register_policy(str const& body) {
  bus_fields f(body);
  auto it = reg_ins.find(f.text("CallID"));
  if (it == reg_ins.end()) {
    log_at(log_sip, 4, str("SetRegisterPolicy: Call-ID not found"));
    return;
  }
  reg_in& b = it->second;
  b.policy_received = true;
  b.policy_at = rtimestamp::read_clock();
  b.policy_found = f.flag("Found");
  if (b.policy_found)
    b.set_credentials(f.text("Trusted"), f.text("Realm"), f.text("Username"), f.text("Password"));
  std::vector<std::unique_ptr<sip_message>> waiting;
  if (b.traffic_if_any()) {
    waiting.swap(b.traffic().policy_queue);
    b.settle();
  }
  str call_id = it->first;
  for (std::unique_ptr<sip_message>& request : waiting) {
    // A replayed request may end the binding (a removal answered at once): look it up again.
    auto again = reg_ins.find(call_id);
    if (again == reg_ins.end()) break;
    again->second.on_register(*request, &request);  // a request queued again takes its block
  }
  retire_requests(waiting);
}

void soap_register_response(str const& body) {
  bus_fields f(body);
  str call_id = f.text("CallID");
  auto it = reg_ins.find(call_id);
  if (it == reg_ins.end()) {
    log_at(log_soap, 7, str_format("RegisterResponse: Can't find Call-ID %s", call_id));
    return;
  }
  int code = f.has("Code") ? f.number("Code") : 200;
  it->second.register_response(f.unsigned_number("CSeq"), code, f.text("Explanation"),
                               f.number("Expires"));
}

void soap_set_password(str const& body) {
  bus_fields f(body);
  auto it = reg_ins.find(f.text("ID"));
  if (it == reg_ins.end()) return;
  reg_in& b = it->second;
  b.set_credentials(b.trusted(), b.realm(), b.username(), f.text("Password"));
}

str registration_list_text() {
  // The status page shows them in a stable order, not the hash table's.
  std::vector<std::pair<str, reg_in const*>> sorted;
  sorted.reserve(reg_ins.size());
  for (auto const& [call_id, binding] : reg_ins) sorted.emplace_back(call_id, &binding);
  std::sort(sorted.begin(), sorted.end(),
            [](auto const& x, auto const& y) { return x.first < y.first; });
  str out;
  for (auto const& [call_id, binding] : sorted) {
    str contact = binding->route.empty() ? str() : binding->route.back();
    str what = binding->event.is_empty() ? str("REGISTER") : binding->event;
    out += escape_html(str_format("%s %s %s %s %s %ds", call_id, what, binding->to_text(), contact,
                                  binding->source.to_text(), int(binding->seconds_left())));
    out += "<br>\r\n";
  }
  return out;
}
