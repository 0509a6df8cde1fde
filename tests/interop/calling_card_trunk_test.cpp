// A calling card in local mode, end to end: baresip (extension 100) calls the calling-card
// account 70, keys in the extension 100 and its mailbox PIN and then an outside number by
// RFC 4733 telephone events. The exchange places the leg over the trunk "provider", a sipp UAS
// on loopback, which answers. "##" from the softphone ends that leg (the provider gets BYE) and
// returns the caller to number entry, and a second number reaches the provider again.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int count(std::string const& text, std::string const& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

std::string calling_card_rows(int provider) {
  using softphone_test::column;
  return softphone_test::provider_trunk_rows(
             provider, "", column("display", "Local domain") + column("default_dialplan", "1")) +
         "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
         "<Column name=\"mb_pin\">4711</Column></SetEntry>\n"
         "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column>"
         "<Column name=\"domain\">1</Column><Column name=\"type\">callingcards</Column>"
         "<Column name=\"id\">1</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column>"
         "<Column name=\"domain\">1</Column><Column name=\"name\">70</Column></SetEntry>\n"
         "<SetEntry table=\"callingcards\" row=\"1\"><Column name=\"num_id\">0</Column>"
         "</SetEntry>\n";
}

// Sends keys one at a time by RFC 4733 events, spaced so that each event has ended before the
// next starts. (The exchange's log folds repeated lines, so "Received DTMF 0" twice in a row
// cannot pace them.)
void keys(softphone& phone, std::string const& text) {
  for (char k : text) {
    phone.command("sndcode", std::string(1, k));
    ::usleep(400000);
  }
}

// Waits until the provider's trace holds `needle` `n` times; false after the bound.
bool provider_saw(std::string const& trace_file, std::string const& needle, int n = 1) {
  for (int i = 0; i < 150; i++) {
    if (count(test_support::read_file(trace_file), needle) >= n) return true;
    ::usleep(100000);
  }
  return false;
}

TEST(calling_card_trunk, end_mark_ends_the_leg_and_returns_to_number_entry) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  int const provider = test_support::free_port_in(31500, 31999);
  exchange pbx;
  ASSERT_TRUE(pbx.start("calling_card_trunk", "", calling_card_rows(provider)))
      << pbx.log().substr(0, 3000);
  softphone alice;
  // A running audio source moves baresip's RTP clock, so that two equal keys in a row go out as
  // two events with their own timestamps (RFC 4733 2.5.1).
  std::string const hum = pbx.dir + "/hum.wav";
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + hum +
                                      " synth 50 sine 300 vol 0.05 2>/dev/null"),
            0);
  alice.audio_source = "aufile," + hum;
  alice.extra_config = "module aufile.so\n";
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);

  std::string const messages = pbx.dir + "/provider.msg";
  std::string const command =
      "timeout 50 sipp -sn uas -i 127.0.0.1 -p " + std::to_string(provider) +
      " -m 2 -nostdin -timeout 45 -trace_msg -message_file " + messages + " < /dev/null > " +
      pbx.dir + "/provider.out 2>&1";
  std::thread uas([&] { (void)test_support::run_command(command); });
  bool ready = test_support::wait_for_port(provider, false, 10000);
  EXPECT_TRUE(ready);
  bool first_leg = false, ended = false, second_leg = false, stayed_up = false;
  if (ready) {
    alice.command("dial", "70");
    if (alice.wait_for("CALL_ESTABLISHED", 15000)) {
      // Extension 100 and its PIN, then the number and "#"; the provider answers.
      keys(alice, "1004711");
      keys(alice, "0301234#");
      first_leg = provider_saw(messages, "INVITE sip:0301234@") && provider_saw(messages, "ACK sip:");
      ::usleep(500000);  // the exchange joins the caller to the answered leg
      keys(alice, "##");
      ended = provider_saw(messages, "BYE sip:");
      keys(alice, "0305678#");
      second_leg = provider_saw(messages, "INVITE sip:0305678@") &&
                   provider_saw(messages, "ACK sip:", 2);
      // The caller's own call stayed up through both legs.
      stayed_up = !alice.wait_for("CALL_CLOSED", 300);
    }
    alice.command("hangup");
  }
  uas.join();
  std::string const trace = test_support::read_file(messages);
  EXPECT_TRUE(first_leg) << pbx.log().substr(0, 20000);
  EXPECT_TRUE(ended) << pbx.log().substr(0, 20000);
  EXPECT_TRUE(second_leg) << pbx.log().substr(0, 20000);
  size_t const first = trace.find("INVITE sip:0301234@127.0.0.1:" + std::to_string(provider));
  size_t const bye = trace.find("BYE sip:");
  size_t const second = trace.find("INVITE sip:0305678@127.0.0.1:" + std::to_string(provider));
  EXPECT_NE(first, std::string::npos) << trace.substr(0, 8000);
  EXPECT_NE(bye, std::string::npos) << trace.substr(0, 8000);
  EXPECT_NE(second, std::string::npos) << trace.substr(0, 8000);
  // The first leg ended before the second was placed.
  EXPECT_TRUE(first < bye && bye < second) << trace.substr(0, 8000);
  EXPECT_TRUE(stayed_up) << alice.events;
}

}  // namespace
