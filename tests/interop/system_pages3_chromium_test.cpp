// The administrator's appearance, call feature, call record and configuration pages in a real
// browser against the daemon as script/server starts it: a value of each saved into pbx.xml,
// a field separator with a line break refused, the codecs reordered and one left out, the
// configuration document shown escaped, every label from the dictionary. The photographs stay
// under "system3/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_pages3_chromium, appearance_call_features_records_and_configuration) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/system3";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_pages3")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 120 python3 " + test_support::source_path("interop/data/chromium_system2.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots +
                    " settings 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok settings pages", "ok codec order", "ok configuration", "ok texts"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string config = test_support::read_file(daemon.dir + "/pbx.xml");
  for (char const* saved : {"<html_toggle_color>#f0f0f0</html_toggle_color>",
                            "<conf_terminate>*8</conf_terminate>", "<offer_pickup>true</offer_pickup>",
                            "<cdr_field_seperator>;</cdr_field_seperator>",
                            "<codec_preference>9 0 8 18 2</codec_preference>"})
    EXPECT_NE(config.find(saved), std::string::npos) << saved << "\n" << config;
  for (char const* page : {"reg_appear", "reg_callf", "reg_callf_codecs", "reg_callog", "reg_config"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
