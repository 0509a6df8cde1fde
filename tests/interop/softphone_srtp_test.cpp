// SRTP between two softphones through the running exchange: both baresip phones register and
// signal over TLS (so the exchange takes their SDES keys) and use mediaenc srtp; 100
// sends a 1 kHz tone, 101 a 600 Hz tone, each records what it receives, and the test measures
// both recordings. Mid-call a small injector sends copies of a real SRTP packet of each phone,
// each copy with one byte changed, to the exchange's media port for that phone: every one
// fails its authentication tag and is dropped (the exchange logs the count per port), and the
// call goes on with both tones intact. The exchange's RTCP reaches both phones as SRTCP that
// they decrypt throughout a 20 s call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>

#include "core/time_value.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::measure;
using softphone_test::measured;
using softphone_test::received_audio;
using softphone_test::softphone;

int const wait_ms = 10000;

// The port of the "m=audio" line, followed by an SDES key (a=crypto), in the first message of
// an INVITE transaction whose start line begins with `start` in a phone's SIP trace: the
// exchange's answer ("SIP/2.0 200 ") to the caller or its offer ("INVITE ") to the called
// phone, which says where the exchange receives that phone's SRTP. 0 when there is none.
int exchange_media_port(std::string const& trace, std::string const& start) {
  for (size_t at = trace.find(start); at != std::string::npos; at = trace.find(start, at + 1)) {
    size_t head_end = trace.find("\n\n", at);
    size_t crlf_end = trace.find("\r\n\r\n", at);
    head_end = std::min(head_end, crlf_end);
    if (head_end == std::string::npos) return 0;
    std::string const head = trace.substr(at, head_end - at);
    if (!std::regex_search(head, std::regex("CSeq: *[0-9]+ INVITE"))) continue;
    size_t body_end = trace.find("\nTLS ", head_end);
    std::string const body = trace.substr(head_end, body_end == std::string::npos
                                                        ? std::string::npos
                                                        : body_end - head_end);
    std::smatch port;
    if (std::regex_search(body, port, std::regex("m=audio ([0-9]+) RTP/S?AVP[^\\n]*\\n(?:[^\\n]*\\n)*?a=crypto:")))
      return std::atoi(port[1].str().c_str());
  }
  return 0;
}

std::string unhex(std::string const& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

class softphone_srtp : public ::testing::Test {
protected:
  exchange pbx;
  softphone alice, bob;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sox", "tshark"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }

  void prepare(softphone& phone, std::string const& user, int frequency) {
    std::string tone = pbx.dir + "/tone-" + user + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 10 sine " +
                                        std::to_string(frequency) + " vol 0.3 2>/dev/null"),
              0);
    std::string dumps = pbx.dir + "/dumps-" + user;
    test_support::run_command("mkdir -p " + dumps);
    phone.over_tls = true;
    phone.audio_source = "aufile," + tone;
    phone.extra_config = "module srtp.so\nmodule aufile.so\nmodule_app sndfile.so\nsnd_path " +
                         dumps + "\n";
    phone.account_params = ";audio_codecs=PCMU/8000;mediaenc=srtp";
  }

  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 6000) + "\n--- 101:\n" +
           bob.output().substr(0, 6000) + "\n--- exchange (its end):\n" + pbx.log_tail(8000);
  }
};

TEST_F(softphone_srtp, calls_over_tls_carry_srtp_both_ways_and_drop_tampered_packets) {
  ASSERT_TRUE(pbx.start("softphone_srtp")) << pbx.log().substr(0, 3000);
  prepare(alice, "100", 1000);
  prepare(bob, "101", 600);
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
  EXPECT_NE(alice.output().find("{0/TLS/v4} 200 Ok"), std::string::npos);

  alice.command("dial", "sip:101@localhost");
  ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  bob.command("accept");
  ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  rtimestamp const established = rtimestamp::current();
  // The exchange answered 100 with a key of its own and offered 101 one (it offers SDES in the
  // RTP/AVP profile, which baresip's srtp-mand refuses with 488).
  int const ports[2] = {exchange_media_port(alice.output(), "SIP/2.0 200 "),
                        exchange_media_port(bob.output(), "INVITE ")};
  ASSERT_GT(ports[0], 0) << diagnostics();
  ASSERT_GT(ports[1], 0) << diagnostics();
  ASSERT_NE(ports[0], ports[1]);
  ::usleep(1500000);
  for (softphone const* phone : {&alice, &bob})
    EXPECT_NE(phone->output().find("SRTP is Enabled"), std::string::npos) << diagnostics();
  EXPECT_EQ(pbx.log().find("SRTP packets with wrong MAC"), std::string::npos);

  // The exchange logs a port's drops when they reach 10 and 100, and folds a line equal to the
  // one before it into "Last message repeated": 100 drops per port give the line for 100 once
  // per port.
  auto drops_logged = [&] {
    std::string const log = pbx.log();
    int n = 0;
    for (size_t at = log.find("Dropped 100 SRTP packets with wrong MAC"); at != std::string::npos;
         at = log.find("Dropped 100 SRTP packets with wrong MAC", at + 1))
      n++;
    return n;
  };
  int expected_drops = 0;
  for (int port : ports) {
    // One real packet of the phone toward that port, as tshark sees it on loopback.
    std::string payload;
    test_support::run_command("timeout 10 tshark -q -i lo -c 1 -f 'udp dst port " +
                                  std::to_string(port) +
                                  " and greater 100' -T fields -e udp.payload 2>/dev/null",
                              &payload);
    std::string packet = unhex(payload.substr(0, payload.find_first_of("\r\n")));
    ASSERT_GE(packet.size(), 12u + 160u + 4u) << payload;
    // Each copy moves the sequence number ahead (so no copy is a replay) and changes one byte
    // of the encrypted payload or of the tag (its last 4 bytes are tag under either suite the
    // call uses, 80- or 32-bit); none may pass.
    int injector = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(injector, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; i++) {
      std::string copy = packet;
      uint16_t seq = uint16_t((uint8_t(copy[2]) << 8 | uint8_t(copy[3])) + 5 + i);
      copy[2] = char(seq >> 8);
      copy[3] = char(seq);
      copy[i % 2 ? copy.size() - 1 - size_t(i % 4) : 12 + size_t(i) % 160] ^= 0x20;
      ASSERT_EQ(::sendto(injector, copy.data(), copy.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(copy.size()));
      ::usleep(5000);
    }
    ::close(injector);
    expected_drops++;
    for (int i = 0; i < 100 && drops_logged() < expected_drops; i++) ::usleep(50000);
    EXPECT_EQ(drops_logged(), expected_drops) << "port " << port;
  }
  // The call goes on after the injection, to 20 s in all: the exchange's RTCP reports (every
  // 5 s) reach both phones as SRTCP that they decrypt.
  for (int i = 0; i < 200 && rtimestamp::ms_since(rtimestamp::current(), established) < 20000; i++)
    ::usleep(100000);
  EXPECT_EQ(alice.occurrences("CALL_CLOSED"), 0);
  alice.command("hangup");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  ::usleep(500000);

  for (softphone const* phone : {&alice, &bob})
    EXPECT_EQ(phone->output().find("failed to decrypt RTCP"), std::string::npos) << diagnostics();
  for (softphone const* phone : {&alice, &bob})
    if (phone->output().find("sndfile: could not open") != std::string::npos)
      GTEST_SKIP() << "baresip " << phone->name << " could not record (sndfile file name)";
  measured heard_by_100 = measure(received_audio(pbx.dir + "/dumps-100"));
  measured heard_by_101 = measure(received_audio(pbx.dir + "/dumps-101"));
  std::printf("srtp: 100 hears %.1f Hz at %.1f dBFS (%d gaps); 101 hears %.1f Hz at %.1f dBFS "
              "(%d gaps)\n",
              heard_by_100.frequency, heard_by_100.rms_db, heard_by_100.gaps,
              heard_by_101.frequency, heard_by_101.rms_db, heard_by_101.gaps);
  EXPECT_NEAR(heard_by_100.frequency, 600, 15) << diagnostics();
  EXPECT_NEAR(heard_by_101.frequency, 1000, 15) << diagnostics();
  EXPECT_NEAR(heard_by_100.rms_db, -13.5, 3);
  EXPECT_NEAR(heard_by_101.rms_db, -13.5, 3);
  EXPECT_LE(heard_by_100.gaps, 2);
  EXPECT_LE(heard_by_101.gaps, 2);
}

}  // namespace
