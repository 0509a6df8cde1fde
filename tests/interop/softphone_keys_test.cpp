// Keys pressed on a real phone during a call: baresip 100 sends "*", "7" and "5" with its
// /sndcode command, as RFC 4733 telephone events. Call control hears each key once (and "*7"
// starts the recording), and the exchange relays each event once to baresip 101: in the tshark
// capture the two streams that carry events (100's own and the exchange's towards 101) each
// hold exactly the three keys, one RTP timestamp each. Pass-through when both phones speak
// PCMU, the send path's own events when the exchange transcodes PCMU to PCMA.
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using softphone_test::exchange;
using softphone_test::phone_ports;
using softphone_test::softphone;

int const wait_ms = 10000;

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

struct keys_case {
  char const* name;
  char const* codecs_100;
  char const* codecs_101;
};

// Per SSRC, the telephone events seen on streams to or from the phones: RTP timestamp -> event
// code.
std::map<std::string, std::map<long, int>> events_in(std::string const& capture,
                                                     std::set<int> const& phones) {
  std::string out;
  test_support::run_command("tshark -r " + capture + " " + tshark_rtp_heuristics +
                                " -Y rtpevent -T fields -e udp.srcport "
                                "-e udp.dstport -e rtp.ssrc -e rtp.timestamp -e rtpevent.event_id "
                                "2>/dev/null",
                            &out);
  std::map<std::string, std::map<long, int>> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string ssrc;
    int from, to, code;
    long ts;
    if (!(f >> from >> to >> ssrc >> ts >> code)) continue;
    if (phones.count(from) || phones.count(to)) streams[ssrc][ts] = code;
  }
  return streams;
}

class softphone_keys : public ::testing::TestWithParam<keys_case> {
protected:
  exchange pbx;
  softphone alice, bob;
  tshark_capture tshark;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sox", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }

  // The phone sends a tone file: baresip sends its events within its audio stream, which a
  // silent source would not run.
  void prepare(softphone& phone, std::string const& user, char const* codecs) {
    std::string tone = pbx.dir + "/tone-" + user + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone +
                                        " synth 8 sine 440 vol 0.3 2>/dev/null"),
              0);
    phone.audio_source = "aufile," + tone;
    phone.extra_config = "module aufile.so\n";
    phone.account_params = std::string(";audio_codecs=") + codecs;
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 4000) + "\n--- 101:\n" +
           bob.output().substr(0, 4000) + "\n--- exchange (its end):\n" + pbx.log_tail(20000);
  }
};

TEST_P(softphone_keys, each_key_reaches_call_control_once_and_is_relayed_once) {
  keys_case const& c = GetParam();
  ASSERT_TRUE(pbx.start(std::string("softphone_keys_") + c.name, "", record_code))
      << pbx.log().substr(0, 3000);
  prepare(alice, "100", c.codecs_100);
  prepare(bob, "101", c.codecs_101);
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  std::string capture = pbx.dir + "/keys.pcap";
  ASSERT_TRUE(tshark.start("-q -w " + capture + " -f udp", capture + ".log"));

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(800000);
  for (char const* key : {"*", "7", "5"}) {
    alice.command("sndcode", key);
    ::usleep(600000);
  }
  ::usleep(500000);
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ::usleep(300000);
  tshark.stop();

  std::string const log = pbx.log();
  EXPECT_EQ(count(log, "Received DTMF *"), 1) << diagnostics();
  EXPECT_EQ(count(log, "Received DTMF 7"), 1) << diagnostics();
  EXPECT_EQ(count(log, "Received DTMF 5"), 1) << diagnostics();
  EXPECT_EQ(count(log, "Received DTMF"), 3) << diagnostics();
  EXPECT_EQ(count(log, "Turn recording on"), 1) << diagnostics();

  // 100's own stream and the exchange's stream towards 101 carry the events; each holds the
  // three keys once, in order.
  auto streams = events_in(capture, phone_ports(pbx.log()));
  EXPECT_EQ(streams.size(), 2u) << diagnostics();
  for (auto const& [ssrc, events] : streams) {
    std::vector<int> codes;
    for (auto const& [ts, code] : events) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<int>{10, 7, 5})) << ssrc;
  }
}

INSTANTIATE_TEST_SUITE_P(calls, softphone_keys,
                         ::testing::Values(keys_case{"pass_through", "PCMU/8000", "PCMU/8000"},
                                           keys_case{"transcoded", "PCMU/8000", "PCMA/8000"}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
