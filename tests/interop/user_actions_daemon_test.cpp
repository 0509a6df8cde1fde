// The user's form actions on the running exchange with real softphones: extension 100 logs in
// on the web (python3's urllib) and sends an instant message to 101, which a registered baresip
// shows; 101 (no mailbox) adds a contact on its phones page, which lists it beside its phone,
// then clears its registrations there, and a call from 100 to 101 no longer rings its phone but
// gets 480; the administrator ends a call between two baresips as the hang-up link of the live
// call view does, and both phones get a BYE.
#include <gtest/gtest.h>

#include <string>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

std::string const rows =
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100</Column>"
    "</SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"web_pass\">pw101</Column><Column name=\"mb_enable\">false</Column>"
    "</SetEntry>\n";

std::string post_forms(exchange const& pbx, std::string const& account,
                       std::string const& password, std::string const& forms) {
  std::string out;
  (void)test_support::run_command(
      "timeout 60 python3 " + test_support::source_path("interop/data/web_post_forms.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " " + account + " " + password +
          " " + forms + " 2>&1",
      &out);
  return out;
}

TEST(user_actions_daemon, message_from_the_web_and_registrations_cleared) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  for (char const* program : {"baresip", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("user_actions_daemon", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        rows))
      << pbx.log().substr(0, 3000);
  softphone sender, receiver;
  ASSERT_TRUE(receiver.start(pbx, "101")) << receiver.output().substr(0, 3000);
  ASSERT_TRUE(sender.start(pbx, "100")) << sender.output().substr(0, 3000);

  std::string out = post_forms(pbx, "100@localhost", "pw100",
                               "'usr_index.htm?sendim=Send&im_dest=101+nobody&im_msg=hello+from+the+web'");
  EXPECT_NE(out.find("posted usr_index.htm 200"), std::string::npos) << out;
  for (int i = 0; i < 200 && receiver.output().find("hello from the web") == std::string::npos; i++)
    ::usleep(50000);
  std::string heard = receiver.output();
  EXPECT_NE(heard.find("hello from the web"), std::string::npos)
      << heard.substr(0, 4000) << pbx.log().substr(0, 6000);
  EXPECT_NE(heard.find("Subject: IM"), std::string::npos) << heard.substr(0, 4000);

  // 101 adds a contact on its phones page, which then lists it beside the phone's binding;
  // clearing empties the list.
  out = post_forms(pbx, "101@localhost", "pw101",
                   "'usr_status.htm?addreg=Add&contact=sip:101@192.0.2.9:5070' get:usr_status.htm");
  EXPECT_NE(out.find("posted usr_status.htm 200"), std::string::npos) << out;
  size_t listed = out.find("id=\"registrations\"");
  ASSERT_NE(listed, std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("sip:101@192.0.2.9:5070", listed), std::string::npos) << out.substr(0, 6000);
  EXPECT_NE(out.find("baresip", listed), std::string::npos) << out.substr(0, 6000);
  out = post_forms(pbx, "101@localhost", "pw101", "'usr_status.htm?clearreg=true' get:usr_status.htm");
  EXPECT_NE(out.find("posted usr_status.htm 200"), std::string::npos) << out;
  listed = out.find("id=\"registrations\"");
  ASSERT_NE(listed, std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("192.0.2.9", listed), std::string::npos) << out.substr(0, 6000);
  EXPECT_NE(out.find("id=\"cleared\""), std::string::npos) << out.substr(0, 6000);
  // 101 no longer rings, and without a mailbox the caller gets 480.
  sender.command("dial", "sip:101@localhost");
  for (int i = 0; i < 300 && sender.output().find("SIP/2.0 480") == std::string::npos; i++)
    ::usleep(50000);
  EXPECT_NE(sender.output().find("SIP/2.0 480"), std::string::npos)
      << sender.output().substr(0, 6000) << pbx.log().substr(0, 8000);
  EXPECT_EQ(receiver.occurrences("CALL_INCOMING"), 0) << receiver.output().substr(0, 4000);
  sender.command("hangup");
}

TEST(user_actions_daemon, a_call_ended_from_the_call_list_hangs_up_both_phones) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  for (char const* program : {"baresip", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("user_actions_drop", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        rows))
      << pbx.log().substr(0, 3000);
  softphone caller, callee;
  ASSERT_TRUE(callee.start(pbx, "101")) << callee.output().substr(0, 3000);
  ASSERT_TRUE(caller.start(pbx, "100")) << caller.output().substr(0, 3000);
  caller.command("dial", "sip:101@localhost");
  ASSERT_TRUE(callee.wait_for("CALL_INCOMING", 20000));
  callee.command("accept");
  ASSERT_TRUE(caller.wait_for("CALL_ESTABLISHED", 20000));
  std::string out;
  (void)test_support::run_command(
      "timeout 60 python3 " + test_support::source_path("interop/data/web_drop_call.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " admin '' reg_calls.htm 2>&1",
      &out);
  EXPECT_NE(out.find("dropped "), std::string::npos) << out;
  EXPECT_TRUE(caller.wait_for("CALL_CLOSED", 20000)) << caller.output().substr(0, 4000);
  EXPECT_TRUE(callee.wait_for("CALL_CLOSED", 20000)) << callee.output().substr(0, 4000);
  auto bye_received = [](softphone const& phone) {
    std::string const text = phone.output();
    size_t at = text.find("-> 127.0.0.1");
    for (; at != std::string::npos; at = text.find("-> 127.0.0.1", at + 1))
      if (text.compare(text.find('\n', at) + 1, 4, "BYE ") == 0) return true;
    return false;
  };
  EXPECT_TRUE(bye_received(caller)) << caller.output().substr(0, 6000);
  EXPECT_TRUE(bye_received(callee)) << callee.output().substr(0, 6000);
}

}  // namespace
