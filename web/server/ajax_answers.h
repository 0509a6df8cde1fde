// The XML answers of the page "ajax.htm": the name checks and suggestions of the forms, the
// console of a user (watched extensions with their calls, agent groups, conference rooms,
// do-not-disturb), the call list, instant messages and the agent-group views.
//
// Every answer is one of two documents: a ResultSet ("<?xml version="1.0"?>", "<ResultSet>",
// elements, "</ResultSet>") or a params document with a code and an explanation. Every value
// taken from a table, a request or a message is escaped (ajax_text), so a name or message with
// "<", "&" or quotes neither breaks the document nor injects markup into another user's page.
//
// Builders run on a web connection thread with pbx_mutex held; the three long-poll builders
// (ajax_paccalls, ajax_call_list, ajax_wait_for_im) release it while they wait and build their
// answer from the state after the wait. They take every session value as their own copy before
// the wait and never touch the session afterwards. They return the document; the caller sends
// it.
#pragma once

#include <map>

#include "core/str.h"
#include "store/table.h"

// The text escaped for an element body: ' " & < > as references, the control bytes that XML
// forbids dropped, and every byte that is not part of valid UTF-8 as U+FFFD, so that the answer
// always parses.
str ajax_text(str const& value);
// The ResultSet document around already escaped elements.
str ajax_result_set(str const& elements);
// "<params><code>..</code><explanation>"..."</explanation>[<extension>"..."</extension>]".
str ajax_params(int code, str const& explanation, str const& extension = str());

// ---- Checks and suggestions. `domain` is the session variable "domain" (a domain id as text).
str ajax_verify_extension(str const& name, str const& domain) REQUIRES(pbx_mutex);
str ajax_verify_service_flag(str const& name, str const& domain) REQUIRES(pbx_mutex);
str ajax_verify_agents(str const& list, str const& domain) REQUIRES(pbx_mutex);
// Accounts of one type ("attendants", "conferences", "srvflags", "ivrnodes") whose canonical
// primary name begins with `prefix` (case-sensitive), shown by their display form.
str ajax_suggest_of_type(str const& prefix, str const& domain, str const& type)
    REQUIRES(pbx_mutex);
str ajax_suggest_extension(str const& prefix, str const& domain) REQUIRES(pbx_mutex);
// Speed-dial codes in use in the domain; the prefix "8" lists the codes beginning with "*".
str ajax_suggest_speed(str const& prefix, str const& domain) REQUIRES(pbx_mutex);
// The account's own address-book entries whose first name or name begins with the prefix
// (ASCII case ignored).
str ajax_suggest_adrbook(str const& prefix, str const& domain, int account) REQUIRES(pbx_mutex);

// ---- The console of a user.
str ajax_account_calls(str const& domain, str const& name) REQUIRES(pbx_mutex);
str ajax_pacusers(int account, str const& domain, str const& token) REQUIRES(pbx_mutex);
// Waits (long_poll_timeout_ms) for a change of the watched accounts, then ajax_pacusers with the
// new version as its token.
str ajax_paccalls(int account, str const& domain, str const& token) REQUIRES(pbx_mutex);
str ajax_pacqueue(int account, str const& domain) REQUIRES(pbx_mutex);
str ajax_pacconf(int account, str const& domain) REQUIRES(pbx_mutex);
// Switches the account's do-not-disturb; the empty ResultSet.
str ajax_pacdnd(int account) REQUIRES(pbx_mutex);

// ---- Call list and messages.
// Waits for a change of any call, then lists the active calls: of the session's domain when
// `domain_flag` is "true" or the session may not see all domains (`all_domains_allowed` false:
// anybody but a system administrator), otherwise of all domains.
str ajax_call_list(str const& domain_flag, str const& domain, str const& token,
                   bool all_domains_allowed) REQUIRES(pbx_mutex);
str ajax_wait_for_im(str const& domain, int account) REQUIRES(pbx_mutex);

// ---- Agent groups, with one cached answer per queue (60 s for the agents, 5 s for the calls;
// an answer is reused while at least half a second of its lifetime is left).
str ajax_acd_agents(int queue, std::map<str, str>& session_vars) REQUIRES(pbx_mutex);
str ajax_acd_calls(int queue, std::map<str, str> const& session_vars, str const& c, str const& r,
                   str const& w) REQUIRES(pbx_mutex);
// The cache lifetimes in milliseconds (60,000 and 5,000); tests shorten them. Guarded by
// pbx_mutex.
extern int acd_agents_cache_ms;
extern int acd_calls_cache_ms;
// Empties both caches (tests).
void clear_ajax_caches() REQUIRES(pbx_mutex);

// ---- Services of other subsystems, registered at start-up; null gives the least answer
// described at each. Written once before the web port accepts anything.
// Agent groups: an agent's status ("", "dnd", "not registered", "recovering", "in call",
// "available"). Null: "" for a name that is no account of the domain, "dnd" when its
// do-not-disturb is on, "in call" while it has calls, else "available".
extern str (*acd_agent_status_source)(int acd_row, str const& agent, int domain);
// Agent groups: writes the report variables of a group into the map. Null: the five counters
// as "0" and one HTML table row per agent with its status.
extern void (*acd_report_filler)(int queue, std::map<str, str>& vars, bool, bool);
// Agent groups: whether the session the variables describe may see the group's report. The
// agents answer is cached per group for every viewer who may; one who may not gets the refused
// answer, never the cached one, and does not store it. Null: every viewer may.
extern bool (*acd_report_viewer_allowed)(int queue, std::map<str, str> const& vars);
// Agent groups: HTML rows of the calls of a queue. Null: one row per call of type "acd" that
// the group owns, with caller, callee, state label and start.
extern str (*acd_queue_calls_source)(int domain, int queue, str const& connected,
                                     str const& ringing, str const& waiting);
// Web lists: "<Calls>" with one "<Call>" per active primary call, of one domain when
// `domain_view` is set. Null: the built-in list of ajax_answers.cpp.
extern str (*active_calls_source)(bool domain_view, int domain);
