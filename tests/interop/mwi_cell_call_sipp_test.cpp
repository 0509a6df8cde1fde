// The message-waiting reminder call to a cell phone on the running exchange, over trunks that
// fail over: sipp as 100 leaves 101 a voicemail (a 1 kHz tone); 101 wants reminders on its
// cell phone 0170123. The exchange calls that number by the dial plan: the first trunk's
// provider (sipp) refuses with 503, the trunk fails over on 5xx, and the second trunk's
// provider (sipp, the cell phone) answers, hears the reminder, keys 1, then the PIN and '#':
// the call is now 101's mailbox and plays the message, whose tone is measured in the RTP that
// reaches the phone (tshark).
#include <thread>

#include "support/audio_measure.h"
#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

std::string trunk_rows(int row, int port, int preference) {
  std::string const r = std::to_string(row);
  return "<SetEntry table=\"trunks\" row=\"" + r + "\"><Column name=\"name\">provider" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"outbound_proxy\">127.0.0.1:" +
         std::to_string(port) +
         "</Column><Column name=\"failover\">only_5xx</Column></SetEntry>\n"
         "<SetEntry table=\"dial_plan_entry\" row=\"" +
         r +
         "\"><Column name=\"id\">1</Column>"
         "<Column name=\"preference\">" +
         std::to_string(preference) + "</Column><Column name=\"trunk\">" + r +
         "</Column><Column name=\"pattern\">*</Column><Column name=\"replacement\"></Column>"
         "</SetEntry>\n";
}

std::string rows(int refusing, int answering) {
  return "<SetEntry table=\"dial_plan\" row=\"1\"><Column name=\"name\">out</Column>"
         "<Column name=\"domain\">1</Column></SetEntry>\n" +
         trunk_rows(1, refusing, 1) + trunk_rows(2, answering, 2) +
         "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
         "<Column name=\"display\">Local domain</Column><Column name=\"default_dialplan\">1"
         "</Column><Column name=\"camp_enabled\">false</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
         "<Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column>"
         "<Column name=\"cell_mwi\">true</Column></SetEntry>\n"
         "<SetEntry table=\"cells\" row=\"1\"><Column name=\"user\">2</Column>"
         "<Column name=\"number\">0170123</Column></SetEntry>\n";
}

TEST(mwi_cell_call_sipp, reminder_fails_over_to_the_next_trunk_and_opens_the_mailbox) {
  std::string const missing = softphone_test::missing_for_run({"sipp", "sox", "tshark"}, sounds);
  if (!missing.empty()) GTEST_SKIP() << missing;
  int const refusing = test_support::free_port_in(31500, 31999);
  int const answering = test_support::free_port_in(31500, 31999);
  exchange pbx;
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("mwi_cell_call_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        rows(refusing, answering)))
      << pbx.log().substr(0, 3000);
  auto diagnostics = [&](char const* name) {
    return "--- " + std::string(name) + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(30000);
  };

  // Both providers wait before the message is left.
  std::string const refused_trace = pbx.dir + "/refusing.msg", cell_trace = pbx.dir + "/cell.msg";
  int refused = -1, cell = -1;
  std::thread first([&] {
    refused = test_support::run_command(
        sipp_command(pbx, "trunk_503_uas.xml", refusing,
                     "-m 1 -trace_msg -message_file " + refused_trace, "refusing", 40));
  });
  // The keys follow the answer by fixed times: each leaves the exchange room to be at the
  // prompt it answers on a loaded machine (the reminder starts, the mailbox asks for the PIN),
  // and after '#' the two prompts before the message (about 2 s) leave more than the 2 s of
  // tone measured below.
  rtp_timeline keys;
  keys.silence(1500).keys("1").silence(1500).keys("4321").silence(1000).keys("#").silence(8000);
  std::string const keys_file = pbx.dir + "/cell-keys.pcap";
  test_support::write_file(keys_file, rtp_capture(keys.packets));
  int const media = test_support::free_port_block_in(32500, 32999, 4);
  std::thread second([&] {
    cell = test_support::run_command(sipp_command(
        pbx, "caller/cell_phone_uas.xml", answering,
        "-m 1 -mp " + std::to_string(media) + " -key keys " + keys_file + " -d " +
            std::to_string(keys.milliseconds()) + " -trace_msg -message_file " + cell_trace,
        "cell", 40));
  });
  std::string const heard_text = pbx.dir + "/rtp-to-cell.txt";
  tshark_capture tshark;
  bool const capturing =
      tshark.start("-f 'udp dst port " + std::to_string(media) + "' -l -T fields -e udp.payload",
                   pbx.dir + "/tshark.txt", heard_text);
  bool const waiting =
      test_support::wait_for_port(refusing, false) && test_support::wait_for_port(answering, false);

  // The tone lasts the whole call: the greeting comes first, the recording after its beep.
  ASSERT_TRUE(write_tone_capture(pbx.dir + "/tone.pcap", 9));
  EXPECT_EQ(
      softphone_test::run_sipp(pbx, "caller",
                               [&] {
                                 return sipp_command(
                                     pbx, "voicemail_caller_uac.xml",
                                     test_support::free_port_in(32000, 32499),
                                     "-m 1 -s 101 -key user 100 -au 100 -ap secret100 -key "
                                     "audio " + pbx.dir + "/tone.pcap",
                                     "caller");
                               }),
      0)
      << diagnostics("caller");
  first.join();
  second.join();
  tshark.stop();
  ASSERT_TRUE(capturing && waiting);
  EXPECT_EQ(refused, 0) << diagnostics("refusing");
  EXPECT_EQ(cell, 0) << diagnostics("cell");

  // Each provider was asked for the cell number; the first said 503.
  for (std::string const& trace : {refused_trace, cell_trace}) {
    std::string const text = test_support::read_file(trace);
    EXPECT_NE(text.find("INVITE sip:0170123@"), std::string::npos) << trace << "\n" << text;
  }
  EXPECT_NE(test_support::read_file(refused_trace).find("SIP/2.0 503"), std::string::npos);
  // The reminder, then the mailbox with the message.
  std::string const log = pbx.log();
  size_t const reminder = log.find("audio_en/mb_your_mailbox.wav space50");
  ASSERT_NE(reminder, std::string::npos) << diagnostics("cell");
  EXPECT_NE(log.find("Play audio_en/ex_enter_access_code.wav", reminder), std::string::npos);
  EXPECT_NE(log.find("Play recordings/msg", reminder), std::string::npos);
  auto const heard = test_support::ulaw_hex_payloads(
      test_support::rtp_payload_lines(test_support::read_file(heard_text), 0));
  EXPECT_GE(test_support::tone_seconds(heard, 1000), 2.0) << "the cell phone heard the message";
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("cell");
}

}  // namespace
