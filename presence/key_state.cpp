/*
 * Works out what a programmable key shows and what pressing it does. compute_key_state branches on
 * the key's type; keys that watch an account go on to monitored_account_state, which branches
 * again on the account's type, while "dnd", "redirect" and "login" keys read the key's owner. The
 * helpers write into one shared key_state and set just the fields that apply, so whatever the
 * caller passed in stays in the others. Where a call can be taken over, key_connect_action
 * supplies the number to dial.
 */
#include "presence/key_state.h"

#include "apps/extcall/co_lines.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "presence/presence_hooks.h"
#include "presence/registration_lookup.h"
#include "sip/syntax/name_addr.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "web/templates/dictionary.h"

namespace {

str call_cell(int row, char const* column) { return calls.get(row, column); }
str user_cell(int account, char const* column) { return users.get(account, column); }
str domain_cell(int domain, char const* column) { return domains.get(domain, column); }
str extension_cell(int account, char const* column) {
  return extension_value(account, str(column));
}

str user_of(str const& address) { return name_addr(address).uri().user(); }

void set_party_in(int call, key_state& state) {
  state.party = user_of(call_cell(call, "from"));
  state.direction = str("in");
}

// The lamp is set even when the domain has no connect code; the key then lights up without gaining
// a number or action.
void lamp_with_connect(char const* lamp, int domain, int call, key_state& state) {
  state.lamp = str(lamp);
  key_connect_action(domain, call, state);
}

// One pass finds a candidate of each kind, then the most urgent is shown: an offered call, else a
// waiting one, else one in conversation. A group with one caller talking and one waiting therefore
// shows "park". Only the offered call gets a connect action.
void agent_group_state(int account, key_state& state) {
  state.kind = str("queue");
  state.label = user_name(account);
  int offered = 0, talking = 0, queued = 0;
  unsigned queued_start = 0;
  for (int row : calls.select_pair(str("type"), str("acd"), str("ivr_user"), id_text(account),
                                   no_limit, 0, false)) {
    str s = call_cell(row, "ivr_state");
    if (s == "ringing" || s == "next") {
      // Nothing outranks an offered call, so the scan can stop here.
      offered = row;
      break;
    }
    if (s == "connected") {
      if (talking == 0) talking = row;
    } else if (s == "waiting" || s == "init") {
      unsigned start = call_cell(row, "start").to_unsigned();
      // Keeps the caller who has waited longest: starts of 100 and 90 leave the row with 90. The
      // test for 0 lets the first row in, as no start is below the initial 0.
      if (queued == 0 || start < queued_start) {
        queued = row;
        queued_start = start;
      }
    }
  }
  int domain = user_domain(account);
  if (offered != 0) {
    lamp_with_connect("pickup", domain, offered, state);
    set_party_in(offered, state);
  } else if (queued != 0) {
    state.lamp = str("park");
    set_party_in(queued, state);
  } else if (talking != 0) {
    state.lamp = str("on");
    set_party_in(talking, state);
  }
}

// Ranks an offered call over a held one and a held one over a conversation. Any `ivr_state` but
// "connected" counts as offered. Among several held or talking calls the last one scanned is
// shown.
void hunt_group_state(int account, key_state& state) {
  state.kind = str("group");
  state.label = user_name(account);
  int offered = 0, held = 0, talking = 0;
  for (int row : calls.select_pair(str("type"), str("hunt"), str("ivr_user"), id_text(account),
                                   no_limit, 0, false)) {
    if (call_cell(row, "ivr_state") != "connected") {
      offered = row;
      break;
    }
    // Once answered, `ivr_state` stays "connected" during hold, so the row's `state` has to tell
    // the two apart.
    if (call_cell(row, "state") == "onhold")
      held = row;
    else
      talking = row;
  }
  int domain = user_domain(account);
  if (offered != 0) {
    lamp_with_connect("pickup", domain, offered, state);
    set_party_in(offered, state);
  } else if (held != 0) {
    lamp_with_connect("hold", domain, held, state);
    set_party_in(held, state);
  } else if (talking != 0) {
    state.lamp = str("on");
    set_party_in(talking, state);
  }
}

// The display name of the long form and of mailbox keys: first and display name.
str display_text(int account) {
  str first = extension_cell(account, "first_name"), last = extension_cell(account, "display_name");
  // The blank is added only between two non-empty names; otherwise the sum below is the one name
  // present, or empty.
  if (!first.is_empty() && !last.is_empty()) return first + " " + last;
  return first + last;
}

// Adds the details of "long" and "queue" keys. `status` becomes empty, "dnd", "offline" or "dnd
// offline".
void extension_long_form(int account, key_state& state) {
  state.status = str();
  state.label = user_name(account);
  if (extension_cell(account, "dnd") == "true") state.status = str("dnd");
  // Being offline is judged by the registrations of the redirection target, which need not be the
  // account itself.
  if (find_registrations(redirection_target(account), str()).empty())
    state.status = state.status.is_empty() ? str("offline") : state.status + " offline";
  // Keeps the text before the first blank: "2/5 (0/0)" gives "2/5".
  state.messages = extension_cell(account, "vm_indicator").field(0, ' ');
  state.display = display_text(account);
  str cfa = extension_cell(account, "cfa"), cfb = extension_cell(account, "cfb");
  // Unconditional forwarding hides a busy target, since it applies first; with both set, the busy
  // one is not shown.
  if (!cfa.is_empty())
    state.forward = str("always ") + cfa;
  else if (!cfb.is_empty())
    state.forward = str("busy ") + cfb;
}

// Shows one call out of possibly several: one to pick up, else a held one, else a parked one, and
// a plain busy lamp when there is none of these.
void extension_state(int account, key_state& state, bool long_form) {
  state.kind = str("ext");
  int pick = 0, held = 0, busy = 0, parked = 0;
  for (int r : calls.select(str("extension"), id_text(account), no_limit, 0, false)) {
    int p = primary_call_row(r);
    // The state is read from the primary row, so its meaning depends on whether the extension's
    // row `r` is that row. With primary 10 "alerting", row 12 is being called and 10 is stored for
    // pickup; row 10 itself would be the caller and count as busy. "onhold" and "holding" split
    // the same way, in opposite senses.
    str s = call_cell(p, "state");
    if (s == "alerting") {
      if (r != p)
        pick = p;  // the extension is being called
      else
        busy = r;  // the extension is calling
    } else if (s == "onhold") {
      (r == p ? held : busy) = r;
    } else if (s == "holding") {
      (r != p ? held : busy) = r;
    } else if (s == "connected") {
      busy = r;
    }
  }
  // The table is searched for parked calls only when nothing more urgent was found.
  if (pick == 0 && held == 0)
    parked = calls.find_pair(str("ivr_user"), id_text(account), str("state"), str("park"));
  int domain = user_domain(account);
  int shown = pick != 0 ? pick : held != 0 ? held : parked;
  if (shown != 0) {
    lamp_with_connect(pick != 0 ? "pickup" : held != 0 ? "hold" : "park", domain, shown, state);
    call_direction_and_party(domain, shown, account, state);
  } else if (busy != 0) {
    state.lamp = str("on");
  } else if (get_setting(setting::button_speed_on_idle) == "true") {
    // An idle extension's key can dial it, if the setting allows; otherwise the key has no action.
    state.action = str("invite");
    state.number = user_name(account);
  }
  if (long_form) extension_long_form(account, state);
}

str translated(char const* item, int owner) {
  return dictionary_translate(str(), str(item), user_web_language(owner));
}

}  // namespace

bool key_without_state(str const& type) { return type == "none" || type == "speed"; }

// These three types depend on the key owner's own settings rather than on a watched account.
bool key_shows_account_state(str const& type) {
  return type == "dnd" || type == "login" || type == "redirect";
}

// Dialling the code followed by the call's row id connects to that call: code "*90" and row 1234
// give "*901234". Without a code, number and action are left as they were.
void key_connect_action(int domain, int call, key_state& state) {
  str code = domain_cell(domain, "code_connect");
  if (code.is_empty()) {
    if (log_enabled(log_app, 7)) log_message(log_app, 7, str("No code for connect available"));
    return;
  }
  state.number = code + id_text(call);
  state.action = str("invite");
}

// `s` is the state of the primary row, while `call` may be another row of the same call. That is
// why "onhold" and "holding" give opposite lamps depending on whether the two are equal. Other
// states, such as "connected", just light the lamp.
void call_lamp_state(int call, int primary, int domain, str const& s, key_state& state) {
  // An outgoing call of type "extcall" cannot be picked up here, so it shows as busy. "idle"
  // counts as ringing.
  if (s == "alerting" || s == "idle") {
    if (call_cell(primary, "type") == "extcall")
      state.lamp = str("on");
    else
      lamp_with_connect("pickup", domain, call, state);
  } else if (s == "park") {
    lamp_with_connect("park", domain, call, state);
  } else if (s == "onhold") {
    if (call == primary)
      lamp_with_connect("hold", domain, call, state);
    else
      state.lamp = str("on");
  } else if (s == "holding") {
    if (call == primary)
      state.lamp = str("on");
    else
      lamp_with_connect("hold", domain, call, state);
  } else {
    state.lamp = str("on");
  }
}

// If the From user resolves to `account`, the call is outgoing and the party is the To user;
// otherwise it is incoming and the party is the caller. With account "40" and a call from 40 to
// 41, the result is "out" and "41".
void call_direction_and_party(int domain, int call, int account, key_state& state) {
  str u = user_of(call_cell(call, "from"));
  if (!u.is_empty() && find_user(domain, u) == account) {
    state.party = user_of(call_cell(call, "to"));
    state.direction = str("out");
  } else {
    state.party = u;
    state.direction = str("in");
  }
}

void monitored_account_state(int account, key_state& state, bool long_form) {
  if (account == 0) return;
  str type = user_cell(account, "type");
  if (type == "srvflags") {
    state.kind = str("flag");
    flag_key_state(account, state);
  } else if (type == "colines") {
    state.kind = str("line");
    // 0 means no call on the line; the key then keeps its lamp and shows just the kind and the
    // name set below.
    int c = colines.get(user_cell(account, "id").to_int(), str("call")).to_int();
    if (c != 0) {
      int p = primary_call_row(c);
      call_lamp_state(c, p, user_domain(account), call_cell(p, "state"), state);
      if (call_cell(p, "type") == "extcall") {
        state.party = user_of(call_cell(c, "to"));
        state.direction = str("out");
      } else {
        set_party_in(c, state);
      }
    }
    state.label = user_name(account);
  } else if (type == "acds") {
    agent_group_state(account, state);
  } else if (type == "hunts") {
    hunt_group_state(account, state);
  } else if (type == "extensions") {
    extension_state(account, state, long_form);
  } else {
    // Other account types show a single call they own; with none, the state is left untouched and
    // no label is set.
    std::set<int> owned = calls.select(str("ivr_user"), id_text(account), 1, 0, true);
    if (owned.empty()) return;
    int row = *owned.rbegin();
    int p = primary_call_row(row);
    call_lamp_state(row, p, user_domain(account), call_cell(p, "state"), state);
  }
}

// Covers three cases: a line with a call shows that call, a line held without a call offers
// "release", and a free one offers "seize". A key not bound to a CO line stays blank.
void line_key_state(int key, key_state& state) {
  int a = buttons.get_int(key, "user");
  if (a == 0 || user_cell(a, "type") != "colines") return;
  int line = user_cell(a, "id").to_int();
  int c = colines.get_int(line, "call");
  if (c != 0) {
    int p = primary_call_row(c);
    call_lamp_state(c, p, user_domain(a), call_cell(p, "state"), state);
    state.label = user_name(a);
    return;
  }
  // The seize and release codes come from the domain of the key's list, whereas the lamp above
  // uses the line account's domain.
  int domain = button_lists.get(buttons.get_int(key, "profile"), str("domain")).to_int();
  int holder = colines.get_int(line, "user");
  // When release_expired_co_line returns true the line is treated as free, so the key offers
  // "seize" again. The number joins code and line name, which handle_key_message takes apart.
  if (holder != 0 && !release_expired_co_line(line)) {
    state.number = domain_cell(domain, "code_unseize") + user_name(a);
    state.action = str("release");
    state.lamp = str("on");
  } else {
    state.number = domain_cell(domain, "code_seize") + user_name(a);
    state.action = str("seize");
  }
}

// A null hook reads as off. An off flag leaves the lamp untouched instead of writing "off".
void flag_key_state(int account, key_state& state) {
  if (account == 0) return;
  str on = call_apps.service_flag_state != nullptr ? call_apps.service_flag_state(account) : str();
  if (on == "true") state.lamp = str("on");
  state.number = user_name(account);
  state.action = str("invite");
  state.label = srvflags.get(user_cell(account, "id").to_int(), str("display"));
}

// An occupied orbit offers to fetch its call, a free one to park there: code "*85" and orbit "70"
// give "*8570". Without a park code, a free orbit has just its label.
void park_key_state(int orbit, key_state& state) {
  if (orbit == 0) return;
  state.label = user_name(orbit);
  int domain = user_domain(orbit);
  int parked = calls.find_pair(str("ivr_user"), id_text(orbit), str("state"), str("park"));
  if (parked != 0) {
    lamp_with_connect("park", domain, parked, state);
  } else if (!domain_cell(domain, "code_park").is_empty()) {
    state.action = str("invite");
    state.number = domain_cell(domain, "code_park") + state.label;
  }
}

void mwi_key_state(int account, key_state& state) {
  state.kind = str("mwi");
  state.action = str("invite");
  // Set before the check for account 0, so an unassigned mailbox key still has a definite dark
  // lamp.
  state.lamp = str("off");
  if (account == 0) return;
  state.label = extension_cell(account, "vm_indicator");
  // The count of new messages stands before the slash: "2/5" lights the lamp, "0/5" or a text that
  // is not a number does not.
  str fresh = state.label.field(0, '/');
  if (fresh.is_number() && fresh.to_int() != 0) state.lamp = str("on");
  state.number = domain_cell(user_domain(account), "mb_prefix") + user_name(account);
  state.display = display_text(account);
}

// The number carries the code for the opposite of the present state, so each press switches it.
// The phone sends it as a message, which handle_key_message carries out.
void dnd_key_state(int owner, key_state& state) {
  int domain = user_domain(owner);
  if (extension_cell(owner, "dnd") == "true") {
    state.lamp = str("on");
    state.number = domain_cell(domain, "code_dndd");
  } else {
    state.number = domain_cell(domain, "code_dnde");
  }
  state.label = translated("dnd", owner);
  state.action = str("message");
}

// While forwarding is off, the parameter is the target: code "*71" and "200" give "*71200", which
// handle_key_message splits again. While it is on, the off code goes alone.
void redirect_key_state(int owner, str const& parameter, key_state& state) {
  int domain = user_domain(owner);
  if (!extension_cell(owner, "cfa").is_empty()) {
    state.lamp = str("on");
    state.number = domain_cell(domain, "code_cfad");
  } else {
    state.number = domain_cell(domain, "code_cfae") + parameter;
  }
  state.label = translated("redirect", owner);
  state.action = str("message");
}

// One group is enough to light the lamp and offer log-out; a null hook reads as logged out.
void login_key_state(int owner, key_state& state) {
  int domain = user_domain(owner);
  if (agent_in_any_acd != nullptr && agent_in_any_acd(owner)) {
    state.lamp = str("on");
    state.number = domain_cell(domain, "code_agent_logout");
  } else {
    state.number = domain_cell(domain, "code_agent_login");
  }
  state.label = translated("login", owner);
  state.action = str("message");
}

// Types without a branch here, such as "none", leave the state as passed in. `owner` matters to
// the intercom, "dnd", "redirect" and "login" keys; the others ignore it.
void compute_key_state(int key, int owner, key_state& state) {
  str type = buttons.get(key, "type");
  str parameter = buttons.get(key, "parameter");
  int watched = buttons.get_int(key, "user");
  if (type == "speed") {
    state.number = state.label = parameter;
    state.action = str("invite");
  } else if (type == "intercom") {
    str code = domain_cell(user_domain(owner), "code_intercom");
    // Without an owner there is no domain to take the code from, and without a code or a parameter
    // nothing to dial, so the key stays blank.
    if (owner != 0 && !code.is_empty() && !parameter.is_empty()) {
      state.number = code + parameter;
      state.label = parameter;
      state.action = str("invite");
    }
  } else if (type == "shared") {
    line_key_state(key, state);
  } else if (type == "extension") {
    monitored_account_state(watched, state, false);
  } else if (type == "long" || type == "queue") {
    monitored_account_state(watched, state, true);
  } else if (type == "blf") {
    if (watched != 0) monitored_account_state(watched, state, false);
    // The watched account supplies the lamp, but pressing dials the key's parameter. The pickup
    // number survives only while the lamp is "pickup" and the setting allows it; a held call's
    // connect number is overwritten.
    if (state.lamp != "pickup" || get_setting(setting::offer_pickup) != "true") {
      state.number = state.label = parameter;
      state.action = str("invite");
    }
  } else if (type == "flag") {
    flag_key_state(watched, state);
  } else if (type == "park") {
    park_key_state(watched, state);
  } else if (type == "mwi") {
    mwi_key_state(watched, state);
  } else if (type == "dnd") {
    dnd_key_state(owner, state);
  } else if (type == "redirect") {
    redirect_key_state(owner, parameter, state);
  } else if (type == "login") {
    login_key_state(owner, state);
  }
}
