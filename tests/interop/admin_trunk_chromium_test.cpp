// Calling out over a trunk that a domain administrator set up in a real browser: headless
// Chromium creates a registering trunk toward a sipp registrar (which sees its REGISTER, and one
// more after the trunk list's REGISTER link), then a dial plan with rules entered in its rows,
// made the domain's plan; baresip, registered as extension 100, dials an outside number and the
// sipp behind the trunk answers. The photographs stay in the test's folder under "trunks/".
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int count_of(std::string const& text, std::string const& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(admin_trunk_chromium, trunk_and_dial_plan_set_up_in_the_browser_carry_a_call) {
  for (char const* program : {"chromium", "python3", "sipp", "baresip"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  int const provider = test_support::free_port_in(31500, 31999);
  exchange pbx;
  // Extension 100 is a domain administrator with a web password; no address is trusted, so the
  // browser logs in like anyone else.
  ASSERT_TRUE(pbx.start("admin_trunk_chromium", "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
                        "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100"
                        "</Column><Column name=\"admin\">true</Column></SetEntry>\n"))
      << pbx.log().substr(0, 3000);
  std::string const shots = std::filesystem::current_path().string() + "/trunks";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string const messages = pbx.dir + "/provider.msg";
  std::string const sipp = "exec sipp -sf " +
                           test_support::source_path("interop/data/trunk_registrar_uas.xml") +
                           " -i 127.0.0.1 -p " + std::to_string(provider) +
                           " -m 2 -nostdin -timeout 130 -timeout_error -trace_msg -message_file " +
                           messages + " -trace_err -error_file " + pbx.dir +
                           "/provider.err < /dev/null > /dev/null 2>&1";
  // sipp as a child of its own, so that a failed step can end it at once.
  pid_t uas = ::fork();
  if (uas == 0) {
    ::execl("/bin/sh", "sh", "-c", sipp.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ASSERT_GT(uas, 0);
  EXPECT_TRUE(test_support::wait_for_port(provider, false)) << "no sipp on port " << provider;

  std::string const registrar = "127.0.0.1:" + std::to_string(provider);
  std::string out;
  int browser = test_support::run_command(
      "timeout 150 python3 " + test_support::source_path("interop/data/chromium_trunks.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " " + shots + " " + messages + " " +
          registrar + " 2>&1",
      &out);
  EXPECT_EQ(browser, 0) << out << pbx.log().substr(0, 6000);
  for (char const* step : {"ok trunk saved", "ok first REGISTER", "ok second REGISTER",
                           "ok dial plan", "ok default plan"})
    EXPECT_NE(out.find(step), std::string::npos) << out;

  bool established = false;
  if (browser == 0) {
    softphone alice;
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    alice.command("dial", "0301234");
    established = alice.wait_for("CALL_ESTABLISHED", 15000);
    if (established) {
      ::usleep(300000);
      alice.command("hangup");
      EXPECT_TRUE(alice.wait_for("CALL_CLOSED", 10000));
    }
    EXPECT_TRUE(established) << alice.output().substr(0, 6000) << pbx.log().substr(0, 8000);
  }
  if (!established) ::kill(uas, SIGTERM);
  int status = -1;
  ::waitpid(uas, &status, 0);
  status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string const trace = test_support::read_file(messages);
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/provider.err") << trace.substr(0, 8000);
  EXPECT_EQ(count_of(trace, "\nREGISTER sip:"), 2) << trace.substr(0, 8000);
  EXPECT_NE(trace.find("REGISTER sip:127.0.0.1:" + std::to_string(provider)), std::string::npos)
      << trace.substr(0, 4000);
  EXPECT_NE(trace.find("4930123@"), std::string::npos) << trace.substr(0, 4000);
  // The page's "Leave out the instance id" was ticked.
  EXPECT_EQ(trace.find("+sip.instance"), std::string::npos) << trace.substr(0, 4000);
  EXPECT_NE(trace.find("INVITE sip:"), std::string::npos) << trace.substr(0, 8000);
  EXPECT_NE(trace.find("301234@"), std::string::npos) << trace.substr(0, 8000);
  EXPECT_NE(trace.find("BYE sip:"), std::string::npos) << trace.substr(0, 8000);
  for (char const* page : {"trunk_new", "trunk_saved", "trunks", "dial_plan", "dial_plans"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
