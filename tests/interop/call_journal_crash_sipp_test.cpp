// kill -9 of the running exchange during 20 connected calls between two sipp phones (100 calls
// 101): the next start writes a call record for each of them (outcome "restart"), ends every leg
// with a BYE (each sipp call waits for it and answers it), and the extensions' rows show no
// active call. Before the call journal all 20 records were lost, the phones were never sent a
// BYE, and active_calls stayed 20 on disk.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_support.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

int const calls = 20;

// Connected calls in the exchange's call journal: used slots of "calls.journal" (a header and
// then slots of 2,048 bytes whose first byte is 1 while used).
int journalled(std::string const& dir) {
  std::string const bytes = test_support::read_file(dir + "/calls.journal");
  int n = 0;
  for (size_t at = 2048; at < bytes.size(); at += 2048) n += bytes[at] == 1 ? 1 : 0;
  return n;
}

std::string sipp(exchange const& pbx, char const* scenario, int port, std::string const& extra,
                 std::string const& name) {
  return "timeout 150 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
         test_support::source_path(std::string("interop/data/") + scenario) +
         " -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -nostdin -timeout 120 " + extra +
         " -trace_err -error_file " + pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
}

TEST(call_journal_crash, kill_9_during_20_calls_loses_no_record_and_every_leg_gets_bye) {
  std::string const why = softphone_test::missing_for_run({"sipp"});
  if (!why.empty()) GTEST_SKIP() << why;
  exchange pbx;
  ASSERT_TRUE(pbx.start("call_journal_crash", "<max_udp_invite>0</max_udp_invite>",
                        softphone_test::no_mailbox_101));
  int const phone = test_support::free_port_in(31500, 31999);
  ASSERT_EQ(test_support::run_command(
                sipp(pbx, "softphone_register.xml", phone,
                     "-s 101 -au 101 -ap secret101 -m 1", "register")),
            0)
      << test_support::read_file(pbx.dir + "/register.err");
  int uas_status = -1, uac_status = -1;
  std::thread uas([&] {
    uas_status = test_support::run_command(
        sipp(pbx, "crash/uas_until_bye.xml", phone, "-m " + std::to_string(calls), "uas"));
  });
  ::usleep(300000);
  int const caller = test_support::free_port_in(31500, 31999);
  std::thread uac([&] {
    uac_status = test_support::run_command(
        sipp(pbx, "crash/uac_until_bye.xml", caller,
             "-s 101 -key user 100 -au 100 -ap secret100 -m " + std::to_string(calls) +
                 " -l " + std::to_string(calls) + " -r 10",
             "uac"));
  });
  bool all_connected = false;
  for (int i = 0; i < 300 && !all_connected; i++) {
    all_connected = journalled(pbx.dir) == calls;
    if (!all_connected) ::usleep(100000);
  }
  EXPECT_TRUE(all_connected) << journalled(pbx.dir) << pbx.log_tail();
  // A second of talk that the records must count: the journal's heartbeat is written once a
  // second, so 2.5 s leave every call at least a whole second before the last one.
  ::usleep(2500000);
  ASSERT_EQ(::kill(pbx.pid, SIGKILL), 0);
  int status = 0;
  (void)::waitpid(pbx.pid, &status, 0);
  std::string const before = pbx.log();
  // The same data folder and ports: the next run of the same installation.
  pbx.pid = test_support::spawn_velmora({"--no-daemon", "--log", "9", "--dir", pbx.dir,
                                         "--http-port", std::to_string(pbx.http), "--default",
                                         "accounts.xml"},
                                        pbx.dir + "/stderr2.txt");
  EXPECT_TRUE(test_support::wait_for_text(
      pbx.dir + "/stderr2.txt",
      "Start-up: 20 call records written and 40 dialogs ended with BYE", 30000))
      << test_support::read_file(pbx.dir + "/stderr2.txt").substr(0, 20000);
  uac.join();
  uas.join();
  // Every sipp call ended by the BYE it waited for.
  EXPECT_EQ(uac_status, 0) << test_support::read_file(pbx.dir + "/uac.err");
  EXPECT_EQ(uas_status, 0) << test_support::read_file(pbx.dir + "/uas.err");
  // The records go to the record writer's thread, which gathers them into batches; each
  // journal slot is released once its record's file is written.
  for (int i = 0; i < 100 && journalled(pbx.dir) != 0; i++) ::usleep(100000);
  int restarted = 0;
  for (auto const& row : pbx.call_records()) {
    if (row.count("cs") == 0 || row.at("cs") != "restart") continue;
    restarted++;
    EXPECT_EQ(row.at("f").find("sip:100@"), 1u) << row.at("f");
    EXPECT_GE(std::atoi(row.count("dt") ? row.at("dt").c_str() : "0"), 1);
  }
  EXPECT_EQ(restarted, calls);
  for (char const* row : {"1", "2"}) {
    std::string const ext =
        test_support::read_file(pbx.dir + "/extensions/" + std::string(row) + ".xml");
    EXPECT_EQ(ext.find("<active_calls>20</active_calls>"), std::string::npos) << ext;
    EXPECT_EQ(ext.find("<active_calls>1</active_calls>"), std::string::npos) << ext;
  }
  EXPECT_EQ(journalled(pbx.dir), 0);
}

}  // namespace
