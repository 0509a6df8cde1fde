// The RTP timeout of the running exchange with baresip phones, its BYE's Reason header seen by
// tshark, and the administrator's mail received by an aiosmtpd sink on loopback: a ringing leg
// that never had media ends as "Unconnected call" with the dialog's source, and a connected
// call whose phone falls silent (its baresip stopped) ends with the "No Media" reason and an
// "RTP Timeout" mail. The RTP timeout is set to its least, 10 s.
#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using smtp_sink_test::smtp_sink;
using softphone_test::exchange;
using softphone_test::softphone;

constexpr int wait_ms = 10000;
constexpr int mail_wait_ms = 25000;

// The mail with its body's lines joined: the exchange wraps mail bodies at 72 columns.
std::string joined(std::string mail) {
  for (size_t at = mail.find("\r\n"); at != std::string::npos; at = mail.find("\r\n", at))
    mail.replace(at, 2, " ");
  return mail;
}

class media_timeout_mail : public ::testing::Test {
protected:
  smtp_sink sink;
  exchange pbx;
  softphone alice, bob;
  tshark_capture tshark;
  std::string capture;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    std::string scratch = test_support::scratch_dir("media_timeout_mail_sink");
    ASSERT_TRUE(sink.start(scratch));
    ASSERT_TRUE(pbx.start("media_timeout_mail",
                          sink.settings() + "<timeout_connected>10</timeout_connected>"))
        << pbx.log().substr(0, 3000);
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
    // Decoded as it comes, line by line: a capture file written by tshark may lose its last
    // packets when tshark is stopped.
    capture = pbx.dir + "/sip_reasons.txt";
    std::string const port = std::to_string(pbx.sip);
    ASSERT_TRUE(tshark.start("-l -f 'port " + port + "' -d udp.port==" + port +
                                 ",sip -d tcp.port==" + port +
                                 ",sip -Y sip.Reason -T fields -e sip.Method -e sip.Reason",
                             capture + ".log", capture));
  }
  void TearDown() override {
    if (bob.pid > 0) ::kill(bob.pid, SIGCONT);
    tshark.stop();
  }
  // The Reason headers of the BYEs, CANCELs and final answers the exchange sent, as
  // "method TAB value" lines.
  std::string reasons() {
    ::usleep(1000000);
    tshark.stop();
    return test_support::read_file(capture);
  }
};

TEST_F(media_timeout_mail, a_leg_that_never_had_media_is_mailed_as_unconnected) {
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << bob.output();
  // Nobody answers: the leg to 101 never sends media, and ends after the RTP timeout.
  std::string mail = joined(sink.wait_for("Subject: Unconnected call ", mail_wait_ms));
  ASSERT_FALSE(mail.empty()) << pbx.log().substr(0, 4000);
  EXPECT_NE(mail.find("MAIL FROM:pbx@localhost\nRCPT TO:admin@localhost\n"), std::string::npos)
      << mail;
  // The leg to 101 is ours: its source is the address its requests came from (none here).
  EXPECT_NE(mail.find("has been disconnected because no media session was establised (source="),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("Content-Type: text/plain"), std::string::npos) << mail;
  // The leg was never answered: its CANCEL carries the reason.
  std::string seen = reasons();
  EXPECT_NE(seen.find("CANCEL\tPreemption;cause=3;text=\"Media Timeout\""), std::string::npos)
      << seen;
}

TEST_F(media_timeout_mail, a_phone_that_falls_silent_ends_with_no_media_and_a_mail) {
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << bob.output();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << alice.output();
  ::usleep(1000000);
  ::kill(bob.pid, SIGSTOP);  // 101 sends nothing more, and answers nothing
  std::string mail = joined(sink.wait_for("Subject: RTP Timeout on ", mail_wait_ms));
  ASSERT_FALSE(mail.empty()) << pbx.log().substr(0, 4000);
  EXPECT_NE(mail.find("has been disconnected because of media timeout (10 seconds)"),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("packets have been received/sent"), std::string::npos) << mail;
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << "the other leg ends too";
  ::kill(bob.pid, SIGCONT);
  std::string seen = reasons();
  EXPECT_NE(seen.find("BYE\tPreemption;cause=3;text=\"No Media\""), std::string::npos) << seen;
  size_t timeouts = 0;
  for (std::string const& m : sink.mails())
    timeouts += m.find("\nSubject: Start\n") == std::string::npos;
  EXPECT_EQ(timeouts, 1u) << "one mail for the one leg that lost its media, besides the start";
}

}  // namespace
