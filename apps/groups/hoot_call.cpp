/*
 * Handles a paging call in one of two ways: it sends the caller's audio to a multicast destination
 * and connects at once, or it calls the listed extensions and adds each one that answers to the
 * audio destinations. A hoot_call is built for one event, loads its state from the calls row and
 * writes back in its destructor what changed. start checks the caller's right to page before it
 * chooses the way. In the member way, on_ringing and on_answer carry the call from "invite" to
 * "connected".
 */
#include "apps/groups/hoot_call.h"

#include <set>

#include "bus/commands.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/wildcard.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// The order is shared with `loaded` and with the values array in the destructor; a change here
// must be made in both places.
char const* const loaded_columns[3] = {"ivr_state", "ivr_files", "ivr_var1"};

str cell(int row, char const* column) { return calls.get(row, column); }

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// The length limit keeps the later to_int within range; an empty text is refused.
bool all_digits(str const& text, int max_length) {
  if (text.is_empty() || text.length() > max_length) return false;
  for (int i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool is_media_destination(str const& text) {
  str host, rest;
  // Brackets are for IPv6 (16 packed bytes), the bare form for IPv4 (4 bytes). This keeps the
  // first colon of a bare text unambiguous as the start of the port.
  if (text.starts_with("[")) {
    int close = text.find_char(']');
    if (close < 0) return false;
    host = text.substr(1, close - 1);
    rest = text.substr_from(close + 1);
    if (!rest.starts_with(":")) return false;
    rest = rest.substr_from(1);
    str packed;
    if (!parse_ip_text(host, packed) || packed.length() != 16) return false;
  } else {
    int colon = text.find_char(':');
    if (colon < 0) return false;
    host = text.left(colon);
    rest = text.substr_from(colon + 1);
    str packed;
    if (!parse_ip_text(host, packed) || packed.length() != 4) return false;
  }
  str port = rest.field(0, ':');
  if (!all_digits(port, 5) || port.to_int() < 1 || port.to_int() > 65535) return false;
  // The payload type is optional, but a colon promises one: after the host, "5004" and "5004:9"
  // pass, while "5004:" and "5004:9:1" fail the digit test.
  int colon = rest.find_char(':');
  if (colon < 0) return true;
  str type = rest.substr_from(colon + 1);
  return all_digits(type, 3) && type.to_int() <= 127;
}

bool caller_may_page(str const& patterns, int caller) {
  // "*" is tested before the caller, so it also admits callers without an account. Any other list
  // needs a known account, and an empty list admits nobody.
  if (patterns == "*") return true;
  if (caller == 0) return false;
  str name = user_name(caller);
  for (int i = 0;; i++) {
    str pattern = patterns.word(i, str(" \t"));
    if (pattern.is_empty()) return false;
    if (wildcard_match(name, pattern)) return true;
  }
}

hoot_call::hoot_call(str const& id) : call_id(id) {
  row = id.is_empty() ? 0 : calls.find(str("id"), id);
  if (row == 0) {
    app_log(0, str_format("Paging: Cannot find call %s", id));
    return;
  }
  account = cell(row, "ivr_user").to_int();
  for (int i = 0; i < 3; i++) loaded[i] = cell(row, loaded_columns[i]);
  state = loaded[0];
  files = loaded[1];
  members = loaded[2];
}

hoot_call::~hoot_call() {
  // Nothing is written when the call was not found, when refuse cleared `row`, or when the row has
  // gone in the meantime.
  if (row == 0 || !calls.has_row(row)) return;
  str values[3] = {state, files, members};
  bool written = false;
  for (int i = 0; i < 3; i++) {
    // Untouched columns are skipped, so this object does not overwrite them with the older value
    // it loaded.
    if (values[i] == loaded[i]) continue;
    calls.set(row, str(loaded_columns[i]), values[i], false, true);
    written = true;
  }
  if (written && !calls.write_row(row, true))
    app_log(1, str_format("Paging: Cannot write call %s", call_id));
}

void hoot_call::play_ringing(str const& prompt) {
  ctrl_send_set_dialog_state(call_id, prompt, true, false, str(), true, 183, str("Ringing"), str());
}

void hoot_call::refuse(int code, char const* reason) {
  state = str("no_member");
  ctrl_send_set_dialog_state(call_id, str("$a/aa_busy_callback.wav"), true, false, str(), true,
                             code, str(reason), str());
  int r = row;
  // `row` is cleared before the hangup, so neither the destructor nor later code in this object
  // touches the call again.
  row = 0;
  hangup_call(r, 487, str("Request Terminated"));
}

// The media leg is started first because the caller's audio is then pointed at it by leg_key. Its
// row refers to call_id, which ties it to the paging call.
void hoot_call::start_multicast(str const& destination) {
  str leg_key = new_dialog_id();
  ctrl_send_start_dialog_media(leg_key, str("ip:") + destination);
  int leg = create_call_row(leg_key, cell(row, "from"), cell(row, "to"), false, call_id);
  if (leg != 0) {
    calls.set(leg, str("domain"), str(user_domain(account), 0));
    (void)calls.write_row(leg, true);
  }
  ctrl_send_set_dialog_state(call_id, str(), true, false, str(), false, 200, str("Ok"), str());
  ctrl_send_change_rtp_dest(call_id, leg_key);
  calls.set(row, str("ivr_state"), str(), false, true);
  // Must match the empty ivr_state just stored. The destructor then sees that "connected" differs
  // from it and writes the new state.
  loaded[0] = str();
  set_call_state(row, str("connected"));
  state = str("connected");
}

void hoot_call::page_members(str const& names) {
  int domain = user_domain(account);
  int caller = cell(row, "extension").to_int();
  // A set, so an account listed twice, or under two names, is called once.
  std::set<int> set;
  for (int i = 0;; i++) {
    str name = names.word(i, str(" \t"));
    if (name.is_empty()) break;
    int member = find_user(domain, name, false);
    if (member == 0) {
      app_log(5, str_format("Paging: Extension %s cannot be found in domain %s", name,
                            domain_name(domain)));
      continue;
    }
    if (member != caller && is_extension(member)) set.insert(member);
  }
  // Checked before the first phone rings, for all members together. Members skipped later as busy
  // or unregistered are included in the number.
  if (!check_call_limits(domain, static_cast<int>(set.size()))) {
    app_log(5, str("Paging: Paging would cause too many active calls"));
    refuse(503, "Service Unavailable");
    return;
  }
  int r = users.get(account, str("id")).to_int();
  name_addr from{sip_uri(user_uri(account, 0))};
  from.set_display_name(hoots.get(r, str("display")));
  str from_text = from.to_angle_text();
  bool secure = calls.get_equals(row, "secure", "true");
  // Phones answer a page by themselves when told so by the intercom ring tone.
  str alert = call_apps.ring_tone_name != nullptr ? call_apps.ring_tone_name(str("intercom"))
                                                  : str();
  for (int member : set) {
    // A member in any call is not paged, whatever its line limit (the line check alone lets
    // every extension without a limit through).
    if (count_extension_calls(member) != 0) continue;
    int target = call_apps.redirection_target != nullptr ? call_apps.redirection_target(member)
                                                         : member;
    // Contacts are those of the redirection target, while place_call still gets the member as the
    // called party. Without a live contact the member is passed over.
    std::set<int> contacts = live_registrations(target, str());
    if (contacts.empty()) continue;
    (void)place_call(contacts, row, call_id, from_text, user_name_addr(member, str()), 0, member,
                     secure, alert, str(), false);
    // Placing a call can end the page itself; the loop then stops before it uses a row that no
    // longer exists.
    if (row == 0 || !calls.has_row(row)) return;
  }
}

void hoot_call::start() {
  if (row == 0) return;
  // Clears legs that still refer to this call before new ones are made.
  hangup_calls_by_reference(call_id);
  play_ringing(str("$m/noise.wav"));
  state = str("invite");
  int r = account != 0 ? users.get(account, str("id")).to_int() : 0;
  str mode = hoots.get(r, str("mode"));
  str ext = hoots.get(r, str("ext")).trim(str(" \t\r\n"));
  str perm = hoots.get(r, str("perm")).trim(str(" \t\r\n"));
  bool multicast = mode == "multicast";
  // Without a permission list, the members may page each other. This does not hold for multicast,
  // where `ext` is an address and not a list of names; there an empty list refuses everyone.
  if (perm.is_empty() && !multicast) perm = ext;
  if (!caller_may_page(perm, cell(row, "extension").to_int())) {
    refuse(403, "Permission Denied");
    return;
  }
  if (!multicast) {
    page_members(ext);
    return;
  }
  // The destination goes to the server half as it stands: only an address and a port (and a
  // payload type) may pass, nothing that could end the field or add another.
  if (!is_media_destination(ext)) {
    app_log(3, str_format("Paging: %s is no multicast address and port", ext));
    refuse(503, "Service Unavailable");
    return;
  }
  start_multicast(ext);
}

void hoot_call::on_ringing() {
  // Once one member has answered, others that are still ringing must not put the caller back to
  // ringback.
  if (row == 0 || state != "invite") return;
  set_call_state(row, str("alerting"));
  play_ringing(str("$t/ringback.wav"));
}

void hoot_call::on_answer(str const& leg_key) {
  // An answer from a leg whose row is already gone is ignored, so its key does not enter the list.
  if (row == 0 || find_call_row(leg_key) == 0) return;
  if (!members.is_empty()) members += '\t';
  members += leg_key;
  // Only the first answer connects the call; later ones just extend the list. ivr_state is emptied
  // and `loaded` adjusted as in start_multicast.
  if (state == "invite") {
    calls.set(row, str("ivr_state"), str(), false, true);
    loaded[0] = str();
    set_call_state(row, str("connected"));
    state = str("connected");
  }
  answer_and_fan_out();
}

// Repeats the whole list on each answer: after a second member joins, "a" and "b" are both sent.
// An empty field marks the end of the list.
void hoot_call::answer_and_fan_out() {
  ctrl_send_set_dialog_state(call_id, str(), true, false, str(), false, 200, str("Ok"), str());
  for (int i = 0;; i++) {
    str key = members.field(i, '\t');
    if (key.is_empty()) break;
    ctrl_send_change_rtp_dest(call_id, key);
  }
}

namespace {

// The temporary object is destroyed at the end of the statement, which is when its changes reach
// the calls row. The other entries rely on this too.
void start_entry(int call) { hoot_call(call_row_id(call)).start(); }
void ringing_entry(int call, dialog_response const&) { hoot_call(call_row_id(call)).on_ringing(); }
bool answer_entry(int call, dialog_response const& r) {
  hoot_call(call_row_id(call)).on_answer(r.call_id);
  return true;
}
// A member that cannot be reached changes nothing for the page or for the other members.
void failure_entry(int, int, dialog_response const&) {}
bool hangup_entry(int call) { return hoot_call(call_row_id(call)).on_hangup(); }

}  // namespace

void register_hoot_calls() {
  call_apps.hoot_start = start_entry;
  call_apps.hoot_on_ringing = ringing_entry;
  call_apps.hoot_on_answer = answer_entry;
  call_apps.hoot_on_call_failure = failure_entry;
  call_apps.hoot_on_hangup = hangup_entry;
}
