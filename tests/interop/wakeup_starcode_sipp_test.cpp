// A wake-up call set by phone on the running exchange: sipp, registered as 100, dials *62 and
// keys the next minute as HHMM in RFC 4733 events; within 75 s (the next minute plus one run of
// the 15-second timer) the exchange rings 100's registered port, where a second sipp answers,
// hears the wake-up prompts and keys 1, which snoozes the wake-up by five minutes.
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
  ASSERT_TRUE(pbx.start("wakeup_starcode", "", rows)) << pbx.log().substr(0, 3000);
  auto diagnostics = [&](char const* name) {
    return std::string("--- ") + name + ":\n" +
           test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000) +
           "\n--- exchange:\n" + pbx.log().substr(0, 30000);
  };
  int const device = test_support::free_port_in(37000, 37499);
  ASSERT_EQ(test_support::run_command(sipp_command(
                pbx, "softphone_register.xml", device, "-m 1 -s 100 -au 100 -ap secret100",
                "register")),
            0)
      << diagnostics("register");

  // The next minute on the exchange's clock (the system zone, GMT).
  time_t const now = time(nullptr);
  time_t const next = now + 60;
  std::string const typed = hhmm(next);
  std::string const keys = pbx.dir + "/keys.pcap";
  test_support::write_file(keys, rfc4733_keys_capture(typed, 10));
  int const caller_port = test_support::free_port_in(37500, 37999);
  int const media = test_support::free_port_in(38000, 38499) & ~1;
  ASSERT_EQ(test_support::run_command(sipp_command(
                pbx, "attendant_keys_uac.xml", caller_port,
                "-m 1 -s *62 -key user 100 -au 100 -ap secret100 -mp " + std::to_string(media) +
                    " -key keys " + keys,
                "caller")),
            0)
      << diagnostics("caller");
  std::string const extension = test_support::read_file(pbx.dir + "/extensions/1.xml");
  EXPECT_NE(extension.find("<wakeup>" + h_mm(next) + "</wakeup>"), std::string::npos)
      << extension << diagnostics("caller");

  // The wake-up call: answered, key 1 snoozes.
  std::string const one = pbx.dir + "/one.pcap";
  test_support::write_file(one, rfc4733_keys_capture("1", 10));
  int status = -1;
  time_t rang = 0;
  std::thread phone([&] {
    status = test_support::run_command(sipp_command(
        pbx, "camp_callback_uas.xml", device, "-m 1 -mp " + std::to_string(media + 2) +
                                                  " -key keys " + one,
        "phone", 100));
    rang = time(nullptr);
  });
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
