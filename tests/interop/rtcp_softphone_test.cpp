// RTCP of the running exchange against two baresip phones calling each other through it,
// captured on loopback with tshark: the exchange's sender reports, source descriptions and BYEs
// decode cleanly in `tshark -V`, and each report block's LSR and DLSR answer the last sender
// report that baresip sent on that leg (RFC 3550 6.4.1).
#include <cmath>
#include <map>
#include <sstream>

#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

constexpr int wait_ms = 10000;
// The exchange's RTP and RTCP ports lie here, baresip's in 20000-20999.
constexpr int media_begin = 37000;
constexpr int media_end = 37999;

struct rtcp_packet {
  double time = 0;
  int source = 0, destination = 0;
  std::vector<std::string> types;  // rtcp.pt of each packet of the compound
  uint64_t ntp_msw = 0, ntp_lsw = 0;
  uint64_t lsr = 0, dlsr = 0;
  bool has_block = false;
};

std::vector<std::string> split(std::string const& text, char separator) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) out.push_back(part);
  return out;
}

uint64_t number(std::string const& text) {
  if (text.empty()) return 0;
  return std::stoull(text, nullptr, text.rfind("0x", 0) == 0 ? 16 : 10);
}

std::string const tshark_options = "-o rtcp.heuristic_rtcp:TRUE " + tshark_rtp_heuristics;

std::vector<rtcp_packet> rtcp_packets(std::string const& capture) {
  std::string out;
  test_support::run_command(
      "tshark -r " + capture + " " + tshark_options +
          " -Y 'rtcp' -T fields -E separator=/t -E occurrence=a -E aggregator=, "
          "-e frame.time_epoch -e udp.srcport -e udp.dstport -e rtcp.pt "
          "-e rtcp.timestamp.ntp.msw -e rtcp.timestamp.ntp.lsw -e rtcp.ssrc.lsr "
          "-e rtcp.ssrc.dlsr 2>/dev/null",
      &out);
  std::vector<rtcp_packet> packets;
  for (std::string const& line : split(out, '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 4) continue;
    f.resize(8);
    rtcp_packet p;
    p.time = std::atof(f[0].c_str());
    p.source = std::atoi(f[1].c_str());
    p.destination = std::atoi(f[2].c_str());
    p.types = split(f[3], ',');
    p.ntp_msw = number(split(f[4], ',').empty() ? "" : split(f[4], ',')[0]);
    p.ntp_lsw = number(split(f[5], ',').empty() ? "" : split(f[5], ',')[0]);
    p.has_block = !f[6].empty();
    if (p.has_block) {
      p.lsr = number(split(f[6], ',')[0]);
      p.dlsr = number(split(f[7], ',')[0]);
    }
    packets.push_back(p);
  }
  return packets;
}

bool ours(int port) { return port >= media_begin && port <= media_end; }

class rtcp_softphone : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob;
  tshark_capture tshark;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
};

TEST_F(rtcp_softphone, reports_decode_cleanly_and_answer_baresips_sender_reports) {
  ASSERT_TRUE(pbx.start("rtcp_softphone", "<port_begin>" + std::to_string(media_begin) +
                                              "</port_begin><port_end>" +
                                              std::to_string(media_end) + "</port_end>"))
      << pbx.log().substr(0, 3000);
  for (softphone* phone : {&alice, &bob}) {
    phone->extra_config = "rtp_ports 20000-20999\n";
  }
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  std::string capture = pbx.dir + "/rtcp.pcap";
  // Every packet read below has one end in the exchange's media range.
  ASSERT_TRUE(tshark.start("-q -w " + capture + " -f 'udp portrange " + std::to_string(media_begin) +
                               "-" + std::to_string(media_end) + "'",
                           capture + ".log"));

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << bob.output();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << alice.output();
  ::usleep(13000000);  // long enough for two or three report rounds each way
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms));
  ::usleep(1000000);
  tshark.stop();

  std::vector<rtcp_packet> packets = rtcp_packets(capture);
  int our_reports = 0, answered = 0, byes = 0;
  for (rtcp_packet const& p : packets) {
    if (!ours(p.source)) continue;
    if (p.types.size() == 1 && p.types[0] == "203") {
      byes++;
      continue;
    }
    ASSERT_EQ(p.types, (std::vector<std::string>{"200", "202"})) << p.source;
    our_reports++;
    if (!p.has_block || p.lsr == 0) continue;
    // The phone's last sender report before ours on this leg.
    rtcp_packet const* theirs = nullptr;
    for (rtcp_packet const& q : packets)
      if (q.source == p.destination && q.destination == p.source && q.time <= p.time &&
          !q.types.empty() && q.types[0] == "200")
        theirs = &q;
    ASSERT_NE(theirs, nullptr) << "LSR without a sender report of the phone";
    uint64_t middle = ((theirs->ntp_msw & 0xFFFF) << 16) | (theirs->ntp_lsw >> 16);
    EXPECT_EQ(p.lsr, middle);
    double delay = double(p.dlsr) / 65536.0;
    EXPECT_NEAR(delay, p.time - theirs->time, 0.05) << "DLSR " << p.dlsr;
    answered++;
  }
  EXPECT_GE(our_reports, 4) << "two legs, 13 s";
  EXPECT_GE(answered, 2);
  EXPECT_EQ(byes, 2) << "one BYE per leg";

  // Every RTCP packet the exchange sent, dissected in full: no malformed packet and no
  // expert warning or error.
  std::string text;
  test_support::run_command("tshark -r " + capture + " " + tshark_options + " -V -Y 'rtcp && udp.srcport >= " +
                                std::to_string(media_begin) + " && udp.srcport <= " +
                                std::to_string(media_end) + "' 2>&1",
                            &text);
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("[Severity level: Warn"), std::string::npos) << text.substr(0, 4000);
  EXPECT_EQ(text.find("[Severity level: Error"), std::string::npos) << text.substr(0, 4000);
  EXPECT_NE(text.find("Text: 100@localhost"), std::string::npos) << text.substr(0, 4000);
  EXPECT_NE(text.find("Disconnect Call"), std::string::npos);
  EXPECT_NE(text.find("Call Disconnected"), std::string::npos);
}

}  // namespace
