// Event delivery on the running exchange: a sipp phone registers extension 101, its user logs
// in to the web interface and follows the check-sync link of the registration, and a sipp UAS
// on the registered contact receives the NOTIFY ("Event: check-sync", no body) and answers it.
// Links to rows that are not bindings of the account send nothing: one NOTIFY arrives.
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

TEST(check_sync_sipp, registered_contact_gets_the_notify) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("check_sync_sipp", "",
                        "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">"
                        "secret101</Column><Column name=\"web_pass\">web-101</Column>"
                        "</SetEntry>\n"))
      << pbx.log().substr(0, 3000);
  int const phone = test_support::free_port_in(32500, 32999);
  ASSERT_EQ(test_support::run_command(softphone_test::sipp_command(
                pbx, "softphone_register.xml", phone,
                "-s 101 -au 101 -ap secret101 -m 1", "register", 10)),
            0)
      << test_support::read_file(pbx.dir + "/register.err") << pbx.log().substr(0, 6000);
  // The UAS listens on the contact while the web user follows the links.
  std::string const uas = "timeout 40 sipp -sf " +
                          test_support::source_path("interop/data/notify_uas.xml") +
                          " -i 127.0.0.1 -p " + std::to_string(phone) +
                          " -m 1 -nostdin -timeout 30 -timeout_error -trace_msg -message_file " +
                          pbx.dir + "/uas.msg -trace_err -error_file " + pbx.dir +
                          "/uas.err < /dev/null > /dev/null 2>&1";
  pid_t sipp = ::fork();
  if (sipp == 0) {
    ::execl("/bin/sh", "sh", "-c", uas.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::wait_for_port(phone, false));
  std::string web;
  EXPECT_EQ(test_support::run_command(
                "python3 " + test_support::source_path("interop/data/web_check_sync.py") +
                    " http://127.0.0.1:" + std::to_string(pbx.http) + " 101@localhost web-101 " +
                    "1 2 3 4 2>&1",
                &web),
            0)
      << web;
  int status = -1;
  ::waitpid(sipp, &status, 0);
  std::string const messages = test_support::read_file(pbx.dir + "/uas.msg");
  EXPECT_EQ(status, 0) << test_support::read_file(pbx.dir + "/uas.err") << web << messages
                       << pbx.log().substr(0, 20000);
  EXPECT_NE(messages.find("NOTIFY sip:101@127.0.0.1:" + std::to_string(phone)), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("Event: check-sync"), std::string::npos) << messages;
  size_t notifies = 0;
  for (size_t at = messages.find("NOTIFY sip:"); at != std::string::npos;
       at = messages.find("NOTIFY sip:", at + 1))
    notifies++;
  EXPECT_EQ(notifies, 1u) << messages;
}

}  // namespace
