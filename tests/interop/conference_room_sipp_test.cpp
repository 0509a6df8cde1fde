// A conference room on the running exchange: three sipp callers key their PINs (the chair's and
// the participants', of two lengths) as RFC 4733 events and then send a tone of their own, 440,
// 1000 and 1700 Hz in PCMU. tshark captures what the exchange sends each of them; each must hear
// the other two tones at their level and not its own.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "support/audio_measure.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;

// Room 300 (account 3): chair PIN 1234, participant PIN 56.
std::string const rows =
    softphone_test::no_mailbox_101 +
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">conferences</Column><Column "
    "name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">300</Column></SetEntry>\n"
    "<SetEntry table=\"conferences\" row=\"1\"><Column name=\"name\">Team</Column><Column "
    "name=\"pin\">1234</Column><Column name=\"upin\">56</Column></SetEntry>\n";

int ulaw_sample(unsigned char u) {
  u = ~u;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

double amplitude_at(std::vector<int> const& s, size_t from, size_t to, double frequency) {
  double w = 2 * M_PI * frequency / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = from; i < to; i++) {
    double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2 * std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / double(to - from);
}

struct caller {
  char const* user;
  char const* pin;
  int frequency;
  char const* last_keys;  // keyed after the tone
  int media = 0;
  std::string capture = "";
};

// The caller's capture: its PIN, then `seconds` of its tone at -10 dBFS.
bool write_caller_capture(caller& c, std::string const& dir, int seconds) {
  std::string const raw = dir + "/tone-" + std::to_string(c.frequency) + ".ul";
  if (test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + raw + " synth " +
                                std::to_string(seconds) + " sine " + std::to_string(c.frequency) +
                                " vol -10dB 2>/dev/null") != 0)
    return false;
  std::vector<std::string> packets;
  int seq = 1;
  uint32_t ts = 0;
  // A moment of silence first: the exchange learns the stream before the first key.
  for (int n = 0; n < 10; n++, ts += 160)
    packets.push_back(rtp_header(n == 0 ? 0x80 : 0, seq++, ts) + std::string(160, char(0xff)));
  for (char const* k = c.pin; *k; k++) {
    append_rfc4733_key(packets, *k, seq, ts);
    for (int n = 0; n < 5; n++, ts += 160)
      packets.push_back(rtp_header(0, seq++, ts) + std::string(160, char(0xff)));
  }
  std::string const audio = test_support::read_file(raw);
  for (size_t at = 0; at + 160 <= audio.size(); at += 160, ts += 160)
    packets.push_back(rtp_header(0, seq++, ts) + audio.substr(at, 160));
  for (char const* k = c.last_keys; *k; k++) {
    append_rfc4733_key(packets, *k, seq, ts);
    for (int n = 0; n < 5; n++, ts += 160)
      packets.push_back(rtp_header(0, seq++, ts) + std::string(160, char(0xff)));
  }
  c.capture = dir + "/caller-" + std::to_string(c.frequency) + ".pcap";
  test_support::write_file(c.capture, rtp_capture(packets));
  return true;
}

TEST(conference_room_sipp, three_callers_join_by_pin_and_each_hears_the_other_two) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  for (char const* p : {"sipp", "tshark", "sox"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("conference_room_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        rows))
      << pbx.log().substr(0, 3000);
  // The chair ends the conference with *9 after 12 s of its tone, before anybody hangs up.
  caller callers[3] = {{"100", "1234", 440, "*9"}, {"100", "56", 1000, ""}, {"101", "56", 1700, ""}};
  std::string filter;
  int const base = test_support::free_port_in(33000, 33900) & ~1;
  for (caller& c : callers) {
    ASSERT_TRUE(write_caller_capture(c, pbx.dir, c.last_keys[0] ? 12 : 16));
    // sipp binds the media port and two above it (video): ten apart each.
    c.media = base + 10 * int(&c - callers);
    filter += std::string(filter.empty() ? "" : " or ") + "udp dst port " + std::to_string(c.media);
  }
  std::string const payloads = pbx.dir + "/payloads.txt";
  tshark_capture tshark;
  ASSERT_TRUE(tshark.start("-l -f '" + filter +
                               "' -T fields -e frame.time_epoch -e udp.dstport -e udp.payload",
                           payloads + ".log", payloads));
  int status[3] = {-1, -1, -1};
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; i++) {
    runs.emplace_back([&, i] {
      caller const& c = callers[i];
      std::string const name = "caller" + std::to_string(i);
      status[i] = softphone_test::run_sipp(pbx, name, [&] {
        return sipp_command(
            pbx, "conference_caller_uac.xml", test_support::free_port_in(31500, 31999),
            std::string("-m 1 -s 300 -key user ") + c.user + " -au " + c.user + " -ap secret" +
                c.user + " -mp " + std::to_string(c.media) + " -key keys " + c.capture,
            name, 40);
      });
    });
    ::usleep(1000000);  // each joins a second after the one before
  }
  for (auto& t : runs) t.join();
  tshark.stop();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(status[i], 0) << test_support::read_file(pbx.dir + "/caller" + std::to_string(i) + ".err")
                            << pbx.log().substr(0, 6000);
  std::string const log = pbx.log();
  EXPECT_NE(log.find("joins conference -3 (3 members)"), std::string::npos) << log.substr(0, 8000);

  // What each caller heard, packet by packet with its arrival time.
  struct piece {
    double at;
    std::vector<int> samples;
  };
  std::map<int, std::vector<piece>> heard;
  std::istringstream lines(test_support::rtp_payload_lines(test_support::read_file(payloads), 0));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double at = 0;
    int port = 0;
    std::string hex, clean;
    fields >> at >> port >> hex;
    for (char ch : hex)
      if (std::isxdigit(static_cast<unsigned char>(ch))) clean += ch;
    piece p{at, {}};
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
      p.samples.push_back(
          ulaw_sample(static_cast<unsigned char>(std::stoi(clean.substr(i, 2), nullptr, 16))));
    heard[port].push_back(p);
  }
  // The chair's *9 ended the other two calls; the chair stayed until it hung up itself.
  EXPECT_NE(log.find("Conference cleared up by pressing *9"), std::string::npos);
  ASSERT_FALSE(heard[callers[0].media].empty()) << log.substr(0, 6000);
  ASSERT_FALSE(heard[callers[1].media].empty() || heard[callers[2].media].empty());
  size_t const cleared = log.find("Conference cleared up by pressing *9");
  int ended_by_us = 0;
  for (size_t at = log.find("BYE Response: Terminate", cleared); at != std::string::npos;
       at = log.find("BYE Response: Terminate", at + 1))
    ended_by_us++;
  EXPECT_EQ(ended_by_us, 2) << "the exchange's BYEs to the two participants";
  // All three are in for the seconds before the *9.
  double const first_end = std::min(heard[callers[1].media].back().at,
                                    heard[callers[2].media].back().at);
  double const sent = std::pow(10.0, -10 / 20.0) * 32124;
  for (caller const& listener : callers) {
    std::vector<int> s;
    for (piece const& p : heard[listener.media])
      if (p.at >= first_end - 4.5 && p.at < first_end - 1.0)
        s.insert(s.end(), p.samples.begin(), p.samples.end());
    ASSERT_GT(s.size(), 8000u * 3) << listener.frequency << " heard too little";
    std::printf("caller %d Hz hears:", listener.frequency);
    for (caller const& other : callers) {
      double db = 20 * std::log10(amplitude_at(s, 0, s.size(), other.frequency) / sent + 1e-9);
      std::printf(" %d Hz %.1f dB", other.frequency, db);
      if (&other == &listener)
        EXPECT_LT(db, -30) << listener.frequency << " hears itself";
      else
        EXPECT_NEAR(db, 0, 3) << listener.frequency << " hears " << other.frequency;
    }
    std::printf("\n");
  }
  EXPECT_TRUE(pbx.call_ports_released()) << log.substr(0, 8000);
}

}  // namespace
