#include "presence/registration_lookup.h"

#include "bus/commands.h"
#include "core/html_text.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

rtimestamp monotonic_now() { return rtimestamp::current(); }

// Whole seconds from now to the row's expiry, rounded half up; the rounding is why a row stays
// until 1.5 s past its `date`.
int64_t seconds_left(str const& date, rtimestamp now) {
  return (rtimestamp::from_hex(date) - now + rtimestamp::from_ms(500)).value / 1000000000;
}

}  // namespace

rtimestamp (*registration_clock)() = monotonic_now;

bool registration_alive(int row, rtimestamp now) {
  str date = registrations.get(row, "date");
  if (date.is_empty()) return true;
  if (seconds_left(date, now) >= 0) return true;
  delete_registration(row);
  return false;
}

namespace {

// The last look-up per account (by its low bits) that matched no row at all, with the versions
// of both tables then: while neither changes, the answer stays empty whatever the time, since
// only rows that matched can expire. Most accounts have no dialog subscription, and every change
// of their calls asks for one. Guarded by pbx_mutex.
struct empty_answer {
  int account = 0;
  str event;
  uint64_t bindings_version = 0;
  uint64_t index_version = 0;
};
constexpr int empty_answer_count = 16;
empty_answer empty_answers[empty_answer_count];

empty_answer& empty_answer_of(int account) {
  return empty_answers[unsigned(account) % empty_answer_count];
}

}  // namespace

std::set<int> find_registrations(int account, str const& event) {
  std::set<int> result;
  empty_answer& known_empty = empty_answer_of(account);
  if (known_empty.account == account && account != 0 &&
      known_empty.bindings_version == registrations.version &&
      known_empty.index_version == regidx.version && known_empty.event == event)
    return result;
  rtimestamp now = registration_clock();
  str account_text = id_text(account);
  bool matched = false;
  for (int row : registrations.select_pair("tuser", account_text, "event", event,
                                           no_limit, 0, false)) {
    matched = true;
    if (registration_alive(row, now)) result.insert(row);
  }
  for (int index : regidx.select_pair("user", account_text, "event", event, no_limit, 0,
                                      false)) {
    matched = true;
    int row = regidx.get_int(index, "reg");
    if (result.count(row) != 0) continue;
    if (registration_alive(row, now)) result.insert(row);
  }
  if (!matched && account != 0)
    known_empty = {account, event, registrations.version, regidx.version};
  return result;
}

void push_password_to_registrations(int account) {
  str password = extension_value(account, str("password"));
  rtimestamp now = registration_clock();
  for (int row : registrations.select(str("tuser"), id_text(account), no_limit, 0, false))
    if (registration_alive(row, now))
      ctrl_send_set_password(registrations.get(row, "callid"), password);
}

int redirection_target(int account) {
  if (!is_extension(account)) return account;
  str target = extension_value(account, str("cfr"));
  if (target.is_empty()) return account;
  int found = find_user(user_domain(account), target, false);
  return found != 0 ? found : account;
}

str html_registrations_table(int account, str const& page, str const words[6]) {
  std::set<int> rows = registrations.select(str("fuser"), id_text(account), no_limit, 0, false);
  if (rows.empty()) return str();
  str out("<TABLE><TBODY>\r\n");
  rtimestamp now = registration_clock();
  bool heading = false;
  for (int row : rows) {
    str date = registrations.get(row, "date");
    int64_t left = date.is_empty() ? 0 : seconds_left(date, now);
    if (!date.is_empty() && left < 1) {
      delete_registration(row);
      continue;
    }
    if (!heading) {
      out += str_format("<TR><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD>", words[3],
                        words[4], words[0], words[1], words[2]);
      out += words[5].is_empty() ? str("<TD></TD></TR>\r\n")
                                 : str_format("<TD>%s</TD></TR>\r\n", words[5]);
      heading = true;
    }
    str event = registrations.get(row, "event");
    int owner = registrations.get_int(row, "tuser");
    out += "<TR><TD>";
    out += text_to_html(event.is_empty() ? str("REGISTER") : event);
    out += "</TD><TD>";
    out += text_to_html(owner != 0 ? user_name(owner) : str());
    out += "</TD><TD>";
    out += text_to_html(registrations.get(row, "contact"));
    out += "</TD><TD>";
    out += text_to_html(registrations.get(row, "user_agent"));
    out += "</TD><TD>";
    if (!date.is_empty()) out += str_format("%d", int(left));
    out += "</TD>";
    if (!words[5].is_empty())
      out += str_format("<TD><A href=\"%s?checksync=%d\">check-sync</A></TD></TR>\r\n",
                        escape_html(page), row);
  }
  out += "</TBODY></TABLE>\r\n";
  return out;
}
