// Agents of the agent groups (accounts of type "acds"): who is logged into which group, who may
// log in or out, the stamps of logins, logouts and do-not-disturb in the agent's `login_stat`,
// and the state of one agent as a word for the web pages.
//
// A group's `acds` row (named by the group's `users` `id`) holds `agents`: the primary alias
// names of the logged-in agents separated by blanks, the agent who logged in last first. `jump`
// holds the dial patterns (core/wildcard.h) of the names that may log in or out; an empty `jump`
// lets nobody in or out. `minstaff` is the number of agents that must stay logged in.
//
// Every account argument is a `users` row id; "group" is the agent group's account. Refusals are
// results (false), never errors; log lines ("app" category, level 5) are written only with the
// report flag, which is set when one group is addressed.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <vector>

#include "core/str.h"

// "dnd", "not registered", "recovering", "in call" or "available" (first that applies).
str agent_status(int agent, int recovery_seconds);
// The state of the agent named `agent` (an alias of `domain`) in the group whose `acds` row is
// `acd_row`; empty when the name is no account of the domain.
str acd_agent_status(int acd_row, str const& agent, int domain);

// True when the agent stands in the group's list afterwards (also when it already did).
bool agent_login(int agent, int group, bool report);
// True when the agent was logged out; false when refused, not logged in, or held by `minstaff`.
bool agent_logout(int agent, int group, bool report);
// Every group of the agent's domain, in ascending account id, without report; one `lt`/`lf`
// entry without a group when at least one group took the change.
// (The presence hooks agent_login_all, agent_logout_all and agent_in_any_acd carry these.)
bool agent_login_every_group(int agent);
bool agent_logout_every_group(int agent);
bool agent_in_acd(int agent, int group);
bool agent_in_some_acd(int agent);

// The words of a list column, separated by runs of blanks, tabs and line ends.
std::vector<str> acd_list_words(str const& list);
// The `acds` row of a group account (its `users` `id`); 0 when the account is no agent group.
int acd_row_of(int group);
// The recovery time of a group's row: `recover_time`, 5 when empty, 0 or negative.
int acd_recovery_seconds(int acd_row);

// Fills the agent-group entries of call_apps (start-up); start-up hands the agent entries on
// to presence and the report and status entries to the web server.
void acd_register();
