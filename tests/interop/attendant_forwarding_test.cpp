// Ringing an extension on the running exchange, with baresip phones registered as 100, 101 and
// 102 and sipp standing in for a provider and for a caller: do-not-disturb refuses the call,
// busy and no-answer forwarding ring the third phone, a cell phone rings over a trunk, a
// forwarding loop ends in 482, and the prompt a caller is played carries sound.
#include <cmath>
#include <sstream>
#include <thread>

#include "support/audio_measure.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

// The longest wait for one event of a phone, in milliseconds.
int const wait_ms = 10000;

// Extension 102 (account 3) and the extension rows of 101 and 102 with `settings_101` and
// `settings_102` as further columns; no mailboxes, so that the outcomes without one show.
std::string extension_rows(std::string const& settings_101, std::string const& settings_102 = "") {
  // The rows of 102 refer to each other by number: the alias row's user is 3, and the id 3 of that
  // users row is the row in the extensions table. The settings are inserted as they are, so they
  // must be complete Column elements.
  return "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column>"
         "<Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
         "<Column name=\"id\">3</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column>"
         "<Column name=\"domain\">1</Column><Column name=\"name\">102</Column>"
         "<Column name=\"display\">Extension 102</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
         "<Column name=\"mb_enable\">false</Column>" +
         settings_101 +
         "</SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
         "<Column name=\"mb_enable\">false</Column>" +
         settings_102 + "</SetEntry>\n";
}

// Builds one Column element, and several can be joined with +. The value is not escaped, so it
// must not contain markup characters.
std::string column(char const* name, std::string const& value) {
  return std::string("<Column name=\"") + name + "\">" + value + "</Column>";
}

// gtest makes a new fixture for each test, so each has its own exchange and phones. Members are
// destroyed in reverse order, which ends the phones before the exchange they are registered with.
class attendant_forwarding : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob, carl;  // 100, 101, 102

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  }
  // The exchange comes first because the phones register with it; the first failure stops the
  // chain. Without with_bob, 101 exists but has no phone. The test's name is passed on to the
  // exchange, so it differs from test to test.
  bool start(std::string const& rows, std::string const& settings = "", bool with_bob = true) {
    if (!pbx.start(::testing::UnitTest::GetInstance()->current_test_info()->name(), settings, rows))
      return false;
    return alice.start(pbx, "100") && (!with_bob || bob.start(pbx, "101")) &&
           carl.start(pbx, "102");
  }
  // Streamed into the assertions, and therefore evaluated only when one fails. The log is cut to
  // its end, where the failed step is found.
  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 5000) + "\n--- 101:\n" +
           bob.output().substr(0, 5000) + "\n--- 102:\n" + carl.output().substr(0, 5000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }
};

TEST_F(attendant_forwarding, do_not_disturb_refuses_with_480) {
  ASSERT_TRUE(start(extension_rows(column("dnd", "true")))) << diagnostics();
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_NE(alice.output().find("SIP/2.0 480"), std::string::npos) << diagnostics();
  // The phone of 101 never rang, so the 480 came from the exchange and not from the phone.
  EXPECT_EQ(bob.occurrences("CALL_INCOMING"), 0);
  EXPECT_TRUE(pbx.call_ports_released());
}

TEST_F(attendant_forwarding, busy_forwards_to_the_third_phone) {
  ASSERT_TRUE(start(extension_rows(column("cfb", "102")))) << diagnostics();
  alice.command("dial", "sip:101@localhost");
  // 101 must be ringing before the hangup, since the command needs an incoming call to refuse.
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("hangup");  // 101 refuses: busy
  ASSERT_TRUE(carl.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  carl.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ASSERT_TRUE(carl.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  alice.command("hangup");
  EXPECT_TRUE(carl.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_TRUE(pbx.call_ports_released());
}

TEST_F(attendant_forwarding, no_answer_forwards_to_the_third_phone) {
  // The short cfn_timeout lets the call reach 102 well within wait_ms.
  ASSERT_TRUE(start(extension_rows(column("cfn", "102") + column("cfn_timeout", "2"))))
      << diagnostics();
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  // Nobody answers 101: after its delay the call leaves it for 102.
  ASSERT_TRUE(carl.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  // The ringing at 101 must end when the call moves on, before 102 has answered; otherwise two
  // phones would ring for one call.
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  carl.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  carl.command("hangup");
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_TRUE(pbx.call_ports_released());
}

TEST_F(attendant_forwarding, forwarding_loop_ends_in_482) {
  // Each extension forwards all calls to the other, so the call would go 101, 102, 101, 102 and so
  // on; max_loop bounds it.
  ASSERT_TRUE(start(extension_rows(column("cfa", "102"), column("cfa", "101")),
                    "<max_loop>4</max_loop>"))
      << diagnostics();
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_NE(alice.output().find("SIP/2.0 482"), std::string::npos) << diagnostics();
  EXPECT_EQ(bob.occurrences("CALL_INCOMING") + carl.occurrences("CALL_INCOMING"), 0);
  // The log line ties the 482 to the loop limit rather than to some other cause.
  EXPECT_NE(pbx.log().find("Too many redirection loops"), std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released());
}

// 101 has no phone registered but a cell phone: the call goes out over the trunk to a sipp
// UAS (the provider), which answers.
TEST_F(attendant_forwarding, cell_phone_rings_over_the_trunk) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int const provider = test_support::free_port_in(31500, 31999);
  std::string const rows =
      extension_rows(column("cell_dis", "0301234") + column("cell_time", "0")) +
      softphone_test::provider_trunk_rows(provider);
  ASSERT_TRUE(start(rows, "", false)) << diagnostics();
  std::string const messages = pbx.dir + "/provider.msg";
  std::string const command = softphone_test::provider_uas_command(pbx, provider, "provider");
  int status = -1;
  // run_command returns only when sipp has ended, so it runs in a thread beside the call. The
  // status is written there and read only after the join.
  std::thread uas([&] { status = test_support::run_command(command); });
  // EXPECT and not ASSERT from here to the join: leaving the function with a joinable thread would
  // terminate the whole program.
  EXPECT_TRUE(test_support::wait_for_port(provider, false)) << "no sipp on port " << provider;
  alice.command("dial", "sip:101@localhost");
  bool established = alice.wait_for("CALL_ESTABLISHED", 15000);
  if (established) {
    ::usleep(300000);
    alice.command("hangup");
  }
  uas.join();
  std::string const trace = test_support::read_file(messages);
  EXPECT_TRUE(established) << diagnostics();
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/provider.err") << trace.substr(0, 6000);
  EXPECT_NE(trace.find("INVITE sip:"), std::string::npos) << trace.substr(0, 6000);
  // Only the end of 0301234 is matched, so the check holds whatever happens to the leading digits
  // on the way to the trunk.
  EXPECT_NE(trace.find("1234@127.0.0.1:" + std::to_string(provider)), std::string::npos)
      << trace.substr(0, 6000);
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms));
  EXPECT_TRUE(pbx.call_ports_released());
}

// μ-law to linear (ITU-T G.711).
int ulaw_sample(unsigned char u) {
  // G.711 transmits the bits inverted. After the inversion the low four bits are the step, the
  // next three the segment and the top bit the sign.
  u = static_cast<unsigned char>(~u);
  // 0x84 is the bias, removed again at the end. 0xff becomes 0x00, giving 0x84 - 0x84 = 0,
  // silence; 0x80 becomes 0x7f, giving (252 << 7) - 132 = 32124, the largest value.
  int t = ((u & 0x0f) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// A sipp caller from 100 reaches 101, which asks every caller for a name: the exchange answers
// and plays the question. The RTP it sends the caller, captured by tshark, is speech.
TEST_F(attendant_forwarding, prompt_the_caller_hears_is_not_silent) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  if (!test_support::have_program("tshark")) GTEST_SKIP() << "tshark is not installed";
  // The fixture's start() is not used, because sipp takes the place of phone 100 and logs in with
  // its password.
  ASSERT_TRUE(pbx.start("prompt_the_caller_hears", "",
                        extension_rows(column("anonymous", "all"))))
      << pbx.log().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << diagnostics();
  // Writes just the two named sounds into the exchange's folder, which has to happen before the
  // call that plays them.
  ASSERT_EQ(test_support::run_command("python3 " + test_support::source_path("../audio/make_audio.py") +
                                      " --out " + pbx.dir + " --only aa_say_name,mb_beep > " +
                                      pbx.dir + "/make_audio.txt 2>&1"),
            0)
      << test_support::read_file(pbx.dir + "/make_audio.txt");
  // Clearing the lowest bit gives an even port, as is usual for RTP: 32001 becomes 32000.
  int const media = test_support::free_port_in(32000, 32499) & ~1;
  std::string const payloads = pbx.dir + "/payloads.txt";
  tshark_capture tshark;
  // The capture starts before the call so that it gets the first packets, and the filter on the
  // destination port leaves only what is sent to the caller.
  ASSERT_TRUE(tshark.start("-l -f 'udp dst port " + std::to_string(media) +
                               "' -T fields -e udp.payload",
                           payloads + ".log", payloads));
  int const status = test_support::run_command(softphone_test::sipp_command(
      pbx, "attendant_prompt_uac.xml", test_support::free_port_in(31500, 31999),
      "-m 1 -s 101 -au 100 -ap secret100 -mp " + std::to_string(media), "caller"));
  tshark.stop();
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/caller.err") << pbx.log().substr(0, 8000);
  EXPECT_NE(pbx.log().find("Play audio_en/aa_say_name.wav"), std::string::npos)
      << pbx.log().substr(0, 8000);
  // The loudest 100 ms of what arrived: speech, well above the comfort level of silence.
  std::istringstream lines(test_support::rtp_payload_lines(test_support::read_file(payloads), 0));
  std::string line;
  std::vector<int> samples;
  while (std::getline(lines, line)) {
    std::string hex;
    // Keeps the hex digits alone, so separators between the bytes do not matter.
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    // Two digits make one sample, so "ff80" gives 0 and 32124; a single digit left over is
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      samples.push_back(ulaw_sample(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16))));
  }
  ASSERT_GT(samples.size(), 8000u) << "less than a second of audio";
  double loudest = 0;
  // Windows of 800 samples, 100 ms at 8000 per second; an incomplete last window is left out, so
  // 8100 samples give ten.
  for (size_t at = 0; at + 800 <= samples.size(); at += 800) {
    double sum = 0;
    // Summed as double, since 800 squares of up to 32124 would overflow an int.
    for (size_t i = at; i < at + 800; i++) sum += double(samples[i]) * samples[i];
    loudest = std::max(loudest, std::sqrt(sum / 800));
  }
  // The loudest window counts and not the average, because pauses in the speech would pull an
  // average down.
  EXPECT_GT(loudest, 1000.0) << "RMS of the loudest 100 ms";
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
