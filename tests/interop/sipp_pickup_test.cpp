// Pickup and take-over driven by sipp through the running exchange. 100 calls 101, whose phone
// rings; 102 picks the call up with the pickup code, directed ("*87101") or for the domain
// ("*87"): 101's phone is cancelled, 100 talks to 102, 102 hangs up. Or 101 answers and 102
// takes the answered call over with an INVITE whose Replaces header names 101's dialog (RFC
// 3891): 101's phone gets BYE, 100 talks to 102. Afterwards the call record names 100 and 102,
// no call row is left and every call port is released.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;

// Extension 102 (account 3), next to the example's 100 and 101, and the domain's pickup code.
std::string const rows =
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column><Column "
    "name=\"display\">Extension 102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column "
    "name=\"password\">secret102</Column></SetEntry>\n"
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"code_pickup\">*87</Column></SetEntry>\n";

class sipp_pickup : public ::testing::Test {
protected:
  exchange pbx;
  int phone = 0, other = 0, caller = 0;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    // Every call here starts with a 401 from the same address; that is not what is tested.
    ASSERT_TRUE(
        pbx.start("sipp_pickup", "<blacklist_attempts>1000000000</blacklist_attempts>", rows))
        << pbx.log().substr(0, 3000);
    phone = test_support::free_port_in(32500, 32999);
    ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", phone,
                                             "-m 1 -s 101 -au 101 -ap secret101", "reg101")),
              0);
    other = test_support::free_port_in(32500, 32999);
    caller = test_support::free_port_in(32500, 32999);
  }

  std::string diagnostics(std::string const& name) {
    return "--- " + name + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }

  // The one call record: 100 with 102, who took the call; no row or port is left.
  void expect_call_of_100_with_102() {
    for (int i = 0; i < 100 && pbx.call_records().empty(); i++) ::usleep(50000);
    auto records = pbx.call_records();
    ASSERT_EQ(records.size(), 1u) << pbx.log().substr(0, 12000);
    auto& r = records[0];
    EXPECT_NE(r["f"].find("sip:100@"), std::string::npos) << r["f"];
    EXPECT_NE(r["t"].find("sip:102@"), std::string::npos) << r["t"];
    EXPECT_EQ(r["fu"], "1");
    EXPECT_EQ(r["tu"], "3");
    EXPECT_EQ(r["d"], "1");
    EXPECT_NE(r["ts"], "");
    EXPECT_NE(r["dt"], "");
    EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
  }
};

class sipp_pickup_code : public sipp_pickup, public ::testing::WithParamInterface<char const*> {};

TEST_P(sipp_pickup_code, picks_up_the_ringing_call) {
  int phone_status = -1, caller_status = -1;
  std::thread ringing([&] {
    phone_status =
        test_support::run_command(sipp_command(pbx, "pickup/ringing_uas.xml", phone, "-m 1", "phone"));
  });
  // The exchange rings 101 as soon as the call comes: its sipp must have bound its port.
  EXPECT_TRUE(test_support::wait_for_port(phone, false)) << "no sipp on port " << phone;
  std::thread calling([&] {
    caller_status = test_support::run_command(sipp_command(
        pbx, "pickup/caller_uac.xml", caller, "-m 1 -s 101 -au 100 -ap secret100", "caller"));
  });
  // The picker dials once 101 rings: the caller hears the ringback then.
  for (int i = 0; i < 200 && pbx.log().find("Play audio_en/ringback.wav") == std::string::npos;
       i++)
    ::usleep(50000);
  int const picker_status = test_support::run_command(
      sipp_command(pbx, "pickup/picker_uac.xml", other,
           std::string("-m 1 -s ") + GetParam() + " -au 102 -ap secret102", "picker"));
  ringing.join();
  calling.join();
  EXPECT_EQ(picker_status, 0) << diagnostics("picker");
  EXPECT_EQ(phone_status, 0) << diagnostics("phone");
  EXPECT_EQ(caller_status, 0) << diagnostics("caller");
  expect_call_of_100_with_102();
}

INSTANTIATE_TEST_SUITE_P(directed_and_undirected, sipp_pickup_code,
                         ::testing::Values("*87101", "*87"));

TEST_F(sipp_pickup, takes_over_an_answered_call_by_replaces) {
  std::string const dialog_file = pbx.dir + "/dialog.csv";
  int phone_status = -1, caller_status = -1;
  std::thread answering([&] {
    phone_status = test_support::run_command(sipp_command(
        pbx, "pickup/answering_uas.xml", phone, "-m 1 -key tagfile " + dialog_file, "phone"));
  });
  // The exchange rings 101 as soon as the call comes: its sipp must have bound its port.
  EXPECT_TRUE(test_support::wait_for_port(phone, false)) << "no sipp on port " << phone;
  std::thread calling([&] {
    caller_status = test_support::run_command(sipp_command(
        pbx, "pickup/caller_uac.xml", caller, "-m 1 -s 101 -au 100 -ap secret100", "caller"));
  });
  for (int i = 0; i < 200 && test_support::read_file(dialog_file).empty(); i++) ::usleep(50000);
  std::string const dialog = test_support::read_file(dialog_file);
  int taker_status = -1;
  if (!dialog.empty())
    taker_status = test_support::run_command(
        sipp_command(pbx, "pickup/taker_uac.xml", other,
             "-m 1 -s 101 -au 102 -ap secret102 -inf " + dialog_file, "taker"));
  answering.join();
  calling.join();
  ASSERT_FALSE(dialog.empty()) << diagnostics("phone");
  EXPECT_EQ(taker_status, 0) << diagnostics("taker");
  EXPECT_EQ(phone_status, 0) << diagnostics("phone");
  EXPECT_EQ(caller_status, 0) << diagnostics("caller");
  expect_call_of_100_with_102();
}

}  // namespace
