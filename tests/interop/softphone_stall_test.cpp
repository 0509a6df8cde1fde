// The send batch across stalls, read from the wire: two baresip phones talk through the
// exchange, which transcodes (PCMU to PCMA), so both of its streams come from its 10 ms batch.
// The test stops the whole daemon twice (SIGSTOP, SIGCONT): for 15 ms, a lag the batch catches
// up (the streams' timestamps keep pace with the clock, as if nothing had happened), and for
// 150 ms, beyond the 40 ms limit, after which the missed steps are dropped instead of sent as a
// burst (the timestamps fall behind the clock by about the stall). tshark captures the exchange's
// packets; their capture times against their RTP timestamps show which happened. The bounds are
// wide (milliseconds against steps of tens), so a busy machine does not decide the outcome.
#include <signal.h>
#include <time.h>

#include <algorithm>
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
int const rtp_first = 33600, rtp_last = 33799;  // the exchange's RTP ports in this test

double wall_clock() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct sent_packet {
  double time;       // capture time, seconds since 1970
  double ts_seconds;  // RTP timestamp, unwrapped from the stream's first, in seconds
};

// The exchange's RTP streams to the phones in the capture (by source port), each in capture
// order.
std::map<int, std::vector<sent_packet>> exchange_streams(std::string const& capture,
                                                         std::set<int> const& phones) {
  std::string out;
  test_support::run_command("tshark -r " + capture + " " + tshark_rtp_heuristics +
                                " -Y 'rtp && !rtpevent && udp.srcport >= " +
                                std::to_string(rtp_first) + " && udp.srcport <= " +
                                std::to_string(rtp_last) +
                                "' -T fields -e frame.time_epoch -e udp.srcport -e udp.dstport -e rtp.timestamp "
                                "2>/dev/null",
                            &out);
  std::map<int, std::vector<sent_packet>> streams;
  std::map<int, std::pair<long, long>> unwrap;  // port -> (first timestamp, offset)
  std::map<int, long> last;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    double time;
    int port, to;
    long ts;
    if (!(f >> time >> port >> to >> ts) || !phones.count(to)) continue;
    if (!unwrap.count(port)) unwrap[port] = {ts, 0};
    auto& [first, offset] = unwrap[port];
    if (last.count(port) && ts < last[port] - (1L << 31)) offset += 1L << 32;
    last[port] = ts;
    streams[port].push_back({time, double(ts + offset - first) / 8000.0});
  }
  return streams;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// How far the stream's clock (capture time less RTP time) moved across a stall, and how many
// packets left within 8 ms after it.
struct across_stall {
  double shift = 0;
  int burst = 0;
  int before = 0, after = 0;
  double first_after = 0;  // the first packet at or after the resume
};

across_stall measure(std::vector<sent_packet> const& stream, double stop, double resume) {
  across_stall m;
  std::vector<double> before, after;
  for (sent_packet const& p : stream) {
    double offset = p.time - p.ts_seconds;
    if (p.time >= stop - 0.6 && p.time < stop - 0.02) before.push_back(offset);
    if (p.time >= resume + 0.2 && p.time < resume + 0.8) after.push_back(offset);
    if (p.time >= resume && p.time < resume + 0.008) m.burst++;
    if (p.time >= resume && m.first_after == 0) m.first_after = p.time;
  }
  m.before = int(before.size());
  m.after = int(after.size());
  m.shift = median(after) - median(before);
  return m;
}

class softphone_stall : public ::testing::Test {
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
  void TearDown() override {
    if (pbx.pid > 0) ::kill(pbx.pid, SIGCONT);
  }

  void prepare(softphone& phone, std::string const& user, char const* codecs) {
    std::string tone = pbx.dir + "/tone-" + user + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone +
                                        " synth 10 sine 800 vol 0.3 2>/dev/null"),
              0);
    phone.audio_source = "aufile," + tone;
    phone.extra_config = "module aufile.so\n";
    phone.account_params = std::string(";audio_codecs=") + codecs;
  }

  // Stops the daemon for about `ms`; the wall-clock times of the stop and the resume.
  std::pair<double, double> stall(int ms) {
    double stop = wall_clock();
    ::kill(pbx.pid, SIGSTOP);
    ::usleep(useconds_t(ms) * 1000);
    double resume = wall_clock();
    ::kill(pbx.pid, SIGCONT);
    return {stop, resume};
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 3000) + "\n--- 101:\n" +
           bob.output().substr(0, 3000) + "\n--- exchange (its end):\n" + pbx.log_tail(8000);
  }
};

TEST_F(softphone_stall, short_lags_are_caught_up_and_long_stalls_send_no_burst) {
  ASSERT_TRUE(pbx.start("softphone_stall",
                        "<port_begin>" + std::to_string(rtp_first) + "</port_begin><port_end>" +
                            std::to_string(rtp_last + 1) + "</port_end>"))
      << pbx.log().substr(0, 3000);
  prepare(alice, "100", "PCMU/8000");
  prepare(bob, "101", "PCMA/8000");
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  std::string capture = pbx.dir + "/stall.pcap";
  ASSERT_TRUE(tshark.start("-q -w " + capture + " -f udp", capture + ".log"));

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  ::usleep(1500000);
  auto [short_stop, short_resume] = stall(15);
  ::usleep(1500000);
  auto [long_stop, long_resume] = stall(150);
  ::usleep(1500000);
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ::usleep(300000);
  tshark.stop();

  auto streams = exchange_streams(capture, phone_ports(pbx.log()));
  int checked = 0;
  for (auto const& [port, stream] : streams) {
    if (stream.size() < 150) continue;  // early media and such
    checked++;
    across_stall const short_one = measure(stream, short_stop, short_resume);
    across_stall const long_one = measure(stream, long_stop, long_resume);
    std::printf("stream from port %d: %.1f ms stall moved its clock by %.1f ms (%d packets at "
                "once); %.1f ms stall by %.1f ms (%d packets at once)\n",
                port, (short_resume - short_stop) * 1000, short_one.shift * 1000,
                short_one.burst, (long_resume - long_stop) * 1000, long_one.shift * 1000,
                long_one.burst);
    ASSERT_GE(short_one.before, 10) << port;
    ASSERT_GE(short_one.after, 10) << port;
    ASSERT_GE(long_one.before, 10) << port;
    ASSERT_GE(long_one.after, 10) << port;
    // A lag of up to 40 ms is caught up: the stream's timestamps keep pace with the clock. (A
    // stop that a busy machine stretched beyond 35 ms, or a daemon that ran again only later,
    // says nothing about it.)
    if (short_resume - short_stop < 0.035 && short_one.first_after < short_resume + 0.02) {
      EXPECT_LT(std::abs(short_one.shift), 0.008) << port;
    }
    // A long stall drops the missed steps: no burst, and the timestamps fall behind the clock
    // by about the stall (less the last 10 ms step).
    EXPECT_LE(long_one.burst, 2) << port;
    EXPECT_GT(long_one.shift, 0.08) << port;
    EXPECT_LT(long_one.shift, (long_resume - long_stop) + 0.1) << port;
  }
  EXPECT_EQ(checked, 2) << diagnostics();
}

}  // namespace
