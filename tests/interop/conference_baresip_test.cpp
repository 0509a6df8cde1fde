// A conference of three softphones, judged from what each one heard: baresip phones send 440,
// 1000 and 1700 Hz tones (aufile sources made by sox) in PCMU, PCMA and GSM and record what
// they receive (the sndfile filter). Every phone must hear the other two tones at their level
// and not its own, with no gaps, and all hear the room's announcement; after one phone hangs
// up, the other two hear only each other.
//
// The server half (SIP threads, call ports, media thread) runs in this program. The control
// half's conference rooms do not exist yet, so a scripted stand-in answers each call and puts
// it into conference "-42" with SetDialogState's ConfDest, as a room does for the callers it
// admits.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "callport/call_port_dispatch.h"
#include "callport/control_standin.h"
#include "codecs/codec_registry.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/audio_files.h"
#include "media/conference_mixer.h"
#include "media/media_port.h"
#include "media/media_thread.h"
#include "net/network_config.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "support/test_support.h"
#include "tests/interop/sip_transport_runner.h"
#include "tests/interop/softphone_runner.h"

namespace {

using control_standin::command;
using control_standin::field;
using softphone_test::softphone;

int sip_port = 0;
int const wait_ms = 10000;
char const* const room = "-42";

std::vector<std::string> control(control_standin::event const& e) {
  std::string key = e.field("Call-ID");
  if (e.name == "GetDialogPolicy")
    return {command("SetDialogPolicy", field("CallID", key) + field("Found", "true"))};
  if (e.name == "GetDialogState")
    return {command("SetDialogState", field("CallID", key) + field("ConfDest", room) +
                                          field("StateCode", "200") + field("StateReason", "Ok"))};
  return {};
}

// The amplitude of the `frequency` component of 8 kHz samples (Goertzel: one DFT bin).
double amplitude_at(std::vector<int16_t> const& s, size_t from, size_t to, double frequency) {
  double w = 2 * M_PI * frequency / 8000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = from; i < to; i++) {
    double s0 = s[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(power) / double(to - from);
}

struct member {
  char const* user;
  int frequency;
  char const* codecs;
  int rate;  // of the tone file: aufile takes the encoder's rate
  softphone phone;
};

class conference_baresip : public ::testing::Test {
protected:
  softphone_test::exchange pbx;  // only its folder and SIP port: the exchange is this program
  member members[3] = {{"301", 440, "PCMU/8000", 8000, {}},
                       {"302", 1000, "PCMA/8000", 8000, {}},
                       {"303", 1700, "GSM/8000", 8000, {}}};
  std::atomic<bool> stop{false};
  std::thread media;

  void SetUp() override {
    for (char const* p : {"baresip", "sox"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    control_standin::install();
    control_standin::script = control;
    pbx.dir = test_support::scratch_dir("conference_baresip");
    pbx.sip = sip_port;
    media = std::thread([this] {
      srv_run_mutex.lock();
      while (!stop.load()) rtp_thread_pass();
      srv_run_mutex.unlock();
    });
  }
  void TearDown() override {
    stop = true;
    if (media.joinable()) media.join();
  }

  void prepare(member& m) {
    std::string tone = pbx.dir + "/tone-" + m.user + ".wav";
    ASSERT_EQ(test_support::run_command("sox -n -r " + std::to_string(m.rate) + " -c 1 -b 16 " + tone +
                                        " synth 30 sine " +
                                        std::to_string(m.frequency) + " vol 0.3 2>/dev/null"),
              0);
    std::string dumps = pbx.dir + "/dumps-" + m.user;
    test_support::run_command("mkdir -p " + dumps);
    m.phone.registers = false;
    m.phone.audio_source = "aufile," + tone;
    m.phone.extra_config = "module gsm.so\nmodule aufile.so\nmodule_app sndfile.so\nsnd_path " +
                           dumps + "\n";
    m.phone.account_params = std::string(";audio_codecs=") + m.codecs;
  }

  int conference_members() {
    mutex_guard lock(srv_run_mutex);
    confmix* mixer = find_confmix(std::atoi(room));
    return mixer ? int(mixer->members.size()) : 0;
  }

  std::string diagnostics() {
    std::string out;
    for (member& m : members) out += std::string("--- ") + m.user + ":\n" + m.phone.output().substr(0, 4000);
    return out;
  }
};

// What member `listener` heard in [from, to) of its recording: the tones of the members in
// `talking` at their level, every other tone (its own above all) at least 40 dB below, and
// hardly any silent 20 ms block.
void judge(member const& listener, std::vector<int16_t> const& heard, size_t from, size_t to,
           member const* all, std::vector<member const*> const& talking, char const* when) {
  double const sent = 0.3 * 32768;  // each tone's amplitude
  std::printf("%s hears (%s):", listener.user, when);
  for (int k = 0; k < 3; k++) {
    member const& other = all[k];
    double db = 20 * std::log10(amplitude_at(heard, from, to, other.frequency) / sent + 1e-9);
    std::printf(" %d Hz %.1f dB", other.frequency, db);
    bool expected = std::find(talking.begin(), talking.end(), &other) != talking.end() &&
                    &other != &listener;
    if (expected)
      EXPECT_NEAR(db, 0, 3) << listener.user << " " << when << " at " << other.frequency << " Hz";
    else
      EXPECT_LT(db, -40) << listener.user << " " << when << " hears " << other.frequency << " Hz";
  }
  int gaps = 0;
  for (size_t at = from; at + 160 <= to; at += 160) {
    double e = 0;
    for (size_t i = at; i < at + 160; i++) e += double(heard[i]) * heard[i];
    if (std::sqrt(e / 160) < 300) gaps++;
  }
  std::printf(", %d silent 20 ms blocks\n", gaps);
  EXPECT_LE(gaps, 3) << listener.user << " " << when;
}

// The three talk together; then 301 hangs up (its RTP stops and its port goes) and the two
// others go on hearing each other, with nothing of 301 left in the mix.
TEST_F(conference_baresip, each_member_hears_the_other_two_and_not_itself) {
  for (member& m : members) {
    prepare(m);
    ASSERT_TRUE(m.phone.start(pbx, m.user)) << m.phone.output().substr(0, 3000);
  }
  int joined = 0;
  for (member& m : members) {
    m.phone.command("dial", "sip:conference@localhost");
    ASSERT_TRUE(m.phone.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
    joined++;
    for (int i = 0; i < 100 && conference_members() < joined; i++) usleep(50000);
    EXPECT_EQ(conference_members(), joined);
  }
  // The room's announcement (as a room plays "$m/dingdong.wav" for a caller who enters): one
  // second of 700 Hz that all three hear, then four seconds of the three alone.
  std::string announcement = pbx.dir + "/announcement.wav";
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + announcement +
                                      " synth 1 sine 700 vol 0.3 2>/dev/null"),
            0);
  auto announced = std::chrono::steady_clock::now();
  ctrl_send_envelope(str(command("PlayConferenceAnnoucement",
                                 field("Conference", room) + field("Name", announcement))
                             .c_str()));
  ::usleep(5000000);
  auto first_left = std::chrono::steady_clock::now();
  members[0].phone.command("hangup");
  EXPECT_TRUE(members[0].phone.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  for (int i = 0; i < 100 && conference_members() > 2; i++) usleep(50000);
  EXPECT_EQ(conference_members(), 2);
  ::usleep(2000000);  // two seconds of the two
  auto others_left = std::chrono::steady_clock::now();
  for (int k = 1; k < 3; k++) members[k].phone.command("hangup");
  for (int k = 1; k < 3; k++)
    EXPECT_TRUE(members[k].phone.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  // Every port released: the mixer went with its last member.
  for (int i = 0; i < 100 && conference_members() > 0; i++) usleep(50000);
  {
    mutex_guard lock(srv_run_mutex);
    EXPECT_EQ(confmix_count(), 0);
  }
  ::usleep(300000);

  for (member const& m : members)
    if (m.phone.output().find("sndfile: could not open") != std::string::npos)
      GTEST_SKIP() << "baresip " << m.user << " could not record (sndfile file name)";
  // Samples from the end of a recording, which ends when its phone hangs up.
  auto samples_between = [](auto a, auto b) {
    return size_t(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count() * 8);
  };
  size_t const two_alone = samples_between(first_left, others_left);
  std::vector<member const*> const everybody = {&members[0], &members[1], &members[2]};
  std::vector<member const*> const the_two = {&members[1], &members[2]};
  for (member const& m : members) {
    std::vector<int16_t> heard = softphone_test::received_audio(pbx.dir + "/dumps-" + m.user);
    // Three seconds of the three together, ending half a second before the first hang-up (which
    // the others heard two seconds before their own end).
    size_t end_of_three = &m == &members[0] ? heard.size() : heard.size() - two_alone;
    ASSERT_GT(end_of_three, 8000u * 3 + 4000) << m.user << "\n" << diagnostics();
    judge(m, heard, end_of_three - 4000 - 8000 * 3, end_of_three - 4000, members, everybody,
          "three");
    double const sent = 0.3 * 32768;
    double after = 20 * std::log10(
        amplitude_at(heard, end_of_three - 4000 - 8000 * 3, end_of_three - 4000, 700) / sent +
        1e-9);
    EXPECT_LT(after, -40) << m.user << " still hears the announcement";
    // 0.2 to 0.9 s after it was sent (the audio file thread reads the file first).
    size_t start = end_of_three - samples_between(announced, first_left);
    double during =
        20 * std::log10(amplitude_at(heard, start + 1600, start + 7200, 700) / sent + 1e-9);
    std::printf("%s hears the announcement at %.1f dB, %.1f dB after it\n", m.user, during,
                after);
    EXPECT_NEAR(during, 0, 3) << m.user << " and the announcement";
    // The last second but a quarter of the two alone.
    if (&m != &members[0])
      judge(m, heard, heard.size() - 10000, heard.size() - 2000, members, the_two, "two");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sip_port = test_support::free_port_in(28000, 28499);
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  store_setting(setting::port_begin, "36000");
  store_setting(setting::port_end, "36999");
  store_setting(setting::port_bind4, "127.0.0.1");
  system_ipv4 = true;  // what the daemon learns from the network configuration
  system_ipv6 = false;
  init_codecs("0 8 3");
  register_sip_address_lookup();
  callport_register();
  media_register();
  control_standin::install();
  std::atomic<bool> standin_stop{false};
  std::thread standin([&] {
    while (!standin_stop) {
      control_standin::pump_to_queue();
      usleep(2000);
    }
  });
  if (!start_audio_thread()) return 1;
  sip_transport_runner::start_and_wait();
  ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);
  int result = RUN_ALL_TESTS();
  standin_stop = true;
  standin.join();
  stop_audio_thread();
  return result;
}
