/*
 * Turns stored call records into table rows for the history commands and, through a hook, for code
 * outside the web pages. html_cdr_history_rows does the work: it settles scope and time zone,
 * picks row ids, drops rows of another domain or day, and has history_cells write the rest. The
 * two commands only work out scope, domain and account from the command word and the session.
 * register_call_history has to run before the hook leads here.
 */
#include "web/forms/call_history.h"

#include <ctime>

#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "records/cdr_format.h"
#include "records/cdr_history.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/forms/list_commands.h"
#include "web/forms/list_framing.h"
#include "web/templates/template_processor.h"

int64_t (*history_clock)() = nullptr;

namespace {

char const cell[] = "<td class=\"dual_row_left\">";
// Closes one cell and opens the next, so a row starts with `cell` and has to end with a closing
// tag of its own.
char const next_cell[] = "</td><td class=\"dual_row_left\">";

// The zone the history is shown in: the system's (the empty name), an extension's or a domain's.
str history_zone(bool scoped, bool account_scope, int domain, int account) {
  if (!scoped) return str();
  if (account_scope)
    return account_timezone_source != nullptr ? account_timezone_source(account) : str();
  // Accounts that are no extension, such as an agent group, come here too and get their domain's
  // zone.
  return domain_timezone_source != nullptr ? domain_timezone_source(domain) : str();
}

// The set sorts the ids and holds each once, so a call from an extension to itself is listed a
// single time. Calls out and calls in are selected with `limit` each and not cut back after the
// merge: a limit of 100 can give up to 200 rows.
std::set<int> history_selection(bool scoped, bool account_scope, int domain, int account,
                                int limit) {
  if (!scoped) return cdr.select_all(limit, 0, true);
  if (account == 0) return cdr.select(str("d"), str(domain, 0), limit, 0, true);
  str id(account, 0);
  if (!account_scope) return cdr.select(str("iu"), id, limit, 0, true);
  std::set<int> rows = cdr.select(str("fu"), id, limit, 0, true);
  std::set<int> called = cdr.select(str("tu"), id, limit, 0, true);
  rows.insert(called.begin(), called.end());
  return rows;
}

// A party as the history shows it: one line, valid UTF-8, escaped, and with "$" as its
// reference, so that html_table_rows takes no "$e" of a caller's name for its edit icon.
str party_cell(str const& text) {
  // The "$" is replaced after the escaping. Done before it, the "&" of the reference would be
  // escaped too and the reader would see the reference as text.
  str html = text_to_html(single_line_text(text));
  if (!html.contains_char('$')) return html;
  str out;
  for (int32_t i = 0; i < html.length(); i++)
    if (html[i] == '$')
      out += "&#36;";
    else
      out += char(html[i]);
  return out;
}

str history_cells(int row, str const& start_text, str const& talk, int domain,
                  bool queue_columns) {
  str called = party_display_text(cdr.get(row, str("t")), domain);
  str charged = cdr.get(row, str("cn"));
  // A charged name counts only with talk time and a nonempty `ca`. Below it is printed just when
  // it differs from the called party, so the same text does not stand there twice.
  if (talk.is_empty() || cdr.get(row, str("ca")).is_empty()) charged = str();
  str cost = cdr.get(row, str("cc"));
  str out = cell;
  out += start_text;
  out += next_cell;
  out += party_cell(party_display_text(cdr.get(row, str("f")), domain));
  out += next_cell;
  out += party_cell(called);
  if (!charged.is_empty() && charged != called) out += " - " + party_cell(charged);
  // The cost is the exchange's own figure, but it is a stored cell like any other.
  if (!cost.is_empty()) out += str_format(" [%s]", escape_html(single_line_text(cost)));
  out += "</td>";
  if (!queue_columns) {
    out += cell;
    out += duration_text(talk);
    if (cdr.get(row, str("y")) == "mailbox") out += " M";
    out += "</td>";
    return out;
  }
  int agent = cdr.get(row, str("tu")).to_int();
  // Without an agent the cell is empty but still written, so the four times after it keep their
  // columns.
  str agent_name = agent != 0 ? escape_html(single_line_text(user_name(agent))) : str();
  out += str_format("%S%s</td>", cell, agent_name);
  for (char const* column : {"dw", "dr", "dt", "dh"})
    out += str_format("%S%s</td>", cell, duration_text(cdr.get(row, str(column))));
  return out;
}

// Hours are not padded and may pass 24; 3725 seconds give "1:02:05".
str total_text(int64_t seconds) {
  return str_format("%d:%s:%s", int(seconds / 3600), str(int(seconds % 3600 / 60), 2),
                    str(int(seconds % 60), 2));
}

}  // namespace

str html_cdr_history_rows(bool scoped, int domain, int account, bool one_day, int limit,
                          str& count, str& total, bool queue_columns) {
  bool account_scope = scoped && account != 0 && is_extension(account);
  str zone = history_zone(scoped, account_scope, domain, account);
  str day;
  if (one_day) {
    int64_t now = history_clock != nullptr ? history_clock() : int64_t(time(nullptr));
    // Made by the same function and in the same zone as the start texts below, so the two dates
    // can be compared as text.
    day = local_date_time_text(str(int(now - 43200), 0), zone).field(0, ' ');
  }
  if (limit > history_row_limit) limit = history_row_limit;
  // A limit of zero or less skips the selection; the caller then gets a count of 0 and a total of
  // "0:00:00".
  std::set<int> rows = limit > 0 ? history_selection(scoped, account_scope, domain, account, limit)
                                 : std::set<int>();
  row_map cells;
  int shown = 0;
  int64_t talk_total = 0;
  for (int row : rows) {
    if (scoped && cdr.get(row, str("d")).to_int() != domain) continue;
    str start, talk;
    cdr_start_and_talk_time(row, start, talk);
    str start_text = local_date_time_text(start, zone);
    // The day is tested after the selection, so rows, count and total cover only records among
    // those that `limit` let through.
    if (one_day && start_text.field(0, ' ') != day) continue;
    shown++;
    int seconds = talk.to_int();
    if (seconds > 0) talk_total += seconds;
    // Row ids never pass max_row_id (nine digits), so the padded key sorts them by number.
    cells[str(row, 9)] = history_cells(row, start_text, talk, domain, queue_columns);
  }
  count = str(shown, 0);
  total = total_text(talk_total);
  return html_table_rows(cells, true);
}

int command_call_history(template_request& r, str const& command, str const&) {
  str count, total;
  str word = command_word(command, 1);
  bool scoped = !word.is_empty();
  int domain = r.page_session->vars[str("domain")].to_int();
  // "account" lists the calls of the session's own account. A user sees no other calls, so a
  // user's page gets the own calls whatever the word says.
  int account = 0;
  if (word == "account" || r.page_session->access >= web_session::access_user) {
    account = r.page_session->vars[str("id")].to_int();
    // Account 0 would mean the whole domain further down, so a session without an account has to
    // stop here.
    if (account == 0) return template_done;
    // Needed for a user's page whose command has no word: unscoped, the account would be ignored
    // and the records of the whole system selected.
    scoped = true;
  }
  r.output += html_cdr_history_rows(scoped, domain, account, false, call_history_length(), count,
                                    total, false);
  return template_done;
}

int command_queue_history(template_request& r, str const&, str const&) {
  int queue = r.page_session->vars[str("id")].to_int();
  if (queue == 0) return template_done;
  str count, total;
  // The group's own domain is passed, not the session's, because records of any domain but the one
  // passed are dropped.
  r.output += html_cdr_history_rows(true, user_domain(queue), queue, false,
                                    call_history_length(), count, total, true);
  return template_done;
}

void register_call_history() { cdr_history_rows_source = html_cdr_history_rows; }
