// Conference invitations as calendar programs and mail servers see them: a booking made here
// (the booking is called directly; its web form comes later) spools one REQUEST mail per
// address, the running exchange delivers them to python3's aiosmtpd, and python3's icalendar
// reads every invitation and the PUBLISH download: the title with commas, semicolons and a
// line end, the time, the recipient's PIN and one UID, all intact after unfolding.
#include <dirent.h>

#include "apps/groups/conference_invitations.h"
#include "apps/groups/group_calls.h"
#include "apps/groups/scheduled_conferences.h"
#include "callctl/call_applications.h"
#include "core/setting_values.h"
#include "records/mail_spool.h"
#include "records/mail_template.h"
#include "store/service_hooks.h"
#include "system/time_zone.h"
#include "tests/apps/groups/booking_fixture.h"
#include "tests/callctl/callctl_fixture.h"
#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"

using namespace callctl_test;

namespace {

// Prints, for one calendar file, the values a calendar program takes from it.
std::string const reader = R"(import sys, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())
print('METHOD=%s' % cal.get('method'))
for event in cal.walk('VEVENT'):
    print('SUMMARY=%s' % event.get('summary'))
    print('LOCATION=%s' % event.get('location'))
    print('DESCRIPTION=%s' % event.get('description'))
    print('DTSTART=%s' % event.decoded('dtstart').strftime('%Y-%m-%d %H:%M:%S %Z'))
    print('DTEND=%s' % event.decoded('dtend').strftime('%Y-%m-%d %H:%M:%S %Z'))
    print('UID=%s' % event.get('uid'))
    attendees = event.get('attendee') or []
    if not isinstance(attendees, list):
        attendees = [attendees]
    print('ATTENDEES=%d' % len(attendees))
)";

std::string value_of(std::string const& text, std::string const& name) {
  size_t at = text.find(name + "=");
  if (at == std::string::npos) return "(none)";
  size_t end = text.find('\n', at);
  return text.substr(at + name.size() + 1, end - at - name.size() - 1);
}

class conference_invitations : public booking_test::booking_fixture {
protected:
  void SetUp() override {
    booking_fixture::SetUp();
    use_booking_services(mail_to_address, load_mail_template, expand_mail_template);
    store_setting(setting::email_global, s("true"));
    store_setting(setting::email_from, s("PBX <pbx@localhost>"));
  }
  void TearDown() override {
    store_setting(setting::email_global, str());
    store_setting(setting::email_from, str());
    booking_fixture::TearDown();
  }
};

TEST_F(conference_invitations, calendars_read_the_invitations_and_the_download_intact) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  if (!smtp_sink_test::smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  if (test_support::run_command("/usr/bin/python3 -c 'import icalendar' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-icalendar is not installed";
  int room = account(a, "80", "conferences");
  int r = users.get(room, s("id")).to_int();
  conferences.set(r, s("type"), s("scheduled"));
  conferences.set(r, s("name"), s("Board, East; 3rd floor"));
  set_extension(alice, "email_address", "Alice <alice@a.example>");
  set_extension(bob, "email_address", "bob@a.example");
  // A title of 100 characters with commas and semicolons: folded, escaped and read back whole.
  std::string const title =
      "Plans, budget; and the long list of what the team wants to do over the next year, "
      "really";
  // July 1st of next year, in summer time, written with a two-digit year as people type it.
  int const year = local_time_fields(uint32_t(now_seconds()), s("Europe/Berlin")).year + 1;
  std::string const date = "7/1/" + std::to_string(year % 100);
  std::string const day = std::to_string(year) + "-07-01 ";
  {
    mutex_guard hold(pbx_mutex);
    create_scheduled_conference(str(alice, 0), s("80"), s(date.c_str()), s("2:30 PM"), s("15:45"),
                                s(title), s("40;bob@a.example;carol@c.example"), str());
  }
  ASSERT_EQ(schedules.size(), 1);
  int booking = schedules.first_row();
  std::string const upin = text_of(schedules.get(booking, s("upin")));
  std::string const mpin = text_of(schedules.get(booking, s("mpin")));
  std::string download;
  {
    mutex_guard hold(pbx_mutex);
    download = text_of(send_conference_invitation(booking));
  }
  // The spooled mails go to the exchange's folder; it delivers them when it starts.
  std::vector<std::pair<std::string, std::string>> files;
  if (DIR* d = ::opendir("spool")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.')
        files.push_back({std::string("spool/") + e->d_name,
                         test_support::read_file(std::string("spool/") + e->d_name)});
    ::closedir(d);
  }
  ASSERT_EQ(files.size(), 4u) << "index and three mails";
  smtp_sink_test::smtp_sink sink;
  std::string const scratch = test_support::scratch_dir("conference_invitations_sink");
  ASSERT_TRUE(sink.start(scratch));
  softphone_test::exchange pbx;
  ASSERT_TRUE(pbx.start("conference_invitations", sink.settings() +
                                                      "<smtp_starttls>false</smtp_starttls>",
                        "", files))
      << pbx.log().substr(0, 3000);
  test_support::write_file(scratch + "/read_calendar.py", reader);
  test_support::write_file(scratch + "/download.ics", download);
  std::string published;
  test_support::run_command("/usr/bin/python3 " + scratch + "/read_calendar.py " + scratch +
                                "/download.ics 2>&1",
                            &published);
  EXPECT_EQ(value_of(published, "METHOD"), "PUBLISH") << published;
  EXPECT_EQ(value_of(published, "SUMMARY"), title);
  EXPECT_EQ(value_of(published, "LOCATION"), "Board, East; 3rd floor (80)");
  // 2:30 PM in Berlin in summer is 12:30 UTC.
  EXPECT_EQ(value_of(published, "DTSTART"), day + "12:30:00 UTC");
  EXPECT_EQ(value_of(published, "DTEND"), day + "13:45:00 UTC");
  std::string const uid = value_of(published, "UID");
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(uid.find(upin), std::string::npos);

  struct expected_mail {
    char const* to;
    std::string pin;
  } const expected[] = {{"alice@a.example", mpin}, {"bob@a.example", upin},
                        {"carol@c.example", upin}};
  for (auto const& e : expected) {
    int n = sink.wait_for_number(std::string("RCPT TO:") + e.to + "\n", 20000);
    ASSERT_GT(n, 0) << e.to << "\n" << pbx.log().substr(0, 6000);
    std::string const calendar = scratch + "/invitation-" + std::to_string(n) + ".ics";
    test_support::write_file(calendar, sink.parsed(n, "part-1"));
    std::string got;
    test_support::run_command("/usr/bin/python3 " + scratch + "/read_calendar.py " + calendar + " 2>&1",
                              &got);
    EXPECT_EQ(value_of(got, "METHOD"), "REQUEST") << got;
    EXPECT_EQ(value_of(got, "SUMMARY"), title) << e.to;
    EXPECT_EQ(value_of(got, "UID"), uid) << e.to;
    EXPECT_EQ(value_of(got, "DTSTART"), day + "12:30:00 UTC");
    EXPECT_EQ(value_of(got, "ATTENDEES"), "3");
    EXPECT_NE(value_of(got, "DESCRIPTION").find(e.pin), std::string::npos) << got;
    EXPECT_EQ(sink.parsed(n, "types"), "text/calendar\n");
  }
  int invitations = 0;
  for (std::string const& m : sink.mails())
    if (m.find("text/calendar") != std::string::npos) invitations++;
  EXPECT_EQ(invitations, 3);  // besides the exchange's own "System start" notice
}

}  // namespace
