// The ring tone a phone is told to play, with the built-in ringtones.xml: extension 100 calls
// 101 (one registration) by the intercom code, by the paging account 400 and plainly; 101's
// sipp checks the INVITE's header (the intercom tone's Call-Info with answer-after=0 for
// intercom and paging, else the internal tone's Alert-Info), answers, and the caller hangs up.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;

// 100 may call everybody by intercom.
std::string const rows =
    softphone_test::no_mailbox_101 +
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"picom\">*</Column></SetEntry>\n" +
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"code_intercom\">*90</Column>"
    "</SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">hoots</Column><Column "
    "name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">400</Column></SetEntry>\n"
    "<SetEntry table=\"hoots\" row=\"1\"><Column name=\"ext\">101</Column><Column "
    "name=\"perm\">*</Column><Column name=\"display\">Page</Column></SetEntry>\n";

// The parameter pairs the number that 100 dials with the sipp scenario, a file under ringtone/,
// that plays phone 101 and checks the INVITE.
class ringtone_sipp : public ::testing::Test, public ::testing::WithParamInterface<
                                                  std::pair<char const*, char const*>> {
protected:
  exchange pbx;
  // SetUp registers 101 from this port, and the test must start the answering sipp on the same
  // one, because that is where the registration sends the call.
  int phone = 0;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    ASSERT_TRUE(pbx.start("ringtone_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                          rows))
        << pbx.log().substr(0, 3000);
    // The registering sipp handles one call (-m 1) and exits before run_command returns, which
    // frees the port for the answering sipp.
    phone = test_support::free_port_in(32500, 32999);
    ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", phone,
                                                     "-m 1 -s 101 -au 101 -ap secret101",
                                                     "reg101")),
              0);
  }
  // `name` must be the log name given to sipp_command ("phone" or "caller"), since it selects the
  // .err file in the exchange's directory.
  std::string diagnostics(std::string const& name) {
    return "--- " + name + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }
};

TEST_P(ringtone_sipp, phone_gets_the_tone_of_the_call) {
  auto [dialled, scenario] = GetParam();
  int phone_status = -1;
  // run_command blocks until sipp exits, so the answering side needs its own thread while the
  // caller runs in this one.
  std::thread ringing([&] {
    phone_status = test_support::run_command(
        sipp_command(pbx, std::string("ringtone/") + scenario, phone, "-m 1", "phone", 20));
  });
  // The caller must not dial before the phone listens. This is EXPECT and not ASSERT because an
  // early return would destroy a joinable std::thread, which terminates the program.
  EXPECT_TRUE(test_support::wait_for_port(phone, false)) << "no sipp on port " << phone;
  int const caller = test_support::free_port_in(32500, 32999);
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "softphone_call_uac.xml", caller,
                   std::string("-m 1 -s ") + dialled + " -au 100 -ap secret100", "caller", 20));
  // phone_status is written by the thread, so it may be read only after the join.
  ringing.join();
  EXPECT_EQ(phone_status, 0) << diagnostics("phone");
  EXPECT_EQ(caller_status, 0) << diagnostics("caller");
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
}

// "*90101" is the domain's code_intercom *90 followed by extension 101; "400" is the alias of the
// hoots user, whose row lists 101; "101" is the plain call.
INSTANTIATE_TEST_SUITE_P(intercom_and_plain, ringtone_sipp,
                         ::testing::Values(std::make_pair("*90101", "intercom_uas.xml"),
                                           std::make_pair("400", "intercom_uas.xml"),
                                           std::make_pair("101", "internal_uas.xml")));

}  // namespace
