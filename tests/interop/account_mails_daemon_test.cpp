// The account and report mails of the running exchange, received by python3's aiosmtpd and
// parsed by python's `email`: a baresip caller (with markup in its display name) hangs up while
// extension 101 rings, and 101 gets the missed-call mail as multipart/related with the
// call-back image by Content-ID; the administrator's "send_cdr" action mails the domain's call
// report; extension 102, which asked for status mails of its registrations, gets its status
// page when its phone registers; 100 dials the trace code *63 and gets the trace of its last
// call, 101 dials *78 (do not disturb) and gets its status page. Every HTML part is ASCII with
// numeric character references.
#include <string>

#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"

namespace {

using smtp_sink_test::smtp_sink;
using softphone_test::exchange;
using softphone_test::softphone;

// 101 reads German and gets mails; 102 wants a status mail when its registration changes; the
// domain sends its call report to reports@localhost.
std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"email_cdr\">reports@localhost"
    "</Column><Column name=\"email_from\">PBX &lt;pbx@localhost&gt;</Column><Column name=\""
    "code_trace\">*63</Column><Column name=\"code_dnde\">*78</Column><Column name=\""
    "code_dndd\">*79</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"email_address\">owner100@localhost</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"email_address\">owner101@localhost</Column><Column name=\"lang_web\">de"
    "</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column name=\""
    "domain\">1</Column><Column name=\"type\">extensions</Column><Column name=\"id\">3</Column>"
    "</SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column name=\""
    "domain\">1</Column><Column name=\"name\">102</Column><Column name=\"display\">Extension "
    "102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "<Column name=\"email_address\">owner102@localhost</Column><Column name=\"log_register\">"
    "email_user</Column></SetEntry>\n";

std::string curl(std::string const& arguments) {
  std::string out;
  test_support::run_command("curl -s -m 20 " + arguments + " 2>&1", &out);
  return out;
}

// Bytes above 127 in a text; the HTML parts must have none.
int wide_bytes(std::string const& text) {
  int n = 0;
  for (unsigned char c : text) n += c > 127;
  return n;
}

class account_mails_daemon : public ::testing::Test {
protected:
  exchange pbx;
  smtp_sink sink;
  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "curl", "python3"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!smtp_sink::available()) GTEST_SKIP() << "aiosmtpd is not installed";
  }
  void TearDown() override { sink.stop(); }
  std::string diagnostics() { return "--- exchange (its end):\n" + pbx.log_tail(20000); }
};

TEST_F(account_mails_daemon, missed_call_report_and_status_mails) {
  std::string const scratch = test_support::scratch_dir("account_mails_side");
  ASSERT_TRUE(sink.start(scratch));
  // The web port trusts the loopback address: curl is the administrator without a login.
  ASSERT_TRUE(pbx.start("account_mails",
                        "<blacklist_attempts>1000000000</blacklist_attempts>"
                        "<pw_trusted>127.0.0.1</pw_trusted>" + sink.settings(),
                        rows))
      << diagnostics();
  softphone callee, caller;
  ASSERT_TRUE(callee.start(pbx, "101")) << callee.output();
  caller.display = "Eve <b>Bold</b> & Co";
  ASSERT_TRUE(caller.start(pbx, "100")) << caller.output();

  // The missed call: 100 gives up while 101 rings.
  caller.command("dial", "sip:101@localhost");
  ASSERT_TRUE(callee.wait_for("CALL_INCOMING", 15000)) << callee.events << diagnostics();
  caller.command("hangup");
  EXPECT_TRUE(callee.wait_for("CALL_CLOSED", 15000)) << callee.events;
  int const missed = sink.wait_for_number("RCPT TO:owner101@localhost", 20000);
  ASSERT_NE(missed, 0) << diagnostics();
  std::string const mail = sink.mails()[size_t(missed - 1)];
  EXPECT_NE(mail.find("Subject: Verpasster Anruf von"), std::string::npos) << mail.substr(0, 600);
  EXPECT_NE(mail.find("Content-Type: multipart/related;boundary=\"b-"), std::string::npos);
  EXPECT_NE(mail.find("Content-Id: <img/c2d_call.png>"), std::string::npos);
  EXPECT_EQ(sink.parsed(missed, "types"), "text/html\nimage/png\n");
  std::string const page = sink.parsed(missed, "part-1");
  EXPECT_EQ(wide_bytes(page), 0) << page;
  EXPECT_NE(page.find("Zur&#252;ckrufen"), std::string::npos) << page;
  EXPECT_NE(page.find("src=\"cid:img/c2d_call.png\""), std::string::npos) << page;
  // The caller's display name is shown, never as markup.
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_EQ(sink.parsed(missed, "part-2"),
            test_support::read_file(
                test_support::source_path("../web/server/builtin/img/c2d_call.png")));

  // The domain's call report, asked for on the web.
  std::string const jar = pbx.dir + "/cookies.txt";
  std::string const base = "http://127.0.0.1:" + std::to_string(pbx.http);
  std::string const form = curl("-L -c " + jar + " -b " + jar + " " + base + "/reg_settings.htm");
  std::string const field = "name=\"form_token\" value=\"";
  size_t at = form.find(field);
  ASSERT_NE(at, std::string::npos) << form.substr(0, 2000);
  std::string const token = form.substr(at + field.size(), form.find('"', at + field.size()) -
                                                               at - field.size());
  curl("-o /dev/null -c " + jar + " -b " + jar + " -d 'send_cdr=Send&form_token=" + token +
       "' " + base + "/dom_index.htm");
  int const report = sink.wait_for_number("RCPT TO:reports@localhost", 20000);
  ASSERT_NE(report, 0) << diagnostics();
  std::string const report_mail = sink.mails()[size_t(report - 1)];
  EXPECT_NE(report_mail.find("Subject: Local domain: Call report "), std::string::npos)
      << report_mail.substr(0, 600);
  EXPECT_EQ(sink.parsed(report, "types"), "text/html\n");
  std::string const report_page = sink.parsed(report, "part-1");
  EXPECT_EQ(wide_bytes(report_page), 0);
  EXPECT_NE(report_page.find("<title>Call report "), std::string::npos) << report_page;

  // 101's welcome again, asked for by the administrator on 101's page (account id 2).
  int const mails_before = int(sink.mails().size());
  curl("-o /dev/null -c " + jar + " -b " + jar + " -d 'id=2&welcome=Send&form_token=" + token +
       "' " + base + "/dom_index.htm");
  int welcome = 0;
  for (int i = 0; i < 200 && welcome == 0; i++) {
    std::vector<std::string> all = sink.mails();
    for (size_t n = size_t(mails_before); n < all.size(); n++)
      if (all[n].find("Subject: Ihr Telefonkonto 101") != std::string::npos) welcome = int(n + 1);
    if (welcome == 0) ::usleep(100000);
  }
  ASSERT_NE(welcome, 0) << diagnostics();
  EXPECT_NE(sink.mails()[size_t(welcome - 1)].find("RCPT TO:owner101@localhost"),
            std::string::npos);
  std::string const welcome_page = sink.parsed(welcome, "part-1");
  EXPECT_EQ(wide_bytes(welcome_page), 0);
  EXPECT_NE(welcome_page.find("SIP-Kontoeinstellungen"), std::string::npos) << welcome_page;
  EXPECT_NE(welcome_page.find("<b>localhost</b>"), std::string::npos) << welcome_page;

  // The trace code: 100's latest call is the one 101 missed.
  caller.command("dial", "sip:*63@localhost");
  int const trace = sink.wait_for_number("RCPT TO:owner100@localhost", 20000);
  ASSERT_NE(trace, 0) << caller.events << diagnostics();
  EXPECT_NE(sink.mails()[size_t(trace - 1)].find("Subject: Call trace "), std::string::npos);
  EXPECT_EQ(sink.parsed(trace, "types"), "text/html\n");
  std::string const trace_page = sink.parsed(trace, "part-1");
  EXPECT_EQ(wide_bytes(trace_page), 0);
  EXPECT_NE(trace_page.find("101"), std::string::npos) << trace_page;
  EXPECT_NE(trace_page.find("not answered"), std::string::npos) << trace_page;
  EXPECT_NE(trace_page.find("*63"), std::string::npos) << trace_page;
  caller.command("hangup");

  // Do not disturb by star code: 101's status page says so, in German.
  int const before = int(sink.mails().size());
  callee.command("dial", "sip:*78@localhost");
  int status_101 = 0;
  for (int i = 0; i < 200 && status_101 == 0; i++) {
    std::vector<std::string> all = sink.mails();
    for (size_t n = size_t(before); n < all.size(); n++)
      if (all[n].find("RCPT TO:owner101@localhost") != std::string::npos) status_101 = int(n + 1);
    if (status_101 == 0) ::usleep(100000);
  }
  ASSERT_NE(status_101, 0) << callee.events << diagnostics();
  EXPECT_NE(sink.mails()[size_t(status_101 - 1)].find("Subject: Status der Nebenstelle 101"),
            std::string::npos);
  std::string const dnd_page = sink.parsed(status_101, "part-1");
  EXPECT_EQ(wide_bytes(dnd_page), 0);
  EXPECT_NE(dnd_page.find("Nicht st&#246;ren</th><td style=\"border-bottom: 1px solid #ccc;\">ein"),
            std::string::npos)
      << dnd_page;
  callee.command("hangup");

  // 102's phone registers: its status page with the registration.
  softphone watcher;
  ASSERT_TRUE(watcher.start(pbx, "102")) << watcher.output();
  int const status = sink.wait_for_number("RCPT TO:owner102@localhost", 20000);
  ASSERT_NE(status, 0) << diagnostics();
  EXPECT_NE(sink.mails()[size_t(status - 1)].find("Subject: Status of extension 102"),
            std::string::npos);
  std::string const status_page = sink.parsed(status, "part-1");
  EXPECT_EQ(wide_bytes(status_page), 0);
  EXPECT_NE(status_page.find("Do not disturb"), std::string::npos) << status_page;
  // The new contact is already among the live registrations the page lists.
  EXPECT_NE(status_page.find("<TR><TD>sip:102"), std::string::npos) << status_page;
  EXPECT_NE(status_page.find("<TD>baresip"), std::string::npos) << status_page;
}

}  // namespace
