// The user's form actions on the running exchange with real softphones: extension 100 logs in
// on the web (python3's urllib) and sends an instant message to 101, which a registered baresip
// shows; 101 (no mailbox) adds a contact on its phones page, which lists it beside its phone,
// then clears its registrations there, and a call from 100 to 101 no longer rings its phone but
// gets 480; the administrator ends a call between two baresips as the hang-up link of the live
// call view does, and both phones get a BYE; a conference booked on 100's personal page mails
// its invitation with the participant PIN to an aiosmtpd server.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

// Shared by all the tests here. The web_pass values are the passwords that post_forms passes for
// 100 and 101. mb_enable is false for 101 because the first test expects an unanswered call to end
// in 480, which a mailbox taking the call would prevent.
std::string const rows =
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100</Column>"
    "</SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"web_pass\">pw101</Column><Column name=\"mb_enable\">false</Column>"
    "</SetEntry>\n";

// Returns what the script printed, stdout and stderr together. Its exit status is dropped, so a
// failed login or post shows only in the text and callers must look for a line such as "posted
// usr_index.htm 200". The forms go into a shell command as they stand: an argument holding ? or &
// needs its own single quotes, or the shell would cut the command at the first &. Several forms
// are separated by spaces, and timeout ends a stuck script after 60 seconds.
std::string post_forms(exchange const& pbx, std::string const& account,
                       std::string const& password, std::string const& forms) {
  std::string out;
  (void)test_support::run_command(
      "timeout 60 python3 " + test_support::source_path("interop/data/web_post_forms.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " " + account + " " + password +
          " " + forms + " 2>&1",
      &out);
  return out;
}

TEST(user_actions_daemon, message_from_the_web_and_registrations_cleared) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  // GTEST_SKIP returns from the test body, so the first missing program skips the whole test.
  for (char const* program : {"baresip", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  // Declared before the softphones and therefore destroyed after them, so the exchange outlives
  // the phones that use it.
  exchange pbx;
  ASSERT_TRUE(pbx.start("user_actions_daemon", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        rows))
      << pbx.log().substr(0, 3000);
  softphone sender, receiver;
  ASSERT_TRUE(receiver.start(pbx, "101")) << receiver.output().substr(0, 3000);
  ASSERT_TRUE(sender.start(pbx, "100")) << sender.output().substr(0, 3000);

  // In form encoding + stands for a space: im_dest carries the two names 101 and nobody, and the
  // text arrives as "hello from the web". The name without an account must not keep the message
  // from 101.
  std::string out = post_forms(pbx, "100@localhost", "pw100",
                               "'usr_index.htm?sendim=Send&im_dest=101+nobody&im_msg=hello+from+the+web'");
  EXPECT_NE(out.find("posted usr_index.htm 200"), std::string::npos) << out;
  // Delivery is asynchronous to the web answer, so this polls up to 200 times at 50 ms, about 10
  // seconds, and stops as soon as the text shows.
  for (int i = 0; i < 200 && receiver.output().find("hello from the web") == std::string::npos; i++)
    ::usleep(50000);
  std::string heard = receiver.output();
  EXPECT_NE(heard.find("hello from the web"), std::string::npos)
      << heard.substr(0, 4000) << pbx.log().substr(0, 6000);
  EXPECT_NE(heard.find("Subject: IM"), std::string::npos) << heard.substr(0, 4000);

  // 101 adds a contact on its phones page, which then lists it beside the phone's binding;
  // clearing empties the list.
  out = post_forms(pbx, "101@localhost", "pw101",
                   "'usr_status.htm?addreg=Add&contact=sip:101@192.0.2.9:5070' get:usr_status.htm");
  EXPECT_NE(out.find("posted usr_status.htm 200"), std::string::npos) << out;
  // The searches below start at the list itself, so an address printed earlier in the output
  // cannot satisfy them.
  size_t listed = out.find("id=\"registrations\"");
  ASSERT_NE(listed, std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("sip:101@192.0.2.9:5070", listed), std::string::npos) << out.substr(0, 6000);
  EXPECT_NE(out.find("baresip", listed), std::string::npos) << out.substr(0, 6000);
  out = post_forms(pbx, "101@localhost", "pw101", "'usr_status.htm?clearreg=true' get:usr_status.htm");
  EXPECT_NE(out.find("posted usr_status.htm 200"), std::string::npos) << out;
  listed = out.find("id=\"registrations\"");
  // This has to stop the test: a search starting at npos finds nothing, so the check below that
  // the address is absent would pass without any list on the page.
  ASSERT_NE(listed, std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("192.0.2.9", listed), std::string::npos) << out.substr(0, 6000);
  EXPECT_NE(out.find("id=\"cleared\""), std::string::npos) << out.substr(0, 6000);
  // 101 no longer rings, and without a mailbox the caller gets 480.
  sender.command("dial", "sip:101@localhost");
  // Allows up to 300 rounds of 50 ms, about 15 seconds, for the final answer.
  for (int i = 0; i < 300 && sender.output().find("SIP/2.0 480") == std::string::npos; i++)
    ::usleep(50000);
  EXPECT_NE(sender.output().find("SIP/2.0 480"), std::string::npos)
      << sender.output().substr(0, 6000) << pbx.log().substr(0, 8000);
  // Checked only after the wait for the 480, because a count of zero taken while the call was
  // still being set up would prove nothing.
  EXPECT_EQ(receiver.occurrences("CALL_INCOMING"), 0) << receiver.output().substr(0, 4000);
  sender.command("hangup");
}

TEST(user_actions_daemon, a_call_ended_from_the_call_list_hangs_up_both_phones) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  for (char const* program : {"baresip", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("user_actions_drop", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        rows))
      << pbx.log().substr(0, 3000);
  softphone caller, callee;
  ASSERT_TRUE(callee.start(pbx, "101")) << callee.output().substr(0, 3000);
  ASSERT_TRUE(caller.start(pbx, "100")) << caller.output().substr(0, 3000);
  caller.command("dial", "sip:101@localhost");
  // Asserted rather than expected, since accept needs a call that is already ringing.
  ASSERT_TRUE(callee.wait_for("CALL_INCOMING", 20000));
  callee.command("accept");
  // The call has to be up before the script runs, so that there is an established call to end and
  // both phones have a dialog to close.
  ASSERT_TRUE(caller.wait_for("CALL_ESTABLISHED", 20000));
  std::string out;
  (void)test_support::run_command(
      "timeout 60 python3 " + test_support::source_path("interop/data/web_drop_call.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " admin '' reg_calls.htm 2>&1",
      &out);
  // The exit status is ignored here too; the printed word is the sign that the script ended a
  // call.
  EXPECT_NE(out.find("dropped "), std::string::npos) << out;
  // Waiting for both phones to close also lets their output fill up before bye_received reads it.
  EXPECT_TRUE(caller.wait_for("CALL_CLOSED", 20000)) << caller.output().substr(0, 4000);
  EXPECT_TRUE(callee.wait_for("CALL_CLOSED", 20000)) << callee.output().substr(0, 4000);
  auto bye_received = [](softphone const& phone) {
    std::string const text = phone.output();
    size_t at = text.find("-> 127.0.0.1");
    for (; at != std::string::npos; at = text.find("-> 127.0.0.1", at + 1))
      if (text.compare(text.find('\n', at) + 1, 4, "BYE ") == 0) return true;
    return false;
  };
  EXPECT_TRUE(bye_received(caller)) << caller.output().substr(0, 6000);
  EXPECT_TRUE(bye_received(callee)) << callee.output().substr(0, 6000);
}

TEST(user_actions_daemon, a_conference_booked_on_the_web_mails_its_pins) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  if (!smtp_sink_test::smtp_sink::available()) GTEST_SKIP() << "aiosmtpd is not installed";
  // Declared before the exchange so that it is destroyed after it and can take mail for as long as
  // the exchange runs.
  smtp_sink_test::smtp_sink sink;
  ASSERT_TRUE(sink.start(test_support::scratch_dir("user_actions_conf_mail")));
  // Room 80 takes bookings; 100 books it and invites a mail address.
  std::string const room =
      "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
      "name=\"domain\">1</Column><Column name=\"type\">conferences</Column><Column "
      "name=\"id\">1</Column></SetEntry>\n"
      "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
      "name=\"domain\">1</Column><Column name=\"name\">80</Column></SetEntry>\n"
      "<SetEntry table=\"conferences\" row=\"1\"><Column name=\"type\">scheduled</Column>"
      "<Column name=\"name\">Board room</Column></SetEntry>\n";
  exchange pbx;
  // In the added rows, type conferences and id 1 of users row 3 lead to conferences row 1, and
  // user_alias row 3 gives that account the number 80 that the form names as its room.
  ASSERT_TRUE(pbx.start("user_actions_conf",
                        "<pw_trusted></pw_trusted><http_rate>0</http_rate>"
                        "<email_global>true</email_global>" + sink.settings(),
                        rows + room))
      << pbx.log().substr(0, 3000);
  std::string out = post_forms(pbx, "100@localhost", "pw100",
                               "'pac_conference.htm?addconf=Book&room=80&date=7/1/30&start=9:00"
                               "&end=10:30&name=Planning&emails=guest@example.org'");
  EXPECT_NE(out.find("posted pac_conference.htm 200"), std::string::npos) << out;
  // The first booking of this run is expected as row 1, read straight from the exchange's
  // directory.
  std::string const schedules = pbx.dir + "/schedules/1.xml";
  ASSERT_TRUE(test_support::wait_for_text(schedules, "<upin>", 20000))
      << test_support::read_file(schedules) << pbx.log().substr(0, 6000);
  std::smatch pin;
  std::string const row = test_support::read_file(schedules);
  // The match keeps iterators into row, which must therefore stay alive and unchanged while pin is
  // used. The + demands at least one digit, so an empty upin element fails here.
  ASSERT_TRUE(std::regex_search(row, pin, std::regex("<upin>([0-9]+)</upin>"))) << row;
  std::string const mail = sink.wait_for("RCPT TO:guest@example.org", 20000);
  ASSERT_FALSE(mail.empty()) << pbx.log().substr(0, 6000);
  // The PIN is not known beforehand, so the mail is compared with the stored one; group 1 holds
  // the digits without their tags.
  EXPECT_NE(mail.find(pin[1].str()), std::string::npos) << mail.substr(0, 4000);
}

}  // namespace
