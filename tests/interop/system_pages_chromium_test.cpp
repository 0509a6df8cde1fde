// The administrator's system pages in a real browser against the daemon as script/server starts
// it: the status figures, an access list entry added, a prefix length refused, the entry
// deleted, the log lines, the backup page and a plug-and-play parameter changed (one with a
// line break refused), a mail text of the administrator's own stored, and
// the port, logging and mail server pages saved into pbx.xml (a sender with a line break refused). The photographs stay under "system/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_pages_chromium, status_access_list_log_and_backup) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/system";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_pages")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 150 python3 " + test_support::source_path("interop/data/chromium_system.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok status", "ok access entry listed", "ok refused prefix",
                           "ok access entry deleted", "ok log", "ok backup page",
                           "ok pnp parameters", "ok own mail text",
                           "ok ports logging mail", "ok help"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::exists(daemon.dir + "/accesslist/1.xml"), false);
  std::string transport;
  std::error_code error;
  for (auto const& entry : std::filesystem::directory_iterator(daemon.dir + "/pnp_parms", error)) {
    std::string row = test_support::read_file(entry.path().string());
    if (row.find("<name>kestrel_transport</name>") != std::string::npos) transport = row;
  }
  EXPECT_NE(transport.find("<value>tcp</value>"), std::string::npos) << transport;
  std::string config = test_support::read_file(daemon.dir + "/pbx.xml");
  for (char const* saved : {"<ip_snmp_community>public2</ip_snmp_community>",
                            "<log_sip_register>true</log_sip_register>",
                            "<email_from>pbx@example.com</email_from>"})
    EXPECT_NE(config.find(saved), std::string::npos) << saved << "\n" << config;
  EXPECT_EQ(config.find("Bcc:"), std::string::npos) << config;
  std::string text = test_support::read_file(daemon.dir + "/email_templates/1.xml");
  EXPECT_NE(text.find("<name>email_cdr.htm</name>"), std::string::npos) << text;
  EXPECT_NE(text.find("Own text &amp;amp; &lt;/textarea&gt; end"), std::string::npos) << text;
  for (char const* page : {"status", "access", "access_refused", "log", "backup", "pnp", "texts",
                           "reg_ports", "reg_logging", "reg_email", "reg_help"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
