#include "apps/groups/scheduled_conferences.h"

#include <map>
#include <utility>

#include "apps/groups/conference_call.h"
#include "apps/groups/conference_invitations.h"
#include "callctl/call_applications.h"
#include "core/file.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

str const blanks(" \t\r\n");

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

str zone_of(int account) {
  return account_timezone_source != nullptr ? account_timezone_source(account) : str();
}

// "yyyy mm dd hh:mm:ss weekday" of a moment in a zone.
str local_words(int64_t seconds, str const& zone) {
  return call_apps.zone_local_time != nullptr ? call_apps.zone_local_time(seconds, zone) : str();
}

// The number at the start of a field, digits only; -1 when it does not start with a digit.
int leading_number(str const& text) {
  str t = text.trim(str(" \t"));
  if (t.is_empty() || t[0] < '0' || t[0] > '9') return -1;
  int n = 0;
  for (int i = 0; i < t.length() && t[i] >= '0' && t[i] <= '9' && n < 100000; i++)
    n = n * 10 + (t[i] - '0');
  return n;
}

// 'a' or 'p' when the time ends in AM/A or PM/P (any case), else 0.
char meridiem(str const& time) {
  str t = time.trim(blanks).to_lower();
  if (t.length() >= 2 && t.right(1) == "m") t = t.left(t.length() - 1).trim(blanks);
  if (t.is_empty()) return 0;
  char last = static_cast<char>(t[t.length() - 1]);
  return last == 'a' || last == 'p' ? last : 0;
}

// An invitation entry may be an account name or a plain address; anything that could end a
// calendar property or a mail header is refused.
bool acceptable_entry(int domain, str const& entry) {
  for (int i = 0; i < entry.length(); i++)
    if (entry[i] < ' ' || entry[i] == 0x7F || entry[i] == ',') return false;
  if (find_user(domain, entry, false) != 0) return true;
  return !plain_mail_address(entry).is_empty() && plain_mail_address(entry) == entry;
}

// A typed text kept as one line: CR and LF (and other control bytes) become blanks.
str one_line(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++) {
    unsigned char c = text[i];
    out += c < ' ' || c == 0x7F ? ' ' : static_cast<char>(c);
  }
  return out.trim(str(" "));
}

}  // namespace

uint32_t parse_conference_time(str const& zone, str const& date_text, str const& time) {
  str today = local_words(now_seconds(), zone);
  str date = date_text.trim(blanks);
  if (date.is_empty() && !today.is_empty())
    date = str_format("%d/%d/%d", today.word(1, str(" ")).to_int(), today.word(2, str(" ")).to_int(),
                      today.word(0, str(" ")).to_int());
  if (time.trim(blanks).is_empty()) {
    app_log(5, str_format("Invalid time %s %s", date_text, time));
    return 0;
  }
  int year = leading_number(date.field(2, '/'));
  if (year <= 0) year = today.word(0, str(" ")).to_int();
  if (year < 100) year += 2000;
  int month = 0, day = 0;
  if (!date.field(1, '/').is_empty()) {
    month = leading_number(date.field(0, '/'));
    day = leading_number(date.field(1, '/'));
  }
  int hour = leading_number(time.field(0, ':'));
  str minute_text = time.field(1, ':'), second_text = time.field(2, ':');
  int minute = minute_text.is_empty() ? 0 : leading_number(minute_text);
  int second = second_text.is_empty() ? 0 : leading_number(second_text);
  char half = meridiem(time);
  if (half != 0) {
    // 12-hour clock: 12 AM is midnight, 12 PM noon; 0 and 13 and more are no such hours.
    if (hour < 1 || hour > 12) return 0;
    if (hour == 12) hour = 0;
    if (half == 'p') hour += 12;
  }
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  if (call_apps.zone_time_to_utc != nullptr)
    return call_apps.zone_time_to_utc(zone, year, month, day, hour, minute, second);
  // Without the zone table: the fields as UTC (days from the civil date).
  int y = month <= 2 ? year - 1 : year;
  int era = y / 400, yoe = y - era * 400, mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1, doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = int64_t(era) * 146097 + doe - 719468;
  return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

void create_scheduled_conference(str const& user_text, str const& room_name, str const& date,
                                 str const& start_text, str const& end_text, str const& title,
                                 str const& addresses, str const& record) {
  int user = user_text.to_int();
  if (user <= 0 || !users.has_row(user)) {
    app_log(5, str("Creating conference: User not found"));
    return;
  }
  int domain = user_domain(user);
  int room = find_user(domain, room_name.trim(blanks), false);
  if (room == 0) {
    app_log(5, str_format("Conference room %s not found", room_name));
    return;
  }
  int room_row = users.get(room, str("id")).to_int();
  if (users.get(room, str("type")) != "conferences") {
    app_log(5, str_format("Account %s is not a conference", room_name));
    return;
  }
  // Callers of an open room never use a booking's PINs.
  if (conferences.get(room_row, str("type")) != "scheduled") {
    app_log(5, str_format("Conference room %s takes no bookings", room_name));
    return;
  }
  for (str const& piece : split_to_list(addresses, ';')) {
    str entry = piece.trim(blanks);
    if (!entry.is_empty() && !acceptable_entry(domain, entry)) {
      app_log(5, str_format("Setup conference: Address %s refused", one_line(entry)));
      return;
    }
  }
  str zone = zone_of(user);
  uint32_t start = parse_conference_time(zone, date, start_text);
  uint32_t end = parse_conference_time(zone, date, end_text);
  if (start == 0 || end == 0) {
    app_log(5, str("Setup conference: Time specification not okay"));
    return;
  }
  if (end <= start) {
    app_log(5, str("Setup conference: The end is not after the start"));
    return;
  }
  str chair, participant;
  if (!new_conference_pins(scheduled_pin_length(conferences.get(room_row, str("length"))), room,
                           chair, participant))
    return;
  int row = schedules.new_row(false);
  if (row == 0) return;
  schedules.set(row, str("id"), str(room, 0));
  schedules.set(row, str("name"), one_line(title));
  schedules.set(row, str("upin"), participant);
  schedules.set(row, str("mpin"), chair);
  schedules.set(row, str("start"), str(start, 0));
  schedules.set(row, str("end"), str(end, 0));
  schedules.set(row, str("moderator"), str(user, 0));
  schedules.set(row, str("emails"), one_line(addresses));
  schedules.set(row, str("record"), one_line(record), true);
  send_conference_request(row);
}

std::vector<str> scheduled_conference_rows(str const& request_file, str const& moderator) {
  str page = request_file.field(0, '?');
  while (page.starts_with("/")) page = page.substr_from(1);
  int64_t limit = now_seconds() - get_setting(setting::conf_expiry).to_int();
  str zone = zone_of(moderator.to_int());
  str calendar = get_setting(setting::html_calendar);
  str speaker = get_setting(setting::html_speaker_transparent);
  std::map<std::pair<uint32_t, int>, str> rows;
  for (int s : schedules.select(str("moderator"), moderator, no_limit, 0, false)) {
    str name = schedules.get(s, str("name"));
    str start = schedules.get(s, str("start"));
    bool recorded = schedules.get(s, str("record")) == "true";
    if (!start.is_empty() && int64_t(schedules.get(s, str("end")).to_unsigned()) < limit &&
        !recorded) {
      app_log(6, str_format("Deleting expired conference %s", name));
      delete_scheduled_conference(s);
      continue;
    }
    str words = local_words(start.to_unsigned(), zone);
    str when = str_format("%s/%s/%s %s", words.word(1, str(" ")), words.word(2, str(" ")),
                          words.word(0, str(" ")), words.word(3, str(" ")));
    str mpin = schedules.get(s, str("mpin"));
    str file = conference_recording_path(mpin);
    str recording;
    if (!mpin.is_empty() && file_size(file) > 0)
      recording = str_format(" <A href=\"%s?load_conf=%d\"><IMG src=%s></A>", page, s, speaker);
    str cells = str_format(
        "<TD>%s%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD><A "
        "href=\"%s?delete_conf=%d\"><IMG src=$d></A> <A href=\"%s?sched_conf=%d\"><IMG "
        "src=%s></A>%s</TD>",
        escape_html(name), str(recorded ? " (R)" : ""), when,
        escape_html(user_name(schedules.get(s, str("id")).to_int())), escape_html(mpin),
        escape_html(schedules.get(s, str("upin"))), page, s, page, s, calendar, recording);
    rows[{start.to_unsigned(), s}] = cells;
  }
  std::vector<str> out;
  for (auto const& [key, cells] : rows) out.push_back(cells);
  return out;
}

str conference_select_html(int account, str const& element, str const& label) {
  return conference_rooms_select_html(user_domain(account), element, label);
}

str conference_rooms_select_html(int domain, str const& element, str const& label) {
  str out = str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">\r\n",
                       escape_html(element), escape_html(element));
  int offered = 0;
  for (int room : users.select(str("type"), str("conferences"), no_limit, 0, false)) {
    if (user_domain(room) != domain) continue;
    int r = users.get(room, str("id")).to_int();
    if (conferences.get(r, str("type")) != "scheduled") continue;
    str alias = user_name(room);
    str name = conferences.get(r, str("name"));
    str text = name.is_empty() ? escape_html(alias)
                               : str_format("%s (%s)", escape_html(name), escape_html(alias));
    out += str_format("<OPTION value=\"%s\">%s</OPTION>\r\n", escape_html(alias), text);
    offered++;
  }
  if (offered == 0) out += str_format("<OPTION value=\"-\">%s</OPTION>\r\n", escape_html(label));
  out += "</SELECT>\r\n";
  return out;
}

void delete_scheduled_conference(int schedule) {
  if (!schedules.has_row(schedule)) return;
  str mpin = schedules.get(schedule, str("mpin"));
  if (!mpin.is_empty()) (void)remove_file(conference_recording_path(mpin), true);
  schedules.remove_row(schedule);
}

void register_scheduled_conferences() {
  scheduled_conference_deleter = delete_scheduled_conference;
}
