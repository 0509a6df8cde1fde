// A current Chromium opens the exchange's HTTPS port (the daemon as script/server starts it,
// with its own self-signed certificate): TLS 1.3, and TLS 1.2 when the browser is limited to
// it. Each time it logs in, saves the system name in the settings form, and photographs the
// page ("https/tls1.3-1280.png" and the others in the test's working directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(web_https_chromium, logs_in_and_saves_a_form_over_tls_1_3_and_1_2) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/https";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("daemon_https")) << test_support::read_file(daemon.dir + "/stderr.txt");
  ASSERT_TRUE(test_support::wait_for_port(daemon.https_port, true));
  struct run {
    char const* max_version;
    char const* protocol;
    char const* name;
  } const runs[] = {{"", "TLS 1.3", "Head office"}, {"tls1.2", "TLS 1.2", "Branch office"}};
  for (auto const& r : runs) {
    std::string const stem = shots + "/" + (*r.max_version ? r.max_version : "tls1.3");
    std::string command = "timeout 120 python3 " +
                          test_support::source_path("interop/data/chromium_https.py") +
                          " https://127.0.0.1:" + std::to_string(daemon.https_port) + " " +
                          stem + " '" + r.name + "' " + r.max_version;
    std::string out;
    ASSERT_EQ(test_support::run_command(command + " 2>&1", &out), 0)
        << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
    std::cout << out;
    EXPECT_NE(out.find(std::string("protocol ") + r.protocol + "\n"), std::string::npos) << out;
    // AES-GCM or ChaCha20 with X25519 or P-256, whatever the browser preferred.
    EXPECT_NE(out.find("cipher AES_128_GCM"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("ok saved ") + r.name), std::string::npos) << out;
    EXPECT_NE(test_support::read_file(daemon.dir + "/pbx.xml")
                  .find(std::string("<sys_name>") + r.name + "</sys_name>"),
              std::string::npos);
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(stem + width).substr(0, 4), "\x89PNG") << stem << width;
  }
}

}  // namespace
