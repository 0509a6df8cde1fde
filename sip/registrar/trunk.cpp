/*
 * Carries out the bus commands that set up, restart and delete SIP trunks, and gives each trunk
 * the identity it is reached under. A setup fills the record before start_trunk runs, because
 * ensure_call_id derives the line value from the name and UUID. Both indexes hold trunk names
 * rather than pointers, so a lookup goes through srvtrunks again. The installation key has to be
 * loaded before the first setup, since a line value is made once per trunk object and then kept.
 * The command handlers share all of this under srv_run_mutex.
 */
#include "sip/registrar/trunk.h"

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/encoding.h"
#include "core/file.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "bus/bus.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

std::map<str, trunk> srvtrunks;
std::map<str, str> trunk::index_hash;
std::map<str, str> trunk::index_callid;
void (*trunk_start_hook)(trunk& t) = nullptr;
str trunk_line_key;
char const trunk_line_key_file[] = "trunk_line.key";

namespace {

// Random line values of trunks without a UUID while the installation has no line key, by name:
// kept over a Reset so that a trunk set up again is reached under the Contact its provider has;
// dropped by DeleteTrunk. Guarded by srv_run_mutex.
std::map<str, str> random_lines;

constexpr int line_key_bytes = 32;

// Each branch yields 16 hex digits: the first two cut a longer digest, the last encodes 8 random
// bytes.
str line_value_for(trunk const& t) {
  if (!t.uuid.is_empty()) return hex_encode(sha256("trunk line " + t.uuid)).left(16);
  // Keyed by the installation's own key, so the value outlives a restart without being
  // computable by anyone who knows the row number.
  if (!trunk_line_key.is_empty())
    return hex_encode(hmac_sha1(trunk_line_key, "trunk line " + t.name)).left(16);
  // The lookup adds an empty entry for a new name, and the reference lets the next line fill it in
  // place; later calls find the stored value.
  str& line = random_lines[t.name];
  if (line.is_empty()) line = hex_encode(random_bytes(8));
  return line;
}

bool true_text(str const& text) { return text.equals_nocase_cstr("true"); }

// Duplicates collapse in the set, and an empty text gives an empty set because the first word is
// already empty.
std::set<str> words_of(str const& text) {
  std::set<str> out;
  for (int i = 0;; i++) {
    str w = text.word(i, str::lws);
    if (w.is_empty()) break;
    out.insert(w);
  }
  return out;
}

}  // namespace

trunk_iterator trunk::find_from_index(std::map<str, str> const& index, str const& key) {
  assert_locked(srv_run_mutex, "trunk::find_from_index");
  auto it = index.find(key);
  if (it == index.end()) return srvtrunks.end();
  return srvtrunks.find(it->second);
}

// The Call-ID doubles as the "already done" mark: a repeated SetupTrunk or a restart returns at
// once, so the line value, index entries and CSeq record stay as they were even if the UUID has
// changed.
void trunk::ensure_call_id() {
  if (!call_id.is_empty()) return;
  call_id = random_text(8) + "@pbx";
  line = line_value_for(*this);
  index_hash[line] = name;
  index_callid[call_id] = name;
  create_dialog_cseq(call_id);
  if (from_tag.is_empty()) from_tag = new_trunk_from_tag();
}

bool trunk::authenticate(sip_message const& request, bool* passed) {
  if (passed) *passed = false;
  // The transport has already vouched for this request, so no challenge goes out; `*passed` stays
  // false on this path.
  if (request.transport_authenticated) return false;
  return challenge_request(request, challenge_nonces, request.request_uri.host(), username,
                           password, passed);
}

// The mask clears the top bit, keeping the number within 0 to 2147483647.
str new_trunk_from_tag() { return str(random_number() & 0x7fffffff, 0); }

void start_trunk(trunk& t) {
  // Every run (registration or address discovery) works under the trunk's one Call-ID.
  t.ensure_call_id();
  if (trunk_start_hook) {
    trunk_start_hook(t);
    return;
  }
  if (t.account.is_empty())
    t.discover_addresses();
  else
    t.restart();
}

void soap_setup_trunk(str const& body) {
  assert_locked(srv_run_mutex, "soap_setup_trunk");
  bus_fields f(body);
  str name = f.text("Name");
  // Finds the existing trunk or creates one, so a repeated SetupTrunk updates the record in place
  // and whatever is not assigned below, such as the Call-ID and From tag, survives.
  trunk& t = srvtrunks[name];
  t.name = name;
  t.trunk_name = f.text("TrunkName");
  t.display_name = f.text("DisplayName");
  t.account = f.text("Account");
  t.icid_value = f.text("IcidValue");
  str domains = f.text("Domains");
  // "a.example b.example" makes a.example the `domain`, while `domains` further down receives both
  // names.
  t.domain = domains.word(0, str::lws);
  t.registrar = f.text("Registrar");
  str username = f.text("Username");
  t.username = username.is_empty() ? t.account : username;
  t.password = f.text("Password");
  t.stun_server = f.text("Stun");
  t.expires = f.has("Expires") ? f.text("Expires") : str("3600");
  t.direction = f.text("Direction");
  t.proxy_require = f.text("ProxyRequire");
  t.uuid = f.text("UUID");
  t.request_timeout = f.text("RequestTimeout").to_int();
  t.rfc_rtp = true_text(f.text("RfcRtp"));
  t.analog_trunk = true_text(f.text("AnalogTrunk"));
  t.dtmf = true_text(f.text("DTMF"));
  t.outbound_proxy = f.text("OutboundProxy");
  t.domains = words_of(domains);
  t.dids = words_of(f.text("DID"));
  t.country_code = f.text("CountryCode");
  t.area_code = f.text("AreaCode");
  // UseUUID names the opposite of the instance flag: "true" switches "+sip.instance" off.
  str use_uuid = f.text("UseUUID");
  if (!use_uuid.is_empty()) t.use_instance = use_uuid == "false";
  str ring = f.text("Ring180");
  // Any text other than these two leaves the flag unchanged, which on a repeated setup means its
  // earlier value.
  if (ring.equals_nocase_cstr("true")) t.ring180 = true;
  if (ring.equals_nocase_cstr("false")) t.ring180 = false;
  str keepalive = f.text("Keepalive");
  // A missing or non-numeric value keeps both the interval and the mode of an earlier setup.
  if (keepalive.is_number()) {
    t.keepalive_interval = keepalive.to_int();
    t.keepalive_mode = 0;
  }
  start_trunk(t);
}

void soap_reregister_trunk(str const& body) {
  assert_locked(srv_run_mutex, "soap_reregister_trunk");
  bus_fields f(body);
  auto it = srvtrunks.find(f.text("Name"));
  if (it != srvtrunks.end()) start_trunk(it->second);
}

void soap_delete_trunk(str const& body) {
  assert_locked(srv_run_mutex, "soap_delete_trunk");
  bus_fields f(body);
  auto it = srvtrunks.find(f.text("Name"));
  if (it == srvtrunks.end()) return;
  trunk& t = it->second;
  // The index entries and the CSeq record are found through the trunk's own texts, so they go
  // first; erasing the map entry destroys `t`.
  trunk::index_hash.erase(t.line);
  if (!t.call_id.is_empty()) {
    trunk::index_callid.erase(t.call_id);
    remove_dialog_cseq(t.call_id);
  }
  random_lines.erase(t.name);
  srvtrunks.erase(it);
}

void reset_trunks() {
  assert_locked(srv_run_mutex, "reset_trunks");
  // The Call-IDs are known only from the trunks, so their CSeq records are removed before the map
  // is cleared. `random_lines` is left alone on purpose.
  for (auto const& [name, t] : srvtrunks)
    if (!t.call_id.is_empty()) remove_dialog_cseq(t.call_id);
  srvtrunks.clear();
  trunk::index_hash.clear();
  trunk::index_callid.clear();
}

int trunk_count() {
  srv_run_mutex.lock();
  int count = static_cast<int>(srvtrunks.size());
  srv_run_mutex.unlock();
  return count;
}

bool prepare_trunk_line_key(str const& path) {
  // The file is written with a trailing newline, which the trim takes off before the comparison
  // below.
  str const stored = read_file(path, true).trim(str::lws);
  str const key = hex_decode(stored);
  // Encoding the key again must reproduce the stored text exactly, so only 64 hex digits in the
  // form hex_encode writes are accepted.
  if (key.length() == line_key_bytes && hex_encode(key) == stored) {
    trunk_line_key = key;
    return true;
  }
  if (!stored.is_empty())
    log_message(log_trunk, 0,
                str_format("%s holds no usable trunk line key: making a new one", path));
  str const made = random_bytes(line_key_bytes);
  if (!write_file(hex_encode(made) + "\n", path, 0600, file_sync::flush)) {
    // Without a kept key a restart would change every line value; random ones per process
    // are still secret.
    log_message(log_trunk, 0,
                str_format("Could not write %s: trunk line values change at every start", path));
    // With an empty key, line_value_for falls through to the random values.
    trunk_line_key = str();
    return false;
  }
  trunk_line_key = made;
  return true;
}

void trunk_register() {
  srv_handlers.soap_setup_trunk = soap_setup_trunk;
  srv_handlers.soap_delete_trunk = soap_delete_trunk;
  srv_handlers.soap_reregister_trunk = soap_reregister_trunk;
  add_to_trusted_hook = add_to_trusted;
  finish_trusted_address_hook = finish_trusted_address;
  trunk_stun_hook = trunk_stun_datagram;
  // The hook is a plain function pointer, so a lambda without captures forwards to the member
  // function.
  trunk_register_response_hook = [](trunk& t, sip_message& response) {
    t.on_register_response(response);
  };
}
