// Conference bookings: times as people type them (12-hour rules, two-digit years, daylight
// saving), the refusals, the stored row, the list with its expiry and order, the room selection,
// and the iCalendar texts (escaping, folding, one UID) with their mails.
#include <map>

#include "apps/groups/conference_invitations.h"
#include "apps/groups/group_calls.h"
#include "apps/groups/scheduled_conferences.h"
#include "callctl/call_applications.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "store/service_hooks.h"
#include "system/time_zone.h"
#include "tests/apps/groups/booking_fixture.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// One mail as the booking code handed it to the mail service. The fields are kept as std::string
// so that a test can search and compare them after the call has returned.
struct mail {
  std::string to, subject, type, encoding, body;
};
// The list is a function-local static, so it outlives a single test. SetUp empties it, and without
// that mails()[0] could belong to an earlier test.
std::vector<mail>& mails() {
  static std::vector<mail> all;
  return all;
}
// Stands in for the mail service and reports success for each mail, so no test here covers a
// failed delivery. The fields are stored in argument order, which matches the member order of
// mail.
bool capture_mail(int, str const& to, str const& subject, str const& type, str const& encoding,
                  str const& body) {
  mails().push_back({text_of(to), text_of(subject), text_of(type), text_of(encoding), text_of(body)});
  return true;
}
// The template as its expansion gives it, without the dictionary.
str fixed_template(int, str const&) {
  // The name appears in two lines on purpose. The SUBJECT line ends up as the plain mail subject,
  // the SUMMARY line as escaped calendar text, and the booking test compares both.
  return s("SUBJECT: Invitation {ssi variable name}\nSUMMARY: {ssi variable name}\n"
           "DESCRIPTION: Dial {ssi variable number}, PIN {ssi variable pin} ({ssi variable role})\n"
           "LOCATION: {ssi variable room}\n");
}
// Replaces the tag of each variable with its value. With name = "Weekly", "{ssi variable name}"
// becomes "Weekly". The inner loop repeats until find returns a negative position, so a tag used
// twice in the template is replaced in both places. A tag without a variable stays in the text and
// would show up in a failing comparison.
str expand(str const& text, std::map<str, str>& variables, str const&) {
  str out = text;
  for (auto const& [name, value] : variables) {
    str tag = str("{ssi variable ") + name + "}";
    for (int at; (at = out.find(tag)) >= 0;)
      out = out.left(at) + value + out.substr_from(at + tag.length());
  }
  return out;
}

// Fixture with one scheduled room (80) and a second conference room (82) that is never made
// scheduled. Mails, template and expansion go through the three functions above, so a test sees
// exactly what a booking would send.
class bookings : public booking_test::booking_fixture {
protected:
  int room = 0, open_room = 0;

  void SetUp() override {
    // The base comes first, because the accounts and settings below are written into the state it
    // prepares.
    booking_fixture::SetUp();
    use_booking_services(capture_mail, fixed_template, expand);
    // One day in seconds. The list test sets an end 90000 seconds back, which is 3600 past this
    // limit.
    store_setting(setting::conf_expiry, s("86400"));
    store_setting(setting::html_calendar, s("img/calendar.gif"));
    store_setting(setting::html_speaker_transparent, s("img/speaker.gif"));
    room = account(a, "80", "conferences");
    open_room = account(a, "82", "conferences");
    // The id column of a user row is the number of its row in the table of its type, here
    // conferences, and not the account number held in room.
    int r = users.get(room, s("id")).to_int();
    conferences.set(r, s("type"), s("scheduled"));
    // The markup characters are there for the room selection test, which expects them escaped.
    conferences.set(r, s("name"), s("Board & <Staff>"));
    conferences.set(r, s("length"), s("4"));
    set_extension(alice, "email_address", "Alice <alice@a.example>");
    set_extension(bob, "email_address", "bob@a.example");
    mails().clear();
  }
  void TearDown() override {
    for (setting n : {setting::conf_expiry, setting::html_calendar, setting::html_speaker_transparent})
      store_setting(n, str());
    booking_fixture::TearDown();
  }
  // Books room 80 in Alice's name and returns the new row, or 0 if nothing was stored. The lock is
  // held until the return, so the tests call this before they take pbx_mutex themselves.
  int book(char const* date, char const* start, char const* end, char const* title = "Weekly",
           char const* emails = "", char const* record = "") {
    mutex_guard hold(pbx_mutex);
    // The id the next row will get, read before the call. The booking succeeded exactly when a row
    // with this id exists afterwards.
    int before = schedules.next_id();
    create_scheduled_conference(str(alice, 0), s("80"), s(date), s(start), s(end), s(title),
                                s(emails), s(record));
    return schedules.has_row(before) ? before : 0;
  }
  static std::string cell_of(int b, char const* column) {
    return text_of(schedules.get(b, s(column)));
  }
  // Expected values are given in GMT, so they don't depend on the zone rules being tested.
  static uint32_t utc(int y, int mo, int d, int h, int mi) {
    return local_time_to_utc(s("GMT"), y, mo, d, h, mi, 0);
  }
};

// Berlin is UTC+1 in winter, +2 in summer; the 12-hour rules and refusals.
TEST_F(bookings, times_read_as_people_mean_them) {
  // A date without a year is expected to fall in the current year of the zone, so this one value
  // can't be a constant.
  int year = local_time_fields(uint32_t(now_seconds()), s("Europe/Berlin")).year;
  struct entry {
    char const* date;
    char const* time;
    // Zero means refused. "12:30 AM" is half past midnight, 00:30 in Berlin, and so 23:30 GMT of
    // the day before. "12:30" without a suffix is just after noon. With a suffix only the hours 1
    // to 12 count, which rules out "13:00 PM" and "0:30 AM".
    uint32_t expected;
  } const cases[] = {
      {"12/24/26", "9:30", utc(2026, 12, 24, 8, 30)},
      {"12/24/2026", "9:30 AM", utc(2026, 12, 24, 8, 30)},
      {"12/24/26", "9:30 PM", utc(2026, 12, 24, 20, 30)},
      {"12/24/26", "9:30p", utc(2026, 12, 24, 20, 30)},
      {"12/24/26", "12:30 AM", utc(2026, 12, 23, 23, 30)},
      {"12/24/26", "12:30 PM", utc(2026, 12, 24, 11, 30)},
      {"12/24/26", "12:30", utc(2026, 12, 24, 11, 30)},
      {"7/1/27", "14:00:30", utc(2027, 7, 1, 12, 0) + 30},  // summer time
      {"12/24", "10:00", utc(year, 12, 24, 9, 0)},
      {"12/24/26", "25:00", 0},
      {"12/24/26", "13:00 PM", 0},
      {"12/24/26", "0:30 AM", 0},
      {"12/24/26", "9:61", 0},
      {"13/24/26", "9:00", 0},
      {"12/24/26", "", 0},
      {"12", "9:00", 0},
      {"12/24/1999", "9:00", 0},
  };
  mutex_guard hold(pbx_mutex);
  for (auto const& c : cases)
    EXPECT_EQ(parse_conference_time(s("Europe/Berlin"), s(c.date), s(c.time)), c.expected)
        << c.date << " " << c.time;
  // An empty date is today in the zone.
  local_time today = local_time_fields(uint32_t(now_seconds()), s("Europe/Berlin"));
  EXPECT_EQ(parse_conference_time(s("Europe/Berlin"), str(), s("23:59")),
            local_time_to_utc(s("Europe/Berlin"), today.year, today.month, today.day, 23, 59, 0));
}

TEST_F(bookings, a_booking_stores_two_fresh_pins_and_mails_the_invitations) {
  // The recipients are separated by semicolons. Empty entries and surrounding blanks are skipped,
  // and an extension number stands for the address stored with it. CR and LF in the title each
  // turn into a blank, hence the two blanks expected in the name.
  int b = book("12/24/26", "9:30", "10:30 AM", "Plans, budget; and\r\nmore",
               "40; bob@a.example;;  41 ");
  ASSERT_NE(b, 0);
  EXPECT_EQ(cell_of(b, "id"), std::to_string(room));
  EXPECT_EQ(cell_of(b, "moderator"), std::to_string(alice));
  EXPECT_EQ(cell_of(b, "name"), "Plans, budget; and  more");
  EXPECT_EQ(cell_of(b, "start"), std::to_string(utc(2026, 12, 24, 8, 30)));
  EXPECT_EQ(cell_of(b, "end"), std::to_string(utc(2026, 12, 24, 9, 30)));
  EXPECT_EQ(cell_of(b, "upin").size(), 4u);
  EXPECT_EQ(cell_of(b, "mpin").size(), 4u);
  EXPECT_NE(cell_of(b, "upin"), cell_of(b, "mpin"));
  // 40 is Alice, the moderator: the chair PIN; bob's address and 41 (bob again) the other PIN.
  ASSERT_EQ(mails().size(), 3u);
  EXPECT_EQ(mails()[0].to, "alice@a.example");
  EXPECT_NE(mails()[0].body.find("PIN " + cell_of(b, "mpin") + " (moderator)"), std::string::npos);
  EXPECT_EQ(mails()[1].to, "bob@a.example");
  EXPECT_NE(mails()[1].body.find("PIN " + cell_of(b, "upin") + " (user)"), std::string::npos);
  // The line break is a folded header: the blank after CRLF continues the same header line.
  EXPECT_EQ(mails()[0].type, "text/calendar; method=REQUEST;\r\n charset=\"utf-8\"");
  EXPECT_EQ(mails()[0].encoding, "8bit");
  EXPECT_EQ(mails()[0].subject, "Invitation Plans, budget; and  more");
  std::string const& body = mails()[0].body;
  EXPECT_NE(body.find("ORGANIZER:MAILTO:alice@a.example\r\n"), std::string::npos);
  EXPECT_NE(body.find("ATTENDEE;ROLE=CHAIR;RSVP=FALSE:MAILTO:alice@a.example\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("ATTENDEE;ROLE=REQ-PARTICIPANT;RSVP=FALSE:MAILTO:bob@a.example\r\n"),
            std::string::npos);
  // Comma and semicolon are escaped in calendar text only; the subject checked above keeps them
  // plain.
  EXPECT_NE(body.find("SUMMARY:Plans\\, budget\\; and  more\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("DTSTART:20261224T083000Z\r\n"), std::string::npos);
  // One UID for the booking, in every mail and in the download; no PIN in it.
  std::string uid = "UID:" + text_of(conference_event_uid(b)) + "\r\n";
  for (mail const& m : mails()) EXPECT_NE(m.body.find(uid), std::string::npos);
  mutex_guard hold(pbx_mutex);
  std::string download = text_of(send_conference_invitation(b));
  EXPECT_NE(download.find(uid), std::string::npos);
  // The download publishes the event and lists no attendees, while the mails carry method REQUEST
  // and name them.
  EXPECT_NE(download.find("METHOD:PUBLISH\r\n"), std::string::npos);
  EXPECT_EQ(download.find("ATTENDEE"), std::string::npos);
  EXPECT_NE(download.find("PIN " + cell_of(b, "upin")), std::string::npos);
}

TEST_F(bookings, refusals_store_nothing) {
  struct entry {
    char const* date;
    char const* start;
    char const* end;
    // A comma doesn't separate recipients, so the first such entry is one bad address. One bad
    // entry refuses the whole booking, and even a bracketed address is not accepted here.
    char const* emails;
  } const cases[] = {
      {"12/24/26", "10:00", "9:00", ""},         // end before start
      {"12/24/26", "10:00", "10:00", ""},        // end equal to start
      {"12/24/26", "25:00", "26:00", ""},        // no such hours
      {"12/24/26", "9:00", "10:00", "x@y.z, evil@w.x"},
      {"12/24/26", "9:00", "10:00", "x@y.z\r\nBcc: evil@w.x"},
      {"12/24/26", "9:00", "10:00", "<a@b.c>"},
      {"12/24/26", "9:00", "10:00", "nobody"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(book(c.date, c.start, c.end, "t", c.emails), 0) << c.start << " " << c.emails;
  }
  mutex_guard hold(pbx_mutex);
  // Date and times are valid in these three calls, so the refusal must come from the room (82 is
  // not scheduled, 99 is not set up here) or from the user 0.
  create_scheduled_conference(str(alice, 0), s("82"), s("12/24/26"), s("9:00"), s("10:00"), s("t"),
                              str(), str());
  create_scheduled_conference(str(alice, 0), s("99"), s("12/24/26"), s("9:00"), s("10:00"), s("t"),
                              str(), str());
  create_scheduled_conference(s("0"), s("80"), s("12/24/26"), s("9:00"), s("10:00"), s("t"), str(),
                              str());
  // The three direct calls return nothing that is checked, so the empty table is the proof for
  // them. No mail may have gone out either.
  EXPECT_EQ(schedules.size(), 0);
  EXPECT_TRUE(mails().empty());
}

// The list: ordered by start, two bookings with one start both shown, finished ones deleted
// after conf_expiry unless recorded, texts escaped.
TEST_F(bookings, list_orders_by_start_and_deletes_expired_bookings) {
  // Next year's Christmas Eve: a day already past would have its bookings expired by now.
  int year = local_time_fields(uint32_t(now_seconds()), s("Europe/Berlin")).year + 1;
  // The year has four digits because the same text is compared with the date printed in the list.
  std::string day = "12/24/" + std::to_string(year);
  char const* date = day.c_str();
  // The latest booking is made first, so the expected order can't come from the order of creation.
  // Early and Same start share 9:00 and are expected in the order they were booked.
  int late = book(date, "11:00", "12:00", "Late <b>");
  int early = book(date, "9:00", "10:00", "Early");
  int same = book(date, "9:00", "9:30", "Same start");
  int kept = book(date, "8:00", "8:30", "Recorded", "", "true");
  ASSERT_TRUE(late && early && same && kept);
  int64_t now = now_seconds();
  // The end is written straight into the row, since a booking that ends before its start would be
  // refused. The start stays at 8:00 next year, which puts this row first in the list.
  schedules.set(kept, s("end"), str(unsigned(now - 90000), 0));
  int expired = book(date, "7:00", "8:00", "Old");
  schedules.set(expired, s("end"), str(unsigned(now - 90000), 0));
  mutex_guard hold(pbx_mutex);
  // Building the list also deletes expired bookings: five are stored, four come back. The links
  // keep only the page name, without the leading slash and the old query.
  std::vector<str> rows = scheduled_conference_rows(s("/mycalendar.htm?x=1"), str(alice, 0));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(text_of(rows[0]).find("Recorded (R)"), std::string::npos);
  EXPECT_NE(text_of(rows[1]).find("Early"), std::string::npos);
  EXPECT_NE(text_of(rows[2]).find("Same start"), std::string::npos);
  EXPECT_NE(text_of(rows[3]).find("Late &#60;b&#62;"), std::string::npos);
  EXPECT_NE(text_of(rows[1]).find("<TD>" + day + " 09:00:00</TD>"), std::string::npos) << text_of(rows[1]);
  EXPECT_NE(text_of(rows[1]).find("href=\"mycalendar.htm?delete_conf=" + std::to_string(early) +
                                  "\"><IMG src=$d>"),
            std::string::npos);
  EXPECT_FALSE(schedules.has_row(expired));
  EXPECT_TRUE(schedules.has_row(kept));
}

TEST_F(bookings, room_selection_offers_the_scheduled_rooms) {
  mutex_guard hold(pbx_mutex);
  // Room 82 is missing because it is not scheduled. Where no room can be offered, as for Carol
  // below, the third argument is escaped and becomes the only option, with the value "-".
  EXPECT_EQ(text_of(conference_select_html(alice, s("room"), s("none"))),
            "<SELECT id=\"room\" name=\"room\" class=\"cselectText\">\r\n"
            "<OPTION value=\"80\">Board &#38; &#60;Staff&#62; (80)</OPTION>\r\n</SELECT>\r\n");
  EXPECT_EQ(text_of(conference_select_html(carol, s("room"), s("<none>"))),
            "<SELECT id=\"room\" name=\"room\" class=\"cselectText\">\r\n"
            "<OPTION value=\"-\">&#60;none&#62;</OPTION>\r\n</SELECT>\r\n");
}

TEST(ical_text, escapes_and_folds_as_rfc5545_asks) {
  // CRLF gives one \n, and so does a lone LF or a lone CR.
  EXPECT_EQ(text_of(ical_escape(s("a,b;c\\d\r\ne\nf\rg"))), "a\\,b\\;c\\\\d\\ne\\nf\\ng");
  // Folding: 75 octets per line, continuation lines start with one blank, UTF-8 kept whole.
  std::string line = "DESCRIPTION:" + std::string(100, 'x');
  std::string folded = text_of(ical_fold(s(line)));
  // The line has 12 + 100 = 112 octets, so it folds once, into 75 and 37.
  EXPECT_EQ(folded, line.substr(0, 75) + "\r\n " + line.substr(75));
  std::string umlauts = "SUMMARY:";
  // Each of these characters takes two octets after the 8 of "SUMMARY:". A cut at 75 would split
  // the 34th, so the fold has to come at 74 or earlier.
  for (int i = 0; i < 60; i++) umlauts += "\xc3\xa4";
  std::string f = text_of(ical_fold(s(umlauts)));
  std::string unfolded;
  size_t from = 0;
  // Takes the text apart at each fold and joins the pieces again. The step of 3 skips CR, LF and
  // the blank.
  for (size_t at; (at = f.find("\r\n ", from)) != std::string::npos; from = at + 3) {
    EXPECT_LE(at - from, 75u);
    // In UTF-8 an octet of the form 10xxxxxx continues a character, so it must not be the first
    // one after the blank.
    EXPECT_NE(uint8_t(f[at + 3]) & 0xC0, 0x80) << "a continuation line starts inside a character";
    unfolded += f.substr(from, at - from);
  }
  unfolded += f.substr(from);
  EXPECT_EQ(unfolded, umlauts);
  EXPECT_EQ(text_of(ical_utc_time(s("1709647629"))), "20240305T140709Z");
  // Text that is no number counts as 0, the start of the epoch.
  EXPECT_EQ(text_of(ical_utc_time(s("x"))), "19700101T000000Z");
}

TEST(ical_text, plain_addresses_only) {
  struct entry {
    char const* text;
    // Empty means refused. Blanks and line breaks around an address are trimmed, but inside it
    // they refuse the text, so no further header line can follow an address.
    char const* address;
  } const cases[] = {
      {"a@b.c", "a@b.c"},          {"Ann <a@b.c>", "a@b.c"},   {" a@b.c\r\n", "a@b.c"},
      {"a@b.c\r\nBcc: x@y", ""},   {"a,b@c.d", ""},            {"a@b;c", ""},
      {"no-at", ""},               {"@b.c", ""},               {"a@", ""},
      {"a@b@c", ""},               {"a b@c.d", ""},            {"a@b.c:x", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(text_of(plain_mail_address(s(c.text))), c.address) << c.text;
}

}  // namespace
