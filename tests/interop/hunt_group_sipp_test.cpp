// A hunt group on the running exchange with sipp members: stage 1's phone (101) refuses with
// 486, so stage 2 starts at once; its phone (102) stays silent, so stage 2 ends on its 2 s timer;
// stage 3 has nobody, so the caller reaches the final target 103, whose phone answers. With
// the night flag "#t" the same group sends the call to 103 at once, ringing nobody. An outside
// member whose number leads back to the exchange and to the group itself ends in 482 after a
// bounded number of calls.
#include <thread>

#include "tests/interop/hunt_group_fixture.h"

namespace {

using namespace hunt_test;

std::string rows(std::string const& night) {
  return group_rows(column("st1_ext", "101") + column("st1_dur", "20") + column("st2_ext", "102") +
                    column("st2_dur", "2") + column("st4_ext", "103") + night);
}

TEST_F(hunt_group_sipp, stages_advance_on_refusal_and_timer_to_the_final_target) {
  start(rows(""));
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
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(8000);
}

TEST_F(hunt_group_sipp, night_flag_diverts_at_once) {
  start(rows(column("flag", "#t") + column("night", "103")));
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

// The outside member 9500 goes out through a trunk that leads back to the exchange itself, its
// dial plan dropping the 9: the exchange receives its own INVITE for the group again. That
// comes back as 482 Loop Detected, never as a second call into the group. With nobody else to
// ring the group ends the call (487); when its final target is the group itself, every pass
// rings 9500 once more and the call's loop count ends it with 482 after a bounded few passes.
// With loop detection off the INVITE does come in again as a call to the group, which rings
// 9500 again: the calls in the loop share one redirection count, so the chain stops by it
// (and not by the exchange's flood protection) after a few calls.
TEST_F(hunt_group_sipp, outside_member_leading_back_to_the_group_ends_in_482) {
  // Without the shared count the last two ran to hundreds of calls.
  struct entry {
    char const* final_target;
    bool detection;
    char const* heard;
    int most_passes;
  } const table[] = {{"", true, "SIP/2.0 487 ", 1},
                     {"500", true, "SIP/2.0 482 ", 2},
                     {"", false, "SIP/2.0 487 ", 8},
                     {"500", false, "SIP/2.0 482 ", 15}};
  for (entry const& e : table) {
    SCOPED_TRACE(std::string(e.final_target) + (e.detection ? " detected" : " not detected"));
    start(group_rows(column("st1_ext", "9500") + column("st1_dur", "20") +
                     column("st4_ext", e.final_target)) +
              softphone_test::trunk_chain_rows({"127.0.0.1:{sip_port}"}, "only_5xx", "9*"),
          std::string("hunt_loop") + e.final_target + (e.detection ? "" : "_undetected"), {}, {},
          e.detection ? "" : "<loop_detection>false</loop_detection><max_udp_invite>100</max_udp_invite>");
    if (HasFatalFailure() || IsSkipped()) return;
    int const caller = call("hunt/loop_caller_uac.xml");
    std::string const log = pbx.log();
    EXPECT_EQ(caller, 0) << test_support::read_file(pbx.dir + "/caller.err") << log.substr(0, 12000);
    EXPECT_NE(test_support::read_file(pbx.dir + "/caller.msg").find(e.heard), std::string::npos);
    int const passes = count("Dialplan out: Match 9500@localhost to <sip:500@");
    EXPECT_GE(passes, 1) << log.substr(0, 12000);
    EXPECT_LE(passes, e.most_passes) << log.substr(0, 12000);
    EXPECT_EQ(count("Received loopback request without tag"), passes);
    if (e.detection) {
      EXPECT_EQ(count("INVITE Response 482 Loop Detected"), passes);
      EXPECT_EQ(count("Hunt member returns error code (1 members)"), passes);
    } else {
      EXPECT_GE(count("Too many redirection loops"), 1) << log.substr(0, 12000);
      EXPECT_EQ(count("DoS protection"), 0) << log.substr(0, 12000);
    }
    EXPECT_TRUE(pbx.call_ports_released()) << log.substr(0, 12000);
  }
}

}  // namespace
