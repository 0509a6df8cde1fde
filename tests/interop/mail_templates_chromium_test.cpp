// Every built-in mail template as a mail reader shows it: the exchange writes each mail (call
// and queue reports from real call records, the performance report with the usage graphs, the
// welcome, missed-call, trace, status and voicemail mails) into its spool, the test turns each
// spooled mail into the message the SMTP client sends, and headless Chromium renders it with
// its inline images resolved by Content-ID, at 360 and 1,280 pixels. The screenshots stay in
// the test's scratch folder "mail_pages".
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apps/groups/acd_report.h"
#include "callctl/call_applications.h"
#include "core/file.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "records/account_mail.h"
#include "records/cdr_history.h"
#include "records/cdr_writer.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "records/mail_template.h"
#include "records/report_mail.h"
#include "records/smtp_client.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "tests/records/records_fixture.h"
#include "system/time_zone.h"
#include "system/usage_statistics.h"
#include "web/forms/call_history.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"

namespace {

// Copies by length, so a zero byte inside the mail text doesn't cut it short.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Fixture that fills the settings, tables and hooks the mail templates read from. A test sets
// `domain` before it adds accounts, queues its mails, then calls mails_as_sent() to turn the spool
// into files for the browser.
class mail_templates_chromium : public ::testing::Test {
protected:
  std::string dir;
  // Row in `domains` that accounts, call records and mails refer to. The test has to assign it
  // before calling the helpers below, which read it without checking.
  int domain = 0;
  void SetUp() override {
    if (!test_support::have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    dir = test_support::scratch_dir("mail_pages");
    // The working directory changes before anything is loaded or spooled, so relative paths from
    // here on resolve below the scratch folder.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    load_settings();
    load_database();
    records_test::use_built_in_mail_files();
    records_test::use_time_zone_sources();
    register_call_history();
    acd_report_source = fill_acd_report;
    click_to_dial_link_source = [](int, str const& number) {
      return str("https://pbx.example.com/remote_call.htm?dest=") + number;
    };
    web_url_source = [] { return str("https://pbx.example.com"); };
    // These two counts come back as "2/5" in the text expected from the extension status mail.
    mailbox_counts_source = [](int, int& fresh, int& saved) {
      fresh = 2;
      saved = 5;
    };
    mailbox_timeout_source = [](int) { return 20; };
    cfn_timeout_source = [](int) { return 15; };
    // Longer than the age of the oldest call record the test writes, which is 43200 seconds or 12
    // hours.
    store_setting(setting::cdr_keep, str("7d"));
    store_setting(setting::email_from, str("PBX <pbx@example.com>"));
    store_setting(setting::timezone, str("Europe/Berlin"));
    // Reappears as the start of the performance report's subject, "Velmora: Performance report".
    store_setting(setting::sys_name, str("Velmora"));
  }
  // The hooks are globals that outlive the fixture, so they are cleared for whatever test runs
  // next in this process. GoogleTest calls this after a skipped SetUp too, which is harmless
  // because it only resets.
  void TearDown() override {
    records_test::clear_time_zone_sources();
    cdr_history_rows_source = nullptr;
    acd_report_source = nullptr;
    click_to_dial_link_source = nullptr;
    web_url_source = nullptr;
    mailbox_counts_source = nullptr;
    mailbox_timeout_source = nullptr;
    cfn_timeout_source = nullptr;
    web_file_reader = nullptr;
  }
  int add_account(char const* type, char const* name, char const* display, int type_row) {
    return records_test::add_account(domain, type, type_row, name, display);
  }
  // Creates the extension's row and then the account that points to it. The returned number is the
  // account row, which is what call records, registrations and the send functions take. `last` is
  // stored as the display name, and `lang` decides the language of the mails: "de" for Alice gives
  // "Ihr Telefonkonto 100".
  int add_extension(char const* name, char const* first, char const* last, char const* lang) {
    int row = extensions.new_row(false);
    extensions.set(row, str("first_name"), str(first));
    extensions.set(row, str("display_name"), str(last));
    extensions.set(row, str("email_address"), str((std::string(name) + "@example.com").c_str()));
    extensions.set(row, str("lang_web"), str(lang));
    extensions.set(row, str("web_pass"), str("n3w-pa55"));
    return add_account("extensions", name, name, row);
  }
  // A finished call `age` seconds ago between the accounts.
  int add_call(std::string const& from, std::string const& to, int caller, int callee,
               int group, int talk_s, char const* outcome, int age) {
    // The record is positional: a value's index is its meaning to write_cdr, and columns not
    // assigned here stay empty.
    std::vector<str> v(25);
    v[0] = str("call-id");
    v[1] = str(group ? "acd" : "attendant");
    v[2] = str(domain, 0);
    v[4] = str(from.c_str());
    v[5] = str(to.c_str());
    v[6] = str(std::to_string(now_seconds() - age).c_str());
    v[7] = str("12000");
    v[8] = str("4000");
    // Talk time is stored in milliseconds, so 125 seconds becomes "125000". A call nobody answered
    // leaves the column empty instead of writing a zero.
    if (talk_s > 0) v[9] = str(std::to_string(talk_s * 1000).c_str());
    v[11] = caller ? str(caller, 0) : str();
    // Row 0 stands for "no account" in this helper: an outside caller, an unanswered call or a
    // call without a queue gets an empty column, not "0".
    v[12] = callee ? str(callee, 0) : str();
    v[13] = group ? str(group, 0) : str();
    v[21] = str(outcome);
    return write_cdr(v);
  }
  // The spooled mails as the SMTP client sends them, written to N.eml.
  std::vector<std::string> mails_as_sent() {
    std::vector<std::string> paths;
    for (str const& path : spool_files()) {
      // The session is never connected. It only needs its mail set for message_text() to build the
      // text that would go over the wire.
      smtp_session session;
      session.mail = parse_spool_file(read_file(path));
      // The text ends with the line holding a single dot. The cut below finds the last CR LF, dot,
      // CR LF and keeps its first two bytes, so "end\r\n.\r\n" becomes "end\r\n".
      std::string text = text_of(session.message_text(now_seconds()));
      // Without the end mark; base64 lines never start with a dot, so nothing is stuffed.
      text = text.substr(0, text.rfind("\r\n.\r\n") + 2);
      // Numbered from 0 in the order spool_files() lists them. That order carries through to the
      // script's output and to the table of expectations.
      std::string eml = dir + "/" + std::to_string(paths.size()) + ".eml";
      test_support::write_file(eml, text);
      paths.push_back(eml);
      (void)remove_file(path);
    }
    return paths;
  }
};

TEST_F(mail_templates_chromium, every_built_in_template_renders_with_its_images) {
  domain = domains.new_row(false);
  domains.set(domain, str("name"), str("pbx.example.com"));
  // The umlauts and the ampersand test the encoding of both subject and HTML; the expectations
  // want them back exactly as written here.
  domains.set(domain, str("display"), str("Müller & Söhne"));
  domains.set(domain, str("code_trace"), str("*63"));
  domains.set(domain, str("email_from"), str("PBX <pbx@example.com>"));
  // The name contains "<b>" on purpose. Inserted unescaped it would become a tag and vanish from
  // the visible text, and the welcome mail's check for "Ärger <b>" would fail.
  int alice = add_extension("100", "Alice", "Ärger <b>", "de");
  int bob = add_extension("101", "Bob", "Builder", "en");
  int queue_row = acds.new_row(false);
  acds.set(queue_row, str("display"), str("Sales"));
  acds.set(queue_row, str("agents"), str("100 101"));
  int group = add_account("acds", "300", "Sales", queue_row);
  // The call report covers the day of 12 hours ago, the queue report the day of 30 minutes ago.
  add_call("\"Alice\" <sip:100@pbx.example.com>", "<sip:101@pbx.example.com>", alice, bob, 0,
           125, "", 43200);
  // 3725 seconds show as "62:05" in the trace mail. Together with the 125 seconds above they make
  // 3850, the "1:04:10" over two calls in Alice's own report.
  add_call("\"Eve <i>\" <sip:+4930123456@example.org>", "<sip:100@pbx.example.com>", 0, alice,
           0, 3725, "", 43200);
  add_call("\"Carol\" <sip:555@example.org>", "<sip:300@pbx.example.com>", 0, bob, group, 61,
           "", 1800);
  add_call("\"Dave\" <sip:556@example.org>", "<sip:300@pbx.example.com>", 0, 0, group, 0, "hw",
           1800);
  // The missed-call mail reads a row of `calls`, not a call record, so this caller is entered
  // separately.
  int call = calls.new_row(false);
  calls.set(call, str("from"), str("\"Eve <i>\" <sip:+4930123456@example.org>"));
  calls.set(call, str("to"), str("<sip:100@pbx.example.com>"));
  calls.set(call, str("start"), str(std::to_string(now_seconds() - 300).c_str()));
  // Gives the status mail a registered device to list. `tuser` ties it to Bob's account row.
  int reg = registrations.new_row(false);
  registrations.set(reg, str("tuser"), str(bob, 0));
  registrations.set(reg, str("contact"), str("<sip:101@127.0.0.1:5062>"));
  registrations.set(reg, str("user_agent"), str("baresip"));
  registrations.set(reg, str("date"),
                    (rtimestamp::current() + rtimestamp::from_seconds(3600)).to_hex());
  // Repeating ramps give every graph a visible shape. The peak stays 12 above the average: 0 to 29
  // against 12 to 41.
  for (int i = 0; i < usage_slots; i++) {
    media_load_average[i] = i % 30;
    media_load_peak[i] = i % 30 + 12;
    usage_by_trunk[str()].series1[i] = i % 11;
    usage_by_trunk[str()].series2[i] = i % 4;
    registration_usage.series1[i] = 20 + i % 7;
    registration_usage.series2[i] = 30 + i % 9;
  }
  media_load_slot = 120;

  // The sending order matters: the nine mails from here on are compared by position with the
  // entries of `wanted`.
  ASSERT_TRUE(send_welcome_email(alice));
  ASSERT_TRUE(send_extension_status_email(bob));
  ASSERT_TRUE(send_missed_call_email(alice, call));
  send_trace_of_last_call(alice);
  // The second argument selects the report: 0 covers the domain, an extension's account gives that
  // user's calls in their language, and a queue's account gives the queue report.
  send_cdr_email(domain, 0, str("ops@example.com"));
  send_cdr_email(domain, alice, str("alice@example.com"));
  send_cdr_email(domain, group, str("sales@example.com"));
  ASSERT_TRUE(send_performance_email(str("admin@example.com"), performance_graph_bmp(),
                                     calls_graph_bmp(str()), registrations_graph_bmp()));
  // The voicemail notice is sent by the voicemail, from the same template machinery.
  mail_variables vm = {{"from", "Eve <i>"}, {"to", "Alice"}, {"time", "2024 03 15 09:00"},
                       {"duration", "12"}, {"vmail_style", "attach"}, {"lang", "de"}};
  // Expanded once; the subject and the body are both taken from this one page.
  str page = expand_mail_template(load_mail_template(domain, str("email_voicemail.htm")), vm,
                                  str("email_voicemail.htm"));
  ASSERT_TRUE(queue_mail(domain, str("PBX<pbx@example.com>"), str("<alice@example.com>"),
                         str(), str(), html_mail_subject(page), str(html_mail_type),
                         str("base64"), html_mail_body(page)));

  std::vector<std::string> mails = mails_as_sent();
  ASSERT_EQ(mails.size(), 9u);
  std::string command = "/usr/bin/python3 " +
                        test_support::source_path("interop/data/chromium_mails.py") + " " + dir;
  for (std::string const& m : mails) command += " " + m;
  std::string out;
  ASSERT_EQ(test_support::run_command(command, &out), 0) << out;
  // Per mail: its subject's start, the images it shows, texts the reader must see.
  struct expected {
    char const* subject;
    int images;
    std::vector<char const*> texts;
  } const wanted[] = {
      {"Ihr Telefonkonto 100", 0, {"Ärger <b>", "pbx.example.com", "n3w-pa55", "SIP"}},
      {"Status of extension 101", 0, {"<sip:101@127.0.0.1:5062>", "2/5", "baresip"}},
      {"Verpasster Anruf von Eve <i>", 1, {"Zurückrufen", "Eve <i>"}},
      {"Anrufprotokoll", 0, {"62:05", "*63"}},
      {"Müller & Söhne: Call report", 0, {"Eve <i>", "Alice"}},
      {"100@pbx.example.com: Anrufbericht", 0, {"Eve <i>", "1:04:10", "(2 Anrufe)"}},
      {"Müller & Söhne: Queue report Sales", 0, {"Carol", "101", "0:01:01"}},
      {"Velmora: Performance report", 3, {"Media load", "Registrations"}},
      {"Sprachnachricht von Eve <i>", 0, {"WAV"}},
  };
  size_t n = 0;
  // The script prints one line per mail. The limit on `n` keeps the index inside `wanted`, and the
  // count checked after the loop catches output with too few lines.
  for (size_t at = 0; at < out.size() && n < 9; n++) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    at = end + 1;
    SCOPED_TRACE(line);
    expected const& w = wanted[n];
    // No closing quote in the pattern, so the subject may continue after the expected start.
    EXPECT_NE(line.find("\"subject\": \"" + std::string(w.subject)), std::string::npos);
    // The comma ends the number, so an expected 1 can't match 12.
    EXPECT_NE(line.find("\"images\": " + std::to_string(w.images) + ","), std::string::npos);
    EXPECT_NE(line.find("\"broken\": []"), std::string::npos);
    // The HTML travels as ASCII: every other character as a numeric character reference.
    EXPECT_NE(line.find("\"wide\": []"), std::string::npos);
    // A byte search over the whole line, so the script has to print umlauts and angle brackets
    // unescaped.
    for (char const* t : w.texts) EXPECT_NE(line.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(n, 9u) << out;
}

}  // namespace
