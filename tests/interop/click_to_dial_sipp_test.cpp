// Click-to-dial on the running exchange. Extension 100 has two phones (sipp); a link to
// remote_call.htm (curl, then headless chromium) rings both, the first to answer keeps the
// call and the other is cancelled ("Call completed elsewhere"), and 101 (a third sipp) is
// connected. A TAPI driver (sipp) subscribes to x-tapi, starts a call with MakeCall, follows
// its LINE_CALLSTATE events, ends it with Drop and closes a line.
#include <functional>
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

// Drives the exchange from outside with sipp processes as phones, provider and TAPI driver, and
// judges them by exit status and message traces. Each test starts the exchange with these account
// rows, registers its phones, and then runs sipp again on the same ports to take the calls. The
// called sides run in threads because run_command blocks until sipp ends; the call is started once
// they listen, and results are read after the joins. The two link tests share
// two_phones_then_destination and differ only in how they open the link.
std::string const web_password =
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"web_pass\">web100</Column></SetEntry>\n";

// Builds the shell line for one sipp run that handles a single call (-m 1) and then exits. With
// -timeout_error a scenario still waiting after 40 s ends as a failure, and the outer timeout
// stops a hung process at 60 s. The name picks the trace files, <name>.msg and <name>.err in the
// run's folder, so runs whose traces are read later need different names.
std::string sipp(exchange const& pbx, std::string const& scenario, int port,
                 std::string const& extra, std::string const& name) {
  return "timeout 60 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
         test_support::source_path("interop/data/" + scenario) + " -t u1 -i 127.0.0.1 -p " +
         std::to_string(port) + " -m 1 -nostdin -timeout 40 -timeout_error " + extra +
         " -trace_msg -message_file " + pbx.dir + "/" + name + ".msg -trace_err -error_file " +
         pbx.dir + "/" + name + ".err < /dev/null > /dev/null 2>&1";
}

// True when the whole registration scenario succeeded. The port is part of the trace name, so port
// 36012 writes register36012.msg and several phones do not overwrite each other's traces. sipp has
// exited on return, which frees the port for the run that takes the call.
bool registered(exchange const& pbx, int port, char const* user, char const* password) {
  return test_support::run_command(sipp(pbx, "softphone_register.xml", port,
                                        std::string("-s ") + user + " -au " + user + " -ap " +
                                            password,
                                        "register" + std::to_string(port))) == 0;
}

class click_to_dial : public ::testing::Test {
protected:
  exchange pbx;
  // Checks only the requirements; each test starts the exchange itself because the run name and
  // the configuration rows differ.
  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  }
  // The error file in full and the first 5000 characters of the message trace of the sipp run with
  // this name.
  std::string text(char const* name) {
    return std::string("--- ") + name + ":\n" + test_support::read_file(pbx.dir + "/" + name + ".err") +
           "\n" + test_support::read_file(pbx.dir + "/" + name + ".msg").substr(0, 5000);
  }
  // Two phones of 100 and the destination 101 wait; `start` makes the call; then each of the
  // three must have done its part.
  void two_phones_then_destination(std::function<void()> const& start) {
    int const answering = test_support::free_port_in(36000, 36499);
    int const losing = test_support::free_port_in(36000, 36499);
    int const destination = test_support::free_port_in(36000, 36499);
    // Registered before any thread starts: a failed ASSERT returns from the method, and destroying
    // a std::thread that is still joinable would end the whole test program.
    ASSERT_TRUE(registered(pbx, answering, "100", "secret100")) << pbx.log().substr(0, 3000);
    ASSERT_TRUE(registered(pbx, losing, "100", "secret100"));
    ASSERT_TRUE(registered(pbx, destination, "101", "secret101"));
    // Each is written by one thread and read after that thread is joined, so no lock is needed; -1
    // cannot pass for the exit status 0 of a good run.
    int a = -1, b = -1, d = -1;
    // sipp's -inf file: the first line sets the order in which rows are used, and the next is the
    // data row, here with the user 100.
    test_support::write_file(pbx.dir + "/user.csv", "SEQUENTIAL\n100;\n");
    std::thread phone_a([&] {
      a = test_support::run_command(sipp(pbx, "caller/user_phone_uas.xml", answering,
                                         "-inf " + pbx.dir + "/user.csv", "answer"));
    });
    std::thread phone_b([&] {
      b = test_support::run_command(sipp(pbx, "fork_uas_cancelled.xml", losing, "", "lose"));
    });
    std::thread phone_d([&] {
      test_support::write_file(pbx.dir + "/dest.csv", "SEQUENTIAL\n101;\n");
      d = test_support::run_command(sipp(pbx, "caller/destination_uas.xml", destination,
                                         "-inf " + pbx.dir + "/dest.csv", "destination"));
    });
    // The sockets must be open before the call starts, or the first INVITE would find no phone.
    // These are EXPECTs because the threads are running and have to be joined below even when a
    // wait fails.
    for (int port : {answering, losing, destination})
      EXPECT_TRUE(test_support::wait_for_port(port, false));
    start();
    phone_a.join();
    phone_b.join();
    phone_d.join();
    // Status 0 means that the scenario ran to its end; otherwise the traces of that phone are
    // printed.
    EXPECT_EQ(a, 0) << text("answer") << pbx.log().substr(0, 20000);
    EXPECT_EQ(b, 0) << text("lose");
    EXPECT_EQ(d, 0) << text("destination");
    // The phone that lost heard why (RFC 3326).
    std::string const lost = test_support::read_file(pbx.dir + "/lose.msg");
    EXPECT_NE(lost.find("text=\"Call completed elsewhere\""), std::string::npos) << lost.substr(0, 4000);
    // The answering phone shows 100 calling 101 (From: the user, To: the destination).
    std::string const answered = test_support::read_file(pbx.dir + "/answer.msg");
    size_t invite = answered.find("INVITE sip:");
    ASSERT_NE(invite, std::string::npos);
    // Cuts from the request line to the blank line that ends the headers, so the checks below
    // cannot match a later message or a body in the trace.
    std::string head = answered.substr(invite, answered.find("\r\n\r\n", invite) - invite);
    // The leading newline ties the match to the start of a header line.
    EXPECT_NE(head.find("\nTo: <sip:101@localhost>"), std::string::npos) << head;
    EXPECT_NE(head.find("sip:100@localhost"), std::string::npos) << head;
    EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(20000);
  }
};

TEST_F(click_to_dial, link_rings_both_phones_and_connects_the_first_to_answer) {
  ASSERT_TRUE(pbx.start("click_to_dial", "", web_password)) << pbx.log().substr(0, 3000);
  // The query holds "&", so the address is put in single quotes on the command line; the shell
  // would otherwise split it there.
  std::string const url = "http://127.0.0.1:" + std::to_string(pbx.http) +
                          "/remote_call.htm?user=100@localhost&dest=101&connect=true&"
                          "auth=100@localhost:web100";
  std::string page;
  two_phones_then_destination([&] {
    EXPECT_EQ(test_support::run_command("curl -s -m 20 '" + url + "'", &page), 0);
  });
  EXPECT_NE(page.find("Your phone rings now."), std::string::npos) << page.substr(0, 2000);
  // A wrong password starts nothing.
  std::string refused;
  // The body is discarded and -w prints the status, so refused holds nothing but the three digits.
  test_support::run_command("curl -s -m 20 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" +
                                std::to_string(pbx.http) +
                                "/remote_call.htm?user=100@localhost&dest=101&auth=100@localhost:x'",
                            &refused);
  EXPECT_EQ(refused, "401");
}

TEST_F(click_to_dial, the_page_in_a_browser_starts_the_same_call) {
  if (!test_support::have_program("chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(pbx.start("click_to_dial_chromium", "", web_password)) << pbx.log().substr(0, 3000);
  // The same link with its values percent-encoded: %40 is "@" and %3A is ":", so the exchange has
  // to decode them before it can find the user and check the password.
  std::string const url = "http://127.0.0.1:" + std::to_string(pbx.http) +
                          "/remote_call.htm?user=100%40localhost&dest=101&connect=true&"
                          "auth=100%40localhost%3Aweb100";
  std::string const shot = pbx.dir + "/remote_call.png";
  std::string dom;
  two_phones_then_destination([&] {
    std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking "
                        "--user-data-dir=" + pbx.dir + "/chromium";
    // Chromium refuses to start as root with its sandbox on, as in many containers.
    if (::geteuid() == 0) flags += " --no-sandbox";
    EXPECT_EQ(test_support::run_command("timeout 60 chromium " + flags +
                                            " --window-size=360,640 --screenshot=" + shot + " '" +
                                            url + "' > /dev/null 2>&1"),
              0);
  });
  // The page as the browser built it, at the narrow width (the screenshot is kept in the run's
  // folder for a look).
  EXPECT_GT(test_support::read_file(shot).size(), 1000u) << shot;
}

TEST_F(click_to_dial, tapi_driver_makes_follows_and_drops_a_call) {
  // A range apart from the phones' 36000 to 36499, so the provider cannot be given the port of a
  // phone or of the driver.
  int const provider = test_support::free_port_in(36500, 36999);
  ASSERT_TRUE(pbx.start("click_to_dial_tapi", "",
                        web_password + softphone_test::provider_trunk_rows(provider)))
      << pbx.log().substr(0, 3000);
  int const phone = test_support::free_port_in(36000, 36499);
  ASSERT_TRUE(registered(pbx, phone, "100", "secret100"));
  int p = -1, u = -1, t = -1;
  test_support::write_file(pbx.dir + "/user.csv", "SEQUENTIAL\n100;\n");
  std::thread uas([&] {
    u = test_support::run_command(softphone_test::provider_uas_command(pbx, provider, "provider"));
  });
  std::thread device([&] {
    p = test_support::run_command(sipp(pbx, "caller/user_phone_uas.xml", phone,
                                       "-inf " + pbx.dir + "/user.csv", "phone"));
  });
  EXPECT_TRUE(test_support::wait_for_port(provider, false));
  EXPECT_TRUE(test_support::wait_for_port(phone, false));
  // MakeCall of "+4 (5) 6" without a line: the legs are bound to "<account> " and Drop with an
  // empty Line finds them.
  test_support::write_file(pbx.dir + "/tapi.csv", "SEQUENTIAL\n+4 (5) 6;4000;;\n");
  // The driver runs on the test thread while the phone and the provider wait in theirs. It returns
  // when its scenario has ended, and the joins then collect the other two.
  t = test_support::run_command(sipp(pbx, "caller/tapi_driver.xml",
                                     test_support::free_port_in(36000, 36499),
                                     "-inf " + pbx.dir + "/tapi.csv", "driver"));
  uas.join();
  device.join();
  EXPECT_EQ(t, 0) << text("driver");
  EXPECT_EQ(p, 0) << text("phone");
  EXPECT_EQ(u, 0) << text("provider");
  // The spaces and parentheses are gone and the plus sign is kept: "+4 (5) 6" is dialled as +456,
  // and the provider's INVITE must carry the same number.
  EXPECT_NE(pbx.log().find("TAPI: Click to dial to +456"), std::string::npos);
  std::string const provider_trace = test_support::read_file(pbx.dir + "/provider.msg");
  EXPECT_NE(provider_trace.find("INVITE sip:+456@"), std::string::npos)
      << provider_trace.substr(0, 3000);
  // The driver heard its call ring, connect and end, and the line close.
  std::string const trace = test_support::read_file(pbx.dir + "/driver.msg");
  std::string const state = "Message: LINE_CALLSTATE\r\nLine: 0\r\nParam1: ";
  size_t connected = trace.find(state + "LINECALLSTATE_CONNECTED\r\nParam2: LINECALLORIGIN_OUTBOUND");
  EXPECT_NE(connected, std::string::npos) << trace.substr(0, 8000);
  // The search starts at the connected event, so a disconnect reported before it does not count.
  // If that event is missing the search starts at 0, and this check still gives a result of its
  // own.
  EXPECT_NE(trace.find(state + "LINECALLSTATE_DISCONNECTED\r\nParam2: LINEDISCONNECTMODE_NORMAL",
                       connected == std::string::npos ? 0 : connected),
            std::string::npos)
      << trace.substr(0, 8000);
  EXPECT_NE(trace.find("Content-Type: application/x-tapi"), std::string::npos);
  EXPECT_NE(trace.find("Message: LINE_CLOSE\r\nLine: 9\r\n"), std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(20000);
}

}  // namespace
