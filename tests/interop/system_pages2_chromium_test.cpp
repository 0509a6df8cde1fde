// The administrator's behaviour, network and certificate pages in a real browser against the
// daemon as script/server starts it: values changed and saved into pbx.xml, a user agent with
// a line break and an overlong route list refused, every label from the dictionary; a pair
// made by openssl replaces the certificate in use, a key of another pair is refused. The
// photographs and the pairs stay under "system2/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_pages2_chromium, behaviour_network_and_certificate) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/system2";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_pages2")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " + test_support::source_path("interop/data/chromium_system2.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok behaviour", "ok network", "ok certificate replaced",
                           "ok certificate refused", "ok texts"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string config = test_support::read_file(daemon.dir + "/pbx.xml");
  for (char const* saved : {"<max_loop>7</max_loop>", "<app_user_agent>office-pbx</app_user_agent>",
                            "<camp_enabled>false</camp_enabled>",
                            "<ip_routing_list>10.0.0.0/255.0.0.0/10.1.1.1</ip_routing_list>",
                            "<tos_sip>cs3</tos_sip>", "<sip_mcast_net>false</sip_mcast_net>"})
    EXPECT_NE(config.find(saved), std::string::npos) << saved << "\n" << config;
  EXPECT_EQ(config.find("X-Injected"), std::string::npos) << config;
  EXPECT_EQ(config.find("11111111"), std::string::npos);
  // The pair in use is stored; the certificate of the refused paste is not.
  auto key_line = [&](char const* file) {
    std::string key = test_support::read_file(shots + "/" + file);
    size_t start = key.find('\n') + 1;
    return key.substr(start, key.find('\n', start) - start);
  };
  std::string new_cert = test_support::read_file(shots + "/new_cert.pem");
  EXPECT_NE(config.find(new_cert.substr(28, 60)), std::string::npos) << config;
  EXPECT_NE(config.find(key_line("new_key.pem")), std::string::npos);
  std::string other_cert = test_support::read_file(shots + "/other_cert.pem");
  EXPECT_EQ(config.find(other_cert.substr(28, 60)), std::string::npos);
  for (char const* page : {"reg_system", "reg_ip", "reg_certificate"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
