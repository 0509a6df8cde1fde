// The AJAX answer builders.
#include "web/server/ajax_answers.h"

#include "core/html_text.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "web/server/long_poll.h"

// Lifetimes of the cached answers in milliseconds, read when an answer is stored, so a change
// applies to later answers and not to those already cached.
int acd_agents_cache_ms = 60000;
int acd_calls_cache_ms = 5000;
// Hook for an agent's state. While it is null, default_agent_status answers instead; the report,
// queue calls and active calls hooks below fall back to their defaults in the same way.
str (*acd_agent_status_source)(int acd_row, str const& agent, int domain) = nullptr;
void (*acd_report_filler)(int queue, std::map<str, str>& vars, bool, bool) = nullptr;
// Decides whether a viewer may share the cached agent report. Null means that no viewer is held
// back from the cache.
bool (*acd_report_viewer_allowed)(int queue, std::map<str, str> const& vars) = nullptr;
str (*acd_queue_calls_source)(int domain, int queue, str const& connected, str const& ringing,
                              str const& waiting) = nullptr;
str (*active_calls_source)(bool domain_view, int domain) = nullptr;

namespace {

str const lws = " \t\r\n";
// Domains reach these builders as decimal text, so "12" becomes 12 for the functions that want a
// number.
int domain_id(str const& domain) { return domain.to_int(); }

// Finds the account of a name in a domain, blanks and line ends around the name ignored. The
// builders take 0 as "no such account".
int resolve(str const& domain, str const& name) {
  return find_user(domain_id(domain), name.trim(lws), false);
}

str account_type(int account) { return users.get(account, "type"); }

// An account's "id" column holds the row of its own record in the table of its type, such as
// extensions, acds or conferences. Check account_type first where the type is not certain, or the
// number indexes the wrong table.
int type_row(int account) { return users.get(account, "id").to_int(); }

// The words of a blank-separated list, empty ones dropped.
std::vector<str> list_words(str const& list) {
  std::vector<str> words;
  for (int i = 0;; i++) {
    // The first empty word ends the list. A word that is empty only after trimming, such as a lone
    // tab, is skipped and the scan goes on.
    str word = list.word(i, " ");
    if (word.is_empty()) break;
    str trimmed = word.trim(lws);
    if (!trimmed.is_empty()) words.push_back(trimmed);
  }
  return words;
}

// The value is escaped, the name is not: pass only fixed element names, never text from a record
// or a request.
str element(char const* name, str const& value) {
  return str_format("<%s>%s</%s>", str(name), ajax_text(value), str(name));
}

// The user part of a From or To value: before the first "@", its second ":"-field.
str user_part(str const& address) { return address.field(0, '@').field(1, ':'); }

// One finished answer and the time it runs out. An expired entry stays in its map until it is
// overwritten or the caches are cleared.
struct cache_entry {
  rtimestamp expires;
  str answer;
};
std::map<int, cache_entry> acd_agents_cache GUARDED_BY(pbx_mutex);
std::map<int, cache_entry> acd_calls_cache GUARDED_BY(pbx_mutex);

bool cache_hit(std::map<int, cache_entry> const& cache, int queue, str& answer) {
  auto it = cache.find(queue);
  if (it == cache.end()) return false;
  int64_t left = it->second.expires.value - rtimestamp::current().value;
  // The time left is rounded to whole seconds, and an entry that rounds to 0 counts as expired.
  // With 0.4 s left, 900000000 / 1000000000 is 0 and the answer is rebuilt; with 0.5 s left it is
  // 1 and still served. A lifetime of 5000 ms therefore serves for about 4.5 s, and one below 500
  // ms never gives a hit.
  if ((left + 500000000) / 1000000000 <= 0) return false;
  answer = it->second.answer;
  return true;
}

// The lifetime starts here, after the answer has been built, and an older entry of the same queue
// is replaced.
void cache_store(std::map<int, cache_entry>& cache, int queue, str const& answer, int ms) {
  rtimestamp expires = rtimestamp::current();
  expires += rtimestamp::from_ms(ms);
  cache[queue] = cache_entry{expires, answer};
}

// Do-not-disturb is tested before calls, so an agent with both reads "dnd". An unknown agent gets
// an empty state, not "available".
str default_agent_status(int acd_row, str const& agent, int domain) {
  (void)acd_row;
  int account = find_user(domain, agent, false);
  if (account == 0) return str();
  if (extension_value(account, "dnd") == "true") return "dnd";
  if (count_extension_calls(account) > 0) return "in call";
  return "available";
}

str agent_status(int acd_row, str const& agent, int domain) {
  return acd_agent_status_source != nullptr ? acd_agent_status_source(acd_row, agent, domain)
                                            : default_agent_status(acd_row, agent, domain);
}

// The least report: no counted calls, one row per agent.
void default_acd_report(int queue, std::map<str, str>& vars) {
  // The counters are set to "0" and not left out, because ajax_acd_agents reads them back from the
  // same map and turns a missing one into an empty element.
  for (char const* name :
       {"redirect_waiting", "redirect_ringing", "hangup_waiting", "hangup_ringing",
        "user_interaction"})
    vars[str(name)] = "0";
  int domain = users.get(queue, "domain").to_int();
  str rows;
  for (str const& agent : list_words(acds.get(type_row(queue), "agents")))
    rows += str_format("<tr><td>%s</td><td>%s</td></tr>", xml_escape(agent),
                       xml_escape(agent_status(type_row(queue), agent, domain)));
  // The rows are finished HTML, with agent names and states already escaped.
  vars[str("agents")] = rows;
}

str default_queue_calls(int queue, str const& c, str const& r, str const& w) {
  str rows;
  // A queue's calls are the rows of type "acd" whose "ivr_user" is the queue's account number
  // written as text.
  for (int row : calls.select_pair("type", "acd", "ivr_user", str(queue, 0), 2147483647, 0,
                                   false)) {
    str state = calls.get(row, "ivr_state");
    // Any state other than "connected" or "ringing", an empty one included, gets the waiting
    // label.
    str label = state == "connected" ? c : state == "ringing" ? r : w;
    rows += str_format("<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td></td></tr>",
                       xml_escape(calls.get(row, "from")), xml_escape(calls.get(row, "to")),
                       xml_escape(label), xml_escape(calls.get(row, "start")));
  }
  return rows;
}

str default_active_calls(bool domain_view, int domain) {
  str out = "<Calls>";
  // The domain view selects by the domain number as text; the other view takes the calls of all
  // domains, so the caller must have settled the permission first, as ajax_call_list does.
  std::set<int> rows = domain_view ? calls.select("domain", str(domain, 0), 2147483647, 0, false)
                                   : calls.select_all(2147483647, 0, false);
  for (int row : rows) {
    // Rows that carry a reference are left out of the list.
    if (!calls.get(row, "reference").is_empty()) continue;
    out += "<Call>";
    // The column names double as element names, so renaming a column here also changes the
    // document the browser reads.
    for (char const* column : {"id", "from", "to", "state", "type", "start", "trunk", "domain"})
      out += element(column, calls.get(row, column));
    out += "</Call>";
  }
  return out + "</Calls>";
}

}  // namespace

// XML 1.0 has no character references for most control bytes either: they are dropped.
str ajax_text(str const& value) { return xml_escape(xml_char_data(value)); }

// The argument goes in as it is: it must be markup already built by element(), or empty, which
// gives a valid document without entries.
str ajax_result_set(str const& elements) {
  return "<?xml version=\"1.0\"?>\r\n<ResultSet>" + elements + "</ResultSet>\r\n";
}

// Both texts are sent inside literal double quotes. The extension element is left out altogether
// when there is no extension to name.
str ajax_params(int code, str const& explanation, str const& extension) {
  str out = str_format("<?xml version=\"1.0\"?>\r\n<params><code>%d</code><explanation>\"%s\""
                       "</explanation>",
                       code, ajax_text(explanation));
  if (!extension.is_empty()) out += str_format("<extension>\"%s\"</extension>", ajax_text(extension));
  return out + "</params>\r\n";
}

// Code 200 here means that the name is taken, and 404 that it is free. The two checks below use
// the codes the other way round, with 200 for a good name.
str ajax_verify_extension(str const& name, str const& domain) {
  assert_locked(pbx_mutex, "ajax_verify_extension");
  return resolve(domain, name) != 0 ? ajax_params(200, "Already Exists")
                                    : ajax_params(404, "Not Found");
}

str ajax_verify_service_flag(str const& name, str const& domain) {
  assert_locked(pbx_mutex, "ajax_verify_service_flag");
  int account = resolve(domain, name);
  return account != 0 && account_type(account) == "srvflags" ? ajax_params(200, "Ok")
                                                             : ajax_params(404, "Not Found");
}

// Stops at the first unknown name and reports it: for "40 41 42" with 41 and 42 missing, the
// answer is 404 with extension "41". An empty list answers 200.
str ajax_verify_agents(str const& list, str const& domain) {
  assert_locked(pbx_mutex, "ajax_verify_agents");
  for (str const& word : list_words(list))
    if (resolve(domain, word) == 0) return ajax_params(404, "Not Found", word);
  return ajax_params(200, "Ok");
}

namespace {

// The accounts of a type in the domain whose primary alias name begins with the prefix.
template <class F>
void for_each_suggestion(str const& prefix, str const& domain, str const& type, F&& visit) {
  // The prefix is compared with the alias name, case included, but the visitor is handed the
  // alias's display text. An empty prefix matches each account of the type.
  for (int account : users.select_pair("domain", domain, "type", type, 2147483647, 0, false)) {
    int alias = users.get(account, "alias").to_int();
    str name = user_alias.get(alias, "name");
    if (name.length() < prefix.length() || name.left(prefix.length()) != prefix) continue;
    visit(account, user_alias.get(alias, "display"));
  }
}

}  // namespace

str ajax_suggest_of_type(str const& prefix, str const& domain, str const& type) {
  assert_locked(pbx_mutex, "ajax_suggest_of_type");
  str out;
  for_each_suggestion(prefix, domain, type,
                      [&](int, str const& display) { out += "<L>" + element("N", display) + "</L>"; });
  return ajax_result_set(out);
}

str ajax_suggest_extension(str const& prefix, str const& domain) {
  assert_locked(pbx_mutex, "ajax_suggest_extension");
  str out;
  for_each_suggestion(prefix, domain, "extensions", [&](int account, str const& display) {
    // The type was fixed to "extensions" by the selection, so this row is valid for the extensions
    // table.
    int row = type_row(account);
    out += "<L>" + element("N", display) + element("F", extensions.get(row, "first_name")) +
           element("D", extensions.get(row, "display_name")) + "</L>";
  });
  return ajax_result_set(out);
}

str ajax_suggest_speed(str const& prefix, str const& domain) {
  assert_locked(pbx_mutex, "ajax_suggest_speed");
  // This first entry is a heading, sent even when no code matches.
  str out = "<L><code>Codes in Use</code></L>";
  for (int row : adrbook.select("domain", domain, 2147483647, 0, false)) {
    str code = adrbook.get(row, "speed");
    if (code.is_empty()) continue;
    // The prefix "8" stands for codes that begin with "*": it lists "*12" but not "81". Longer
    // prefixes are compared literally, so "81" lists "81" and "812".
    bool listed = prefix == "8" ? code.starts_with("*")
                                : code.length() >= prefix.length() &&
                                      code.left(prefix.length()) == prefix;
    if (listed) out += "<L>" + element("code", code) + "</L>";
  }
  return ajax_result_set(out);
}

str ajax_suggest_adrbook(str const& prefix, str const& domain, int account) {
  assert_locked(pbx_mutex, "ajax_suggest_adrbook");
  // Personal entries are tied to the user column of the account's primary alias, not to the
  // account number.
  str owner = user_alias.get(users.get(account, "alias").to_int(), "user");
  str wanted = prefix.to_lower();
  str out;
  // Without an owner name the selection below would look for entries with an empty user column, so
  // the answer stays empty.
  if (account == 0 || owner.is_empty()) return ajax_result_set(out);
  for (int row : adrbook.select_pair("domain", domain, "user", owner, 2147483647, 0, false)) {
    bool match = false;
    // Either column may match, ignoring case. The flag keeps an entry that matches in both from
    // being listed twice.
    for (char const* column : {"first", "name"}) {
      str value = adrbook.get(row, column).to_lower();
      if (value.length() >= wanted.length() && value.left(wanted.length()) == wanted) match = true;
    }
    if (match)
      out += "<L>" + element("N", adrbook.get(row, "number")) +
             element("F", adrbook.get(row, "first")) + element("D", adrbook.get(row, "name")) +
             "</L>";
  }
  return ajax_result_set(out);
}

str ajax_account_calls(str const& domain, str const& name) {
  assert_locked(pbx_mutex, "ajax_account_calls");
  str out;
  for (int row : calls.select("domain", domain, 2147483647, 0, false)) {
    // The user part of "sip:40@host" is "40", which is what gets compared with the account name.
    str from = user_part(calls.get(row, "from")), to = user_part(calls.get(row, "to"));
    if (from != name && to != name) continue;
    if (calls.get(row, "state") == "idle") continue;
    // To names the other side, whichever way the call went: for a call from 40 to 41, account 40
    // sees 41 and account 41 sees 40.
    out += "<Call>" + element("To", to == name ? from : to) +
           element("Type", calls.get(row, "type")) + element("State", calls.get(row, "state")) +
           element("Id", calls.get(row, "id")) + element("Start", calls.get(row, "start")) +
           element("Trunk", calls.get(row, "trunk")) + "</Call>";
  }
  // Without calls the result is empty text, not an empty Calls element, so ajax_pacusers can
  // append it without a check.
  return out.is_empty() ? out : "<Calls>" + out + "</Calls>";
}

str ajax_pacusers(int account, str const& domain, str const& token) {
  assert_locked(pbx_mutex, "ajax_pacusers");
  str out;
  if (account != 0) {
    str vm = extension_value(account, "vm_indicator");
    out += element("Me", vm.is_empty() ? str("0/0") : vm);
    // The "pacusers" list may mix account types. This builder takes the extensions, ajax_pacqueue
    // the acds and ajax_pacconf the conferences; names that are unknown or of another type are
    // passed over silently.
    for (str const& name : list_words(extension_value(account, "pacusers"))) {
      int watched = resolve(domain, name);
      if (watched == 0 || account_type(watched) != "extensions") continue;
      out += "<Ex>" + element("Account", name) +
             element("F", extension_value(watched, "first_name")) +
             element("D", extension_value(watched, "display_name")) +
             element("DND", extension_value(watched, "dnd")) +
             element("VM", extension_value(watched, "vm_indicator")) +
             element("Credit", users.get(watched, "credit")) + ajax_account_calls(domain, name) +
             "</Ex>";
    }
  }
  // The token is added even for account 0, so a polling page still gets one back.
  if (!token.is_empty()) out += element("Token", token);
  return ajax_result_set(out);
}

str ajax_paccalls(int account, str const& domain, str const& token) {
  assert_locked(pbx_mutex, "ajax_paccalls");
  str watched = extension_value(account, "pacusers");
  // The wait comes before the answer is built, so the rows show the state after it. The version it
  // returns goes out as Token, for the page to send with its next request.
  str version = wait_for_state_change(long_poll_timeout_ms, domain_id(domain), watched, token);
  return ajax_pacusers(account, domain, version);
}

str ajax_pacqueue(int account, str const& domain) {
  assert_locked(pbx_mutex, "ajax_pacqueue");
  str out;
  if (account != 0) {
    for (str const& name : list_words(extension_value(account, "pacusers"))) {
      int group = resolve(domain, name);
      if (group == 0 || account_type(group) != "acds") continue;
      int q = type_row(group);
      out += "<Acd>" + element("N", name);
      // Agents are listed by the name in the group's record, with no check that an account exists;
      // default_agent_status gives an unknown one an empty state.
      for (str const& agent : list_words(acds.get(q, "agents")))
        out += "<Agent>" + element("A", agent) +
               element("S", agent_status(q, agent, domain_id(domain))) + "</Agent>";
      out += "</Acd>";
    }
  }
  return ajax_result_set(out);
}

str ajax_pacconf(int account, str const& domain) {
  assert_locked(pbx_mutex, "ajax_pacconf");
  str out;
  if (account != 0) {
    for (str const& name : list_words(extension_value(account, "pacusers"))) {
      int room = resolve(domain, name);
      if (room == 0 || account_type(room) != "conferences") continue;
      int row = type_row(room);
      out += "<Conf>" + element("N", name) + element("D", conferences.get(row, "name")) +
             element("T", conferences.get(row, "type")) + "</Conf>";
    }
  }
  return ajax_result_set(out);
}

str ajax_pacdnd(int account) {
  assert_locked(pbx_mutex, "ajax_pacdnd");
  if (account != 0 && is_extension(account)) {
    // Any value but "true" counts as off, so the first toggle of an unset flag switches it on. The
    // new value is stored before the waiters are woken, so that they read it.
    bool on = extension_value(account, "dnd") == "true";
    set_extension_value(account, "dnd", on ? "false" : "true");
    // The consoles that watch this account show its do-not-disturb state.
    wake_account_state_waiters(account);
    wake_call_state_waiters();
  }
  return ajax_result_set(str());
}

str ajax_call_list(str const& domain_flag, str const& domain, str const& token,
                   bool all_domains_allowed) {
  assert_locked(pbx_mutex, "ajax_call_list");
  str version = wait_for_call_state_change(long_poll_timeout_ms, token);
  // The flag can only narrow the view: a caller without permission for all domains gets the domain
  // view whatever the flag says.
  bool domain_view = domain_flag == "true" || !all_domains_allowed;
  str list = active_calls_source != nullptr ? active_calls_source(domain_view, domain_id(domain))
                                            : default_active_calls(domain_view, domain_id(domain));
  return ajax_result_set(element("Token", version) + list);
}

str ajax_wait_for_im(str const& domain, int account) {
  assert_locked(pbx_mutex, "ajax_wait_for_im");
  (void)domain;
  str message = wait_for_im(long_poll_timeout_ms, account);
  return ajax_result_set(element("IM", message));
}

str ajax_acd_agents(int queue, std::map<str, str>& session_vars) {
  assert_locked(pbx_mutex, "ajax_acd_agents");
  str answer;
  // The cache holds what the group's managers may see: a viewer who may not neither reads it
  // nor leaves a refused answer in it for the managers polling after.
  bool allowed =
      acd_report_viewer_allowed == nullptr || acd_report_viewer_allowed(queue, session_vars);
  // A hit returns before the report is filled, so the session variables keep the values they had.
  if (allowed && cache_hit(acd_agents_cache, queue, answer)) return answer;
  // The report is handed over through the session variables: the filler writes them and the lines
  // below read them back. It also runs for a viewer who is not allowed, whose answer is then not
  // stored.
  if (acd_report_filler != nullptr)
    acd_report_filler(queue, session_vars, false, false);
  else
    default_acd_report(queue, session_vars);
  auto var = [&](char const* name) {
    auto it = session_vars.find(str(name));
    return it == session_vars.end() ? str() : it->second;
  };
  // The agents value is HTML and is escaped once more by element(), so it travels as text and the
  // page gets its table rows back after parsing the XML.
  answer = ajax_result_set(
      element("RedirectWaiting", var("redirect_waiting")) +
      element("RedirectRinging", var("redirect_ringing")) +
      element("HangupWaiting", var("hangup_waiting")) +
      element("HangupRinging", var("hangup_ringing")) +
      element("UserInteraction", var("user_interaction")) + element("Agents", var("agents")));
  if (allowed) cache_store(acd_agents_cache, queue, answer, acd_agents_cache_ms);
  return answer;
}

str ajax_acd_calls(int queue, std::map<str, str> const& session_vars, str const& c, str const& r,
                   str const& w) {
  assert_locked(pbx_mutex, "ajax_acd_calls");
  str answer;
  if (cache_hit(acd_calls_cache, queue, answer)) return answer;
  auto it = session_vars.find(str("domain"));
  // A session without a domain variable passes domain 0 to the hook; the default source does not
  // use the domain.
  int domain = it == session_vars.end() ? 0 : it->second.to_int();
  str html = acd_queue_calls_source != nullptr ? acd_queue_calls_source(domain, queue, c, r, w)
                                               : default_queue_calls(queue, c, r, w);
  // As with the agents, the table rows are sent as escaped text inside the element.
  answer = ajax_result_set(element("Calls", html));
  cache_store(acd_calls_cache, queue, answer, acd_calls_cache_ms);
  return answer;
}

// Drops the answers of all queues at once, so the next poll of each rebuilds from the current
// records instead of waiting for the lifetime to run out.
void clear_ajax_caches() {
  assert_locked(pbx_mutex, "clear_ajax_caches");
  acd_agents_cache.clear();
  acd_calls_cache.clear();
}
