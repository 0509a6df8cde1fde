/*
 * Evaluates the loops of page templates: evaluate_loop picks a loop by its type word, and the loop
 * gathers its rows, sets session variables for a row and runs the body through process_template,
 * so that the body's commands read that row's values. The variables live in the session's own map,
 * so they overwrite equally named ones and keep the last row's values after the loop. The
 * address-book and extension loops collect into sorted maps first, which decides their output
 * order. register_template_loops must run before templates with loops are processed.
 */
#include "web/templates/template_loops.h"

#include <cstring>

#include "callctl/call_applications.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/templates/template_processor.h"

namespace {

// The keypad digit of the characters 64 ("@") to 127, by code minus 64.
char const keypad_table[] = "0222333444555666777788899990000002223334445556667777888999900000";

// The type word selects a loop when the loop's name begins with it, as command names do.
bool selects(str const& word, char const* name) {
  // A shortened word works, so "miss" selects "missed" but "missedx" does not; the empty word is
  // refused because comparing zero bytes would match.
  return !word.is_empty() && size_t(word.length()) <= std::strlen(name) &&
         std::memcmp(word.data(), name, size_t(word.length())) == 0;
}

void set_var(template_request& r, char const* name, str const& value) {
  r.page_session->vars[str(name)] = single_line_text(value);
}

void run_body(template_request& r, str const& body, str const& page) {
  str copy = body;
  process_template(r, copy, page);
}

// "mm/dd hh:mm:ss" of a stored time stamp in the zone (the year left out).
str month_day_time(str const& stamp, str const& zone) {
  if (call_apps.zone_local_time == nullptr) return str();
  str fields = call_apps.zone_local_time(stamp.to_int(), zone);
  // Fields 2026 12 19 21:05:09 give "12/19 21:05:09".
  return str_format("%s/%s %s", fields.field(1, ' '), fields.field(2, ' '), fields.field(3, ' '));
}

void missed_loop(template_request& r, str const& body, str const& page) {
  str id = r.page_session->vars[str("id")];
  int account = id.to_int();
  // Without an account the selection would be the records that have no called account: the
  // calls of everybody else to outside numbers.
  if (account <= 0) return;
  str zone = account_timezone_source != nullptr ? account_timezone_source(account) : str();
  // The limit counts records before answered ones are skipped: 25 records with 10 answered run the
  // body 15 times.
  for (int row : cdr.select(str("tu"), id, missed_loop_rows, 0, true)) {
    // A call with talk time was answered: the list shows what the missed-calls page shows.
    if (!cdr.get(row, str("dt")).is_empty()) continue;
    name_addr from(cdr.get(row, str("f")));
    str user = from.uri().user();
    str const& display = from.display_name();
    set_var(r, "name", display.is_empty() ? user : display);
    set_var(r, "number", user);
    set_var(r, "time", month_day_time(cdr.get(row, str("ts")), zone));
    run_body(r, body, page);
  }
}

bool name_matches(str const& first, str const& last, str const& match) {
  // Match digits 764 find "Smith", whose first three letters map to 764. Empty digits match every
  // name, since both prefixes are then empty too.
  int32_t n = match.length();
  return keypad_digits(first.left(n)) == match || keypad_digits(last.left(n)) == match;
}

void enter(adrbook_list& list, str const& first, str const& last, str const& number,
           str const& display) {
  str full = first.is_empty() || last.is_empty() ? first + last : first + " " + last;
  // The key is also the sort order, and an entry with the same last name, first name and number
  // replaces the earlier one; adrbook_loop enters extensions last, so theirs remains.
  list[str_format("%s %s %s", last, first, number)] = {first, last, full, number, display};
}

void adrbook_loop(template_request& r, str const& spec, str const& body, str const& page) {
  str count_word = command_word(spec, 1);
  int count = count_word.to_int();
  // A negative N is kept and lists nothing.
  if (count == 0) count = 20;
  str match = r.page_session->args[str("match")];
  int account = r.page_session->vars[str("id")].to_int();
  str domain(user_domain(account), 0);
  adrbook_list list;
  // Entries of the domain without a user are the shared ones. Each of the two collections may take
  // up to count rows and the extensions are not limited, so the merged list can exceed count and
  // is trimmed only when printed.
  collect_adrbook_matches(
      list, adrbook.select_pair(str("domain"), domain, str("user"), str(), no_limit, 0, false),
      match, count);
  collect_adrbook_matches(list, adrbook.select(str("user"), str(account, 0), no_limit, 0, false),
                          match, count);
  for (int user :
       users.select_pair(str("domain"), domain, str("type"), str("extensions"), no_limit, 0,
                         false)) {
    int row = users.get(user, str("id")).to_int();
    str first = extensions.get(row, str("first_name")), last = extensions.get(row, str("display_name"));
    if ((first.is_empty() && last.is_empty()) || !name_matches(first, last, match)) continue;
    str number = user_name(user);
    enter(list, first, last, number, number);
  }
  for (auto const& [key, record] : list) {
    if (count <= 0) break;
    set_var(r, "first_name", record.first);
    set_var(r, "last_name", record.last);
    set_var(r, "name", record.full);
    set_var(r, "number", record.number);
    set_var(r, "display", record.display);
    run_body(r, body, page);
    count--;
  }
}

// The extensions of the session's domain in the order of their names; each row sets "number"
// (the primary name), "first_name", "last_name", "email", "mac" and "cell" (the cell phone
// numbers).
void extensions_loop(template_request& r, str const& body, str const& page) {
  str domain = r.page_session->vars[str("domain")];
  if (domain.to_int() <= 0) return;
  // The map puts the names in order, whereas the selection yields row ids.
  std::map<str, int> listed;
  for (int user : users.select_pair(str("domain"), domain, str("type"), str("extensions"),
                                    no_limit, 0, false))
    listed[user_name(user)] = users.get(user, str("id")).to_int();
  for (auto const& [name, row] : listed) {
    set_var(r, "number", name);
    set_var(r, "first_name", extensions.get(row, str("first_name")));
    set_var(r, "last_name", extensions.get(row, str("display_name")));
    set_var(r, "email", extensions.get(row, str("email_address")));
    set_var(r, "mac", extensions.get(row, str("mac")));
    set_var(r, "cell", extensions.get(row, str("cell_dis")));
    run_body(r, body, page);
  }
}

}  // namespace

// The result has one digit for each byte, so prefixes of a name and of its digits line up:
// "O'Neil" becomes 606345.
str keypad_digits(str const& text) {
  str out(nullptr, text.length());
  char* w = out.writable_data();
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char c = text[i];
    w[i] = c >= 64 && c <= 127 ? keypad_table[c - 64] : '0';
  }
  return out;
}

void collect_adrbook_matches(adrbook_list& list, std::set<int> const& rows, str const& match,
                             int count) {
  for (int row : rows) {
    if (count <= 0) return;
    str first = adrbook.get(row, str("first")), last = adrbook.get(row, str("name"));
    if (first.is_empty() && last.is_empty()) continue;
    if (!name_matches(first, last, match)) continue;
    str number = adrbook.get(row, str("number"));
    if (number.is_empty()) continue;
    enter(list, first, last, number, adrbook.get(row, str("display_number")));
    // Skipped rows do not use up count; a row that replaces an equal key does.
    count--;
  }
}

void evaluate_loop(template_request& r, str const& spec, str const& body, str const& page) {
  // The loops use the session without a test, so this return must come first.
  if (r.page_session == nullptr) return;
  str type = command_word(spec, 0);
  if (selects(type, "missed")) {
    missed_loop(r, body, page);
  } else if (selects(type, "adrbook")) {
    adrbook_loop(r, spec, body, page);
  } else if (selects(type, "extensions")) {
    extensions_loop(r, body, page);
  } else if (log_enabled(log_web, 3)) {
    log_message(log_web, 3, str_format("Unknown loop type %s", type));
  }
}

void register_template_loops() { template_loop_evaluator = evaluate_loop; }
