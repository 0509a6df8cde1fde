// The administrator's maintenance page in a real browser against the daemon as script/server
// starts it: a prompt uploaded into the English prompts, a plug-and-play description loaded, a
// configuration document fetched from a provisioning address (a small HTTP server of the
// browser script) and applied, the memory dump written, and restart and restore each asking
// first (answered "no": nothing restarts). The photographs stay under "maintenance/".
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_maintenance_chromium, upload_descriptions_configuration_dump_and_confirmations) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/maintenance";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_maintenance")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string const prompt = "RIFF\x24\0\0\0WAVEfmt uploaded-by-the-browser";
  test_support::write_file(shots + "/prompt.wav", prompt);
  // The built-in description with a mark of its own: the stored file is the posted one.
  std::string pnp = test_support::read_file(test_support::source_path("../web/server/builtin/pnp.xml"));
  ASSERT_FALSE(pnp.empty());
  pnp += "<!-- loaded from the maintenance page -->\n";
  test_support::write_file(shots + "/pnp.xml", pnp);
  std::string out;
  EXPECT_EQ(test_support::run_command(
                "timeout 150 python3 " +
                    test_support::source_path("interop/data/chromium_maintenance.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok page", "ok upload", "ok loadcore", "ok getconfig", "ok dump",
                           "ok restart declined", "ok restore declined", "ok German"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  EXPECT_EQ(test_support::read_file(daemon.dir + "/audio_en/uploaded_prompt.wav"), prompt);
  EXPECT_EQ(test_support::read_file(daemon.dir + "/html/pnp.xml"), pnp);
  EXPECT_NE(row_containing(daemon.dir + "/domains", "fetched.example"), "");
  EXPECT_TRUE(std::filesystem::exists(daemon.dir + "/dump/info.txt"));
  // Still running: neither the declined restart nor the declined restore happened.
  EXPECT_EQ(::kill(daemon.pid, 0), 0);
  EXPECT_NE(row_containing(daemon.dir + "/domains", "localhost"), "");
  for (char const* width : {"-360.png", "-1280.png"})
    EXPECT_EQ(test_support::read_file(shots + "/reg_maintenance" + width).substr(0, 4), "\x89PNG");
}

}  // namespace
