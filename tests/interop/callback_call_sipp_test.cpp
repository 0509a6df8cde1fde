// A calling card's callback on the running exchange: sipp as 100 calls the callback card 70,
// keys its extension and PIN, and picks 1 ("call me back on this number"); the exchange hangs
// up and, at the first run of its timed calls ten or more seconds later, calls 100 back. A
// second sipp on 100's registered port answers; after the pause ("space20") the call belongs
// to the card, which asks for the number to dial.
//
// The callback waits 10 s and the timed calls run on wall-clock quarter minutes, so the callback
// comes 10 to 25 s after the key, and this test takes 17 to 32 s by the clock.
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

std::string const rows =
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"mb_pin\">7</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column>"
    "<Column name=\"domain\">1</Column><Column name=\"type\">callingcards</Column>"
    "<Column name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column>"
    "<Column name=\"domain\">1</Column><Column name=\"name\">70</Column></SetEntry>\n"
    "<SetEntry table=\"callingcards\" row=\"1\"><Column name=\"callback\">true</Column>"
    "</SetEntry>\n";

TEST(callback_call_sipp, card_calls_back_and_hands_the_call_to_the_card_after_the_pause) {
  std::string const missing = softphone_test::missing_for_run({"sipp"}, sounds);
  if (!missing.empty()) GTEST_SKIP() << missing;
  exchange pbx;
  pbx.sounds = sounds;
  ASSERT_TRUE(
      pbx.start("callback_call_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>", rows))
      << pbx.log().substr(0, 3000);
  auto diagnostics = [&](char const* name) {
    return "--- " + std::string(name) + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(30000);
  };
  int const phone = test_support::free_port_in(34500, 34999);
  ASSERT_EQ(
      test_support::run_command(sipp_command(pbx, "softphone_register.xml", phone,
                                             "-m 1 -s 100 -au 100 -ap secret100", "register")),
      0)
      << diagnostics("register");

  // The phone waits for the callback, answers it and hangs up 3.5 s later.
  rtp_timeline quiet;
  quiet.silence(2500);
  std::string const quiet_file = pbx.dir + "/quiet.pcap";
  test_support::write_file(quiet_file, rtp_capture(quiet.packets));
  int const media = test_support::free_port_block_in(35500, 35749, 4);
  int answered = -1;
  std::thread callback([&] {
    answered = test_support::run_command(
        sipp_command(pbx, "caller/cell_phone_uas.xml", phone,
                     "-m 1 -mp " + std::to_string(media) + " -key keys " + quiet_file + " -d 2500",
                     "callback", 45));
  });
  ASSERT_TRUE(test_support::wait_for_port(phone, false)) << diagnostics("callback");

  // Extension 100, PIN 7, then 1: call me back. The card never answers (the caller does not
  // pay for the call); the keys go in its early media.
  rtp_timeline login;
  login.silence(500).keys("100").keys("7").silence(600).keys("1").silence(400);
  std::string const login_file = pbx.dir + "/login.pcap";
  test_support::write_file(login_file, rtp_capture(login.packets));
  EXPECT_EQ(softphone_test::run_sipp(
                pbx, "card",
                [&] {
                  return sipp_command(
                      pbx, "caller/early_media_keys_uac.xml",
                      test_support::free_port_in(35000, 35499),
                      "-m 1 -s 70 -key user 100 -au 100 -ap secret100 -mp " +
                          std::to_string(test_support::free_port_block_in(35750, 35999, 4)) +
                          " -key keys " + login_file,
                      "card", 25);
                }),
            0)
      << diagnostics("card");
  callback.join();
  EXPECT_EQ(answered, 0) << diagnostics("callback");

  std::string const log = pbx.log();
  size_t const start = log.find("Callback call for 100@localhost to 100");
  ASSERT_NE(start, std::string::npos) << diagnostics("callback");
  size_t const pause = log.find("Play space20", start);
  EXPECT_NE(pause, std::string::npos) << diagnostics("callback");
  EXPECT_NE(log.find("ex_enter_number.wav", pause), std::string::npos) << diagnostics("callback");
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("callback");
}

}  // namespace
