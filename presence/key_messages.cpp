/*
 * Takes the To user of a key message as a feature code and runs the matching feature.
 * handle_key_message tries the domain's codes in a fixed order and the first match wins; some
 * codes must match whole, others are prefixes followed by a line name or a target. The handlers
 * store the new setting first and only then start the mail, callback and button updates, which
 * would otherwise work from the old state.
 */
#include "presence/key_messages.h"

#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "presence/account_state.h"
#include "presence/button_records.h"
#include "presence/presence_hooks.h"
#include "sip/syntax/name_addr.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

// "*21" matches both "*2155" and "*21" itself. The test for an empty prefix is needed because
// every text begins with the empty one.
bool begins_with(str const& code, str const& prefix) {
  return !prefix.is_empty() && code.length() >= prefix.length() &&
         code.left(prefix.length()) == prefix;
}
bool is_code(str const& code, str const& feature) { return !feature.is_empty() && code == feature; }

void mail_status(int account) {
  if (extension_status_mailer != nullptr) extension_status_mailer(account);
}

// Runs when the account becomes reachable again, after do-not-disturb ends or an agent logs in. An
// account still in a call is left alone.
void camp_on_check(int account) {
  if (count_extension_calls(account) != 0) return;
  if (check_auto_callbacks != nullptr)
    check_auto_callbacks(account);
  else
    log_unavailable("Camp-on");
}

void do_not_disturb(int account, str const& code, str const& on_code, str const& off_code) {
  // Equal codes make a toggle: with "*78" for both and `dnd` at "true", the message turns it off.
  // Different codes set the state they name, whatever it was.
  bool on = on_code == off_code ? extension_value(account, str("dnd")) != "true" : code == on_code;
  set_extension_value(account, str("dnd"), on ? str("true") : str("false"));
  if (!on) camp_on_check(account);
  mail_status(account);
}

void agent_key(int account, str const& code, str const& in_code, str const& out_code) {
  if (agent_login_all == nullptr || agent_logout_all == nullptr) {
    log_unavailable("Agent log-in");
    return;
  }
  // With equal codes, membership in any one group means log out of all. A null membership hook
  // reads as not logged in, so the key then logs in.
  bool in = in_code == out_code
                ? !(agent_in_any_acd != nullptr && agent_in_any_acd(account))
                : code == in_code;
  if (in) {
    agent_login_all(account);
    camp_on_check(account);
  } else {
    agent_logout_all(account);
  }
  mail_status(account);
  // The "login" keys show the new state at once rather than with the next refresh.
  refresh_account_buttons(account);
}

// An empty target turns forwarding off.
void forward_always(int account, str const& target) {
  set_extension_value(account, str("cfa"), target);
  mail_status(account);
  refresh_account_buttons(account);
}

}  // namespace

void unseize_line_by_name(int domain, str const& name) {
  int a = find_user(domain, name);
  if (a == 0 || !users.get_equals(a, "type", "colines")) return;
  release_co_line(users.get_int(a, "id"));
}

// Both columns of the line are written before its watchers are notified. An unknown name, or one
// that is not a CO line, changes nothing.
void seize_line_by_name(int domain, int registration, str const& name) {
  int a = find_user(domain, name);
  if (a == 0 || !users.get_equals(a, "type", "colines")) {
    if (log_enabled(log_app, 5))
      log_message(log_app, 5, str_format("Seize line: Cannot find line %s", name));
    return;
  }
  int line = users.get_int(a, "id");
  colines.set(line, "user", registrations.get(registration, "fuser"));
  colines.set(line, "ts", rtimestamp::current().to_hex());
  notify_account_state(a, 0);
}

void handle_key_message(int registration, str const&, str const& to, str const&) {
  int domain = registrations.get_int(registration, "domain");
  str code = name_addr(to).uri().user();
  if (domain == 0 || code.is_empty()) return;
  auto column = [domain](char const* name) { return domains.get(domain, str(name)); };
  str seize = column("code_seize"), unseize = column("code_unseize"), dnde = column("code_dnde"),
      dndd = column("code_dndd"), login = column("code_agent_login"),
      logout = column("code_agent_logout"), cfae = column("code_cfae"),
      cfad = column("code_cfad");
  // Do-not-disturb, agent and forwarding codes act on `tuser`; a seized line goes to the row's
  // `fuser`.
  int account = registrations.get_int(registration, "tuser");
  // The first match wins, so prefix codes of a domain must not begin with one another: with seize
  // "*70" and release "*701", "*701x" would seize a line named "1x".
  if (begins_with(code, seize)) {
    str name = code.substr_from(seize.length());
    // Releasing first ends the previous holder's claim before the new one is written.
    unseize_line_by_name(domain, name);
    seize_line_by_name(domain, registration, name);
  } else if (begins_with(code, unseize)) {
    unseize_line_by_name(domain, code.substr_from(unseize.length()));
  } else if (is_code(code, dnde) || is_code(code, dndd)) {
    do_not_disturb(account, code, dnde, dndd);
  } else if (begins_with(code, login) || begins_with(code, logout)) {
    agent_key(account, code, login, logout);
  } else if (begins_with(code, cfae)) {
    // With the code "*71", the message "*71200" forwards to "200".
    forward_always(account, code.substr_from(cfae.length()));
  } else if (is_code(code, cfad)) {
    forward_always(account, str());
  }
}
