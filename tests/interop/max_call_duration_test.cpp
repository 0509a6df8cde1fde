// The maximum call duration of the running exchange with two baresip phones: a call still up
// when setting max_call_duration runs out ends with the maximum-duration Reason header (seen by
// tshark), and no administrator mail goes out (an aiosmtpd sink on loopback stays empty). The
// RTP timeout is at its least, 10 s, shorter than the duration: media that keeps flowing keeps
// postponing it.
#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using smtp_sink_test::smtp_sink;
using softphone_test::exchange;
using softphone_test::softphone;

constexpr int wait_ms = 10000;
constexpr int max_duration_s = 14;

TEST(max_call_duration, a_long_call_ends_with_its_reason_and_no_mail) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  for (char const* p : {"baresip", "tshark"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  if (!smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  smtp_sink sink;
  ASSERT_TRUE(sink.start(test_support::scratch_dir("max_call_duration_sink")));
  exchange pbx;
  ASSERT_TRUE(pbx.start("max_call_duration",
                        sink.settings() + "<max_call_duration>" + std::to_string(max_duration_s) +
                            "</max_call_duration><timeout_connected>10</timeout_connected>"))
      << pbx.log().substr(0, 3000);
  softphone alice, bob;
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  std::string reasons = pbx.dir + "/sip_reasons.txt";
  std::string const port = std::to_string(pbx.sip);
  tshark_capture tshark;
  ASSERT_TRUE(tshark.start("-l -f 'port " + port + "' -d udp.port==" + port + ",sip -d tcp.port==" +
                               port + ",sip -Y sip.Reason -T fields -e sip.Method -e sip.Reason",
                           reasons + ".log", reasons));

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << bob.output();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << alice.output();
  // Both phones keep sending media; only the duration ends the call.
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", (max_duration_s + 5) * 1000));
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms));
  ::usleep(2000000);  // time for a mail that must not come
  tshark.stop();

  std::string seen = test_support::read_file(reasons);
  EXPECT_NE(seen.find("BYE\tPreemption;cause=3;text=\"Maximum Call Duration\""), std::string::npos)
      << seen;
  EXPECT_NE(pbx.log().find("Maximum call duration on "), std::string::npos);
  // The start notice is the only mail this call may leave.
  for (std::string const& m : sink.mails())
    EXPECT_NE(m.find("\nSubject: Start\n"), std::string::npos) << m;
}

}  // namespace
