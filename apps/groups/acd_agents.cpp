/*
 * Logs agents in and out of agent groups by rewriting the word list in the group's row, and
 * derives an agent's status from settings, registrations and calls. Login and logout share one
 * path: the jump patterns decide first, then the list is read, changed and written back whole.
 * Words are compared by the account they resolve to, not by their text. The variants for every
 * group repeat the single step without report and then add one common login entry themselves.
 */
#include "apps/groups/acd_agents.h"

#include <vector>

#include "apps/groups/acd_call.h"
#include "apps/groups/acd_publish.h"
#include "callctl/call_applications.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "core/wildcard.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

void log_agent(str const& text) {
  if (log_enabled(log_app, 5)) log_message(log_app, 5, text);
}

// Does the list word of the group name the agent? Words are aliases of the agent's own domain;
// a group of another domain never holds the agent, whatever its list says.
bool names_agent(str const& word, int agent, int group) {
  int domain = user_domain(agent);
  return domain == user_domain(group) && find_user(domain, word, false) == agent;
}

// The agent may log into or out of the group: same domain, and its name matches `jump`.
bool may_jump(int agent, int group, bool report) {
  str name = user_name(agent);
  bool allowed = false;
  if (user_domain(agent) == user_domain(group)) {
    for (str const& pattern : acd_list_words(acds.get(acd_row_of(group), str("jump"))))
      if (wildcard_match(name, pattern)) {
        allowed = true;
        break;
      }
  }
  if (!allowed && report)
    log_agent(str_format("Agent %s is not allowed into %s", name, user_name(group)));
  return allowed;
}

void write_agents(int group, std::vector<str> const& words) {
  acds.set(acd_row_of(group), str("agents"), join_list(words), true, true);
}

// Collects the groups into a list first, so the callers can change group rows without a selection
// still running over the accounts.
std::vector<int> domain_groups(int agent) {
  std::vector<int> out;
  int domain = user_domain(agent);
  for (int group : users.select(str("type"), str("acds"), no_limit, 0, false))
    if (user_domain(group) == domain) out.push_back(group);
  return out;
}

}  // namespace

// Works on the length, not on a terminator. Leading, trailing and repeated separators yield no
// empty words: " 41  42 " gives "41" and "42", and a blank list gives none.
std::vector<str> acd_list_words(str const& list) {
  std::vector<str> out;
  char const* p = list.peek();
  int n = list.length();
  for (int i = 0; i < n;) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) i++;
    int start = i;
    while (i < n && p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') i++;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

int acd_row_of(int group) {
  if (group == 0 || users.get(group, str("type")) != "acds") return 0;
  return users.get(group, str("id")).to_int();
}

int acd_recovery_seconds(int acd_row) {
  int seconds = acds.get(acd_row, str("recover_time")).to_int();
  return seconds < 1 ? 5 : seconds;
}

// The order of the tests decides the word, so an agent on do-not-disturb reports "dnd" even during
// a call. Registrations are looked up for the redirection target, the other tests look at the
// agent itself.
str agent_status(int agent, int recovery_seconds) {
  if (extension_value(agent, str("dnd")) == "true") return str("dnd");
  int stand_in = call_apps.redirection_target != nullptr ? call_apps.redirection_target(agent) : agent;
  if (live_registrations(stand_in, str()).empty()) return str("not registered");
  str avail = extension_value(agent, str("avail"));
  if (!avail.is_empty()) {
    // The limit itself is already free: with 5 seconds of recovery, 4 passed seconds still mean
    // "recovering" and 5 do not.
    int64_t passed = rtimestamp::seconds_since(rtimestamp::current(), rtimestamp::from_hex(avail));
    if (passed < recovery_seconds) return str("recovering");
  }
  if (calls.find(str("extension"), id_text(agent)) != 0) return str("in call");
  return str("available");
}

str acd_agent_status(int acd_row, str const& agent, int domain) {
  int account = find_user(domain, agent, false);
  if (account == 0) return str();
  return agent_status(account, acd_recovery_seconds(acd_row));
}

// An agent who is already listed gets true without a write or a login entry, which keeps the list
// free of duplicates and leaves its order alone. A new agent goes to the front.
bool agent_login(int agent, int group, bool report) {
  if (!may_jump(agent, group, report)) return false;
  std::vector<str> kept = acd_list_words(acds.get(acd_row_of(group), str("agents")));
  for (str const& w : kept)
    if (names_agent(w, agent, group)) {
      if (report)
        log_agent(str_format("Agent %s is already logged into into %s", user_name(agent),
                             user_name(group)));
      return true;
    }
  if (report) append_login_stat(agent, group, 'l', 't');
  kept.insert(kept.begin(), user_name(agent));
  write_agents(group, kept);
  if (report) log_agent(str_format("Agent %s logged into %s", user_name(agent), user_name(group)));
  return true;
}

// Builds the list anew without the words that resolve to the agent, so two aliases of the same
// agent both disappear. Nothing is written until the minimum staff test has passed.
bool agent_logout(int agent, int group, bool report) {
  if (!may_jump(agent, group, report)) return false;
  std::vector<str> kept;
  bool found = false;
  for (str const& w : acd_list_words(acds.get(acd_row_of(group), str("agents")))) {
    if (names_agent(w, agent, group))
      found = true;
    else
      kept.push_back(w);
  }
  if (!found) {
    if (report)
      log_agent(str_format("Agent %s is not logged into into %s", user_name(agent),
                           user_name(group)));
    return false;
  }
  int minstaff = acds.get(acd_row_of(group), str("minstaff")).to_int();
  // Compares the number that would remain. With a minimum of 2, a list of three words may lose
  // one, but a list of two may not.
  if (int(kept.size()) < minstaff) {
    if (report)
      log_agent(str_format("Agent %s attempted to to log out from %s, but the minimum number of "
                           "%d agents in the queue does not allow that",
                           user_name(agent), user_name(group), minstaff));
    return false;
  }
  // Skipped without report, because agent_logout_every_group writes one entry for all groups
  // together.
  if (report) append_login_stat(agent, group, 'l', 'f');
  write_agents(group, kept);
  if (report)
    log_agent(str_format("Agent %s logged out from %s", user_name(agent), user_name(group)));
  return true;
}

bool agent_login_every_group(int agent) {
  bool any = false;
  for (int group : domain_groups(agent))
    if (agent_login(agent, group, false)) any = true;
  if (any) append_login_stat(agent, 0, 'l', 't');
  return any;
}

// Groups are handled independently: one that refuses because of its minimum staff keeps the agent
// while the others let the agent go, and the result is still true.
bool agent_logout_every_group(int agent) {
  bool any = false;
  for (int group : domain_groups(agent))
    if (agent_logout(agent, group, false)) any = true;
  if (any) append_login_stat(agent, 0, 'l', 'f');
  return any;
}

bool agent_in_acd(int agent, int group) {
  for (str const& w : acd_list_words(acds.get(acd_row_of(group), str("agents"))))
    if (names_agent(w, agent, group)) return true;
  return false;
}

bool agent_in_some_acd(int agent) {
  for (int group : domain_groups(agent))
    if (agent_in_acd(agent, group)) return true;
  return false;
}

// The hooks in call_apps let other modules reach these functions without including this one.
void acd_register() {
  acd_call_register();
  acd_publish_register();
  call_apps.agent_login = agent_login;
  call_apps.agent_logout = agent_logout;
  call_apps.agent_login_all = agent_login_every_group;
  call_apps.agent_logout_all = agent_logout_every_group;
  call_apps.agent_in_acd = agent_in_acd;
  call_apps.agent_in_any_acd = agent_in_some_acd;
}
