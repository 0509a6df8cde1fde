// Paging on the running exchange. Member paging: 100 pages 101 and 102 while 102 is in a call;
// only 101 rings, its baresip (answermode auto) answers by itself and hears 100's tone.
// Multicast paging, inside a network namespace whose loopback carries multicast: a sipp caller
// is answered at once and a python3 socket joined to the group receives its tone as RTP.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;
using softphone_test::softphone;

// Adds extension 102, conference room 300 and the paging account 400 to the shared rows. They link
// by number: a user_alias row names a users row, whose type and id pick the table and row with the
// settings, so alias 400 leads to user 5 and on to hoots row 1. Both tests use these same accounts
// and differ in the columns put into that hoots row, which choose the paging mode, its targets and
// who may page.
std::string account_rows(std::string const& paging_columns) {
  return softphone_test::no_mailbox_101 +
         "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
         "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
         "name=\"id\">3</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
         "name=\"domain\">1</Column><Column name=\"name\">102</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
         "<Column name=\"mb_enable\">false</Column></SetEntry>\n"
         "<SetEntry table=\"users\" row=\"4\"><Column name=\"alias\">4</Column><Column "
         "name=\"domain\">1</Column><Column name=\"type\">conferences</Column><Column "
         "name=\"id\">1</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"4\"><Column name=\"user\">4</Column><Column "
         "name=\"domain\">1</Column><Column name=\"name\">300</Column></SetEntry>\n"
         "<SetEntry table=\"conferences\" row=\"1\"><Column name=\"name\">Room</Column></SetEntry>\n"
         "<SetEntry table=\"users\" row=\"5\"><Column name=\"alias\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"type\">hoots</Column><Column "
         "name=\"id\">1</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"5\"><Column name=\"user\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"name\">400</Column></SetEntry>\n"
         "<SetEntry table=\"hoots\" row=\"1\">" + paging_columns + "</SetEntry>\n";
}

// Some silence, then `seconds` of a 1 kHz tone at -10 dBFS, as a capture sipp plays.
bool write_tone(std::string const& path, int seconds) {
  // sox writes headerless mu-law at 8000 bytes a second, so the file can be cut into packets by
  // byte offset alone.
  std::string const raw = path + ".ul";
  if (test_support::run_command("sox -n -r 8000 -c 1 -e u-law -b 8 -t raw " + raw + " synth " +
                                std::to_string(seconds) + " sine 1000 vol -10dB 2>/dev/null") != 0)
    return false;
  std::vector<std::string> packets;
  std::string const audio = test_support::read_file(raw);
  // A packet takes 160 bytes, which is 20 ms. The sequence starts at 1 and the timestamp grows by
  // 160 a packet; a tail shorter than 160 bytes is dropped. With 5 seconds, 40000 bytes give 250
  // packets, the last with sequence 250 and timestamp 39840.
  for (size_t at = 0, n = 0; at + 160 <= audio.size(); at += 160, n++)
    packets.push_back(rtp_header(n == 0 ? 0x80 : 0, int(n + 1), uint32_t(160 * n)) +
                      audio.substr(at, 160));
  test_support::write_file(path, rtp_capture(packets));
  return true;
}

TEST(paging, only_free_members_ring_and_answer_by_themselves) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  for (char const* p : {"baresip", "sipp", "sox"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("paging_members", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        account_rows("<Column name=\"ext\">101 102</Column><Column "
                                     "name=\"perm\">100</Column><Column "
                                     "name=\"display\">Page</Column>")))
      << pbx.log().substr(0, 3000);
  // 102 is registered but busy: it sits in conference room 300.
  int const phone102 = test_support::free_port_in(32500, 32999);
  // 102 has to be registered first: a phone the exchange could not reach would not ring either,
  // and the test would then say nothing about busy members.
  ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", phone102,
                                                   "-m 1 -s 102 -au 102 -ap secret102", "reg102")),
            0);
  std::string const silence = pbx.dir + "/silence.pcap";
  ASSERT_TRUE(write_tone(silence, 1));
  int busy_status = -1;
  // The room call must last while the page is set up on the main thread, so it runs in a thread of
  // its own. busy_status is written there and may be read only after the join.
  std::thread busy([&] {
    busy_status = softphone_test::run_sipp(pbx, "busy102", [&] {
      // The command is built inside the lambda, so its free ports are picked when run_sipp asks
      // for it. "& ~1" makes the media port even, as is usual for RTP: 33001 becomes 33000.
      return sipp_command(
          pbx, "conference_caller_uac.xml", test_support::free_port_in(31500, 31999),
          "-m 1 -s 300 -key user 102 -au 102 -ap secret102 -mp " +
              std::to_string(test_support::free_port_in(33000, 33900) & ~1) + " -key keys " +
              silence,
          "busy102", 40);
    });
  });
  // Waits up to 10 s (100 times 100 ms) for 102 to be in the room. A page dialled earlier would
  // find 102 still free, and it would count as a member to ring.
  for (int i = 0; i < 100 && pbx.log().find("joins conference") == std::string::npos; i++)
    ::usleep(100000);
  ASSERT_NE(pbx.log().find("joins conference"), std::string::npos) << pbx.log().substr(0, 6000);

  softphone member;
  // These settings are given before start(). With answermode=auto the member needs no "accept"
  // command, so its CALL_ESTABLISHED below shows that the page was answered without help.
  member.account_params = ";answermode=auto";
  // The sndfile module writes the phone's audio into this directory, which is where the
  // measurement at the end finds what 101 heard.
  member.extra_config = "module_app sndfile.so\nsnd_path " + pbx.dir + "/dumps-101\n";
  test_support::run_command("mkdir -p " + pbx.dir + "/dumps-101");
  ASSERT_TRUE(member.start(pbx, "101")) << member.output().substr(0, 3000);
  std::string const tone = pbx.dir + "/tone.wav";
  // The 20 s tone is much longer than the 4 s that the page is held, so the source does not run
  // dry during the call.
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tone +
                                      " synth 20 sine 1000 vol 0.3 2>/dev/null"),
            0);
  softphone caller;
  caller.registers = false;
  caller.audio_source = "aufile," + tone;
  caller.extra_config = "module aufile.so\n";
  ASSERT_TRUE(caller.start(pbx, "100"));
  caller.command("dial", "sip:400@localhost");
  ASSERT_TRUE(caller.wait_for("CALL_ESTABLISHED", 10000)) << pbx.log().substr(0, 8000);
  EXPECT_TRUE(member.wait_for("CALL_ESTABLISHED", 5000)) << member.output().substr(0, 3000);
  ::usleep(4000000);
  // The caller alone hangs up; the member's CALL_CLOSED then shows that the exchange ended the
  // paged leg itself.
  caller.command("hangup");
  EXPECT_TRUE(member.wait_for("CALL_CLOSED", 10000));
  busy.join();
  EXPECT_EQ(busy_status, 0) << test_support::read_file(pbx.dir + "/busy102.err");

  std::string const log = pbx.log();
  // This check comes before the log is read again for counting, so that the release lines of the
  // ended calls are in it.
  EXPECT_TRUE(pbx.call_ports_released()) << log.substr(0, 8000);
  // Three call ports in all: 102 in the room, the caller and one leg, to 101's phone; none went
  // to the busy 102.
  int ports = 0;
  std::string const ended = pbx.log();
  for (size_t at = ended.find("Released call port"); at != std::string::npos;
       at = ended.find("Released call port", at + 1))
    ports++;
  // A leg sent to 102 would have taken a fourth port.
  EXPECT_EQ(ports, 3) << ended.substr(0, 8000);
  softphone_test::measured m =
      softphone_test::measure(softphone_test::received_audio(pbx.dir + "/dumps-101"));
  std::printf("101 heard %.0f Hz at %.1f dBFS, %d silent blocks\n", m.frequency, m.rms_db, m.gaps);
  EXPECT_NEAR(m.frequency, 1000, 30);
  // The tone's peak of 0.3 is about -10.5 dB, and the RMS of a sine lies 3 dB lower, near -13.5
  // dB, so the limit leaves some 2.5 dB for coding and short pauses.
  EXPECT_GT(m.rms_db, -16);
  EXPECT_TRUE(pbx.call_ports_released()) << log.substr(0, 8000);
}

// ---- Multicast, in a network namespace of its own ----------------------------------------------

// What a python3 socket joined to the group on loopback receives for `seconds`: one line per
// datagram, "<payload type> <payload hex>".
std::string const receiver_script = R"(import socket, struct, sys, time
group, port, seconds, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((group, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack('4s4s', socket.inet_aton(group), socket.inet_aton('127.0.0.1')))
open(out + '.ready', 'w').close()
end = time.time() + seconds
with open(out, 'w') as f:
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        if len(data) > 12:
            f.write('%d %s\n' % (data[1] & 0x7f, data[12:].hex()))
)";

// Expands one G.711 mu-law byte to a linear sample. The byte is sent inverted; then the low four
// bits are the step, the next three the shift and the top bit the sign, and the bias 0x84 is taken
// off at the end. 0xFF gives 0, 0x80 gives 32124 and 0x00 gives -32124.
int ulaw_sample(unsigned char u) {
  u = ~u;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

TEST(paging, multicast_answers_at_once_and_the_group_receives_the_caller) {
  // The variable tells the two runs apart: the outer one builds the namespace and starts this
  // binary again with it set, the inner one skips this block and does the paging. Without it the
  // test would start itself without end.
  if (::getenv("VELMORA_IN_NETNS") == nullptr) {
    // Run this test again inside a namespace whose loopback routes multicast, so the group's
    // packets never leave the machine.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
    if (!test_support::have_program("ip")) GTEST_SKIP() << "ip missing";
    std::string const ns = "vpage" + std::to_string(::getpid());
    if (test_support::run_command("ip netns add " + ns + " && ip netns exec " + ns +
                                  " sh -c 'ip link set lo up && ip link set lo multicast on && "
                                  "ip route add 224.0.0.0/4 dev lo' 2>&1") != 0) {
      // The namespace may exist already when a later command of the chain fails, so it is deleted
      // here as well.
      test_support::run_command("ip netns del " + ns + " 2>/dev/null");
      GTEST_SKIP() << "cannot make a network namespace here";
    }
    // readlink adds no terminating zero; the cleared buffer and the byte held back supply it.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string out;
    int status = test_support::run_command(
        "ip netns exec " + ns + " env VELMORA_IN_NETNS=1 " + std::string(self) +
            " --gtest_filter=paging.multicast_answers_at_once_and_the_group_receives_the_caller 2>&1",
        &out);
    // Deleted before the result is looked at, so the namespace goes away whether the inner run
    // passed, failed or skipped.
    test_support::run_command("ip netns del " + ns + " 2>/dev/null");
    std::printf("%s", out.c_str());
    // A skipped test still exits with 0, so the skip has to be found in the output or it would be
    // reported here as a pass.
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped in the namespace";
    EXPECT_EQ(status, 0) << out.substr(0, 6000);
    return;
  }
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  for (char const* p : {"sipp", "sox"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  int const group_port = test_support::free_port_in(34000, 34999);
  exchange pbx;
  ASSERT_TRUE(pbx.start("paging_multicast", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        account_rows("<Column name=\"mode\">multicast</Column><Column "
                                     "name=\"ext\">239.255.42.1:" + std::to_string(group_port) +
                                     "</Column><Column name=\"perm\">*</Column>")))
      << pbx.log().substr(0, 3000);
  std::string const received = pbx.dir + "/group.txt";
  test_support::write_file(pbx.dir + "/receiver.py", receiver_script);
  pid_t receiver = ::fork();
  // If python3 cannot be started, _exit ends the child at once, without running the test program's
  // exit handlers or flushing its copied output buffers.
  if (receiver == 0) {
    ::execl("/usr/bin/python3", "python3", (pbx.dir + "/receiver.py").c_str(), "239.255.42.1",
            std::to_string(group_port).c_str(), "12", received.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  // The script creates the .ready file after joining the group; datagrams sent before that would
  // be lost. Its 12 s of listening start there too, and have to cover the call with its 5 s tone.
  for (int i = 0; i < 100 && ::access((received + ".ready").c_str(), F_OK) != 0; i++)
    ::usleep(50000);
  std::string const tone = pbx.dir + "/tone.pcap";
  ASSERT_TRUE(write_tone(tone, 5));
  int const status = softphone_test::run_sipp(pbx, "caller", [&] {
    return sipp_command(
        pbx, "attendant_keys_uac.xml", test_support::free_port_in(31500, 31999),
        "-m 1 -s 400 -key user 100 -au 100 -ap secret100 -mp " +
            std::to_string(test_support::free_port_in(33000, 33900) & ~1) + " -key keys " + tone,
        "caller", 30);
  });
  ::waitpid(receiver, nullptr, 0);
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/caller.err") << pbx.log().substr(0, 6000);
  // The caller's tone reached the group as PCMU.
  std::vector<int> samples;
  int packets = 0;
  std::istringstream lines(test_support::read_file(received));
  std::string line;
  while (std::getline(lines, line)) {
    // atoi stops at the space, so it yields the payload type that leads the line; 0 is PCMU, and
    // other types are left out of the count and the samples.
    int pt = std::atoi(line.c_str());
    if (pt != 0) continue;
    packets++;
    std::string hex = line.substr(line.find(' ') + 1);
    // Two hex digits make one sample: "ff80" becomes 0 and 32124.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      samples.push_back(ulaw_sample(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16))));
  }
  std::printf("the group received %d PCMU packets\n", packets);
  // The tone capture holds 250 packets, so this leaves room for losses at both ends of the call.
  // It also stops the test before the division below when nothing was received.
  ASSERT_GT(packets, 100) << pbx.log().substr(0, 8000);
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); i++)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) crossings++;
  // A sine changes sign twice a cycle. With 16000 samples, which are 2 s, 4000 crossings give 4000
  // / 2 / 2 = 1000 Hz.
  double frequency = crossings / 2.0 / (double(samples.size()) / 8000.0);
  EXPECT_NEAR(frequency, 1000, 50);
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(8000);
}

}  // namespace
