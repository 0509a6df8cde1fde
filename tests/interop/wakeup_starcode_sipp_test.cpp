// A wake-up call set by phone on the running exchange: sipp, registered as 100, dials *62 and
// keys the current minute as HHMM in RFC 4733 events; the time is stored as H:MM and due at
// once, so the next run of the 15-second timer rings 100's registered port, where a second sipp
// answers, hears the wake-up prompts and keys 1, which snoozes the wake-up by five minutes.
//
// The keys go in just after a run of the timer (at second 18 to 33 of a minute on the
// exchange's clock), so the stored time is on disk for a while before the call takes it, and the
// minute does not end before the keys are in. The daemon's clock of timed actions is set
// (--clock-offset) to show second 3 at the start, so that moment comes 15 s later, not up to a
// minute later.
#include <atomic>
#include <ctime>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;

std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"code_wakeup\">*62</Column>"
    "</SetEntry>\n";

std::string hhmm(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char text[8];
  std::snprintf(text, sizeof text, "%02d%02d", g.tm_hour, g.tm_min);
  return text;
}

std::string h_mm(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  return std::to_string(g.tm_hour) + ":" + (g.tm_min < 10 ? "0" : "") + std::to_string(g.tm_min);
}

TEST(wakeup_starcode_sipp, keyed_time_rings_and_key_1_snoozes) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
  time_t const started = time(nullptr);
  int const offset = int(((3 - started) % 60 + 60) % 60);
  pbx.arguments = {"--clock-offset", std::to_string(offset)};
  ASSERT_TRUE(pbx.start("wakeup_starcode", "", rows)) << pbx.log().substr(0, 3000);
  auto diagnostics = [&](char const* name) {
    return std::string("--- ") + name + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(30000);
  };
  int const device = test_support::free_port_in(37000, 37499);
  ASSERT_EQ(test_support::run_command(sipp_command(
                pbx, "softphone_register.xml", device, "-m 1 -s 100 -au 100 -ap secret100",
                "register")),
            0)
      << diagnostics("register");

  // The current minute on the exchange's clock (the system zone, GMT), keyed after the timer's
  // first run (10 s after the start) and just after one of its runs.
  auto exchange_clock = [&] { return time(nullptr) + offset; };
  for (int i = 0; i < 800; i++) {
    time_t const t = exchange_clock();
    if (t >= started + offset + 14 && t % 60 >= 18 && t % 60 <= 33) break;
    ::usleep(100000);
  }
  time_t const now = time(nullptr);
  time_t const next = exchange_clock();
  std::string const typed = hhmm(next);
  std::string const keys = pbx.dir + "/keys.pcap";
  test_support::write_file(keys, rfc4733_keys_capture(typed, 10));
  int const caller_port = test_support::free_port_in(37500, 37999);
  int const media = test_support::free_port_block_in(38000, 38499, 4);
  int const phone_media = test_support::free_port_block_in(38000, 38499, 4);
  // The phone answers from now on: the wake-up call may come while the caller is still in its
  // call.
  std::string const one = pbx.dir + "/one.pcap";
  test_support::write_file(one, rfc4733_keys_capture("1", 10));
  int status = -1;
  time_t rang = 0;
  std::thread phone([&] {
    status = test_support::run_command(sipp_command(
        pbx, "camp_callback_uas.xml", device, "-m 1 -mp " + std::to_string(phone_media) +
                                                  " -key keys " + one,
        "phone", 100));
    rang = time(nullptr);
  });
  // The stored time, watched from the keys on: the wake-up call clears it when it starts.
  std::atomic<bool> calling{true}, stored{false};
  std::string extension;
  std::thread watch([&] {
    std::string const wanted = "<wakeup>" + h_mm(next) + "</wakeup>";
    while (!stored) {
      bool const last = !calling;
      extension = test_support::read_file(pbx.dir + "/extensions/1.xml");
      stored = extension.find(wanted) != std::string::npos;
      if (last) break;
      ::usleep(20000);
    }
  });
  int const caller_status = test_support::run_command(sipp_command(
                pbx, "attendant_keys_uac.xml", caller_port,
                "-m 1 -s *62 -key user 100 -au 100 -ap secret100 -mp " + std::to_string(media) +
                    " -key keys " + keys,
                "caller"));
  calling = false;
  watch.join();
  EXPECT_EQ(caller_status, 0) << diagnostics("caller");
  EXPECT_TRUE(stored) << extension << diagnostics("caller");

  // The wake-up call: answered, key 1 snoozes.
  phone.join();
  EXPECT_EQ(status, 0) << diagnostics("phone");
  EXPECT_LE(rang - now, 75 + 15) << "the wake-up call came " << (rang - now) << " s after setting";
  std::string const log = pbx.log();
  EXPECT_NE(log.find("Wakeup call for"), std::string::npos);
  EXPECT_NE(log.find("wk_call.wav"), std::string::npos);
  // Snoozed: five minutes after the moment it rang.
  std::string const snoozed = test_support::read_file(pbx.dir + "/extensions/1.xml");
  bool five_later = false;
  for (int d = -1; d <= 1; d++)
    five_later |= snoozed.find("<wakeup>" + h_mm(next + 300 + d * 60) + "</wakeup>") != std::string::npos;
  EXPECT_TRUE(five_later) << snoozed;
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
