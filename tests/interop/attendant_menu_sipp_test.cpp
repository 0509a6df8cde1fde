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

// 102 is Anna; 200 an auto attendant with dial by name behind 9; 300 to 303 IVR nodes whose
// single key goes to the application server at `server` with the paths /route?dest=101, /fail,
// /other?dest=101 and /garbage.
std::string rows(std::string const& server) {
  std::string out =
      entry("users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}) +
      entry("user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "102"}}) +
      entry("extensions", 3, {{"password", "secret102"}, {"first_name", "Anna"}}) +
      entry("users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "attendants"}, {"id", "1"}}) +
      entry("user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "200"}}) +
      entry("attendants", 1, {{"name_trigger", "9"}, {"min_digits", "3"}, {"verify", "false"}});
  char const* const paths[] = {"/route?dest=101", "/fail", "/other?dest=101", "/garbage"};
  for (int i = 0; i < 4; i++) {
    std::string n = std::to_string(5 + i);
    out += entry("users", 5 + i, {{"alias", n}, {"domain", "1"}, {"type", "ivrnodes"},
                                  {"id", std::to_string(1 + i)}}) +
           entry("user_alias", 5 + i, {{"user", n}, {"domain", "1"}, {"name", std::to_string(300 + i)}}) +
           entry("ivrnodes", 1 + i, {{"wavfile", "$a/aa_welcome_auto.wav"},
                                     {"match", "!^([0-9])$!\\1!"},
                                     {"soap_uri", server + paths[i]}});
  }
  return out;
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
    ::unsetenv("SSL_CERT_FILE");
  }
  // The exchange, the two phones and the stub application server (started after the exchange,
  // which makes the folder the stub writes into).
  // `secure`: the server speaks HTTPS (TLS 1.3) with a certificate for 127.0.0.1 that the
  // exchange finds in the system's store (SSL_CERT_FILE, which libssl reads for it).
  bool start(bool secure = false) {
    int port = test_support::free_port_in(33000, 33499);
    pbx.sounds = sounds;
    std::string const keys = test_support::scratch_dir("ivr_server_certificate");
    if (secure) {
      if (test_support::run_command("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                                    "-keyout " + keys + "/ivr.key -out " + keys + "/ivr.pem "
                                    "-subj /CN=ivr -addext subjectAltName=IP:127.0.0.1 "
                                    ">/dev/null 2>&1") != 0)
        return false;
      ::setenv("SSL_CERT_FILE", (keys + "/ivr.pem").c_str(), 1);
    }
    if (!pbx.start(::testing::UnitTest::GetInstance()->current_test_info()->name(), "",
                   rows((secure ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                        std::to_string(port))))
      return false;
    server_pid = start_server(port, pbx.dir, secure ? " " + keys + "/ivr.pem " + keys + "/ivr.key"
                                                    : "");
    return test_support::wait_for_port(port, true) && bob.start(pbx, "101") &&
           anna.start(pbx, "102");
  }
  // The stub application server on `port`, writing into `dir`; its pid.
  static int start_server(int port, std::string const& dir, std::string const& tls = "") {
    std::string out;
    test_support::run_command("python3 " + test_support::source_path("interop/data/ivr_server.py") +
                                  " " + std::to_string(port) + " " + dir + tls + " > " + dir +
                                  "/ivr_server.log 2>&1 & echo $!",
                              &out);
    return std::atoi(out.c_str());
  }
  // sipp as 100 calls `service` of `pbx` and keys `keys`; the exit status of sipp.
  static int caller(exchange const& pbx, std::string const& service, std::string const& keys,
                    std::string const& name) {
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
  // sipp as 100 calls `service` and keys `keys`; true when `phone` rang (for the `count`th
  // time), answered and, hanging up, made the exchange end the caller's call, and sipp passed.
  bool call_rings(std::string const& service, std::string const& keys, softphone& phone,
                  int count, std::string const& name) {
    int status = -1;
    std::thread call([&] { status = caller(pbx, service, keys, name); });
    bool rang = phone.wait_for("CALL_INCOMING", wait_ms, count);
    if (rang) {
      phone.command("accept");
      rang = phone.wait_for("CALL_ESTABLISHED", wait_ms, count);
      phone.command("hangup");
    }
    call.join();
    return rang && status == 0;
  }
  std::string diagnostics(std::string const& name = "") {
    return "--- sipp:\n" + test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 4000) +
           "\n--- 101:\n" + bob.output().substr(0, 3000) + "\n--- 102:\n" +
           anna.output().substr(0, 3000) + "\n--- exchange (its end):\n" + pbx.log_tail(20000);
  }
};

TEST_F(attendant_menu, keyed_number_and_name_ring_the_phones) {
  ASSERT_TRUE(start()) << diagnostics();
  EXPECT_TRUE(call_rings("200", "101", bob, 1, "keyed")) << diagnostics("keyed");
  EXPECT_EQ(anna.occurrences("CALL_INCOMING"), 0);
  EXPECT_TRUE(call_rings("200", "9266", anna, 1, "named")) << diagnostics("named");
  EXPECT_EQ(bob.occurrences("CALL_INCOMING"), 1);
  EXPECT_NE(pbx.log().find("aa_enter_first_name"), std::string::npos) << diagnostics("named");
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("named");
}

TEST_F(attendant_menu, ivr_nodes_and_the_application_server) {
  ASSERT_TRUE(start()) << diagnostics();
  EXPECT_TRUE(call_rings("300", "5", bob, 1, "ivr")) << diagnostics("ivr");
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
  // 301 answers 500, 302 names another call, 303 answers no XML: the exchange ends each call,
  // and sipp takes its BYE.
  for (char const* node : {"301", "302", "303"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(caller(pbx, node, "5", std::string("failed") + node), 0)
        << diagnostics(std::string("failed") + node);
  }
  std::string const log = pbx.log();
  EXPECT_NE(log.find("IVR Node: Received http code 500"), std::string::npos) << diagnostics();
  EXPECT_NE(log.find("IVR Node: Unknown call"), std::string::npos) << diagnostics();
  EXPECT_EQ(bob.occurrences("CALL_INCOMING"), 1);  // only the call the server routed
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
}

// The same node's application server over HTTPS: the exchange checks its certificate against
// the system's store and posts the keyed digit.
TEST_F(attendant_menu, ivr_node_reaches_an_https_application_server) {
  ASSERT_TRUE(start(true)) << diagnostics();
  EXPECT_TRUE(call_rings("300", "5", bob, 1, "ivr_https")) << diagnostics("ivr_https");
  std::string const request = test_support::read_file(pbx.dir + "/request-1.txt");
  EXPECT_NE(request.find("POST /route?dest=101"), std::string::npos) << request;
  EXPECT_NE(test_support::read_file(pbx.dir + "/body-1.xml").find("<Output>5</Output>"),
            std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
}

}  // namespace
