// The running exchange's mail against python3's aiosmtpd on loopback, each mail read back with
// python's `email` package: plain SMTP with AUTH PLAIN, STARTTLS (a server that takes TLS 1.2 and later only) with
// AUTH LOGIN, a server certificate nobody trusts, and a server that dies mid-session. Mails are
// the "System start" notice and spool files left for the exchange before it starts (as after a
// restart): UTF-8 subjects and names, a base64 part, body lines that begin with dots and a WAV
// attachment. The delivery counters are read with snmpget.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"

namespace {

using smtp_sink_test::sink_options;
using smtp_sink_test::smtp_sink;
using softphone_test::exchange;

constexpr int mail_wait_ms = 20000;

std::string const subject = "Gr\xc3\xbc\xc3\x9f" "e aus der Zentrale: eine Nachricht f\xc3\xbcr "
                            "Zo\xc3\xab, \xe2\x82\xac 12 und noch ein langes Stück Text";
std::string const from_name = "Zo\xc3\xab M\xc3\xbcller";
std::string const to_name = "J\xc3\xb6rg \xc3\x9cnal, Technik";
std::string const html = "<html><title>T</title><body>\xe2\x82\xac \xc3\xa4</body></html>\r\n";

// Bytes 0..255 and more: a WAV file's content as the attachment's reference names it.
std::string wav_bytes() {
  std::string out = "RIFF";
  for (int i = 0; i < 3000; i++) out += char((i * 7) & 0xff);
  return out;
}

std::string base64(std::string const& bytes) {
  static char const alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    if (out.size() % 74 == 72) out += "\r\n";
  }
  return out;
}

// A multipart mail as the mail composers spool it, with the WAV part as a file reference.
std::string composed_spool_file() {
  return "From: " + from_name + "<pbx@localhost>\r\nTo: " + to_name +
         "<admin@localhost>\r\nUser: mailuser\r\nPassword: mailpass\r\nSubject: " + subject +
         "\r\nContent-Type: multipart/mixed; boundary=\"b-test\"\r\n\r\n"
         "--b-test\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n.\r\n..\r\n.foo\r\nend\r\n"
         "--b-test\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64(html) +
         "\r\n--b-test\r\nContent-Type: audio/wav\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"msg1.wav\"\r\n\r\n"
         "recordings/msg1.wav true\r\n--b-test--\r\n";
}

std::string plain_spool_file() {
  return "From: <pbx@localhost>\r\nTo: <admin@localhost>\r\nUser: mailuser\r\nPassword: "
         "mailpass\r\nSubject: Dots\r\nContent-Type: text/plain\r\n\r\n.\r\n..\r\n.foo\r\nend\r\n";
}

class mail_smtp : public ::testing::Test {
protected:
  smtp_sink sink;
  exchange pbx;
  std::string scratch;
  int snmp = 0;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    scratch = test_support::scratch_dir(
        std::string("mail_smtp_sink_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char const* name : {"trusted", "stranger"})
      ASSERT_EQ(test_support::run_command(
                    "cd " + scratch + " && openssl req -x509 -newkey rsa:2048 -nodes -sha256 " +
                    "-days 2 -keyout " + name + ".key -out " + name + ".pem -subj /CN=" + name +
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1"),
                0);
    snmp = test_support::free_port_in(31500, 31999);
  }
  bool start_exchange(std::string const& name, std::string const& extra,
                      std::vector<std::pair<std::string, std::string>> files = {}) {
    files.push_back({"certs/trusted.cer", test_support::read_file(scratch + "/trusted.pem")});
    return pbx.start(name,
                     sink.settings() +
                         "<email_user>mailuser</email_user><email_pass>mailpass</email_pass>"
                         "<ip_snmp_port>127.0.0.1:" + std::to_string(snmp) +
                         "</ip_snmp_port><ip_snmp_community>velmora-test</ip_snmp_community>"
                         "<snmp_trusted_ip>localhost</snmp_trusted_ip>" + extra,
                     "", files);
  }
  // A sink that asks for STARTTLS with the named certificate and then for the login.
  sink_options tls_sink(std::string const& certificate) const {
    sink_options options;
    options.certificate = scratch + "/" + certificate + ".pem";
    options.key = scratch + "/" + certificate + ".key";
    options.require_tls = true;
    options.user = "mailuser";
    options.password = "mailpass";
    return options;
  }
  bool log_has(std::string const& text, int timeout_ms = mail_wait_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
      if (pbx.log().find(text) != std::string::npos) return true;
      ::usleep(100000);
    }
    return false;
  }
  // Objects 7, 8 and 9 (mails sent, failed attempts, last attempt failed) as snmpget reads
  // them; waits (bounded) until they match: the exchange counts after the server's answer.
  bool counters_reach(int sent, int min_failed, int last_failed, std::string* seen) {
    for (int waited = 0; waited <= 10000; waited += 200) {
      std::string out;
      (void)test_support::run_command(
          "snmpget -v1 -c velmora-test -t 2 -r 1 -On -Oqv 127.0.0.1:" + std::to_string(snmp) +
              " .1.3.6.1.4.1.58213.1.7.0 .1.3.6.1.4.1.58213.1.8.0 .1.3.6.1.4.1.58213.1.9.0 2>&1",
          &out);
      *seen = out;
      int s = -1, f = -1, l = -1;
      if (std::sscanf(out.c_str(), "%d %d %d", &s, &f, &l) == 3 && s == sent && f >= min_failed &&
          l == last_failed)
        return true;
      ::usleep(200000);
    }
    return false;
  }
  void expect_counters(int sent, int min_failed, int last_failed) {
    if (!test_support::have_program("snmpget")) return;
    std::string seen;
    EXPECT_TRUE(counters_reach(sent, min_failed, last_failed, &seen)) << seen;
  }
};

TEST_F(mail_smtp, plain_session_with_auth_plain_delivers_what_a_mail_reader_decodes) {
  sink_options options;
  options.user = "mailuser";
  options.password = "mailpass";
  options.auth_only = "PLAIN";
  ASSERT_TRUE(sink.start(scratch, options));
  std::string const wav = wav_bytes();
  // Credentials go in clear only where the administrator switched STARTTLS off.
  ASSERT_TRUE(start_exchange("mail_smtp_plain", "<smtp_starttls>false</smtp_starttls>",
                             {{"spool/index.txt", "2"},
                              {"spool/0000001-00.msg", composed_spool_file()},
                              {"spool/0000002-00.msg", plain_spool_file()},
                              {"recordings/msg1.wav", wav}}))
      << pbx.log().substr(0, 3000);

  int composed = sink.wait_for_number("Subject: " + subject + "\n", mail_wait_ms);
  ASSERT_GT(composed, 0) << pbx.log().substr(0, 6000);
  EXPECT_EQ(sink.parsed(composed, "names"), from_name + "\n" + to_name + "\n");
  EXPECT_EQ(sink.parsed(composed, "types"), "text/plain\ntext/html\naudio/wav\n");
  // The CR LF before a delimiter belongs to the delimiter (RFC 2046 5.1.1).
  EXPECT_EQ(sink.parsed(composed, "part-1"), ".\r\n..\r\n.foo\r\nend");
  EXPECT_EQ(sink.parsed(composed, "part-2"), html);
  EXPECT_EQ(sink.parsed(composed, "part-3"), wav);
  // Header lines stay within their columns and the subject is encoded words.
  std::string raw = sink.mails()[size_t(composed - 1)];
  EXPECT_NE(raw.find("\r\nSubject: =?UTF-8?Q?"), std::string::npos) << raw.substr(0, 600);

  int dots = sink.wait_for_number("Subject: Dots\n", mail_wait_ms);
  ASSERT_GT(dots, 0);
  EXPECT_EQ(sink.parsed(dots, "part-1"), ".\r\n..\r\n.foo\r\nend\r\n");

  std::string start = sink.wait_for("Subject: Start\n", mail_wait_ms);
  ASSERT_FALSE(start.empty()) << pbx.log().substr(0, 6000);
  EXPECT_NE(start.find("MAIL FROM:pbx@localhost\nRCPT TO:admin@localhost\nTLS:0\n"),
            std::string::npos)
      << start;
  EXPECT_NE(start.find("System start"), std::string::npos);

  // Each outcome reached the control half; the attachment stays for its owner.
  EXPECT_TRUE(log_has("SMTP: Mail to <admin@localhost> sent"));
  EXPECT_EQ(test_support::read_file(pbx.dir + "/recordings/msg1.wav"), wav);
  // The credentials never reach the log.
  EXPECT_EQ(pbx.log().find("bWFpbHVzZXIAbWFpbHVzZXIAbWFpbHBhc3M="), std::string::npos);
  EXPECT_NE(pbx.log().find("AUTH PLAIN [credentials]"), std::string::npos);
  expect_counters(3, 0, 0);
  EXPECT_EQ(sink.mails().size(), 3u);
}

TEST_F(mail_smtp, starttls_with_auth_login_checks_the_certificate) {
  sink_options options = tls_sink("trusted");
  options.auth_only = "LOGIN";
  ASSERT_TRUE(sink.start(scratch, options));
  ASSERT_TRUE(start_exchange("mail_smtp_tls", "<smtp_starttls>true</smtp_starttls>"))
      << pbx.log().substr(0, 3000);
  std::string start = sink.wait_for("Subject: Start\n", mail_wait_ms);
  ASSERT_FALSE(start.empty()) << pbx.log().substr(0, 8000);
  EXPECT_NE(start.find("\nTLS:1\n"), std::string::npos) << start;
  EXPECT_TRUE(log_has("SMTP: Mail to <admin@localhost> sent"));
  EXPECT_NE(pbx.log().find("[password]"), std::string::npos);
}

TEST_F(mail_smtp, a_certificate_nobody_trusts_gets_no_mail) {
  ASSERT_TRUE(sink.start(scratch, tls_sink("stranger")));
  ASSERT_TRUE(start_exchange("mail_smtp_stranger", "<smtp_starttls>true</smtp_starttls>"))
      << pbx.log().substr(0, 3000);
  EXPECT_TRUE(log_has("SMTP: TLS with 127.0.0.1 failed")) << pbx.log().substr(0, 8000);
  // The reason and the server's name are logged.
  EXPECT_TRUE(log_has("TLS: Refusing the certificate of server \"127.0.0.1\": unknown root"))
      << pbx.log().substr(0, 8000);
  // The mail waits for its retry; nothing was accepted.
  EXPECT_TRUE(sink.mails().empty());
  EXPECT_EQ(pbx.log().find("SMTP: Mail to <admin@localhost> sent"), std::string::npos);
}

TEST_F(mail_smtp, a_server_that_dies_mid_session_gets_the_mail_once_it_is_back) {
  sink_options dying;
  dying.die_in_data = true;
  ASSERT_TRUE(sink.start(scratch, dying));
  // A mail on its last attempt is given up when this try fails too.
  ASSERT_TRUE(start_exchange("mail_smtp_dies", "",
                             {{"spool/index.txt", "100"},
                              {"spool/0000100-50.msg", plain_spool_file()}}))
      << pbx.log().substr(0, 3000);
  ASSERT_TRUE(sink.wait_exit(mail_wait_ms));
  EXPECT_TRUE(log_has("SMTP: Giving up mail to <admin@localhost> after 51 attempts"))
      << pbx.log().substr(0, 8000);
  // The start notice finds no server now and waits its back-off under a new number.
  EXPECT_TRUE(log_has("SMTP: Connection refused on 127.0.0.1:" + std::to_string(sink.port)));
  bool retried = false;
  for (int i = 0; i < 100 && !retried; i++, ::usleep(100000))
    retried = test_support::run_command("ls " + pbx.dir + "/spool | grep -q -- '-01.msg$'") == 0;
  EXPECT_TRUE(retried);
  expect_counters(0, 2, 1);

  ASSERT_TRUE(sink.start(scratch));
  std::string start = sink.wait_for("Subject: Start\n", mail_wait_ms);
  ASSERT_FALSE(start.empty()) << pbx.log().substr(0, 8000);
  EXPECT_TRUE(log_has("SMTP: Mail to <admin@localhost> sent"));
  expect_counters(1, 2, 0);
  EXPECT_EQ(sink.mails().size(), 1u);
}

}  // namespace
