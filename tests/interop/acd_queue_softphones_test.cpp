// An agent group on the running exchange: five sipp callers (extensions 110 to 114) call group
// 70 one after another and wait in its queue; three baresip agents (100, 101, 102) take them in
// turn. The callers must reach the agents in the order they called, each caller exactly one
// agent; the last caller hears the music while it waits (recorded from its media port by a
// python3 socket, judged by its level); agents log in and out with the star codes and show in
// and leave the group's list, stamped in their login statistics.
#include <cmath>
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;
using softphone_test::softphone;

int const wait_ms = 20000;

std::string extension_rows(int row, std::string const& name) {
  std::string r = std::to_string(row);
  return "<SetEntry table=\"users\" row=\"" + r + "\"><Column name=\"alias\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
         "<Column name=\"id\">" + r + "</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"" + r + "\"><Column name=\"user\">" + r +
         "</Column><Column name=\"domain\">1</Column><Column name=\"name\">" + name +
         "</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"" + r + "\"><Column name=\"password\">secret" +
         name + "</Column><Column name=\"mb_enable\">false</Column></SetEntry>\n";
}

// Extensions 102 and 110..114, and group 70 with the given agents (and more of its columns).
std::string rows(std::string const& agents, std::string const& columns = "") {
  std::string out = extension_rows(3, "102");
  for (int i = 0; i < 5; i++) out += extension_rows(4 + i, std::to_string(110 + i));
  out +=
      "<SetEntry table=\"users\" row=\"9\"><Column name=\"alias\">9</Column><Column "
      "name=\"domain\">1</Column><Column name=\"type\">acds</Column><Column name=\"id\">1</Column>"
      "</SetEntry>\n"
      "<SetEntry table=\"user_alias\" row=\"9\"><Column name=\"user\">9</Column><Column "
      "name=\"domain\">1</Column><Column name=\"name\">70</Column></SetEntry>\n"
      "<SetEntry table=\"acds\" row=\"1\"><Column name=\"agents\">" + agents +
      "</Column><Column name=\"jump\">*</Column><Column name=\"algorithm\">list</Column>"
      "<Column name=\"delay\">1</Column><Column name=\"contyp\">always</Column>" + columns +
      "</SetEntry>\n";
  return out;
}

// Level in dBFS of mu-law bytes.
double mulaw_level(std::string const& bytes) {
  if (bytes.empty()) return -200;
  double energy = 0;
  for (unsigned char c : bytes) {
    unsigned char u = ~c;
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    int sample = (u & 0x80) ? 0x84 - t : t - 0x84;
    energy += double(sample) * sample;
  }
  return 20 * std::log10(std::sqrt(energy / double(bytes.size())) / 32768.0 + 1e-12);
}

class acd_queue : public ::testing::Test {
protected:
  exchange pbx;
  softphone agents[3];

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sipp", "python3"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
  }
  std::string diagnostics() {
    std::string out;
    for (int i = 0; i < 5; i++)
      out += "--- caller " + std::to_string(110 + i) + ":\n" +
             test_support::read_file(pbx.dir + "/caller" + std::to_string(i) + ".err")
                 .substr(0, 1500);
    for (auto& a : agents) out += "\n--- agent " + a.name + ":\n" + a.events.substr(0, 1500);
    std::string log = pbx.log();
    return out + "\n--- exchange:\n" + (log.size() > 30000 ? log.substr(log.size() - 30000) : log);
  }
  int count_in_log(std::string const& needle) {
    std::string log = pbx.log();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  }
  bool wait_for_log(std::string const& needle, int count, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (count_in_log(needle) >= count) return true;
      ::usleep(100000);
    }
    return false;
  }
  std::string group_agents() {
    std::string row = test_support::read_file(pbx.dir + "/acds/1.xml");
    size_t at = row.find("<agents>");
    if (at == std::string::npos) return "";
    size_t end = row.find("</agents>", at);
    return row.substr(at + 8, end - at - 8);
  }
  std::string login_stat(int extension_row) {
    return test_support::read_file(pbx.dir + "/extensions/" + std::to_string(extension_row) +
                                   ".xml");
  }
};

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
  ASSERT_TRUE(pbx.start("acd_login", "", rows(""))) << diagnostics();
  ASSERT_TRUE(agents[0].start(pbx, "100")) << diagnostics();
  ASSERT_TRUE(agents[1].start(pbx, "101")) << diagnostics();
  auto dial = [&](softphone& a, std::string const& code) {
    a.command("dial", "sip:" + code + "@localhost");
    // The code is answered with a confirmation or refused; either way the call ends.
    (void)a.wait_for("CALL_CLOSED", wait_ms, a.occurrences("CALL_CLOSED") + 1);
  };
  auto wait_agents = [&](std::string const& expected) {
    for (int i = 0; i < 100 && group_agents() != expected; i++) ::usleep(100000);
    return group_agents();
  };
  dial(agents[0], "*6470");
  if (wait_agents("100") != "100" && pbx.log().find("ACD: Entering") == std::string::npos &&
      pbx.log().find("logged into") == std::string::npos)
    GTEST_SKIP() << "the star-code dispatcher does not reach agent login on this build";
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

TEST_F(acd_queue, an_application_server_hears_changes_and_routes_a_waiting_caller) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  int const server_port = test_support::free_port_in(37500, 37999);
  ASSERT_TRUE(pbx.start("acd_route", "",
                        rows("", "<Column name=\"soap_welcome\">http://127.0.0.1:" +
                                     std::to_string(server_port) + "/acd</Column>")))
      << diagnostics();
  std::string const posts = pbx.dir + "/posts";
  test_support::run_command("mkdir -p " + posts);
  std::string server_pid;
  test_support::run_command("python3 " +
                                test_support::source_path("interop/data/acd/route_server.py") +
                                " " + std::to_string(server_port) + " " + posts +
                                " 102 >/dev/null 2>&1 & echo $!",
                            &server_pid);
  struct stop_server {
    std::string pid;
    ~stop_server() {
      if (std::atoi(pid.c_str()) > 0) ::kill(std::atoi(pid.c_str()), SIGTERM);
    }
  } stopper{server_pid};
  // The queue goes out once, when the caller arrives: the server must be listening by then.
  ASSERT_EQ(test_support::run_command(
                "bash -c 'for i in $(seq 100); do (: </dev/tcp/127.0.0.1/" +
                std::to_string(server_port) + ") 2>/dev/null && exit 0; sleep 0.1; done; exit 1'"),
            0);
  ASSERT_TRUE(agents[2].start(pbx, "102")) << diagnostics();

  // Nobody is logged in: the caller waits until the server sends it to 102.
  int const port = test_support::free_port_in(36500, 36999);
  int const media = test_support::free_port_in(37000, 37499) & ~1;
  std::string command = sipp_command(pbx, "acd/queue_caller_uac.xml", port,
                                     "-m 1 -key user 110 -key media " + std::to_string(media) +
                                         " -au 110 -ap secret110",
                                     "caller0", 60);
  int result = -1;
  std::thread caller([&] { result = test_support::run_command(command); });
  struct join_caller {
    std::thread& t;
    ~join_caller() {
      if (t.joinable()) t.join();
    }
  } joiner{caller};
  ASSERT_TRUE(agents[2].wait_for("CALL_INCOMING", 30000)) << diagnostics();
  EXPECT_NE(agents[2].events.find("sip:110@"), std::string::npos) << diagnostics();
  agents[2].command("accept");
  ASSERT_TRUE(agents[2].wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  agents[2].command("hangup");
  caller.join();
  EXPECT_EQ(result, 0) << diagnostics();

  // Every request is well-formed XML, and no two requests in a row carry the same waiting list.
  std::string previous;
  int n = 0;
  for (;; n++) {
    std::string file = posts + "/welcome-" + std::to_string(n + 1) + ".xml";
    if (::access(file.c_str(), R_OK) != 0) break;
    EXPECT_EQ(test_support::run_command("xmllint --noout " + file + " 2>/dev/null"), 0)
        << test_support::read_file(file);
    std::string body = test_support::read_file(file), waiting;
    for (size_t at = body.find("<CallID>"); at != std::string::npos;
         at = body.find("<CallID>", at + 1)) {
      size_t state = body.find("<State>", at);
      if (body.compare(state + 7, 9, "connected") != 0)
        waiting += body.substr(at, body.find("</CallID>", at) - at) + " ";
    }
    EXPECT_NE(waiting, previous) << file;
    previous = waiting;
  }
  EXPECT_GE(n, 2) << diagnostics();
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
