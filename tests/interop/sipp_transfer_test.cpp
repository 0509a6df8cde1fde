// Transfers driven by sipp through the running exchange: 100 calls 101 and transfers the call
// blindly to 102 with REFER, or attended, after a consultation call to 102, with a REFER whose
// Refer-To carries Replaces; 102 talks to 101 and later hangs up. The transferor's REFER
// subscription ends with the real outcome, the call records name who talked to whom, and
// afterwards every call row is gone and every call port is free again. Keys sent during a call by
// INFO, as RFC 4733 events and in the audio each reach call control once.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;

using softphone_test::exchange;
using softphone_test::sipp_command;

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

// A record-start code in the domain, which makes call control follow the keys of extensions
// during their calls.
std::string const record_code =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"record_start\">*7</Column></SetEntry>\n";

int count(std::string const& text, std::string const& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class sipp_transfer : public ::testing::Test {
protected:
  exchange pbx;
  int transferee = 0, target = 0, caller = 0;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    // Every call here starts with a 401 from the same address; that is not what is tested.
    // PCMA leads the exchange's own list, so an offer that starts with the PCMU all the sipp
    // phones speak shows the connected leg's codec put first.
    ASSERT_TRUE(pbx.start("sipp_transfer",
                          "<blacklist_attempts>1000000000</blacklist_attempts>"
                          "<codec_preference>8 0 9 18 2 3</codec_preference>",
                          extension_102 + record_code))
        << pbx.log().substr(0, 3000);
    transferee = test_support::free_port_in(32000, 32499);
    ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", transferee,
                                             "-m 1 -s 101 -au 101 -ap secret101", "reg101")),
              0);
    target = test_support::free_port_in(32000, 32499);
    ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", target,
                                             "-m 1 -s 102 -au 102 -ap secret102", "reg102")),
              0);
    caller = test_support::free_port_in(32000, 32499);
  }

  // Waits until the answering sipp instances have bound their ports: a call the exchange
  // places before that meets a closed port.
  static void wait_for_answering(std::initializer_list<int> ports) {
    for (int port : ports)
      EXPECT_TRUE(test_support::wait_for_port(port, false)) << "no sipp on port " << port;
  }

  std::string diagnostics(std::string const& name) {
    return "--- " + name + ":\n" + test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }
};

TEST_F(sipp_transfer, blind_transfer_by_the_caller) {
  int transferee_status = -1, target_status = -1;
  std::thread b([&] {
    transferee_status = test_support::run_command(
        sipp_command(pbx, "transfer/transferee_uas.xml", transferee, "-m 1", "transferee"));
  });
  std::thread c([&] {
    target_status = test_support::run_command(
        sipp_command(pbx, "transfer/target_uas.xml", target, "-m 1", "target"));
  });
  wait_for_answering({transferee, target});
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "transfer/blind_transferor_uac.xml", caller,
           "-m 1 -s 101 -au 100 -ap secret100 -trace_logs -log_file " + pbx.dir +
               "/transferor.log",
           "transferor"));
  b.join();
  c.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("transferor");
  EXPECT_EQ(transferee_status, 0) << diagnostics("transferee");
  EXPECT_EQ(target_status, 0) << diagnostics("target");
  EXPECT_NE(pbx.log().find("Redirecting call to 102"), std::string::npos)
      << pbx.log().substr(0, 12000);
  // Two call records: 100 to 101, ended by the transfer, and 101 to 102, ended by 102.
  for (int i = 0; i < 100 && pbx.call_records().size() < 2; i++) ::usleep(50000);
  auto rows = pbx.call_records();
  ASSERT_EQ(rows.size(), 2u) << pbx.log().substr(0, 12000);
  EXPECT_EQ(rows[0]["fu"], "1");
  EXPECT_EQ(rows[0]["tu"], "2");
  EXPECT_NE(rows[0]["f"].find("sip:100@"), std::string::npos) << rows[0]["f"];
  EXPECT_NE(rows[0]["t"].find("sip:101@"), std::string::npos) << rows[0]["t"];
  // The transferred call is 101's with 102, whoever placed the first one.
  EXPECT_EQ(rows[1]["fu"], "2");
  EXPECT_EQ(rows[1]["tu"], "3");
  EXPECT_NE(rows[1]["f"].find("sip:101@"), std::string::npos) << rows[1]["f"];
  EXPECT_NE(rows[1]["t"].find("sip:102@"), std::string::npos) << rows[1]["t"];
  EXPECT_EQ(rows[1]["y"], "attendant");
  EXPECT_NE(rows[1]["dt"], "");
  // The subscription ended with the transfer's outcome.
  EXPECT_NE(test_support::read_file(pbx.dir + "/transferor.log").find("sipfrag SIP/2.0 200"),
            std::string::npos)
      << test_support::read_file(pbx.dir + "/transferor.log");
  // Every call port that was opened has been released again (the last BYE's answer may still
  // be on its way).
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
}

// 100 calls 101, then consults 102 on a second call, then joins them: a REFER on the first
// call names 102 with Replaces for the second. The exchange ends both of 100's dialogs, 101
// talks to 102, and 102 hangs up.
TEST_F(sipp_transfer, attended_transfer_by_the_caller) {
  std::string const tag_file = pbx.dir + "/consult.csv";
  int consult_port = test_support::free_port_in(32000, 32499);
  int transferee_status = -1, target_status = -1, consult_status = -1;
  std::thread b([&] {
    transferee_status = test_support::run_command(
        sipp_command(pbx, "transfer/transferee_uas.xml", transferee, "-m 1", "transferee"));
  });
  std::thread c([&] {
    target_status = test_support::run_command(
        sipp_command(pbx, "transfer/attended_target_uas.xml", target,
                     "-m 1 -trace_logs -log_file " + pbx.dir + "/target.log", "target"));
  });
  wait_for_answering({transferee, target});
  std::thread consult([&] {
    consult_status = test_support::run_command(
        sipp_command(pbx, "transfer/consult_uac.xml", consult_port,
             "-m 1 -s 102 -au 100 -ap secret100 -cid_str consult-%u -key tagfile " + tag_file,
             "consult"));
  });
  for (int i = 0; i < 200 && test_support::read_file(tag_file).empty(); i++) ::usleep(50000);
  std::string const dialog = test_support::read_file(tag_file);
  int caller_status = -1;
  if (!dialog.empty())
    caller_status = test_support::run_command(
        sipp_command(pbx, "transfer/attended_transferor_uac.xml", caller,
             "-m 1 -s 101 -au 100 -ap secret100 -inf " + tag_file + " -trace_logs -log_file " +
                 pbx.dir + "/transferor.log",
             "transferor"));
  b.join();
  c.join();
  consult.join();
  ASSERT_FALSE(dialog.empty()) << diagnostics("consult");
  EXPECT_EQ(caller_status, 0) << diagnostics("transferor");
  EXPECT_EQ(consult_status, 0) << diagnostics("consult");
  EXPECT_EQ(transferee_status, 0) << diagnostics("transferee");
  EXPECT_EQ(target_status, 0) << diagnostics("target");
  EXPECT_NE(test_support::read_file(pbx.dir + "/transferor.log").find("sipfrag SIP/2.0 200"),
            std::string::npos)
      << test_support::read_file(pbx.dir + "/transferor.log") << pbx.log().substr(0, 12000);
  // 102 was re-offered once it talked to 101: the codec 101 uses first, and a new version of
  // the exchange's SDP towards 102.
  std::string const offers = test_support::read_file(pbx.dir + "/target.log");
  std::smatch seen;
  ASSERT_TRUE(std::regex_search(offers, seen,
                                std::regex("offer o=\\S+ \\S+ (\\d+) [^|]*\\|reoffer o=\\S+ \\S+ "
                                           "(\\d+) [^|]*\\|m=audio \\d+ RTP/AVP (\\d+)")))
      << offers << pbx.log().substr(0, 12000);
  EXPECT_EQ(std::stoll(seen[2]), std::stoll(seen[1]) + 1) << offers;
  EXPECT_EQ(seen[3], "0") << offers;  // PCMU, which 101 answered with, before PCMA
  // Three records: 100 with 101 and 100 with 102, both ended by the transfer, then 101 with
  // 102, ended by 102.
  for (int i = 0; i < 100 && pbx.call_records().size() < 3; i++) ::usleep(50000);
  auto rows = pbx.call_records();
  ASSERT_EQ(rows.size(), 3u) << pbx.log().substr(0, 12000);
  struct expected_record {
    char const *from, *to, *from_ext, *to_ext;
  } const expected[] = {{"sip:100@", "sip:101@", "1", "2"},
                        {"sip:100@", "sip:102@", "1", "3"},
                        {"sip:101@", "sip:102@", "2", "3"}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(rows[i]["f"].find(expected[i].from), std::string::npos) << rows[i]["f"];
    EXPECT_NE(rows[i]["t"].find(expected[i].to), std::string::npos) << rows[i]["t"];
    EXPECT_EQ(rows[i]["fu"], expected[i].from_ext);
    EXPECT_EQ(rows[i]["tu"], expected[i].to_ext);
    EXPECT_EQ(rows[i]["d"], "1");
    EXPECT_NE(rows[i]["ts"], "");
  }
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
}

// The sipfrag status lines the transferor's NOTIFYs carried, in order.
std::vector<std::string> sipfrags(std::string const& log) {
  std::vector<std::string> out;
  for (size_t at = log.find("sipfrag "); at != std::string::npos;
       at = log.find("sipfrag ", at + 1))
    out.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
  return out;
}

// Transfers the exchange refuses keep the call up, and each REFER's subscription ends with its
// refusal: a Refer-To that is no URI, one of another scheme, the transferee sent to itself, a
// Replaces naming this call with a tag that is not the exchange's.
TEST_F(sipp_transfer, refused_transfers_keep_the_call) {
  int transferee_status = -1;
  std::thread b([&] {
    transferee_status = test_support::run_command(
        sipp_command(pbx, "transfer/transferee_uas.xml", transferee, "-m 1", "transferee"));
  });
  wait_for_answering({transferee});
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "transfer/refused_transferor_uac.xml", caller,
           "-m 1 -s 101 -au 100 -ap secret100 -trace_logs -log_file " + pbx.dir +
               "/transferor.log",
           "transferor"));
  b.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("transferor");
  EXPECT_EQ(transferee_status, 0) << diagnostics("transferee");
  EXPECT_EQ(sipfrags(test_support::read_file(pbx.dir + "/transferor.log")),
            (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 400 Bad Request",
                                      "SIP/2.0 100 Trying", "SIP/2.0 416 Unsupported URI Scheme",
                                      "SIP/2.0 100 Trying", "SIP/2.0 482 Loop Detected",
                                      "SIP/2.0 100 Trying", "SIP/2.0 481 Call Does Not Exist"}))
      << pbx.log().substr(0, 12000);
  EXPECT_EQ(pbx.log().find("Redirecting call"), std::string::npos);
  // One record: the call itself, ended by 100.
  for (int i = 0; i < 100 && pbx.call_records().empty(); i++) ::usleep(50000);
  auto rows = pbx.call_records();
  ASSERT_EQ(rows.size(), 1u) << pbx.log().substr(0, 12000);
  EXPECT_EQ(rows[0]["fu"], "1");
  EXPECT_EQ(rows[0]["tu"], "2");
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
}

// 100 REFERs in a burst (each sent as soon as the one before was answered) transfer the call
// once: one leg to 102; the others are refused while the transfer runs (491) or find the
// dialog gone (481); nothing is left behind.
TEST_F(sipp_transfer, refer_burst_transfers_once) {
  int transferee_status = -1, target_status = -1;
  std::thread b([&] {
    transferee_status = test_support::run_command(
        sipp_command(pbx, "transfer/transferee_uas.xml", transferee, "-m 1", "transferee"));
  });
  std::thread c([&] {
    target_status = test_support::run_command(
        sipp_command(pbx, "transfer/target_uas.xml", target, "-m 1", "target"));
  });
  wait_for_answering({transferee, target});
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "transfer/refer_burst_uac.xml", caller,
           "-m 1 -s 101 -au 100 -ap secret100 -base_cseq 10 -aa", "transferor"));
  b.join();
  c.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("transferor");
  EXPECT_EQ(transferee_status, 0) << diagnostics("transferee");
  EXPECT_EQ(target_status, 0) << diagnostics("target");
  std::string const log = pbx.log();
  EXPECT_EQ(count(log, "Redirecting call to 102"), 1) << log.substr(0, 12000);
  for (int i = 0; i < 100 && pbx.call_records().size() < 2; i++) ::usleep(50000);
  EXPECT_EQ(pbx.call_records().size(), 2u) << log.substr(0, 12000);
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(12000);
}

// Keys in PCMU audio made by sox: each key's two tones (ITU-T Q.23) for `ms` milliseconds at
// -12 dBFS per tone, framed by 150 ms of silence, in 20 ms packets of payload type 0.
std::string inband_capture(std::string const& dir,
                           std::vector<std::pair<char, int>> const& keys) {
  static std::map<char, std::pair<int, int>> const tones = {
      {'1', {697, 1209}}, {'2', {697, 1336}}, {'3', {697, 1477}}, {'4', {770, 1209}},
      {'5', {770, 1336}}, {'6', {770, 1477}}, {'7', {852, 1209}}, {'8', {852, 1336}},
      {'9', {852, 1477}}, {'*', {941, 1209}}, {'0', {941, 1336}}, {'#', {941, 1477}}};
  std::string audio;
  for (auto [key, ms] : keys) {
    auto [low, high] = tones.at(key);
    std::string const file = dir + "/key.ul";
    char args[1024];  // the scratch path alone may be over 100 bytes
    std::snprintf(args, sizeof args,
                  "sox -n -r 8000 -c 1 -e u-law -b 8 -t raw %s synth %.3f sine %d sine %d "
                  "channels 1 vol -6dB pad 0.15 0.15 2>/dev/null",
                  file.c_str(), ms / 1000.0, low, high);
    if (test_support::run_command(args) != 0) return "";
    audio += test_support::read_file(file);
  }
  std::vector<std::string> packets;
  for (size_t at = 0, n = 0; at + 160 <= audio.size(); at += 160, n++)
    packets.push_back(rtp_header(n == 0 ? 0x80 : 0, int(n + 1), uint32_t(160 * n)) +
                      audio.substr(at, 160));
  return rtp_capture(packets);
}

TEST_F(sipp_transfer, keys_by_info_and_rfc4733_reach_call_control_once) {
  std::string const capture = pbx.dir + "/key7.pcap";
  test_support::write_file(capture, rfc4733_capture(7));
  int device_status = -1;
  std::thread b([&] {
    device_status = test_support::run_command(
        sipp_command(pbx, "fork_uas_answer.xml", transferee, "-m 1", "device"));
  });
  wait_for_answering({transferee});
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "dtmf_uac.xml", caller,
           "-m 1 -s 101 -au 100 -ap secret100 -key dtmf_pcap " + capture, "keys"));
  b.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("keys");
  EXPECT_EQ(device_status, 0) << diagnostics("device");
  std::string const log = pbx.log();
  // "*" by INFO and "7" by RFC 4733 each reach call control once, and together make the
  // record-start code.
  EXPECT_EQ(count(log, "Received DTMF *"), 1) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Received DTMF 7"), 1) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Turn recording on"), 1) << log.substr(0, 20000);
}

}  // namespace

namespace {

// A phone that sends its keys in the audio (its SDP names no telephone-event): the exchange
// hears each key once, however long it is held, and "*7" starts the recording.
TEST_F(sipp_transfer, keys_in_the_audio_reach_call_control_once) {
  if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
  std::string const capture = pbx.dir + "/inband.pcap";
  std::string const pcap = inband_capture(pbx.dir, {{'*', 100}, {'7', 60}, {'5', 700}});
  ASSERT_FALSE(pcap.empty()) << "sox made no audio";
  test_support::write_file(capture, pcap);
  int device_status = -1;
  std::thread b([&] {
    device_status = test_support::run_command(
        sipp_command(pbx, "fork_uas_answer.xml", transferee, "-m 1", "device"));
  });
  wait_for_answering({transferee});
  int const caller_status = test_support::run_command(
      sipp_command(pbx, "inband_dtmf_uac.xml", caller,
           "-m 1 -s 101 -au 100 -ap secret100 -key dtmf_pcap " + capture, "inband"));
  b.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("inband");
  EXPECT_EQ(device_status, 0) << diagnostics("device");
  std::string const log = pbx.log();
  EXPECT_EQ(count(log, "Received DTMF *"), 1) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Received DTMF 7"), 1) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Received DTMF 5"), 1) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Received DTMF"), 3) << log.substr(0, 20000);
  EXPECT_EQ(count(log, "Turn recording on"), 1) << log.substr(0, 20000);
}

}  // namespace
