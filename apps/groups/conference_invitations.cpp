/*
 * Turns a booking row into calendar text or invitation mails, and the call rows of a running
 * conference into a participant mail. A booking_text gathers once what the calendar variants
 * share; a sender then joins its head, the worded lines of an expanded template and its tail, in
 * that order, because head opens VCALENDAR and VEVENT and tail closes them. PIN and role are not
 * among the shared values: each sender adds them for its reader before expanding the template.
 * Templates, mailing and time zones are reached through call_apps pointers, which are tested for
 * null before use.
 */
#include "apps/groups/conference_invitations.h"

#include <map>
#include <vector>

#include "apps/groups/conference_call.h"
#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "core/version.h"
#include "crypto/md5.h"
#include "sip/syntax/name_addr.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

str const trim_set(" \t\r\n");

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

str schedule_value(int schedule, char const* column) {
  return schedules.get(schedule, column);
}

int room_row(int room) { return room != 0 ? users.get(room, str("id")).to_int() : 0; }

// Local time fields of a moment in a zone: "yyyy mm dd hh:mm:ss weekday".
str local_time_words(int64_t seconds, str const& zone) {
  // The zone-aware function is preferred. The fallback ignores `zone` and asks for the time of
  // domain 0; with neither pointer set the result is empty, and so are the words callers pick from
  // it.
  if (call_apps.zone_local_time != nullptr) return call_apps.zone_local_time(seconds, zone);
  return call_apps.domain_local_time != nullptr ? call_apps.domain_local_time(seconds, 0) : str();
}

str account_zone(int account) {
  return account_timezone_source != nullptr ? account_timezone_source(account) : str("GMT");
}

// Folding comes before the line end is added, so `line` must be a single content line without CR
// LF of its own.
void add_line(str& out, str const& line) { out += ical_fold(line) + "\r\n"; }

// The text between <title> and </title>, tags in any letter case.
str page_title(str const& html) {
  // Only the search uses the lower-case copy. The positions are applied to the original text, so
  // the title keeps its letter case.
  str lower = html.to_lower();
  int open = lower.find(str("<title>"));
  int close = lower.find(str("</title>"));
  // 7 is the length of the opening tag. The second test also catches a missing closing tag (-1)
  // and one that stands before the opening tag. For "<TITLE>Hi</TITLE>" open is 0 and close is 9,
  // which leaves 2 characters from position 7.
  if (open < 0 || close < open + 7) return str();
  return html.substr(open + 7, close - open - 7).trim(trim_set);
}

// Why a booking cannot be described; empty when it can.
bool describable(int schedule) {
  // The result is only yes or no; the reason for a no goes to the log. The name is read just to
  // make that log line more precise.
  str name = schedule_value(schedule, "name");
  if (schedule_value(schedule, "start").is_empty() || schedule_value(schedule, "end").is_empty()) {
    if (name.is_empty())
      app_log(5, str("Cannot send conference invitation because start/end is not clear"));
    else
      app_log(5, str_format("Cannot send conference invitation for %s because start/end is not "
                            "clear",
                            name));
    return false;
  }
  // The moderator is required because the domain, the organizer address and the event UID are all
  // derived from that account.
  if (schedule_value(schedule, "moderator").to_int() == 0) {
    app_log(5, str("Cannot send conference invitation because there is no moderator"));
    return false;
  }
  return true;
}

// The values every variant of a booking's calendar shares.
struct booking_text {
  int schedule = 0;
  int moderator = 0;
  int domain = 0;
  int room = 0;
  str room_name, room_number, room_language, moderator_address, uid;
  std::map<str, str> variables;

  // The order matters: the domain comes from the moderator, and the room's language falls back to
  // the domain's. `request` chooses the source of the room number: user_ani for mailed
  // invitations, caller_identity_for_trunk for the download. If that yields nothing, the room's
  // account name stands in.
  explicit booking_text(int s, bool request) : schedule(s) {
    moderator = schedule_value(s, "moderator").to_int();
    domain = user_domain(moderator);
    room = schedule_value(s, "id").to_int();
    room_name = conferences.get(room_row(room), str("name"));
    room_number = request ? user_ani(room) : caller_identity_for_trunk(room, 0, str());
    if (room_number.is_empty()) room_number = user_name(room);
    room_language = conferences.get(room_row(room), str("language"));
    if (room_language.is_empty()) room_language = domain_web_language(domain);
    // `email_address` may hold several addresses separated by ";", and the first one counts. An
    // unusable one leaves this empty, which drops the ORGANIZER line and means that no recipient
    // is taken for the chair.
    moderator_address =
        plain_mail_address(extension_value(moderator, str("email_address")).field(0, ';'));
    uid = conference_event_uid(s);
    variables[str("name")] = schedule_value(s, "name");
    variables[str("room")] = room_name;
    variables[str("number")] = room_number;
  }

  // `attendees` must be empty or consist of finished lines, already folded and ended with CR LF.
  // It is appended as it stands, since another pass through add_line would fold it twice.
  str head(bool request, str const& attendees) const {
    str out;
    add_line(out, str("BEGIN:VCALENDAR"));
    add_line(out, str("VERSION:2.0"));
    add_line(out, str(request ? "METHOD:REQUEST" : "METHOD:PUBLISH"));
    add_line(out, str_format("PRODID:-//PBX/%S//EN", velmora_version));
    add_line(out, str("BEGIN:VEVENT"));
    if (request && !moderator_address.is_empty())
      add_line(out, str("ORGANIZER:MAILTO:") + moderator_address);
    out += attendees;
    add_line(out, str("DTSTART:") + ical_utc_time(schedule_value(schedule, "start")));
    add_line(out, str("DTEND:") + ical_utc_time(schedule_value(schedule, "end")));
    // The current time is in milliseconds and ical_utc_time reads decimal seconds, hence the
    // division by 1000.
    add_line(out, str("DTSTAMP:") + ical_utc_time(str(static_cast<unsigned>(
                                        ms_timestamp::current().value / 1000), 0)));
    return out;
  }

  // Closes what head opened, so the alarm block must end before VEVENT, and VEVENT before
  // VCALENDAR. The reminder is set 15 minutes before the start.
  str tail() const {
    str out;
    add_line(out, str("UID:") + uid);
    for (char const* line : {"STATUS:CONFIRMED", "SEQUENCE:1", "TRANSP:OPAQUE", "CLASS:PUBLIC",
                             "PRIORITY:5", "BEGIN:VALARM", "TRIGGER:-PT15M", "ACTION:DISPLAY",
                             "DESCRIPTION:Reminder", "END:VALARM", "END:VEVENT", "END:VCALENDAR"})
      add_line(out, str(line));
    return out;
  }
};

// The three worded lines of the expanded template.
str worded_lines(str const& expanded) {
  str out;
  for (char const* name : {"SUMMARY", "DESCRIPTION", "LOCATION"}) {
    // Each value is taken from the template after its variables were filled in, so escaping here
    // also covers booking names and room names that contain commas, semicolons or backslashes.
    str value = header_value(expanded, str(name), ':', trim_set);
    add_line(out, str(name) + ":" + ical_escape(value));
  }
  return out;
}

// Without the template functions the result is an empty text, not a failure, so the callers still
// build the calendar around it.
str expand_template(int domain, std::map<str, str>& variables) {
  if (call_apps.load_mail_template == nullptr || call_apps.expand_mail_template == nullptr)
    return str();
  return call_apps.expand_mail_template(
      call_apps.load_mail_template(domain, str("email_conference.txt")), variables,
      str("email_conference.txt"));
}

// One entry of `emails` as a recipient: the address of the account it names (in the
// moderator's domain), else the entry itself when it is a plain address; `account` the account.
str recipient_address(int domain, str const& entry, int& account) {
  // The entry is tried as an account name first, so a short extension number works in the list as
  // well as a full address.
  account = find_user(domain, entry, false);
  if (account != 0) {
    str address =
        plain_mail_address(extension_value(account, str("email_address")).field(0, ';'));
    if (!address.is_empty()) return address;
    // An account without a usable address counts as not found. The caller then uses the room's
    // language instead of the account's, and the entry itself must pass as an address.
    account = 0;
  }
  return plain_mail_address(entry);
}

// Blank pieces are dropped, so "a@b; ;c@d;" gives two entries. Duplicates stay and are each
// treated as a recipient.
std::vector<str> email_entries(int schedule) {
  std::vector<str> out;
  for (str const& piece : split_to_list(schedule_value(schedule, "emails"), ';')) {
    str entry = piece.trim(trim_set);
    if (!entry.is_empty()) out.push_back(entry);
  }
  return out;
}

}  // namespace

str ical_utc_time(str const& seconds) {
  // Reading stops at the first character that is not a digit. The 32-bit value reaches into the
  // year 2106.
  uint32_t value = 0;
  for (int i = 0; i < seconds.length() && seconds[i] >= '0' && seconds[i] <= '9'; i++)
    value = value * 10 + (seconds[i] - '0');
  str words = call_apps.zone_local_time != nullptr
                  ? call_apps.zone_local_time(value, str("GMT"))
                  : str();
  if (words.is_empty()) {
    // Without the zone table: the civil date of the day count (days from 1970-01-01).
    int64_t days = value / 86400, rest = value % 86400;
    // Years are counted from 1 March here, which puts the leap day at the end of the year, in eras
    // of 400 years or 146097 days. For 1709647629 the day count is 19787, so z is 739255, era 5
    // and doe 8770.
    int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Continuing that example, yoe is 24, doy 4 and mp 0, which gives day 5 and month 3. January
    // and February have mp 10 and 11 and belong to the next calendar year, hence the 1 added to
    // the year below. The result is 20240305T140709Z.
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int day = int(doy - (153 * mp + 2) / 5 + 1), month = int(mp < 10 ? mp + 3 : mp - 9);
    int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return str_format("%s%s%sT%s%s%sZ", str(year, 4), str(month, 2), str(day, 2),
                      str(int(rest / 3600), 2), str(int(rest / 60 % 60), 2),
                      str(int(rest % 60), 2));
  }
  // The words are year, month, day and time; the time is split again at its colons because the
  // calendar form has no separators.
  str time = words.word(3, str(" "));
  return str_format("%s%s%sT%s%s%sZ", words.word(0, str(" ")), words.word(1, str(" ")),
                    words.word(2, str(" ")), time.field(0, ':'), time.field(1, ':'),
                    time.field(2, ':'));
}

str ical_escape(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text[i]);
    if (c == '\\' || c == ';' || c == ',') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\n";
      // Skips the LF of a CR LF pair, so that the pair becomes one "\n" and not two.
      if (i + 1 < text.length() && text[i + 1] == '\n') i++;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

str ical_fold(str const& line) {
  // Lengths are octets, not characters. An ASCII line of 200 octets is cut at 75 and 149, and the
  // last 51 follow after the loop.
  if (line.length() <= 75) return line;
  str out;
  int at = 0, room = 75;
  while (line.length() - at > room) {
    int cut = at + room;
    // Never inside a UTF-8 sequence: back up to the byte that starts the character.
    while (cut > at + 1 && (line[cut] & 0xC0) == 0x80) cut--;
    out += line.substr(at, cut - at) + "\r\n ";
    at = cut;
    room = 74;  // the blank in front counts
  }
  out += line.substr_from(at);
  return out;
}

// The result goes unescaped into MAILTO lines and is handed to the mailer as the recipient, so the
// character tests below are what keeps an entry from adding a property or header.
str plain_mail_address(str const& text) {
  str address = text.trim(trim_set);
  int open = address.find_char('<');
  if (open >= 0) {
    int close = address.find_char('>', open);
    if (close < 0) return str();
    address = address.substr(open + 1, close - open - 1).trim(str(" \t"));
  }
  int at = address.find_char('@');
  // Demands exactly one "@" with something on both sides of it: "@b", "a@" and "a@b@c" all give an
  // empty result.
  if (at <= 0 || at == address.length() - 1 || address.find_char('@', at + 1) >= 0)
    return str();
  for (int i = 0; i < address.length(); i++) {
    unsigned char c = address[i];
    if (c <= ' ' || c == 0x7F || c == ';' || c == ',' || c == '"' || c == '<' || c == '>' ||
        c == '(' || c == ')' || c == '\\' || c == ':')
      return str();
  }
  return address;
}

// The hashed text is domain, room, row id and start joined by colons. Download and mail both take
// it from here, so they carry the same UID as long as those four values are unchanged.
str conference_event_uid(int schedule) {
  int room = schedule_value(schedule, "id").to_int();
  int moderator = schedule_value(schedule, "moderator").to_int();
  str text = str_format("%s:%d:%d:%s", domain_name(user_domain(moderator)), room, schedule,
                        schedule_value(schedule, "start"));
  return md5_hex(text).to_upper();
}

str send_conference_invitation(int schedule) {
  if (!schedules.has_row(schedule) || !describable(schedule)) return str();
  booking_text booking(schedule, false);
  // The downloaded text carries the participant PIN, even though the moderator fetches it; the
  // chair PIN appears only in the mail to the moderator's address.
  booking.variables[str("pin")] = schedule_value(schedule, "upin");
  booking.variables[str("role")] = str("user");
  str expanded = expand_template(booking.domain, booking.variables);
  return booking.head(false, str()) + worded_lines(expanded) + booking.tail();
}

// Works in two passes: the first collects all recipients, because every mail lists all attendees,
// and the second words and queues one mail for each. Head and tail are the same for all of them.
void send_conference_request(int schedule) {
  if (!schedules.has_row(schedule)) return;
  std::vector<str> entries = email_entries(schedule);
  if (entries.empty() || !describable(schedule)) return;
  booking_text booking(schedule, true);
  str attendees;
  std::vector<std::pair<str, int>> recipients;
  for (str const& entry : entries) {
    int account = 0;
    str address = recipient_address(booking.domain, entry, account);
    // One refused entry is logged and left out; the others still get their mail.
    if (address.is_empty()) {
      app_log(5, str_format("Conference: Invitation address %s refused", entry));
      continue;
    }
    // The chair is recognised by address, not by account. An empty moderator address cannot match,
    // because empty recipients were skipped above.
    bool chair = address == booking.moderator_address;
    add_line(attendees, str_format("ATTENDEE;ROLE=%S;RSVP=FALSE:MAILTO:%s",
                                   chair ? "CHAIR" : "REQ-PARTICIPANT", address));
    recipients.push_back({address, account});
  }
  str head = booking.head(true, attendees), tail = booking.tail();
  if (call_apps.mail_to_address == nullptr) return;
  for (auto const& [address, account] : recipients) {
    bool chair = address == booking.moderator_address;
    // A fresh copy for each recipient keeps one reader's PIN, role and language out of the next
    // mail.
    std::map<str, str> variables = booking.variables;
    variables[str("pin")] = schedule_value(schedule, chair ? "mpin" : "upin");
    variables[str("role")] = str(chair ? "moderator" : "user");
    variables[str("lang")] = account != 0 ? user_web_language(account) : booking.room_language;
    str expanded = expand_template(booking.domain, variables);
    str subject = header_value(expanded, str("SUBJECT"), ':', trim_set);
    (void)call_apps.mail_to_address(booking.domain, address, subject,
                                    str("text/calendar; method=REQUEST;\r\n charset=\"utf-8\""),
                                    str("8bit"), head + worded_lines(expanded) + tail);
  }
}

void send_conference_statistics(conference_call const& call, int account) {
  if (extension_value(account, str("email_address")).trim(trim_set).is_empty()) return;
  if (call_apps.load_mail_template == nullptr || call_apps.expand_mail_template == nullptr ||
      call_apps.mail_to_account == nullptr)
    return;
  // The participants are the call rows that share this room in ivr_user and this key in ivr_var4.
  // Both are needed, since a room may have several bookings with different keys.
  int room = calls.get(call.row, str("ivr_user")).to_int();
  str zone = account_zone(account);
  str rows;
  for (int r : calls.select_pair(str("ivr_user"), str(room, 0), str("ivr_var4"),
                                 call.conference_key, no_limit, 0, false)) {
    // ivr_var5 holds milliseconds; the time is shown in the zone of the account that gets the
    // mail, not the caller's.
    int64_t joined = static_cast<int64_t>(
        ms_timestamp::from_text(calls.get(r, str("ivr_var5"))).value / 1000);
    str words = local_time_words(joined, zone);
    str time = words.word(3, str(" "));
    str when = str_format("%s/%s/%s %s", words.word(0, str(" ")), words.word(1, str(" ")),
                          words.word(2, str(" ")), time);
    str who = name_addr(calls.get(r, str("from"))).uri().user();
    // The caller chose the name its phone sends: it must not become markup in the mail.
    rows += str_format("<tr><td>%s</td><td>%s</td>\r\n", when, escape_html(who));
  }
  std::map<str, str> variables;
  variables[str("conference")] = user_name(room);
  variables[str("participants")] = rows;
  variables[str("user")] = str(account, 0);
  variables[str("lang")] = user_web_language(account);
  str page = call_apps.expand_mail_template(
      call_apps.load_mail_template(user_domain(account), str("email_confstat.htm")), variables,
      str("email_confstat.htm"));
  // The subject is read from the expanded page, so variables used in the template's title are
  // already filled in.
  str subject = page_title(page);
  (void)call_apps.mail_to_account(account, subject, str("text/html;charset=\"utf-8\""),
                                  str("base64"), base64_encode(utf8_to_char_refs(page), 18));
}
