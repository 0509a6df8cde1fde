/*
 * Turns one GetDialogState into a refusal or into a new call row that is handed to routing.
 * handle_incoming_call settles the caller first, then the called party and the URI, then admission
 * by lines, domain and call limits, and creates the row last. Before the row exists a refusal goes
 * out by Call-ID; a Replaces that fails afterwards is rejected by row. The other functions answer
 * single questions from the tables for it, and two function pointers let other modules take over
 * routing and Replaces.
 */
#include "callctl/incoming_call.h"

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/dialog_policy.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

// The external-call application owns the CO lines; without it no trunk is limited by lines.
static bool allocate_line(int trunk, str const& excluded_type, int& line, int account) {
  // Stays 0 when there is no allocator; the call is then admitted and handle_incoming_call binds
  // no line.
  line = 0;
  return call_apps.allocate_co_line == nullptr ||
         call_apps.allocate_co_line(trunk, excluded_type, line, account);
}

// When set, it takes the place of route_call completely and gets the Request-URI as text.
void (*call_router)(int account, int row, str const& uri, str const& to) = nullptr;
// Returns true when it has dealt with the new row; on false the caller rejects that row.
bool (*replaced_call_handler)(int row, int old) = nullptr;

namespace {

void log_line(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

str cell(table const& t, int row, char const* column) { return t.get(row, column); }

// One parameter of a Replaces value ("to-tag", "from-tag"), names without regard to case.
str replaces_param(str const& replaces, char const* name) {
  // Field 0 is the Call-ID, so the parameters start at 1. The first empty field ends the search.
  for (int i = 1;; i++) {
    str part = replaces.field(i, ';');
    if (part.is_empty()) return str();
    int eq = part.find_char('=');
    str key = (eq < 0 ? part : part.left(eq)).trim(str(" \t"));
    if (key.equals_nocase_cstr(name))
      return eq < 0 ? str() : part.substr_from(eq + 1).trim(str(" \t"));
  }
}

// Rewrites the user part of a trunk call's From or To into global form (and marks it a
// telephone number when the trunk says so).
str normalise_trunk_party(str const& text, bool tel, bool noplus, str const& cc, str const& ac) {
  name_addr party(text);
  // A `user` parameter that is already present is kept.
  if (tel && !party.uri().has_param(str("user"))) party.uri().set_param(str("user"), str("phone"));
  str n = party.uri().user();
  // Must come before number_to_global, which would otherwise see the number without its plus:
  // 4930123 becomes +4930123 first.
  if (noplus && !n.starts_with("+")) n = str("+") + n;
  str g = number_to_global(cc, ac, n);
  if (g != party.uri().user()) party.uri().set_user(g);
  return party.to_angle_text();
}

// The called account of a trunk call by the trunk's dialling rules; 0 when none. May rewrite the
// user of `uri` and sets `secure` when a rule examined asks for "sips".
int trunk_called_account(int trunk, dialog_state_request const& request, sip_uri& uri,
                         bool& secure) {
  str rules = cell(trunks, trunk, "dial_extension");
  int trunk_domain = cell(trunks, trunk, "domain").to_int();
  bool global = cell(trunks, trunk, "global") == "true";
  bool epid = cell(trunks, trunk, "use_epid") == "true";
  str global_text = global ? str("global") : str("not global");
  str name = cell(trunks, trunk, "name");
  str target, key, fallback;
  str to_user = name_addr(request.to).uri().user();
  // Rules are tried from left to right until one yields a target; an empty result moves on to the
  // next rule.
  for (int i = 0; target.is_empty(); i++) {
    str rule = rules.field(i, ' ');
    if (rule.is_empty()) break;
    char separator = char(rule[0]);
    str p = rule.field(0, separator), r = rule.field(1, separator), f = rule.field(2, separator);
    fallback = rule.field(3, separator);
    // Such a rule is no pattern but the account itself: the rule 100 sends the call to account 100
    // whatever was dialled, and rules after it are not reached.
    if (is_valid_user_name(rule) || rule.length() < 4 || p.is_empty() || r.is_empty()) {
      key = rule;
      target = rule;
      continue;
    }
    bool to_flag = false;
    for (int c = 0; c < f.length(); c++) {
      if (f[c] == 't')
        to_flag = true;
      else if (f[c] == 's')
        secure = true;
    }
    // `key` stays as dialled because the EPID lookup below needs it in that form; only the copy
    // given to the pattern is made global.
    key = to_flag ? to_user : uri.user();
    target = regex_replace(domain_number_to_global(trunk_domain, key), rule);
  }
  int account = 0;
  if (!target.is_empty()) {
    log_line(log_sip, 5,
             str_format("Trunk %s (%s) sends call to account %s in domain %s", name, global_text,
                        target, domain_name(trunk_domain)));
    // An EPID match wins over the account name, and this lookup is not limited to the trunk's
    // domain. An empty key is left out, since it names no device.
    if (epid) {
      log_line(log_sip, 7, str_format("Looking for EPID %s", key));
      if (!key.is_empty()) account = users.find("epid", key);
    }
    if (account == 0) account = find_user(trunk_domain, target, global);
    // The fallback belongs to the rule that ended the loop, and is tried only when that rule's
    // target names no user.
    if (account == 0 && !fallback.is_empty()) {
      log_line(log_sip, 7,
               str_format("User not found for account %s in domain %s", target,
                          domain_name(trunk_domain)));
      account = find_user(trunk_domain, fallback, global);
    }
    return account;
  }
  // No rule gave a target, so the dialled number in global form is looked up as the account. The
  // EPID lookup still uses the number as it was dialled.
  key = uri.user();
  uri.set_user(domain_number_to_global(trunk_domain, key));
  log_line(log_sip, 5,
           str_format("Trunk %s (%s) sends call to %s in domain %s", name, global_text, uri.user(),
                      domain_name(trunk_domain)));
  if (epid) {
    log_line(log_sip, 7, str_format("Looking for EPID %s", key));
    if (!key.is_empty()) account = users.find("epid", key);
  }
  if (account == 0) account = find_user(trunk_domain, uri.user(), global);
  return account;
}

}  // namespace

// Tells whether `additional` more calls fit under both the system's and the domain's maximum; an
// empty maximum is no limit. It only counts and reserves nothing, so the row must be created under
// the same hold of pbx_mutex.
bool check_call_limits(int domain, int additional) {
  str max = get_setting(setting::max_calls);
  if (!max.is_empty()) {
    int n = count_calls();
    // A maximum of 10 admits the tenth call: refuse only what would go beyond it.
    if (n + additional > max.to_int()) {
      log_line(log_general, 7,
               str_format("System has already %d calls, rejecting additional %d calls because "
                          "of maximum %s",
                          n, additional, max));
      return false;
    }
  }
  str dmax = cell(domains, domain, "max_calls");
  if (dmax.is_empty()) return true;
  // Only rows with an empty `reference` count, so a call with several legs counts once. With a
  // maximum of 10 and 8 calls running, 2 more are admitted (8 + 2 = 10) and 3 are refused.
  int n = calls.count_pair("domain", id_text(domain), "reference", str());
  if (n + additional <= dmax.to_int()) return true;
  log_line(log_general, 7,
           str_format("Domain %s has already %d calls, rejecting additional %d calls because of "
                      "maximum %s",
                      cell(domains, domain, "name"), n, additional, dmax));
  return false;
}

// With `lines` at 2 and one row for the extension, a normal request gets true and an exclusive one
// false, since that asks for an idle extension. Account 0 and an empty `lines` give true in both
// cases.
bool extension_has_free_line(int account, bool exclusive) {
  if (account == 0) return true;
  str lines = extension_value(account, "lines");
  if (lines.is_empty()) return true;
  int n = calls.count("extension", id_text(account));
  if (exclusive) return n == 0;
  return n < lines.to_int();
}

void send_registration_credentials(str const& call_id, str const& trunk) {
  int k = trunk.to_int();
  // A trunk text that does not convert to a row number has no credentials to send.
  if (trunk.is_empty() || k == 0) return;
  str user = cell(trunks, k, "reg_user");
  if (user.is_empty()) user = cell(trunks, k, "reg_account");
  ctrl_send_set_dialog_credentials(call_id, user, cell(trunks, k, "reg_pass"));
}

// Returns the row of the dialog a Replaces names, or 0. All three parts must be present:
// "abc;to-tag=7;from-tag=9" leads to the key "abc#7".
int find_replaced_call(str const& replaces, int domain) {
  str call_id = replaces.field(0, ';').trim(str(" \t"));
  str to_tag = replaces_param(replaces, "to-tag");
  str from_tag = replaces_param(replaces, "from-tag");
  if (call_id.is_empty() || to_tag.is_empty() || from_tag.is_empty()) return 0;
  // The to-tag names the dialog's tag on the side that receives the Replaces, that is the
  // exchange's own tag after "#" in the key (RFC 3891 section 3).
  int old = calls.find("id", call_id + str("#") + to_tag);
  if (old == 0) return 0;
  // Keeps a caller from taking over a call in another domain, even when the key is right.
  if (calls.get_int(old, "domain") != domain) return 0;
  return old;
}

// Finds the call that sent this INVITE out on the loopback trunk, or 0. For the key "abc#9" with
// From tag 7 the sending leg is "abc#7"; if its `reference` is "xyz#3", the row of "xyz#3" is
// returned.
int looped_call_origin(dialog_state_request const& request) {
  if (request.trunk != c_trunk_loopback) return 0;
  str tag = name_addr(request.from).tag();
  int hash = request.call_id.find_char('#');
  if (tag.is_empty() || hash <= 0) return 0;
  // The leg that sent the INVITE is keyed by the Call-ID and its own tag, the From tag here.
  int leg = calls.find("id", request.call_id.left(hash) + str("#") + tag);
  if (leg == 0) return 0;
  str reference = calls.get(leg, "reference");
  int origin = reference.is_empty() ? leg : calls.find("id", reference);
  // If the primary has gone, the leg itself still serves as the origin.
  return origin != 0 ? origin : leg;
}

// `a` and `d` are the caller's account and domain, `k` the trunk row, `b` and `bd` the called
// account and its domain, `z` the domain the call is counted in; 0 means none. `f` and `t` start
// as From and To and are rewritten on the way, `u` is the URI to route. Later steps test `a` and
// `k` together to tell an extension's call from a trunk's, so the order of the blocks matters.
void handle_incoming_call(dialog_state_request const& request) {
  // Caller identification.
  str caller_text = request.identity.is_empty() ? request.from : request.identity;
  int a = 0, d = 0;
  (void)find_user_by_name_addr(caller_text, a, d);
  str f = request.from, t = request.to, reason, cmc;
  int k = request.trunk.to_int();
  // Only `a` is cleared. `d` keeps the domain, and the emergency number check further down still
  // uses it.
  if (a != 0 && !users.get_equals(a, "type", "extensions")) {
    log_line(log_app, 4, str_format("Call from account %s: Not an extension", user_name(a)));
    a = 0;
  }
  // An extension that can prove nothing (no password, no trusted address) could be named as the
  // caller by anyone; callers on the loopback or a trusted trunk were vouched for already.
  if (a != 0 && extension_value(a, "password").is_empty() &&
      extension_value(a, "auth_adr").is_empty() && !is_trusted_trunk(request.trunk) &&
      get_setting(setting::allow_open_extensions) != "true") {
    log_line(log_app, 4,
             str_format("Call Reject: extension %s has neither password nor trusted address",
                        user_name(a)));
    refuse_dialog(request.call_id, 403, str("Forbidden"));
    return;
  }
  if (a != 0) {
    // A phone whose extension is redirected calls as the other user. Emergency numbers in its own
    // domain and the code in `code_cfr` are exceptions: those calls stay with the phone's own
    // extension.
    int h = find_redirected_user(d, user_name(a));
    if (h != 0) {
      name_addr to_party(t);
      sip_uri const& to_uri = to_party.uri();
      int d2 = find_domain(to_uri.host());
      bool emergency = d2 == d && is_emergency_number(d, to_uri.user());
      if (!emergency && to_uri.user() != cell(domains, d2, "code_cfr")) {
        log_line(log_app, 8, str_format("Calling from Hot Desking extension %s", user_name(a)));
        a = h;
      }
    }
  }
  // A known extension is not treated as a trunk caller even if its INVITE came in on a trunk: with
  // `k` at 0 the trunk's number rules, dialling rules, line allocation and codecs are all skipped.
  if (a != 0) {
    k = 0;
    f = user_name_addr(a, f);
  }
  if (a == 0 && k == 0) {
    log_line(log_general, 5,
             str("Received incoming call without trunk information and user has not been found"));
    refuse_dialog(request.call_id, 404, str("Not Found"));
    return;
  }
  int trunk_domain = 0;
  if (a == 0 && k != 0) {
    bool tel = cell(trunks, k, "tel") != "false";
    trunk_domain = cell(trunks, k, "domain").to_int();
    str cc = cell(domains, trunk_domain, "country_code");
    str ac = cell(domains, trunk_domain, "area_code");
    str glob = cell(trunks, k, "glob");
    // These two settings override the domain's own codes with country code 1 and no area code.
    if (glob == "nanpa" || glob == "nanpa2") {
      cc = str("1");
      ac = str();
    }
    bool noplus = glob == "noplus";
    f = normalise_trunk_party(f, tel, noplus, cc, ac);
    t = normalise_trunk_party(t, tel, noplus, cc, ac);
    send_registration_credentials(request.call_id, request.trunk);
    str from_user = cell(trunks, k, "from_user");
    // Makes the call one placed by this account. Once `a` is set, the trunk's dialling rules are
    // skipped and the row names the extension instead of the trunk, but `k` stays set, so a CO
    // line is still asked for.
    if (!from_user.is_empty()) {
      log_line(log_trunk, 8, str_format("Trunk: Changing the user to %s", from_user));
      a = find_user(trunk_domain, from_user, false);
      reason = str("unconditional");
    }
  }

  // Called party.
  int b = 0, bd = 0;
  (void)find_user_by_name_addr(t, b, bd);
  str to_user = name_addr(t).uri().user();
  // An emergency number in the caller's domain wins over an account of the same name; clearing `b`
  // leaves the dialled number to routing.
  if (b != 0 && d != 0 && is_emergency_number(d, to_user)) {
    log_line(log_app, 3, str_format("Calling user %s conflicts with emergency number", to_user));
    b = 0;
  }
  sip_uri u(request.uri);
  // Numbers are made global by the rules of the called account's domain, or of the caller's when
  // no account was found. `cmc` can only be filled by canonicalise_caller here, and goes into the
  // row if it is not empty.
  if (b != 0) {
    t = user_name_addr(b, t);
    f = canonicalise_caller(f, bd, b, cmc);
    str g = domain_number_to_global(bd, u.user());
    if (g != u.user()) u.set_user(g);
  } else if (a != 0) {
    t = canonicalise_caller(t, d, a, cmc);
    str g = domain_number_to_global(d, u.user());
    if (g != u.user()) u.set_user(g);
  }
  bool rule_secure = false;
  // For a plain trunk call the trunk's rules have the last word: an account they find replaces the
  // one found from To, and if they find none the URI is cleared, which leads to the 404 below.
  if (a == 0 && k != 0) {
    int x = trunk_called_account(k, request, u, rule_secure);
    if (x != 0) {
      u = sip_uri(user_uri(x, 0));
      // Has to happen before `secure` is read from the scheme further down.
      if (rule_secure) u.set_scheme(str("sips"));
      b = x;
      bd = user_domain(x);
    } else {
      u.clear();
      log_line(log_sip, 5, str("Trunk call: Could not identify user"));
    }
  }
  if (u.is_empty()) {
    refuse_dialog(request.call_id, 404, str("Not Found"));
    return;
  }

  // Admission.
  bool secure = u.scheme().equals_nocase_cstr("sips");
  int line = 0;
  // Asked for before the row exists so that a trunk without a free line costs no row.
  if (k != 0 && !allocate_line(k, str("o"), line, 0)) {
    refuse_dialog(request.call_id, 500, str("Line Unavailable"));
    return;
  }
  // The line is only bound when the row exists (assign_call_co_line), so a refusal before
  // that leaves it free.
  auto refuse = [&](int code, char const* text) {
    refuse_dialog(request.call_id, code, str(text));
  };
  int z = 0;
  // The caller's domain comes first, then that of the called account, then the trunk's. A trunk
  // call to an account is thus counted in the account's domain even if the trunk belongs to
  // another.
  if (a != 0)
    z = user_domain(a);
  else if (k != 0)
    z = b != 0 ? user_domain(b) : cell(trunks, k, "domain").to_int();
  else
    z = cell(domain_alias, domain_alias.find(str("name"), str("localhost")), "domain").to_int();
  if (z == 0 || !domains.has_row(z)) {
    log_line(log_sip, 2, str("Call Reject: Could identify call domain"));
    refuse(404, "Not Found");
    return;
  }
  // The new call has no row yet, so it is passed as the one additional call.
  if (!check_call_limits(z, 1)) {
    log_line(log_general, 2,
             str_format("Call Reject: Too many calls (domain %s)", cell(domains, z, "name")));
    refuse(503, "Service Unavailable");
    return;
  }
  if (!extension_has_free_line(a, false)) {
    log_line(log_app, 5, str_format("Call Reject: Too many calls for extension %s", user_name(a)));
    refuse(503, "Service Unavailable");
    return;
  }

  // Creation of the row.
  int row = create_call_row(request.call_id, f, t, secure, str());
  if (row == 0) {
    refuse(503, "Service Unavailable");
    return;
  }
  // The caller's cells go into the new row in one change, by column number in the table's
  // column order.
  str extension_text, lang, trunk_text;
  if (a != 0) {
    extension_text = id_text(a);
    lang = user_audio_language(a, d);
    ctrl_send_set_codecs(request.call_id, extension_value(a, "codecs"),
                         get_setting(setting::codec_lock) == "true");
  } else if (k != 0) {
    trunk_text = id_text(k);
    ctrl_send_set_codecs(request.call_id, cell(trunks, k, "codecs"),
                         cell(trunks, k, "codec_lock") == "true");
  }
  // table_change keeps a pointer to the text, so each value must be a named object that lives
  // until set_cell_changes has run; a temporary would dangle.
  str const domain_text = id_text(z);
  static str const true_text("true");
  // A call that comes back in on the loopback trunk goes on counting the redirections of the
  // call that sent it, so a loop through a trunk ends by that count (482) and cannot start call
  // after call.
  str loop;
  int const origin = looped_call_origin(request);
  if (origin != 0) loop = calls.get(origin, "loop");
  // One slot for each of the nine change() calls below; nothing checks the bound, so another cell
  // needs a larger array.
  table_change changes[9];
  size_t n = 0;
  auto change = [&changes, &n](bool wanted, char const* name, str const& value) {
    // A value that is not wanted, or whose column is not in the table, takes no slot.
    int number = wanted ? calls.column_index(name) : -1;
    if (number >= 0) changes[n++] = {number, &value};
  };
  change(a != 0, "extension", extension_text);
  change(!request.id.is_empty(), "reg", request.id);
  change(a == 0 && k != 0, "trunk", trunk_text);
  change(true, "domain", domain_text);
  change(request.privacy, "clip", true_text);
  change(a != 0, "lang", lang);
  change(origin != 0, "loop", loop);
  change(!cmc.is_empty(), "cmc", cmc);
  change(true, "source", request.transport);
  // All cells have to be in place before the Replaces handler or routing gets the row.
  calls.set_cell_changes(row, std::span<table_change const>(changes, n));
  (void)calls.write_row(row, true);
  if (!reason.is_empty()) set_call_diversion(row, a, reason);
  if (line != 0) {
    assign_call_co_line(line, row);
  } else if (a != 0) {
    // The extension calls without a CO line, so lines still held in its name with no call on them
    // are given back and the change is announced. A line that carries a call is left alone.
    for (int l : colines.select("user", id_text(a), no_limit, 0, false)) {
      if (!colines.get_is_empty(l, "call")) continue;
      colines.set(l, "user", str());
      colines.set(l, "ts", str());
      notify_co_line_account(l);
    }
  }

  // Replaces or routing.
  if (!request.replaces.is_empty() && a != 0) {
    int old = find_replaced_call(request.replaces, z);
    if (old == 0 || replaced_call_handler == nullptr || !replaced_call_handler(row, old))
      reject_call(row, 404, str("Not Available"));
    return;
  }
  if (call_router != nullptr) {
    call_router(a, row, u.to_text(), t);
    return;
  }
  route_call(a, row, u, t);
}
