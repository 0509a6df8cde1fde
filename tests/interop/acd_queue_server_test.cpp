// An agent group with the outside world: a python3 http.server application server hears the
// queue (ACDWelcome) when it changes and sends a waiting sipp caller to a baresip (ACDRoute); an
// extension's queue page in headless Chromium follows arriving callers by long poll.
#include "tests/interop/acd_queue_fixture.h"

namespace {

using namespace acd_queue_test;

// Runs the agent group against two outside parties, an HTTP application server that routes a
// waiting caller and a browser page that shows the queue. In both tests the group has no agents,
// so callers stay queued until something else acts. Helper programs run in the background and
// report through files in the exchange's folder, which the tests poll or read afterwards. The
// listener, server or page, has to be ready before the first sipp caller arrives, and small guard
// structs join the caller threads even when an assertion leaves the test early.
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
  // The server's own output is discarded, so the shell prints just the process id from "echo $!"
  // and does not keep the pipe open while the server runs.
  test_support::run_command("python3 " +
                                test_support::source_path("interop/data/acd/route_server.py") +
                                " " + std::to_string(server_port) + " " + posts +
                                " 102 >/dev/null 2>&1 & echo $!",
                            &server_pid);
  // Stops the server on every way out of the test. The check for a positive id matters because
  // kill with 0 would signal the test's own process group.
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
  // The phone registers before the call is made, so that the server's route to 102 finds somewhere
  // to ring.
  ASSERT_TRUE(agents[2].start(pbx, "102")) << diagnostics();

  // Nobody is logged in: the caller waits until the server sends it to 102.
  int const port = test_support::free_port_in(36500, 36999);
  // Clearing the lowest bit gives an even port, as is customary for RTP: 37001 becomes 37000.
  int const media = test_support::free_port_in(37000, 37499) & ~1;
  std::string command = sipp_command(pbx, "acd/queue_caller_uac.xml", port,
                                     "-m 1 -key user 110 -key media " + std::to_string(media) +
                                         " -au 110 -ap secret110",
                                     "caller0", 60);
  int result = -1;
  std::thread caller([&] { result = test_support::run_command(command); });
  // Destroying a thread that is still joinable ends the whole program. This guard is declared
  // after the thread and is therefore destroyed first, while the command and result that the
  // thread refers to still exist.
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
  // The result is written by the thread, so it may be read only after the join.
  caller.join();
  EXPECT_EQ(result, 0) << diagnostics();

  // Every request is well-formed XML, and no two requests in a row carry the same waiting list.
  std::string previous;
  int n = 0;
  // The files are numbered from 1 and the loop ends at the first gap, which leaves n as the number
  // of requests read.
  for (;; n++) {
    std::string file = posts + "/welcome-" + std::to_string(n + 1) + ".xml";
    if (::access(file.c_str(), R_OK) != 0) break;
    EXPECT_EQ(test_support::run_command("xmllint --noout " + file + " 2>/dev/null"), 0)
        << test_support::read_file(file);
    std::string body = test_support::read_file(file), waiting;
    for (size_t at = body.find("<CallID>"); at != std::string::npos;
         at = body.find("<CallID>", at + 1)) {
      size_t state = body.find("<State>", at);
      // 7 is the length of "<State>" and 9 that of "connected". Calls already connected are left
      // out, so the text compared is the waiting list alone.
      if (body.compare(state + 7, 9, "connected") != 0)
        waiting += body.substr(at, body.find("</CallID>", at) - at) + " ";
    }
    // previous starts empty, so the first request must already name a waiting call. A list with
    // one call followed by an empty list passes; the same list twice in a row fails.
    EXPECT_NE(waiting, previous) << file;
    previous = waiting;
  }
  EXPECT_GE(n, 2) << diagnostics();
  EXPECT_TRUE(pbx.call_ports_released());
}

// Callers are added one at a time while the page is open, and the script's marker files tell when
// the page has caught up with each.
TEST_F(acd_queue, the_queue_page_follows_arriving_callers_by_long_poll) {
  for (char const* p : {"chromium"})
    if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  // 100 may watch group 70's queue from the web.
  ASSERT_TRUE(pbx.start("acd_page", "",
                        rows("") +
                            "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">"
                            "secret100</Column><Column name=\"web_pass\">web100</Column>"
                            "<Column name=\"showacd\">70</Column></SetEntry>\n"))
      << diagnostics();
  std::string const out = pbx.dir + "/page";
  test_support::run_command("mkdir -p " + out);
  std::string const base = "http://127.0.0.1:" + std::to_string(pbx.http);
  std::string browser_pid;
  test_support::run_command(
      "python3 " + test_support::source_path("interop/data/acd/chromium_queue.py") + " " + base +
          " " + out + " 100 web100 70 3 > " + out + "/browser.txt 2>&1 & echo $!",
      &browser_pid);
  // Polls for a file in the page's folder every 100 ms; false means that the time ran out.
  auto appears = [&](std::string const& file, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (::access((out + "/" + file).c_str(), F_OK) == 0) return true;
      ::usleep(100000);
    }
    return false;
  };
  auto browser = [&] { return test_support::read_file(out + "/browser.txt"); };
  // The group must be selected in the page before anyone calls, or the callers could be there from
  // its first load and prove nothing about following changes.
  ASSERT_TRUE(appears("selected", 60000)) << browser() << diagnostics();

  // Declared before the thread guard, so it outlives the threads that write into it.
  std::vector<int> results(3, -1);
  struct joined_threads {
    std::vector<std::thread> list;
    ~joined_threads() {
      for (auto& t : list)
        if (t.joinable()) t.join();
    }
  } callers;
  for (int i = 0; i < 3; i++) {
    int port = test_support::free_port_in(36500, 36999);
    int media = test_support::free_port_in(37000, 37499) & ~1;
    std::string user = std::to_string(110 + i);
    // Each caller's sipp ends after 15 s: by then the page has shown all three.
    std::string command = sipp_command(pbx, "acd/queue_caller_uac.xml", port,
                                       "-m 1 -key user " + user + " -key media " +
                                           std::to_string(media) + " -au " + user + " -ap secret" +
                                           user,
                                       "caller" + std::to_string(i), 15);
    // The command and index are copied because both end with this pass of the loop, while the
    // thread runs on. Each thread writes its own element of results.
    callers.list.emplace_back([command, &results, i] { results[i] = test_support::run_command(command); });
    // The next call waits until the page shows i + 1 rows, so every arrival has to reach the page
    // as a change of its own.
    ASSERT_TRUE(appears("rows-" + std::to_string(i + 1), 45000)) << browser() << diagnostics();
  }
  int pid = std::atoi(browser_pid.c_str());
  // Signal 0 only asks whether the script still runs. It gets up to 30 s (300 times 100 ms) to
  // finish writing the files read below.
  for (int i = 0; i < 300 && pid > 0 && ::kill(pid, 0) == 0; i++) ::usleep(100000);
  EXPECT_NE(browser().find("rows 3"), std::string::npos) << browser();
  std::string table = test_support::read_file(out + "/queue.htm");
  for (char const* caller : {"110", "111", "112"})
    EXPECT_NE(table.find(caller), std::string::npos) << table;
  EXPECT_GT(test_support::read_file(out + "/queue-360.png").size(), 1000u) << browser();
  EXPECT_GT(test_support::read_file(out + "/queue-1280.png").size(), 1000u) << browser();
  // The screenshots stay with the build for people to look at.
  test_support::run_command("cp " + out + "/queue-360.png " + out + "/queue-1280.png " +
                            std::string(VELMORA_BINARY_DIR) + "/ 2>/dev/null");
  // The exchange stops while sipp callers may still be running; their threads are joined when the
  // guard goes out of scope.
  test_support::stop_velmora(pbx.pid);
  pbx.pid = -1;
}

}  // namespace
