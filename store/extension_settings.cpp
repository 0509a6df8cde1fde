#include "store/extension_settings.h"

#include <ctime>
#include <vector>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

// Writes the extension rows whose live values changed; on the control timer thread, pbx_mutex
// held.
timeout live_value_writer;
void write_live_values() { (void)extensions.write_deferred_rows(); }
void arm_live_value_writer() {
  if (!live_value_writer.is_armed())
    live_value_writer.start_in(http_thread_queue, rtimestamp::from_seconds(1),
                               callback(&write_live_values));
}

str hex_digits_upper(str const& word) {
  str up = word.to_upper();
  str out;
  for (int32_t i = 0; i < up.length(); i++) {
    char c = static_cast<char>(up[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) out += c;
  }
  return out;
}

// Normalises the MAC list in place; false (logged) when an address is another domain's.
bool prepare_mac_list(int account, str& value, std::vector<str>& addresses) {
  if (value.is_empty() || value == "*" || value == "?") return true;
  int own = user_domain(account);
  for (str const& word : split_to_list(value, ' ')) {
    str adr = hex_digits_upper(word);
    if (adr.is_empty()) continue;
    for (int row : macs.select(str("adr"), adr, no_limit, 0, false)) {
      if (user_domain(macs.get_int(row, "user")) == own) continue;
      if (log_enabled(log_general, 3))
        log_message(log_general, 3,
                    str_format("MAC %s already used in different domain", str_arg(adr)));
      return false;
    }
    addresses.push_back(adr);
  }
  value = join_list(addresses);
  return true;
}

void replace_rows(table& t, int account, char const* column, std::vector<str> const& values) {
  t.remove_where(str("user"), id_text(account));
  for (str const& v : values) {
    int row = t.new_row(false);
    if (row == 0) return;
    t.set(row, str(column), v);
    t.set(row, "user", id_text(account), true, true);
  }
}

void requeue_wakeup(int account, str const& old_value, str const& value) {
  if (!old_value.is_empty() && timed_call_canceller != nullptr)
    timed_call_canceller(account, str("wakeup"));
  if (value.is_empty() || timed_call_scheduler == nullptr) return;
  str zone = account_timezone_source != nullptr ? account_timezone_source(account) : str();
  timed_call_scheduler(next_time_of_day(value, zone), account, str("wakeup"), str(), str());
}

}  // namespace

str normalize_wakeup_time(str const& value) {
  if (value.is_empty()) return value;
  str h = value.field(0, ':');
  str m = value.field(1, ':');
  if (m.is_empty()) {
    h = value.length() == 3 ? value.left(1) : value.left(2);
    m = value.right(2);
  }
  return str_format("%d:%02d", h.to_int(), m.to_int());
}

bool is_wakeup_time(str const& value) {
  if (value.is_empty()) return true;
  int colon = -1;
  for (int32_t i = 0; i < value.length(); i++) {
    char c = char(value[i]);
    if (c == ':' && colon < 0) {
      colon = i;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  int32_t n = value.length();
  // "H:MM", "HH:MM" (also one minute digit, as a snooze writes it), or "HMM", "HHMM".
  if (colon < 0 ? n < 3 || n > 4 : colon < 1 || colon > 2 || n - colon - 1 < 1 || n - colon - 1 > 2)
    return false;
  str normal = normalize_wakeup_time(value);
  return normal.field(0, ':').to_int() <= 23 && normal.field(1, ':').to_int() <= 59;
}

int64_t time_of_day_offset = 0;

int64_t time_of_day_seconds() { return int64_t(time(nullptr)) + time_of_day_offset; }

int64_t time_of_day_milliseconds() {
  return int64_t(now_milliseconds()) + time_of_day_offset * 1000;
}

int64_t next_time_of_day(str const& time_of_day, str const& zone) {
  return next_time_of_day_from(time_of_day, zone, time_of_day_seconds());
}

int64_t next_time_of_day_from(str const& time_of_day, str const& zone, int64_t now) {
  // A stored value may hold any digits: wrap into the day without overflowing.
  int64_t const total = int64_t(time_of_day.field(0, ':').to_int()) * 60 +
                        int64_t(time_of_day.field(1, ':').to_int());
  int const wanted = int(((total % 1440) + 1440) % 1440);
  if (zone_time_of_day_source != nullptr) return zone_time_of_day_source(zone, now, wanted) * 1000;
  time_t const t = time_t(now);
  struct tm local;
  localtime_r(&t, &local);
  int minutes = wanted - (local.tm_hour * 60 + local.tm_min);
  if (minutes < 0) minutes += 1440;
  return now * 1000 + static_cast<int64_t>(minutes) * 60000;
}

void append_login_stat(int account, int agent_group, char event1, char event2) {
  int r = users.get_int(account, "id");
  str entry = str_format("%c%c:%u", event1, event2, static_cast<unsigned>(time(nullptr)));
  if (agent_group != 0) entry += str_format(":%d", agent_group);
  str stat = extensions.get(r, "login_stat");
  if (!stat.is_empty()) stat += ' ';
  stat += entry;
  extensions.set(r, "login_stat", stat, true, true);
}

void set_extension_value(int account, str const& column, str const& given) {
  int r = extension_row(account);
  str old_value = extensions.get(r, column);
  str value = given;
  if (column == "mac") {
    std::vector<str> addresses;
    if (!prepare_mac_list(account, value, addresses)) return;
    replace_rows(macs, account, "adr", addresses);
  } else if (column == "cell_dis") {
    std::vector<str> numbers;
    int d = user_domain(account);
    for (str const& w : split_to_list(value, ' ')) numbers.push_back(normalize_phone_number(d, w));
    replace_rows(cells, account, "number", numbers);
  } else if (column == "dnd") {
    append_login_stat(account, 0, 'd', value == "true" ? 't' : 'f');
  } else if (column == "wakeup") {
    if (!is_wakeup_time(value)) {
      if (log_enabled(log_app, 3))
        log_message(log_app, 3, str_format("Wakeup time %s refused", str_arg(given)));
      return;
    }
    value = normalize_wakeup_time(value);
    requeue_wakeup(account, old_value, value);
  }
  if (value == old_value || r == 0) return;
  // Four values change with calls and have no side effects: their file write is batched, at
  // most once a second, and a stop writes what waits. Start-up sets "avail" and
  // "active_calls" anew; "call_redial" and "call_return" are kept, and a crash loses at most
  // the last second's (an extension dialling a new number every call would otherwise rewrite
  // its row file with every call).
  if (column == "avail" || column == "active_calls" || column == "call_redial" ||
      column == "call_return") {
    extensions.set_live(r, column, value);
    arm_live_value_writer();
    return;
  }
  extensions.set(r, column, value, true, true);
  if (column == "password" && registration_password_pusher != nullptr)
    registration_password_pusher(account);
  if (column == "cfr" && extension_status_mailer != nullptr) extension_status_mailer(account);
  if ((column == "cfa" || column == "dnd") && account_buttons_refresher != nullptr)
    account_buttons_refresher(account);
}

void set_extension_live_value(int account, char const* column, str const& value) {
  int r = extension_row(account);
  if (r == 0 || extensions.get(r, column) == value) return;
  extensions.set_live(r, column, value);
  arm_live_value_writer();
}

void reset_extension(int account, bool keep) {
  static char const* const kept[] = {"password", "web_pass", "mb_pin", "mac", "profile"};
  str saved[5];
  for (int i = 0; i < 5; i++) saved[i] = extension_value(account, str(kept[i]));
  delete_data_file(recorded_name_path(account));
  for (str const& w : split_to_list(extension_value(account, str("personal_greetings")), ' '))
    delete_data_file(personal_greeting_path(account, w));
  for (int m : messages.select(str("user"), id_text(account), no_limit, 0, false)) {
    delete_data_file(messages.get(m, "filename"));
    messages.remove_row(m);
  }
  adrbook.remove_where(str("user"), id_text(account));
  int r = users.get_int(account, "id");
  if (r != 0) extensions.clear_row(r);
  if (!keep) return;
  for (int i = 0; i < 5; i++) set_extension_value(account, str(kept[i]), saved[i]);
  set_extension_value(account, str("name_use"), str("false"));
}

void refresh_button_users(int domain) {
  for (int list : button_lists.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    for (int key : buttons.select(str("profile"), id_text(list), no_limit, 0, false)) {
      int u = find_user(domain, buttons.get(key, "parameter"));
      buttons.set(key, "user", id_text(u), true, true);
    }
  }
}
