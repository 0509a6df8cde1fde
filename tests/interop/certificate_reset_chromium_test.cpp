// The certificate page in a real browser against the daemon as script/server starts it: a pair
// made by openssl replaces the installation's own certificate, and the page's reset brings the
// own one back, in use (as the page fetches it) and stored (no pasted pair left in pbx.xml).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(certificate_reset_chromium, the_installations_own_certificate_comes_back) {
  for (char const* program : {"chromium", "python3", "openssl"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/certificate_reset";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("certificate_reset")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " +
                    test_support::source_path("interop/data/chromium_certificate_reset.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok pasted", "ok own certificate again"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string const config = test_support::read_file(daemon.dir + "/pbx.xml");
  std::string const pasted = test_support::read_file(shots + "/pasted_cert.pem");
  ASSERT_GT(pasted.size(), 100u);
  EXPECT_EQ(config.find(pasted.substr(28, 60)), std::string::npos) << config;
  for (char const* width : {"-360.png", "-1280.png"})
    EXPECT_EQ(test_support::read_file(shots + "/reg_certificate" + width).substr(0, 4), "\x89PNG");
}

}  // namespace
