// A hunt group on the running exchange with sipp members: stage 1's phone (101) refuses with
// 486, so stage 2 starts at once; its phone (102) stays silent, so stage 2 ends on its 2 s timer;
// stage 3 has nobody, so the caller reaches the final target 103, whose phone answers. With
// the night flag "#t" the same group sends the call to 103 at once, ringing nobody.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;

std::string extension_rows(int user, char const* name) {
  std::string const u = std::to_string(user);
  return "<SetEntry table=\"users\" row=\"" + u + "\"><Column name=\"alias\">" + u +
         "</Column><Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
         "<Column name=\"id\">" + u + "</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"" + u + "\"><Column name=\"user\">" + u +
         "</Column><Column name=\"domain\">1</Column><Column name=\"name\">" + name +
         "</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"" + u + "\"><Column name=\"password\">secret" +
         name + "</Column><Column name=\"mb_enable\">false</Column></SetEntry>\n";
}

std::string rows(std::string const& night) {
  return softphone_test::no_mailbox_101 + extension_rows(3, "102") + extension_rows(4, "103") +
         "<SetEntry table=\"users\" row=\"5\"><Column name=\"alias\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"type\">hunts</Column><Column "
         "name=\"id\">1</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"5\"><Column name=\"user\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"name\">500</Column></SetEntry>\n"
         "<SetEntry table=\"hunts\" row=\"1\"><Column name=\"st1_ext\">101</Column><Column "
         "name=\"st1_dur\">20</Column><Column name=\"st2_ext\">102</Column><Column "
         "name=\"st2_dur\">2</Column><Column name=\"st4_ext\">103</Column>" + night +
         "</SetEntry>\n";
}

class hunt_group_sipp : public ::testing::Test {
protected:
  exchange pbx;
  int phones[3] = {0, 0, 0};

  void start(std::string const& night) {
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    ASSERT_TRUE(pbx.start("hunt_group_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                          rows(night)))
        << pbx.log().substr(0, 3000);
    char const* const names[3] = {"101", "102", "103"};
    for (int i = 0; i < 3; i++) {
      do phones[i] = test_support::free_port_in(32500, 32999);
      while (i > 0 && (phones[i] == phones[0] || phones[i] == phones[i - 1]));
      std::string const n = names[i];
      ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", phones[i],
                                                       "-m 1 -s " + n + " -au " + n +
                                                           " -ap secret" + n,
                                                       "reg" + n)),
                0);
    }
  }
  int call() {
    return test_support::run_command(
        sipp_command(pbx, "softphone_call_uac.xml", test_support::free_port_in(31500, 31999),
                     "-m 1 -s 500 -au 100 -ap secret100", "caller", 30));
  }
  int count(std::string const& text) {
    std::string const log = pbx.log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(hunt_group_sipp, stages_advance_on_refusal_and_timer_to_the_final_target) {
  start("");
  int busy = -1, silent = -1, answered = -1;
  std::thread member102([&] {
    silent = test_support::run_command(
        sipp_command(pbx, "hunt/silent_uas.xml", phones[1], "-m 1", "m102", 20));
  });
  std::thread member101([&] {
    busy = test_support::run_command(sipp_command(pbx, "busy_uas.xml", phones[0], "-m 1", "m101", 20));
  });
  std::thread member103([&] {
    answered = test_support::run_command(
        sipp_command(pbx, "hunt/answer_uas.xml", phones[2], "-m 1 -key user 103", "m103", 20));
  });
  EXPECT_TRUE(test_support::wait_for_port(phones[0], false));
  EXPECT_TRUE(test_support::wait_for_port(phones[1], false));
  EXPECT_TRUE(test_support::wait_for_port(phones[2], false));
  int const caller = call();
  member101.join();
  member102.join();
  EXPECT_EQ(silent, 0) << test_support::read_file(pbx.dir + "/m102.err");
  member103.join();
  EXPECT_EQ(busy, 0) << test_support::read_file(pbx.dir + "/m101.err");
  EXPECT_EQ(answered, 0) << test_support::read_file(pbx.dir + "/m103.err");
  EXPECT_EQ(caller, 0) << test_support::read_file(pbx.dir + "/caller.err") << pbx.log().substr(0, 8000);
  // Stage 1, stage 2 (after 101's 486), stage 3 (on 102's 2 s timer, nobody), the target.
  EXPECT_EQ(count("Hunt Group 500: Moving to next stage"), 4) << pbx.log().substr(0, 8000);
  EXPECT_EQ(count("Hunt group 500 started 1 calls"), 2);
  EXPECT_EQ(count("Hunt member returns error code"), 1);
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log().substr(0, 8000);
}

TEST_F(hunt_group_sipp, night_flag_diverts_at_once) {
  start("<Column name=\"flag\">#t</Column><Column name=\"night\">103</Column>");
  int answered = -1;
  std::thread member103([&] {
    answered = test_support::run_command(
        sipp_command(pbx, "hunt/answer_uas.xml", phones[2], "-m 1 -key user 103", "m103", 20));
  });
  EXPECT_TRUE(test_support::wait_for_port(phones[2], false));
  int const caller = call();
  member103.join();
  EXPECT_EQ(answered, 0) << test_support::read_file(pbx.dir + "/m103.err");
  EXPECT_EQ(caller, 0) << test_support::read_file(pbx.dir + "/caller.err");
  EXPECT_EQ(count("Hunt Group 500: Moving to next stage"), 0);
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
