// Hold and a blind transfer between softphones through the running exchange: baresip as 100
// calls 101, 101 transfers the call to 102 with REFER (baresip's /transfer), 102 answers and
// talks to 100, and every dialog and call row ends when 102 hangs up.
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 10000;

// Extension 102 (account 3), next to the example's 100 and 101.
std::string const extension_102 =
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column><Column "
    "name=\"display\">Extension 102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column "
    "name=\"password\">secret102</Column></SetEntry>\n";

class softphone_transfer : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob, carol;  // 100, 101, 102

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    // The last call is refused and must end: 101's mailbox is off.
    ASSERT_TRUE(pbx.start("softphone_transfer", "", softphone_test::no_mailbox_101 + extension_102))
        << pbx.log().substr(0, 3000);
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
    ASSERT_TRUE(carol.start(pbx, "102")) << carol.output().substr(0, 3000);
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 6000) + "\n--- 101:\n" +
           bob.output().substr(0, 6000) + "\n--- 102:\n" + carol.output().substr(0, 6000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }
};

TEST_F(softphone_transfer, blind_transfer_by_the_called_party) {
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ASSERT_TRUE(bob.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();

  bob.command("transfer", "sip:102@localhost");
  // The transferor's dialog ends; the transferee rings the target.
  ASSERT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ASSERT_TRUE(carol.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  carol.command("accept");
  ASSERT_TRUE(carol.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  EXPECT_EQ(alice.occurrences("CALL_CLOSED"), 0) << diagnostics();

  carol.command("hangup");
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_TRUE(carol.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  // No call row is left behind: a new call between the other two goes through.
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms, 2)) << diagnostics();
  bob.command("hangup");
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", wait_ms, 2)) << diagnostics();
}

// 100 puts 101 on hold with a re-INVITE and takes the call back; the call record counts the
// hold time.
TEST_F(softphone_transfer, hold_and_resume_count_in_the_record) {
  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  alice.command("hold");
  for (int i = 0; i < 100 && pbx.log().find("sendonly") == std::string::npos &&
                  alice.output().find("a=sendonly") == std::string::npos;
       i++)
    ::usleep(50000);
  ::usleep(1200000);  // a hold long enough to show as a whole second in the record
  alice.command("resume");
  ::usleep(300000);
  alice.command("hangup");
  ASSERT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  for (int i = 0; i < 100 && pbx.call_records().empty(); i++) ::usleep(50000);
  auto rows = pbx.call_records();
  ASSERT_EQ(rows.size(), 1u) << diagnostics();
  EXPECT_FALSE(rows[0]["dh"].empty()) << diagnostics();
  EXPECT_NE(rows[0]["dh"], "0") << diagnostics();
}

}  // namespace
