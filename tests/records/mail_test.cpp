// Administrator mails and the spool: switches, recipients, the spool file and its numbering, and
// the SMTP dialogue as the client steps it with a server's replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/setting_values.h"
#include "records/admin_mail.h"
#include "records/mail_spool.h"
#include "records/smtp_client.h"
#include "store/schema.h"
#include "store/table.h"
#include "support/test_support.h"
#include "tests/records/records_fixture.h"

namespace {

// Follows a mail from the calls that create it to the SMTP commands that hand it over. The spool
// tests queue mails into a directory, take the files back in delivery order and compare the parsed
// fields. The address tests cover the normalised form that the spool stores and the envelope form
// that the session sends. The dialogue tests feed scripted replies to an smtp_session without a
// socket and compare each answer and the final state. Settings, spool directory and spool
// semaphore are global, so the fixtures set them up and reset them around each test.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Gives each test its own spool below a new temporary directory, a valid sender, an empty
// administrator list and no system name.
class mail : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/velmora-mail-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    // Only the path is set. The directory itself comes into being with the first queued mail, so a
    // test that writes there directly must create it first.
    spool_directory = str(dir.c_str()) + "/spool";
    store_setting(setting::email_from, "PBX <pbx@example.com>");
    store_setting(setting::email_list_performance, "");
    store_setting(setting::sys_name, "");
    // Takes away posts left by earlier tests. Otherwise the round-trip test could see an old post
    // and pass without its own mail having signalled anything.
    while (spool_semaphore.wait_ms(0) == wait_posted) {
    }
  }
  void TearDown() override {
    for (setting n : {setting::email_from, setting::email_list_performance, setting::sys_name,
                      setting::email_rtp_timeout})
      store_setting(n, str());
    // Restored before the ASSERT below, so it happens even if the removal fails.
    spool_directory = "spool";
    std::string command = "rm -rf " + dir;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // The spool files in delivery order, each read and removed.
  std::vector<mail_message> take_spool() {
    std::vector<mail_message> out;
    // The limit ends the loop if a file cannot be removed, since next_spool_file would then name
    // the same one again and again.
    for (int i = 0; i < 100; i++) {
      str path = next_spool_file();
      if (path.is_empty()) break;
      // The file has to be read before it is removed, because next_spool_file gives only its path.
      out.push_back(parse_spool_file(read_file(path)));
      (void)remove_file(path);
    }
    return out;
  }
};

TEST_F(mail, admin_mail_goes_to_each_address_unless_its_switch_is_exactly_false) {
  // The list is split at semicolons and the blank entry is skipped, so three entries make two
  // mails.
  store_setting(setting::email_list_performance, "a@example.com; ;Admin Two <b@example.com>");
  store_setting(setting::email_rtp_timeout, "false");
  send_admin_email(setting::email_rtp_timeout, "RTP Timeout on x", "body");
  EXPECT_TRUE(take_spool().empty());
  // Only the exact lower-case "false" switches a mail off, so "False" still sends it.
  store_setting(setting::email_rtp_timeout, "False");
  send_admin_email(setting::email_rtp_timeout, "RTP Timeout on x", "body");
  std::vector<mail_message> got = take_spool();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(got[0].to), "<a@example.com>");
  EXPECT_EQ(text_of(got[1].to), "Admin Two<b@example.com>");
  for (mail_message const& m : got) {
    EXPECT_EQ(text_of(m.from), "PBX<pbx@example.com>");
    EXPECT_EQ(text_of(m.subject), "RTP Timeout on x");
    EXPECT_EQ(text_of(m.content_type), "text/plain");
    // The body did not end in a line break, so one was added.
    EXPECT_EQ(text_of(m.body), "body\r\n");
    EXPECT_EQ(m.domain, 0);
  }
}

// The report carries its switch as text, which is matched to a setting name without regard to
// case. An unknown name or an empty subject yields no mail. The system name goes in front of the
// subject.
TEST_F(mail, admin_email_report_names_its_switch_by_setting_name) {
  store_setting(setting::email_list_performance, "a@example.com");
  store_setting(setting::sys_name, "Velmora");
  // The settings loader names the settings in the daemon.
  set_setting_name(setting::email_call_timeout, "email_call_timeout");
  struct row {
    char const* type;
    char const* subject;
    bool mailed;
  } rows[] = {{"email_call_timeout", "Unconnected call k", true},
              {"EMAIL_CALL_TIMEOUT", "Unconnected call k", true},
              {"no_such_setting", "Unconnected call k", false},
              {"email_call_timeout", "", false}};
  for (row const& r : rows) {
    // The handler gets the children of the message element, as the dispatch hands them on.
    str body = str("<Type>") + r.type + "</Type><Subject>" + r.subject +
               "</Subject><env:Body>The call&#13;\nends</env:Body>";
    ctrl_on_admin_email(body);
    std::vector<mail_message> got = take_spool();
    // An ASSERT, because the lines below read the first entry.
    ASSERT_EQ(got.size(), r.mailed ? 1u : 0u) << r.type << " " << r.subject;
    if (r.mailed) {
      EXPECT_EQ(text_of(got[0].subject), std::string("Velmora: ") + r.subject);
      EXPECT_EQ(text_of(got[0].body), "The call\r\nends\r\n");
    }
  }
}

// The recipient is valid here, so the empty sender setting alone makes the call fail.
TEST_F(mail, no_sender_spools_nothing) {
  store_setting(setting::email_from, "");
  EXPECT_FALSE(send_text_email("a@example.com", "s", "b"));
  EXPECT_TRUE(take_spool().empty());
}

TEST_F(mail, spool_files_round_trip_and_number_on) {
  mail_message m;
  m.from = "PBX<pbx@example.com>";
  m.to = "<a@example.com>";
  m.user = "u";
  m.password = "p";
  m.domain = 3;
  // CR and LF each become one space, which is why the file below has two spaces in "line  break".
  m.subject = "line\r\nbreak";  // a header value stays one line
  m.content_type = "text/plain";
  // The first line looks like a header and the body has an empty line of its own. Parsing must end
  // the header at the first empty line of the file and take everything after it as body.
  m.body = "Body: not a header\r\n\r\nend";
  ASSERT_TRUE(queue_mail(m));
  // The same message is queued again to show that every call takes a new number, here 1 and then
  // 2.
  ASSERT_TRUE(queue_mail(m));
  // Queueing posts the semaphore, so a sender waiting on it learns that there is work.
  EXPECT_EQ(spool_semaphore.wait_ms(0), wait_posted);
  str first = next_spool_file();
  // The name holds a seven-digit number and, after the dash, the count of attempts, which starts
  // at 00. The lowest number is handed out first, and asking for it does not remove the file.
  EXPECT_EQ(text_of(first), dir + "/spool/0000001-00.msg");
  EXPECT_TRUE(file_exists(str(dir.c_str()) + "/spool/0000002-00.msg"));
  // The index stores the last number given out, not the next free one.
  EXPECT_EQ(text_of(read_file(str(dir.c_str()) + "/spool/index.txt")), "2");
  EXPECT_EQ(text_of(read_file(first)),
            "From: PBX<pbx@example.com>\r\nTo: <a@example.com>\r\nUser: u\r\nPassword: p\r\n"
            "Domain: 3\r\nSubject: line  break\r\nContent-Type: text/plain\r\n\r\n"
            "Body: not a header\r\n\r\nend");
  mail_message back = parse_spool_file(read_file(first));
  EXPECT_EQ(text_of(back.body), text_of(m.body));
  EXPECT_EQ(back.domain, 3);
  EXPECT_EQ(text_of(back.user), "u");
}

// Without the index, numbering must go on above the files still waiting. Starting again at 1 would
// give the second mail the name of the first and overwrite it.
TEST_F(mail, spool_files_never_replace_a_pending_mail_when_the_index_is_lost) {
  mail_message m;
  m.from = "<f@x>";
  m.to = "<t@y>";
  m.subject = "first";
  ASSERT_TRUE(queue_mail(m));
  ASSERT_TRUE(remove_file(str(dir.c_str()) + "/spool/index.txt"));
  m.subject = "second";
  ASSERT_TRUE(queue_mail(m));
  std::vector<mail_message> got = take_spool();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(got[0].subject), "first");
  EXPECT_EQ(text_of(got[1].subject), "second");
}

TEST_F(mail, a_crash_while_spooling_leaves_no_mail_and_no_stale_file) {
  // Nothing has been queued yet, so the spool directory does not exist.
  ASSERT_TRUE(make_directory(spool_directory));
  str stale = spool_directory + "/new-1.tmp";
  ASSERT_TRUE(write_file(str("From: <f@x>\r\nTo: <t@y>\r\n"), stale));
  // A file under a temporary name is not a mail yet, even if its header looks complete, so
  // delivery must pass over it.
  EXPECT_TRUE(next_spool_file().is_empty());
  // Temporary files are removed by this separate call, not by the search for the next mail.
  remove_stale_spool_files();
  EXPECT_FALSE(file_exists(stale));
}

TEST_F(mail, header_values_lose_line_breaks_and_nul_bytes) {
  mail_message m;
  m.from = "PBX<pbx@example.com>";
  m.to = "<a@example.com>";
  // The length is given because the text contains a NUL, at which a plain C string would end. The
  // 27 bytes are the 26 written characters and the literal's own terminator. Both NULs are
  // dropped, while CR and LF turn into the two spaces expected below.
  m.subject = str("Call from \"Eve\0\r\nBcc: x@y\"", 27);
  m.content_type = "text/plain";
  ASSERT_TRUE(queue_mail(m));
  std::vector<mail_message> got = take_spool();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0].subject), "Call from \"Eve  Bcc: x@y\"");
  EXPECT_TRUE(got[0].transfer_encoding.is_empty());
}

// Each call leaves out one of the two addresses. Either gap alone is enough for a refusal, and no
// file is left behind.
TEST_F(mail, empty_sender_or_recipient_spools_nothing) {
  EXPECT_FALSE(queue_mail(0, "", "<t@y>", "", "", "s", "text/plain", "", "b"));
  EXPECT_FALSE(queue_mail(0, "<f@x>", "", "", "", "s", "text/plain", "", "b"));
  EXPECT_TRUE(take_spool().empty());
}

// Senders and recipients from the domain and account rows.
class mail_recipients : public ::testing::Test {
protected:
  // Row numbers in the domains and users tables, used as arguments and as expected values.
  int domain = 0, account = 0;
  void SetUp() override {
    ASSERT_FALSE(records_test::enter_fresh_store().empty());
    spool_directory = "spool";
    domain = domains.new_row(false);
    domains.set(domain, str("email_from"), str("Domain PBX <pbx@d.example>"));
    domains.set(domain, str("email_user"), str("du"));
    domains.set(domain, str("email_pass"), str("dp"));
    int extension = extensions.new_row(false);
    // The blank entry and the closing semicolon must not produce mails of their own.
    extensions.set(extension, str("email_address"), str("a@x.example; ;Bo Bee <b@x.example>;"));
    // The account holds no address itself. Its type names a table and its id a row there, and that
    // row has the address list. Its domain row supplies the sender and the login.
    account = users.new_row(false);
    users.set(account, str("type"), str("extensions"));
    users.set(account, str("id"), str(extension, 0));
    users.set(account, str("domain"), str(domain, 0));
  }
  // The global sender settings would otherwise replace the domain's sender in later tests.
  void TearDown() override {
    for (setting n : {setting::email_global, setting::email_from, setting::email_user})
      store_setting(n, str());
  }
  std::vector<mail_message> spooled() { return records_test::take_spooled_mails(); }
};

// Each address becomes a mail of its own, with the sender, login and number of the account's
// domain.
TEST_F(mail_recipients, an_account_gets_one_mail_per_address_from_its_domain) {
  ASSERT_TRUE(mail_to_account(account, "s", "text/plain", "", "b"));
  std::vector<mail_message> got = spooled();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(got[0].to), "<a@x.example>");
  EXPECT_EQ(text_of(got[1].to), "Bo Bee<b@x.example>");
  for (mail_message const& m : got) {
    EXPECT_EQ(text_of(m.from), "Domain PBX<pbx@d.example>");
    EXPECT_EQ(text_of(m.user), "du");
    EXPECT_EQ(text_of(m.password), "dp");
    EXPECT_EQ(m.domain, domain);
  }
  // Row 0 is no account, and an address of spaces counts as none. The domain is valid in the
  // second call, so the address is what makes it fail.
  EXPECT_FALSE(mail_to_account(0, "s", "text/plain", "", "b"));
  EXPECT_FALSE(mail_to_address(domain, "   ", "s", "text/plain", "", "b"));
  EXPECT_TRUE(spooled().empty());
}

TEST_F(mail_recipients, the_global_sender_applies_when_email_global_is_true) {
  store_setting(setting::email_global, "true");
  store_setting(setting::email_from, "<global@example.com>");
  store_setting(setting::email_user, "gu");
  // The quotes keep the comma as part of the name. They are removed when the address is
  // normalised.
  ASSERT_TRUE(mail_to_address(domain, "\"Doe, Jo\" <jo@example.com>", "s", "text/plain", "", "b"));
  std::vector<mail_message> got = spooled();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text_of(got[0].from), "<global@example.com>");
  EXPECT_EQ(text_of(got[0].to), "Doe, Jo<jo@example.com>");
  EXPECT_EQ(text_of(got[0].user), "gu");
  // With the global sender switched on but empty, the mail is refused. It does not fall back to
  // the sender that the domain row still has.
  store_setting(setting::email_from, "");
  EXPECT_FALSE(mail_to_address(domain, "jo@example.com", "s", "text/plain", "", "b"));
}

// Normalising trims spaces, resolves quotes and backslashes in the name and writes the name
// directly before "<address>". Text that cannot be read as an address gives an empty string, and
// the envelope of that is "<>". The envelope function is fed the normalised form, as in the loop
// below.
TEST(mail_address, parses_the_usual_forms) {
  struct row {
    char const* text;
    char const* normalised;
    char const* envelope;
  } rows[] = {
      {"a@example.com", "<a@example.com>", "<a@example.com>"},
      {"  Admin Two  <b@example.com> ", "Admin Two<b@example.com>", "<b@example.com>"},
      {"\"Doe, John\" <j@example.com>", "Doe, John<j@example.com>", "<j@example.com>"},
      {"\"Say \\\"hi\\\"\" <q@example.com>", "Say \"hi\"<q@example.com>", "<q@example.com>"},
      {"[c@example.com]", "<c@example.com>", "<c@example.com>"},
      {"<d@example.com>", "<d@example.com>", "<d@example.com>"},
      {"   ", "", "<>"},
      {"\"unclosed <e@example.com>", "", "<>"},
      {"Name <two words@x>", "", "<>"},
  };
  for (row const& r : rows) {
    EXPECT_EQ(text_of(normalize_mail_address(r.text)), r.normalised) << r.text;
    EXPECT_EQ(text_of(envelope_address(normalize_mail_address(r.text))), r.envelope) << r.text;
  }
  // An empty string stays empty instead of becoming "<>", so later checks for a missing address
  // still work. Brackets already present are not doubled.
  EXPECT_EQ(text_of(bracket_address("")), "");
  EXPECT_EQ(text_of(bracket_address("<x>")), "<x>");
  EXPECT_EQ(text_of(bracket_address("x")), "<x>");
  // The attempt count is read from the digits after the dash, so "-03" gives 3. A name without a
  // dash counts as attempt 0.
  EXPECT_EQ(spool_attempt("spool/0000012-03.msg"), 3);
  EXPECT_EQ(spool_attempt("spool/12.msg"), 0);
}

// The client's side of a session against scripted replies.
struct conversation {
  // One entry for each reply fed in, with an empty string where the client said nothing, so the
  // indexes match those of the replies.
  std::vector<std::string> sent;
  // All log output of the session joined together, for the search for credentials.
  std::string logged;
};
conversation converse(smtp_session& s, std::vector<std::string> const& replies) {
  conversation c;
  for (std::string const& reply : replies) {
    // The session appends to its output and the caller empties it. Cleared here, each entry holds
    // only what the next reply caused.
    s.output.clear();
    s.receive(str(reply.c_str()));
    c.sent.push_back(text_of(s.output));
    c.logged += text_of(s.output_log);
    s.output_log.clear();
    // A finished session gets no further replies, so a dialogue that ends early also shows up as a
    // shorter list.
    if (s.finished()) break;
  }
  return c;
}

// The end state names the command whose reply is still awaited: after "RCPT TO" has gone out it is
// rcpt_to. A 4xx refusal ends in aborted, which leaves room for another attempt, and a 5xx refusal
// ends in rejected. A dash after the code means more lines follow, and what was learned from
// earlier lines is kept across reads. PLAIN is chosen over LOGIN when both are offered. If TLS is
// wanted but not offered, a session with a login aborts, while one without a user goes on in
// clear.
TEST(smtp_dialogue, walks_from_greeting_to_the_envelope_or_its_end) {
  struct row {
    char const* name;
    char const* user;
    bool tls;
    std::vector<std::string> replies;
    std::vector<std::string> sent;
    smtp_state end;
  } rows[] = {
      {"plain", "u", false,
       {"220 hi\r\n", "250-x\r\n250-AUTH LOGIN PLAIN\r\n250 OK\r\n", "235 ok\r\n", "250 ok\r\n"},
       {"EHLO localhost\r\n", "AUTH PLAIN dQB1AHA=\r\n", "MAIL FROM:<f@x>\r\n",
        "RCPT TO:<t@y>\r\n"},
       smtp_state::rcpt_to},
      {"login in lower case", "u", false,
       {"220 hi\r\n", "250-x\r\n250 AUTH login\r\n", "334 VXNlcm5hbWU6\r\n",
        "334 UGFzc3dvcmQ6\r\n", "334 other\r\n", "235 ok\r\n"},
       {"EHLO localhost\r\n", "AUTH LOGIN\r\n", "dQ==\r\n", "cA==\r\n", "", "MAIL FROM:<f@x>\r\n"},
       smtp_state::mail_from},
      // aiosmtpd asks "User Name\0" and "Password\0".
      {"login prompts worded otherwise", "u", false,
       {"220 hi\r\n", "250 AUTH LOGIN\r\n", "334 VXNlciBOYW1lAA==\r\n", "334 UGFzc3dvcmQA\r\n"},
       {"EHLO localhost\r\n", "AUTH LOGIN\r\n", "dQ==\r\n", "cA==\r\n"}, smtp_state::auth},
      {"only cram-md5", "u", false, {"220 hi\r\n", "250 AUTH CRAM-MD5\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n"}, smtp_state::mail_from},
      {"no user", "", false, {"220 hi\r\n", "250 AUTH PLAIN\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n"}, smtp_state::mail_from},
      {"ehlo refused", "", false, {"220 hi\r\n", "500 what\r\n", "250 ok\r\n"},
       {"EHLO localhost\r\n", "EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n"}, smtp_state::mail_from},
      {"greeting 554", "", false, {"554 go away\r\n"}, {""}, smtp_state::rejected},
      {"greeting 421 is retried", "", false, {"421 busy\r\n"}, {""}, smtp_state::aborted},
      {"reply split over reads", "", false, {"22", "0 hi\r", "\n"}, {"", "", "EHLO localhost\r\n"},
       smtp_state::ehlo},
      {"a bare code ends the reply", "", false, {"220\r\n", "250-x\r\n250\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n"}, smtp_state::mail_from},
      {"auth line in an earlier read counts", "u", false,
       {"220 hi\r\n", "250-x\r\n250-AUTH PLAIN\r\n", "250 OK\r\n"},
       {"EHLO localhost\r\n", "", "AUTH PLAIN dQB1AHA=\r\n"}, smtp_state::auth},
      {"recipient refused", "", false,
       {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 no such user\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n", "RCPT TO:<t@y>\r\n", ""},
       smtp_state::rejected},
      {"recipient deferred", "", false,
       {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "451 try later\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n", "RCPT TO:<t@y>\r\n", ""},
       smtp_state::aborted},
      {"starttls offered, not wanted", "u", false,
       {"220 hi\r\n", "250-STARTTLS\r\n250 AUTH PLAIN\r\n"},
       {"EHLO localhost\r\n", "AUTH PLAIN dQB1AHA=\r\n"}, smtp_state::auth},
      {"starttls wanted", "u", true,
       {"220 hi\r\n", "250-STARTTLS\r\n250 AUTH PLAIN\r\n", "220 go ahead\r\n"},
       {"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n"}, smtp_state::ehlo_tls},
      {"starttls refused with 454", "u", true,
       {"220 hi\r\n", "250-STARTTLS\r\n250 AUTH PLAIN\r\n", "454 not now\r\n"},
       {"EHLO localhost\r\n", "STARTTLS\r\n", ""}, smtp_state::aborted},
      {"starttls wanted, offer stripped", "u", true, {"220 hi\r\n", "250 AUTH PLAIN\r\n"},
       {"EHLO localhost\r\n", ""}, smtp_state::aborted},
      {"starttls wanted, no offer, no login", "", true, {"220 hi\r\n", "250 AUTH PLAIN\r\n"},
       {"EHLO localhost\r\n", "MAIL FROM:<f@x>\r\n"}, smtp_state::mail_from},
  };
  for (row const& r : rows) {
    // A new session for each row, since state, buffer and the offers learned from the server live
    // in it.
    smtp_session s;
    s.mail.from = "<f@x>";
    // The display name must not reach the envelope: the rows expect "RCPT TO:<t@y>" without the
    // "T".
    s.mail.to = "T<t@y>";
    s.mail.user = r.user;
    s.mail.password = "p";
    s.tls_wanted = r.tls;
    conversation c = converse(s, r.replies);
    // Comparing whole lists also catches a command sent too early or one too many.
    EXPECT_EQ(c.sent, r.sent) << r.name;
    EXPECT_EQ(s.state, r.end) << r.name;
    // Credentials never reach the log.
    EXPECT_EQ(c.logged.find("dQB1AHA="), std::string::npos) << r.name;
    // The login form sends user and password as separate answers, so the user's answer is searched
    // for as well.
    EXPECT_EQ(c.logged.find("dQ=="), std::string::npos) << r.name;
  }
}

TEST(smtp_dialogue, the_reply_before_the_tls_switch_is_forgotten) {
  smtp_session s;
  s.mail.from = "<f@x>";
  s.mail.to = "<t@y>";
  s.tls_wanted = true;
  // A man in the middle appends a reply in clear after the 220; it must not count over TLS.
  converse(s, {"220 hi\r\n", "250-STARTTLS\r\n250 ok\r\n", "220 go\r\n250 injected\r\n"});
  EXPECT_TRUE(s.tls_active);
  EXPECT_EQ(s.state, smtp_state::ehlo_tls);
  EXPECT_TRUE(s.buffer.is_empty());
}

TEST(smtp_dialogue, sends_the_message_with_its_header_and_a_stuffed_body) {
  smtp_session s;
  s.mail.from = "PBX<pbx@example.com>";
  s.mail.to = "<a@example.com>";
  s.mail.subject = "Unconnected call k";
  s.mail.content_type = "text/plain";
  // The body covers a dot before text, a lone dot and a double dot. Unstuffed it is 5 + 6 + 3 + 4
  // = 18 bytes.
  s.mail.body = "one\r\n.two\r\n.\r\n..\r\n";
  std::vector<std::string> sent = converse(
      s, {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
          "221 bye\r\n"}).sent;
  // One entry for each of the seven replies. This also shows that the session does not finish at
  // the 250 after the message but waits for the 221. The fixed indexes below rely on the size.
  ASSERT_EQ(sent.size(), 7u);
  // Entry 4 answers the 354, so it is the whole message, from the first header line to the closing
  // dot.
  std::string message = sent[4];
  // Position 0 means that nothing precedes the sender line. The text stops at "Date: " because the
  // value changes with each run, and the next check picks up after it.
  EXPECT_EQ(message.find("From:PBX<pbx@example.com>\r\nTo:<a@example.com>\r\n"
                         "Subject: =?UTF-8?Q?Unconnected_call_k?=\r\nDate: "),
            0u) << message;
  // Content-Length gives the 18 bytes before stuffing, although three more dots go over the wire.
  // A line that starts with a dot gets a second one, so only the final single dot ends the
  // message.
  EXPECT_NE(message.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
                         "Content-Length: 18\r\n\r\none\r\n..two\r\n..\r\n...\r\n.\r\n"),
            std::string::npos) << message;
  EXPECT_EQ(sent[5], "QUIT\r\n");
  EXPECT_EQ(s.state, smtp_state::delivered);
}

}  // namespace
