/*
 * Builds the table rows of the park pages from the live call table. Both commands rely on
 * parked_call_rows, which turns an account into the set of calls parked on it: one lists those
 * calls for the page's account, the other counts them per orbit to choose the state word. Rows are
 * appended to r.output with their text escaped, and an empty result still gives one full-width
 * row.
 */
#include "web/forms/park_commands.h"

#include <set>

#include "callctl/call_rows.h"
#include "core/html_text.h"
#include "core/str_format.h"
#include "records/cdr_format.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/forms/list_framing.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

// Indexing creates a missing variable, so reading an absent name leaves an empty entry in the
// session.
str& var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }

// The page's account when it is an account of the session domain; else 0. The domain pages
// copy "id" from the link only for administrators; a user's "id" is the user's own account.
int page_account(template_request& r) {
  int account = var(r, "id").to_int();
  str domain = var(r, "domain");
  // has_row comes before the cell is read, and an empty domain is refused before the comparison,
  // so an account with an empty domain cell cannot match it. An account of domain "3" in a session
  // of domain "2" gives 0, just as no account does.
  if (account <= 0 || !users.has_row(account) || domain.is_empty() ||
      users.get(account, str("domain")) != domain)
    return 0;
  return account;
}

str one_row(template_request& r, str const& page, str const& word, int columns) {
  return str_format("<tr class=\"dual_row1\"><td colspan=\"%d\" id=\"orbit_none\">%s</td></tr>\r\n",
                    columns, text_to_html(translate_for_session(r, page, word)));
}

}  // namespace

std::set<int> parked_call_rows(int account) {
  std::set<int> rows;
  // Callers may pass the 0 of page_account: the empty set then leads to the page's "none" row.
  if (account <= 0) return rows;
  str owner(account, 0);
  for (int row : calls.select(str("state"), str("park"), no_limit, 0, false))
    if (calls.get(row, str("ivr_user")) == owner) rows.insert(row);
  return rows;
}

int command_orbit_calls(template_request& r, str const& command, str const& page) {
  int account = page_account(r);
  int domain = var(r, "domain").to_int();
  std::set<int> rows = parked_call_rows(account);
  if (rows.empty()) {
    r.output += one_row(r, page, command_word(command, 1), 3);
    return template_done;
  }
  str zone = domain_timezone_source != nullptr ? domain_timezone_source(domain) : str();
  // Keyed by call row, so two calls with the same parties and start time keep separate table rows.
  row_map out;
  for (int row : rows)
    out[str(row, 9)] = str_format(
        "<td>%s</td><td>%s</td><td>%s</td>",
        text_to_html(local_date_time_text(calls.get(row, str("start")), zone)),
        text_to_html(party_display_text(calls.get(row, str("from")), domain)),
        text_to_html(party_display_text(calls.get(row, str("to")), domain)));
  r.output += html_table_rows(out, true);
  return template_done;
}

int command_orbit_list(template_request& r, str const& command, str const& page) {
  str domain = var(r, "domain");
  row_map out;
  // Without a session domain the map stays empty and the page gets the "none" row.
  if (!domain.is_empty())
    for (int account :
         users.select_pair(str("domain"), domain, str("type"), str("extensions"), no_limit, 0, false)) {
      if (extension_value(account, str("mb_enable")) != "orbit") continue;
      size_t parked = parked_call_rows(account).size();
      // Word 2 is the free state, word 3 the busy one. The count is added only from two calls on:
      // with "busy" as word 3, one parked call shows "busy" and three show "busy (3)".
      str state = translate_for_session(r, page, command_word(command, parked == 0 ? 2 : 3));
      if (parked > 1) state += str_format(" (%d)", int(parked));
      str name = user_name(account);
      out[name] = str_format(
          "<td><a class=\"orbit_link\" href=\"dom_orbit.htm?id=%d\">%s</a></td><td>%s</td><td>%s</td>",
          account, text_to_html(name), text_to_html(account_display_name(account)),
          text_to_html(state));
    }
  r.output += out.empty() ? one_row(r, page, command_word(command, 1), 3) : html_table_rows(out, true);
  return template_done;
}
