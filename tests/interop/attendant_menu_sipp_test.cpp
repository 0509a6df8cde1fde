// The auto attendant and an IVR node on the running exchange with the shipped prompts. sipp as
// extension 100 calls the attendant 200 and keys RFC 4733 digits: "101" rings the baresip of
// 101; "9" and then "2 6 6" (dial by name, at least three name keys) rings Anna's baresip (102).
// The IVR node 300 posts the caller's key to a python3 http.server stub as IVRInput (SOAPAction
// "IvrInput", a body that passes xmllint); its IVROutput answer rings 101, while an HTTP 500 or
// an answer naming another call ends the caller's call.
#include <signal.h>

#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using namespace rtp_capture_test;
using softphone_test::exchange;
using softphone_test::sipp_command;
using softphone_test::softphone;

int const wait_ms = 15000;
std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

std::string entry(char const* table, int row, std::vector<std::pair<char const*, std::string>> const& cells) {
  std::string out = std::string("<SetEntry table=\"") + table + "\" row=\"" + std::to_string(row) + "\">";
  for (auto const& [name, value] : cells)
    out += std::string("<Column name=\"") + name + "\">" + value + "</Column>";
  return out + "</SetEntry>\n";
}

// 102 is Anna; 200 an auto attendant with dial by name behind 9; 300 an IVR node whose single
// key is posted to `ivr_url`.
std::string rows(std::string const& ivr_url) {
  return entry("users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}) +
         entry("user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "102"}}) +
         entry("extensions", 3, {{"password", "secret102"}, {"first_name", "Anna"}}) +
         entry("users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "attendants"}, {"id", "1"}}) +
         entry("user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "200"}}) +
         entry("attendants", 1, {{"name_trigger", "9"}, {"min_digits", "3"}, {"verify", "false"}}) +
         entry("users", 5, {{"alias", "5"}, {"domain", "1"}, {"type", "ivrnodes"}, {"id", "1"}}) +
         entry("user_alias", 5, {{"user", "5"}, {"domain", "1"}, {"name", "300"}}) +
         entry("ivrnodes", 1, {{"wavfile", "$a/aa_welcome_auto.wav"},
                               {"match", "!^([0-9])$!\\1!"},
                               {"soap_uri", ivr_url}});
}

class attendant_menu : public ::testing::Test {
protected:
  exchange pbx;
  softphone bob, anna;  // 101, 102
  int server_pid = -1;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sipp", "python3", "xmllint"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  void TearDown() override {
    if (server_pid > 0) ::kill(server_pid, SIGTERM);
  }
  bool start(std::string const& ivr_url) {
    pbx.sounds = sounds;
    if (!pbx.start(::testing::UnitTest::GetInstance()->current_test_info()->name(), "",
                   rows(ivr_url)))
      return false;
    return bob.start(pbx, "101") && anna.start(pbx, "102");
  }
  // sipp as 100 calls `service` and keys `keys`; the exit status of sipp.
  int caller(std::string const& service, std::string const& keys, std::string const& name) {
    std::string const pcap = pbx.dir + "/" + name + ".pcap";
    test_support::write_file(pcap, rfc4733_keys_capture(keys, 10));
    int port = test_support::free_port_in(33500, 33999);
    int media = test_support::free_port_in(34000, 34499) & ~1;
    return test_support::run_command(sipp_command(
        pbx, "attendant_keys_uac.xml", port,
        "-m 1 -s " + service + " -key user 100 -au 100 -ap secret100 -mp " +
            std::to_string(media) + " -key keys " + pcap,
        name));
  }
  std::string diagnostics(std::string const& name = "") {
    return "--- sipp:\n" + test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- 101:\n" + bob.output().substr(0, 3000) + "\n--- 102:\n" +
           anna.output().substr(0, 3000) + "\n--- exchange:\n" + pbx.log().substr(0, 20000);
  }
};

TEST_F(attendant_menu, keyed_extension_rings_its_phone) {
  ASSERT_TRUE(start("")) << diagnostics();
  int status = -1;
  std::thread call([&] { status = caller("200", "101", "keyed"); });
  bool rang = bob.wait_for("CALL_INCOMING", wait_ms);
  call.join();
  EXPECT_TRUE(rang) << diagnostics("keyed");
  EXPECT_EQ(status, 0) << diagnostics("keyed");
  EXPECT_EQ(anna.occurrences("CALL_INCOMING"), 0);
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("keyed");
}

TEST_F(attendant_menu, dial_by_name_rings_anna) {
  ASSERT_TRUE(start("")) << diagnostics();
  int status = -1;
  std::thread call([&] { status = caller("200", "9266", "named"); });
  bool rang = anna.wait_for("CALL_INCOMING", wait_ms);
  call.join();
  EXPECT_TRUE(rang) << diagnostics("named");
  EXPECT_EQ(status, 0) << diagnostics("named");
  EXPECT_EQ(bob.occurrences("CALL_INCOMING"), 0);
  EXPECT_NE(pbx.log().find("aa_enter_first_name"), std::string::npos) << diagnostics("named");
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("named");
}

TEST_F(attendant_menu, ivr_node_routes_by_the_application_server) {
  // The exchange starts first (it makes the data folder), the server then writes into it; the
  // node's URL names the server's port, which is chosen before either starts.
  int port = test_support::free_port_in(33000, 33499);
  std::string const base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(start(base + "/route?dest=101")) << diagnostics();
  std::string out;
  test_support::run_command("python3 " + test_support::source_path("interop/data/ivr_server.py") +
                                " " + std::to_string(port) + " " + pbx.dir + " > " + pbx.dir +
                                "/ivr_server.log 2>&1 & echo $!",
                            &out);
  server_pid = std::atoi(out.c_str());
  ASSERT_TRUE(test_support::wait_for_port(port, true));
  int status = -1;
  std::thread call([&] { status = caller("300", "5", "ivr"); });
  bool rang = bob.wait_for("CALL_INCOMING", wait_ms);
  call.join();
  EXPECT_TRUE(rang) << diagnostics("ivr");
  EXPECT_EQ(status, 0) << diagnostics("ivr");
  std::string const request = test_support::read_file(pbx.dir + "/request-1.txt");
  EXPECT_NE(request.find("POST /route?dest=101"), std::string::npos) << request;
  EXPECT_NE(request.find("SOAPAction: IvrInput"), std::string::npos) << request;
  EXPECT_NE(request.find("Content-Type: text/xml"), std::string::npos) << request;
  std::string const body = test_support::read_file(pbx.dir + "/body-1.xml");
  EXPECT_NE(body.find("<Output>5</Output>"), std::string::npos) << body;
  // The caller's From carries its tag and angle brackets: escaped in the body.
  EXPECT_NE(body.find("<From>&lt;sip:100@localhost&gt;"), std::string::npos) << body;
  std::string lint;
  EXPECT_EQ(test_support::run_command("xmllint --noout " + pbx.dir + "/body-1.xml 2>&1", &lint), 0)
      << lint;
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("ivr");
}

TEST_F(attendant_menu, failed_server_answers_end_the_call) {
  int port = test_support::free_port_in(33000, 33499);
  std::string const base = "http://127.0.0.1:" + std::to_string(port);
  // The node's URL is fixed at start: the path selects how the stub answers, so each case
  // gets its own exchange.
  for (char const* path : {"/fail", "/other?dest=101", "/garbage"}) {
    SCOPED_TRACE(path);
    exchange one;
    one.sounds = sounds;
    ASSERT_TRUE(one.start(std::string("failed") + std::to_string(path[1]), "", rows(base + path)));
    std::string out;
    test_support::run_command("python3 " + test_support::source_path("interop/data/ivr_server.py") +
                                  " " + std::to_string(port) + " " + one.dir + " > " + one.dir +
                                  "/ivr_server.log 2>&1 & echo $!",
                              &out);
    int pid = std::atoi(out.c_str());
    ASSERT_TRUE(test_support::wait_for_port(port, true));
    std::string const pcap = one.dir + "/key.pcap";
    test_support::write_file(pcap, rfc4733_keys_capture("5", 10));
    int sipp_port = test_support::free_port_in(33500, 33999);
    int media = test_support::free_port_in(34000, 34499) & ~1;
    // The exchange ends the call: sipp takes its BYE (and would fail on a 10 s timeout).
    EXPECT_EQ(test_support::run_command(sipp_command(
                  one, "attendant_keys_uac.xml", sipp_port,
                  "-m 1 -s 300 -key user 100 -au 100 -ap secret100 -mp " + std::to_string(media) +
                      " -key keys " + pcap,
                  "failed")),
              0)
        << one.log().substr(0, 20000);
    ::kill(pid, SIGTERM);
    std::string const log = one.log();
    EXPECT_TRUE(log.find("IVR Node: Received http code 500") != std::string::npos ||
                log.find("IVR Node: Unknown call") != std::string::npos)
        << log.substr(0, 20000);
    EXPECT_TRUE(one.call_ports_released());
  }
}

}  // namespace
