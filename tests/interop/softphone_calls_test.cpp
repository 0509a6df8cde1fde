// Two softphones call each other through the running exchange: baresip registered as
// extensions 100 and 101 of the default domain ring, answer and hang up from either side, and
// meet a busy and an unanswered callee. Each finished call leaves its record in the cdr table.
#include <regex>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 10000;

class softphone_calls : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob;  // extensions 100 (account 1) and 101 (account 2)

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    // A refusal is what is tested here, not the mailbox behind it.
    ASSERT_TRUE(pbx.start("softphone_calls", "", softphone_test::no_mailbox_101)) << pbx.log().substr(0, 3000);
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 6000) + "\n--- 101:\n" +
           bob.output().substr(0, 6000) + "\n--- exchange (its end):\n" + pbx.log_tail(8000);
  }

  // 100 dials 101 and 101 rings.
  void ring() {
    alice.command("dial", "sip:101@localhost");
    ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
    // The exchange plays its ringback as early media: 183 with SDP, which baresip reports as
    // progress rather than ringing.
    ASSERT_TRUE(alice.wait_for("CALL_PROGRESS", wait_ms)) << diagnostics();
  }
  void answer() {
    bob.command("accept");
    ASSERT_TRUE(bob.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
    ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  }
  void both_closed() {
    EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
    EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  }
  // The one call record, once it is on disk.
  std::map<std::string, std::string> record() {
    for (int i = 0; i < 100 && pbx.call_records().empty(); i++) ::usleep(50000);
    auto rows = pbx.call_records();
    EXPECT_EQ(rows.size(), 1u) << diagnostics();
    return rows.empty() ? std::map<std::string, std::string>() : rows[0];
  }
  // The fields every record of a call from 100 to 101 holds.
  void expect_common(std::map<std::string, std::string>& r) {
    EXPECT_EQ(r["y"], "attendant");
    EXPECT_EQ(r["d"], "1");
    EXPECT_NE(r["f"].find("sip:100@localhost"), std::string::npos) << r["f"];
    EXPECT_NE(r["t"].find("sip:101@localhost"), std::string::npos) << r["t"];
    EXPECT_EQ(r["fu"], "1");
    EXPECT_EQ(r["iu"], "");
    EXPECT_TRUE(std::regex_match(r["ts"], std::regex("[1-9][0-9]{9}"))) << r["ts"];
    EXPECT_EQ(r["dw"], "");
    EXPECT_TRUE(std::regex_match(r["dr"], std::regex("[0-9]+"))) << r["dr"];
    EXPECT_NE(r["src"].find("127.0.0.1"), std::string::npos) << r["src"];
  }
};

TEST_F(softphone_calls, caller_hangs_up_after_answer) {
  ring();
  answer();
  alice.command("hangup");
  both_closed();
  auto r = record();
  expect_common(r);
  EXPECT_EQ(r["tu"], "2");  // the answering leg is 101's
  EXPECT_TRUE(std::regex_match(r["dt"], std::regex("[0-9]+"))) << r["dt"];
}

TEST_F(softphone_calls, callee_hangs_up_after_answer) {
  ring();
  answer();
  bob.command("hangup");
  both_closed();
  auto r = record();
  expect_common(r);
  EXPECT_EQ(r["tu"], "2");
  EXPECT_TRUE(std::regex_match(r["dt"], std::regex("[0-9]+"))) << r["dt"];
}

TEST_F(softphone_calls, busy_callee) {
  ring();
  bob.command("hangup");  // refuses the ringing call
  both_closed();
  // The callee's refusal reaches the caller with its code.
  EXPECT_NE(alice.output().find("SIP/2.0 486"), std::string::npos) << diagnostics();
  auto r = record();
  expect_common(r);
  EXPECT_EQ(r["tu"], "2");  // the refusing leg still names the callee
  EXPECT_EQ(r["dt"], "");
}

TEST_F(softphone_calls, caller_gives_up_without_answer) {
  ring();
  alice.command("hangup");  // CANCEL while 101 rings
  both_closed();
  auto r = record();
  expect_common(r);
  EXPECT_EQ(r["dt"], "");
}

// A second call after the first finds everything freed: ports, rows and lines.
TEST_F(softphone_calls, two_calls_one_after_the_other) {
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    alice.command("dial", "sip:101@localhost");
    ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms, n)) << diagnostics();
    bob.command("accept");
    ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms, n)) << diagnostics();
    bob.command("hangup");
    ASSERT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms, n)) << diagnostics();
    ASSERT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms, n)) << diagnostics();
  }
  for (int i = 0; i < 100 && pbx.call_records().size() < 2; i++) ::usleep(50000);
  EXPECT_EQ(pbx.call_records().size(), 2u);
  // Every port the exchange opened was logged as such, so that the leak check sees open ports.
  EXPECT_NE(pbx.log().find("Allocated call port "), std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
}

// The leak check reads the ports in use from the log: the last allocation or release tells.
// A new call whose ports are open, none released yet, must not pass for the "0 in use" of the
// call before; a line still being written is not there yet.
TEST(call_port_count, is_that_of_the_last_allocation_or_release) {
  struct {
    char const* log;
    int in_use;
  } const cases[] = {
      {"", -1},
      {"[7] x: Allocated call port a#1, 1 in use\n", -1},
      {"[7] x: Released call port a#1, 0 in use\n[7] x: Allocated call port b#2, 1 in use\n"
       "[7] x: Allocated call port c#3, 2 in use\n", 2},
      {"[7] x: Allocated call port b#2, 2 in use\n[7] x: Released call port c#3, 1 in use\n", 1},
      {"[7] x: Released call port b#2, 1 in use\n[7] x: Released call port c#3, 0 in use\n", 0},
      {"[7] x: Released call port b#2, 0 in use\n[7] x: Allocated call port c#3, ", -1},
      {"[7] x: Released call port b#2, 0 in use\n[7] x: Released call port c#3, 1", -1},
  };
  for (auto const& c : cases)
    EXPECT_EQ(exchange::call_ports_in_use(c.log), c.in_use) << c.log;
}

}  // namespace
