// An agent group on the running exchange: five sipp callers (extensions 110 to 114) call group
// 70 one after another and wait in its queue; three baresip agents (100, 101, 102) take them in
// turn. The callers must reach the agents in the order they called, each caller exactly one
// agent; the last caller hears the music while it waits (recorded from its media port by a
// python3 socket, judged by its level); agents log in and out with the star codes *64 and *65
// and show in and leave the group's list, stamped in their login statistics.
#include "tests/interop/acd_queue_fixture.h"

namespace {

using namespace acd_queue_test;

TEST_F(acd_queue, callers_reach_the_agents_in_order_and_hear_music_while_waiting) {
  ASSERT_TRUE(pbx.start("acd_queue", "", rows("100 101 102"))) << diagnostics();
  char const* names[3] = {"100", "101", "102"};
  for (int i = 0; i < 3; i++) ASSERT_TRUE(agents[i].start(pbx, names[i])) << diagnostics();

  // The last caller's media goes to the recorder for the whole wait.
  int const media = test_support::free_port_in(36000, 36499) & ~1;
  std::string const recording = pbx.dir + "/waiting.ul";
  std::string recorder_pid;
  test_support::run_command("python3 " + test_support::source_path("interop/data/acd/rtp_recorder.py") +
                                " " + std::to_string(media) + " " + recording +
                                " 40 >/dev/null 2>&1 & echo $!",
                            &recorder_pid);
  std::vector<int> results(5, -1);
  // The callers' threads end with their sipp (bounded by its timeout), also on a failed check.
  struct joined_threads {
    std::vector<std::thread> list;
    ~joined_threads() {
      for (auto& t : list)
        if (t.joinable()) t.join();
    }
  } callers_guard;
  std::vector<std::thread>& callers = callers_guard.list;
  for (int i = 0; i < 5; i++) {
    int port = test_support::free_port_in(36500, 36999);
    int caller_media = i == 4 ? media : (test_support::free_port_in(37000, 37499) & ~1);
    std::string user = std::to_string(110 + i);
    std::string command = sipp_command(
        pbx, "acd/queue_caller_uac.xml", port,
        "-m 1 -key user " + user + " -key media " + std::to_string(caller_media) +
            " -au " + user + " -ap secret" + user,
        "caller" + std::to_string(i), 90);
    callers.emplace_back([command, &results, i] { results[i] = test_support::run_command(command); });
    // The next caller calls once this one waits in the queue.
    ASSERT_TRUE(wait_for_log("ACD: Entering queue 70", i + 1, wait_ms)) << diagnostics();
  }

  // Each agent in list order takes the next caller; then the first two, free again after
  // their recovery time, take the last two.
  struct turn {
    int agent;
    char const* caller;
  } const turns[] = {{0, "110"}, {1, "111"}, {2, "112"}, {0, "113"}, {1, "114"}};
  int incoming[3] = {0, 0, 0};
  for (auto const& t : turns) {
    softphone& a = agents[t.agent];
    incoming[t.agent]++;
    ASSERT_TRUE(a.wait_for("CALL_INCOMING", wait_ms, incoming[t.agent])) << diagnostics();
    size_t last = a.events.rfind("CALL_INCOMING");
    size_t end = a.events.find("CALL_INCOMING", last + 1);
    EXPECT_NE(a.events.substr(last, end - last).find(std::string("sip:") + t.caller + "@"),
              std::string::npos)
        << "agent " << a.name << " expected caller " << t.caller << "\n" << diagnostics();
    if (std::string(t.caller) == "114") ::usleep(1000000);
    a.command("accept");
    ASSERT_TRUE(a.wait_for("CALL_ESTABLISHED", wait_ms, incoming[t.agent])) << diagnostics();
    if (t.agent < 2 && incoming[t.agent] == 1) {
      // Talk a little, then free this agent for a later caller.
      ::usleep(500000);
      a.command("hangup");
      ASSERT_TRUE(a.wait_for("CALL_CLOSED", wait_ms, incoming[t.agent])) << diagnostics();
    }
  }
  for (int i : {0, 1, 2}) {
    agents[i].command("hangup");
    EXPECT_TRUE(agents[i].wait_for("CALL_CLOSED", wait_ms, incoming[i])) << diagnostics();
  }
  for (auto& c : callers) c.join();
  callers.clear();
  for (int i = 0; i < 5; i++) EXPECT_EQ(results[i], 0) << "caller " << 110 + i << diagnostics();
  // Nobody rang twice for one caller.
  for (int i = 0; i < 3; i++) EXPECT_EQ(agents[i].occurrences("CALL_INCOMING"), incoming[i]);
  int pid = std::atoi(recorder_pid.c_str());
  if (pid > 0) ::kill(pid, SIGTERM);

  // The last caller waited several seconds: the first 3 s of what it heard are music.
  std::string heard = test_support::read_file(recording);
  ASSERT_GT(heard.size(), size_t(3 * 8000)) << diagnostics();
  double level = mulaw_level(heard.substr(8000, 2 * 8000));
  std::printf("music while waiting: %.1f dBFS over %zu bytes\n", level, heard.size());
  EXPECT_GT(level, -40);
  EXPECT_TRUE(pbx.call_ports_released());
}

TEST_F(acd_queue, agents_log_in_and_out_by_star_code) {
  // The example domain has no star codes of its own: give it the two agent codes.
  ASSERT_TRUE(pbx.start("acd_login", "",
                        rows("") +
                            "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">"
                            "localhost</Column><Column name=\"code_agent_login\">*64</Column>"
                            "<Column name=\"code_agent_logout\">*65</Column></SetEntry>\n"))
      << diagnostics();
  ASSERT_TRUE(agents[0].start(pbx, "100")) << diagnostics();
  ASSERT_TRUE(agents[1].start(pbx, "101")) << diagnostics();
  auto dial = [&](softphone& a, std::string const& code) {
    a.command("dial", "sip:" + code + "@localhost");
    // The code is answered with a confirmation or refused; either way the call ends.
    (void)a.wait_for("CALL_CLOSED", wait_ms, a.occurrences("CALL_CLOSED") + 1);
  };
  auto wait_agents = [&](std::string const& expected) {
    for (int i = 0; i < 50 && group_agents() != expected; i++) ::usleep(100000);
    return group_agents();
  };
  dial(agents[0], "*6470");
  EXPECT_EQ(wait_agents("100"), "100") << diagnostics();
  dial(agents[1], "*6470");
  EXPECT_EQ(wait_agents("101 100"), "101 100") << diagnostics();
  dial(agents[0], "*6570");
  EXPECT_EQ(wait_agents("101"), "101") << diagnostics();
  // Both stamps of 100 name the group's account (users row 9).
  std::string stat = login_stat(1);
  EXPECT_NE(stat.find("lt:"), std::string::npos) << stat;
  EXPECT_NE(stat.find(":9 lf:"), std::string::npos) << stat;
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
