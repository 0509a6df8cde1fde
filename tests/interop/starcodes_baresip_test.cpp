// Star codes dialled from baresip phones on the running exchange: do-not-disturb sends callers to
// the mailbox (or refuses them with 480 without one) until it is switched off, forwarding by code,
// and intercom by permission.
#include <unistd.h>

#include "tests/interop/starcodes_baresip.h"

namespace {

using namespace starcodes_baresip_test;

TEST_F(starcodes_baresip, do_not_disturb_sends_callers_to_the_mailbox_until_switched_off) {
  if (!start("")) return;
  dial_code(p101, "*78", 1);
  EXPECT_TRUE(stored_becomes(2, "dnd", "true")) << diagnostics();
  // 101's phone never rings: its mailbox answers 100.
  p100.command("dial", "sip:101@localhost");
  ASSERT_TRUE(p100.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  EXPECT_EQ(p101.occurrences("CALL_INCOMING"), 0);
  p100.command("hangup");
  ASSERT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  dial_code(p101, "*79", 2);
  EXPECT_TRUE(stored_becomes(2, "dnd", "false")) << diagnostics();
  p100.command("dial", "sip:101@localhost");
  EXPECT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  p100.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 3)) << diagnostics();
}

TEST_F(starcodes_baresip, do_not_disturb_without_a_mailbox_refuses_with_480) {
  if (!start("", "<Column name=\"mb_enable\">false</Column>")) return;
  dial_code(p101, "*78", 1);
  ASSERT_TRUE(stored_becomes(2, "dnd", "true")) << diagnostics();
  p100.command("dial", "sip:101@localhost");
  ASSERT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_NE(p100.output().find("SIP/2.0 480"), std::string::npos) << diagnostics();
  EXPECT_EQ(p101.occurrences("CALL_INCOMING"), 0);
}

TEST_F(starcodes_baresip, forwarding_by_code_with_a_number) {
  if (!start("")) return;
  dial_code(p101, "*71100", 1);
  ASSERT_TRUE(stored_becomes(2, "cfa", "100")) << diagnostics();
  p102.command("dial", "sip:101@localhost");
  EXPECT_TRUE(p100.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  p102.command("hangup");
  EXPECT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  dial_code(p101, "*72", 2);
  EXPECT_TRUE(stored_becomes(2, "cfa", "")) << diagnostics();
}

// 102 may call extensions 1* by intercom; 100 may not and gets a plain call.
TEST_F(starcodes_baresip, intercom_by_permission) {
  if (!start("")) return;
  p102.command("dial", "sip:*90101@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  EXPECT_EQ(pbx.log().find("No permission for intercom to"), std::string::npos) << diagnostics();
  p102.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  p100.command("dial", "sip:*90101@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms, 2)) << diagnostics();
  // The daemon's log is written by a thread of its own: the line may follow the call.
  char const* const refused = "No permission for intercom to <sip:*90101@localhost>";
  for (int i = 0; i < 100 && pbx.log().find(refused) == std::string::npos; i++) ::usleep(50000);
  EXPECT_NE(pbx.log().find(refused), std::string::npos) << diagnostics();
  p100.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 2)) << diagnostics();
}

}  // namespace
