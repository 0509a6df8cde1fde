// Call records of the running exchange reach each kind of destination: two baresip phones
// (extensions 100 and 101) call through the daemon, and the record of the call arrives as a
// file line that python3's csv reads, a line on a python3 TCP listener, a row in a MariaDB
// table of our own, and a SOAP request that python3's http.server receives and xmllint
// accepts, also over HTTPS (TLS 1.3, its certificate trusted through the "certs" folder). Each
// destination is set by soap_cdr_adr for one daemon run.
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "tests/interop/cdr_collector.h"
#include "tests/interop/mariadb_server.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

// Places a real call for each destination and checks the record that comes out at the far end. The
// collector and the database server are started once for the suite and shared through static
// members, while each test has an exchange and two phones of its own. call_with_records_to runs
// the call and returns once its record is in the exchange's own table; the test then polls the
// destination, which may get the record later. Both SOAP tests go through soap_request_reaches.
int const wait_ms = 10000;

class cdr_destinations : public ::testing::Test {
protected:
  // Null when MariaDB is not installed. The object can also exist without a running server, so its
  // test looks at the pid as well.
  static inline mariadb_test::server* db = nullptr;
  static inline pid_t collector = -1;
  // An https_port of 0 means that no certificate could be made: the collector then gets no HTTPS
  // arguments, no certificate goes to the exchange and the HTTPS test is skipped.
  static inline int tcp_port = 0, http_port = 0, https_port = 0;
  static inline std::string out;

  static void SetUpTestSuite() {
    out = test_support::scratch_dir("cdr_destinations_collector");
    tcp_port = test_support::free_port();
    http_port = test_support::free_port();
    https_port = test_support::free_port();
    // A certificate for 127.0.0.1 that the exchange trusts from its "certs" folder.
    if (test_support::run_command("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                                  "-keyout " + out + "/collector.key -out " + out +
                                  "/collector.pem -subj /CN=collector -addext "
                                  "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1") != 0)
      https_port = 0;
    // Started before the MariaDB steps, whose early returns would otherwise leave the file, stream
    // and SOAP tests without a collector.
    collector = cdr_test::start_collector(tcp_port, http_port, out, https_port,
                                          out + "/collector.pem", out + "/collector.key");
    if (!mariadb_test::server::installed()) return;
    db = new mariadb_test::server;
    if (!db->install_and_start()) return;
    db->sql("CREATE DATABASE cdrdb; CREATE TABLE cdrdb.calls (extension varchar(40), "
            "remote_call_id varchar(80), duration varchar(10), sip_from blob) "
            "CHARACTER SET utf8mb4;"
            "CREATE USER 'cdr'@'%' IDENTIFIED VIA mysql_native_password USING "
            "PASSWORD('pw-of-cdr'); GRANT ALL ON cdrdb.* TO 'cdr'@'%';");
  }
  // Also right after an incomplete setup: stop_collector returns on -1, and deleting a null
  // pointer does nothing.
  static void TearDownTestSuite() {
    cdr_test::stop_collector(collector);
    delete db;
    db = nullptr;
  }

  // gtest builds a new fixture object for each test, so no call, log or record is carried over
  // from the test before.
  exchange pbx;
  softphone alice, bob;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    ASSERT_GT(collector, 0);
    // SetUpTestSuite only spawns the collector; the wait for its sockets is here, where a failure
    // counts against the test.
    ASSERT_TRUE(test_support::wait_for_port(http_port, true));
    ASSERT_TRUE(test_support::wait_for_port(tcp_port, true));
  }

  // Passed to the assertions with <<, which evaluates it only when a check fails, so a passing
  // test does not read the logs for it.
  std::string diagnostics() {
    return "--- 100:\n" + alice.output().substr(0, 4000) + "\n--- 101:\n" +
           bob.output().substr(0, 4000) + "\n--- exchange (its end):\n" + pbx.log_tail(12000);
  }

  // The daemon with records going to `address`; 100 calls 101, 101 answers, 100 hangs up, and
  // the record is in the cdr table.
  void soap_request_reaches(std::string const& address);
  // Address and settings are pasted into the configuration as they are, so settings must be whole
  // XML elements and the address must hold no "&" or "<". The assertions return only from this
  // method; a caller has to look at HasFatalFailure before it goes on.
  void call_with_records_to(std::string const& address, std::string const& settings = "") {
    std::vector<std::pair<std::string, std::string>> files;
    // The PEM text of the self-signed certificate goes along in every run that has one, though
    // only the HTTPS test depends on it.
    if (https_port)
      files.push_back({"certs/collector.cer", test_support::read_file(out + "/collector.pem")});
    ASSERT_TRUE(pbx.start(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                          "<soap_cdr_adr>" + address + "</soap_cdr_adr>" + settings,
                          softphone_test::no_mailbox_101, files))
        << pbx.log().substr(0, 3000);
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);
    alice.command("dial", "sip:101@localhost");
    // Each command waits for the event before it: accept needs a ringing call, and a hangup before
    // CALL_ESTABLISHED would end a call that was never answered.
    ASSERT_TRUE(bob.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
    bob.command("accept");
    ASSERT_TRUE(alice.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
    alice.command("hangup");
    ASSERT_TRUE(bob.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
    // The record may be written after the phones see the end of the call, so this polls for up to
    // 200 * 50 ms = 10 s. Exactly one record must be there: two extensions in one call do not give
    // two.
    for (int i = 0; i < 200 && pbx.call_records().empty(); i++) ::usleep(50000);
    ASSERT_EQ(pbx.call_records().size(), 1u) << diagnostics();
  }
};

TEST_F(cdr_destinations, file_line_reads_back_with_csv) {
  call_with_records_to("file:", "<cdr_file_name>$c/$m/$d.csv</cdr_file_name>"
                                "<cdr_format>$e$c$o$d</cdr_format>");
  if (HasFatalFailure()) return;
  glob_t found{};
  std::string pattern = pbx.dir + "/cdr/localhost/[0-9]*.csv";
  // glob returns nonzero while nothing matches, so the loop ends as soon as the file exists, or
  // after 5 s with gl_pathc at 0.
  for (int i = 0; i < 100 && glob(pattern.c_str(), 0, nullptr, &found) != 0; i++) ::usleep(50000);
  ASSERT_EQ(found.gl_pathc, 1u) << diagnostics();
  // Copied before globfree, which releases the memory that gl_pathv points to.
  std::string file = found.gl_pathv[0];
  globfree(&found);
  std::string rows;
  ASSERT_EQ(test_support::run_command("python3 -c 'import csv,sys; print(list(csv.reader(open("
                                      "sys.argv[1], newline=\"\"))))' " + file, &rows), 0);
  // The whole output has to match, so the file holds a single row: caller, called number, "O" and
  // a duration in digits.
  EXPECT_TRUE(std::regex_match(rows, std::regex("\\[\\['100', '101', 'O', '[0-9]+'\\]\\]\n")))
      << rows;
}

TEST_F(cdr_destinations, stream_line_reaches_a_tcp_listener) {
  call_with_records_to("cdr:127.0.0.1:" + std::to_string(tcp_port),
                       "<cdr_format>call $e to $c: $d s</cdr_format>");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_support::wait_for_text(out + "/stream", " s\r\n")) << diagnostics();
  std::string stream = test_support::read_file(out + "/stream");
  // regex_match covers the whole file, so a second line would fail. This is the one test of the
  // suite that sends to the TCP port.
  EXPECT_TRUE(std::regex_match(stream, std::regex("call 100 to 101: [0-9]+ s\r\n"))) << stream;
}

TEST_F(cdr_destinations, insert_lands_in_mariadb) {
  if (db == nullptr || db->pid <= 0) GTEST_SKIP() << "mariadbd is not installed";
  call_with_records_to("sql:127.0.0.1:" + std::to_string(db->port),
                       "<mysql_user_name>cdr</mysql_user_name><mysql_password>pw-of-cdr"
                       "</mysql_password><mysql_db_name>cdrdb</mysql_db_name>"
                       "<mysql_table_name>calls</mysql_table_name>"
                       "<cdr_format>$e$c$d$f</cdr_format>");
  if (HasFatalFailure()) return;
  std::string rows;
  // An empty result means that the row has not arrived yet; the query is repeated until it returns
  // something.
  EXPECT_TRUE(mariadb_test::wait_for([&] {
    rows = db->sql("SELECT extension, remote_call_id, duration, sip_from FROM cdrdb.calls");
    return !rows.empty();
  })) << diagnostics();
  // The client separates columns with tabs. "." matches no line break, so the caller's address has
  // to stand in the same output line as 100 and 101.
  EXPECT_TRUE(std::regex_search(rows, std::regex("^100\t101\t[0-9]+\t.*sip:100@localhost")))
      << rows;
}

TEST_F(cdr_destinations, soap_request_reaches_http_server) {
  soap_request_reaches("http://127.0.0.1:" + std::to_string(http_port) + "/cdr");
}

TEST_F(cdr_destinations, soap_request_reaches_https_server) {
  if (!https_port) GTEST_SKIP() << "openssl could not make a certificate";
  soap_request_reaches("https://127.0.0.1:" + std::to_string(https_port) + "/cdr");
}

}  // namespace

namespace {

// Both SOAP tests read the same file, so it is removed before the call; a request left by the
// earlier test would otherwise end the wait at once and be checked in place of the new one.
void cdr_destinations::soap_request_reaches(std::string const& address) {
  ::unlink((out + "/soap").c_str());
  call_with_records_to(address);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_support::wait_for_text(out + "/soap", "Envelope>")) << diagnostics();
  std::string soap = test_support::read_file(out + "/soap");
  ASSERT_EQ(soap.rfind("SOAPAction: CDR\n", 0), 0u) << soap;
  // Drops the 16 characters of the SOAPAction line checked above, since xmllint accepts only the
  // XML.
  test_support::write_file(out + "/body.xml", soap.substr(16));
  std::string lint;
  EXPECT_EQ(test_support::run_command("xmllint --noout " + out + "/body.xml 2>&1", &lint), 0)
      << lint << soap;
  EXPECT_NE(soap.find("<Extension>100</Extension>"), std::string::npos) << soap;
  EXPECT_NE(soap.find("<Number>101</Number>"), std::string::npos) << soap;
  EXPECT_NE(soap.find("<Domain>localhost</Domain>"), std::string::npos) << soap;
}

}  // namespace
