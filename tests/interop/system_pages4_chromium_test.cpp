// The administrator's message texts, DHCP, trunk failover and "to do" pages in a real browser against the daemon as
// script/server starts it: a voicemail notice of its own stored for all domains and given up
// again, a text with a control character refused, the time server and zone saved into pbx.xml,
// the DHCP options shown and their dnsmasq lines accepted by dnsmasq, a zone with a line break
// refused, a trunk's failover rule saved and a forged one refused, the checks of what is still
// to be set following a saved mail server, the German texts. The photographs stay under "system4/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_pages4_chromium, message_texts_and_dhcp_options) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3") ||
      !test_support::have_program("dnsmasq"))
    GTEST_SKIP() << "chromium, python3 or dnsmasq missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/system4";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_pages4")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " + test_support::source_path("interop/data/chromium_system4.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok message texts", "ok dhcp options", "ok dhcp refused", "ok texts",
                           "ok built-in text again", "ok trunk failover", "ok configuration checks", "ok pages in German"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string config = test_support::read_file(daemon.dir + "/pbx.xml");
  EXPECT_NE(config.find("<ntp_host>pool.ntp.org</ntp_host>"), std::string::npos) << config;
  EXPECT_NE(config.find("<timezone>Europe/Berlin</timezone>"), std::string::npos) << config;
  EXPECT_EQ(config.find("6.6.6.6"), std::string::npos) << config;
  // The notice went back to the built-in one; the refused invitation was never stored.
  EXPECT_EQ(row_containing(daemon.dir + "/email_templates", "Call back."), "");
  EXPECT_EQ(row_containing(daemon.dir + "/email_templates", "email_conference.txt"), "");
  std::string trunk = row_containing(daemon.dir + "/trunks", "<failover>only_5xx</failover>");
  EXPECT_NE(trunk, "");
  EXPECT_EQ(trunk.find("sometimes"), std::string::npos) << trunk;
  EXPECT_EQ(row_containing(daemon.dir + "/trunks", "sometimes"), "");
  EXPECT_EQ(row_containing(daemon.dir + "/trunks", "alwyas"), "");
  EXPECT_NE(config.find("<email_smtp>127.0.0.1:2525</email_smtp>"), std::string::npos) << config;
  for (char const* page : {"reg_messages", "reg_dhcp", "reg_failover", "reg_configure",
                           "de-reg_messages", "de-reg_dhcp", "de-reg_failover", "de-reg_configure"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
