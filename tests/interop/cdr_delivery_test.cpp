// Call record delivery through send_cdr: a file line that python3's csv reads back, a stream
// line that reaches a python3 TCP listener, and a SOAP POST that reaches http.server with
// SOAPAction CDR and a body that xmllint accepts, hostile From and To included.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus/bus.h"
#include "core/setting_values.h"
#include "net/http_client.h"
#include "records/cdr_writer.h"
#include "tests/interop/cdr_collector.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"
#include "tests/support/test_support.h"

namespace {

using store_test::s;

// Each test sends the same record, whose From holds quotes, commas, markup, a line break and a
// NUL, and reads back what arrived at the destination. SetUp starts the collector process, waits
// until it listens and creates the domain that the record refers to; a test stores the address,
// and a format of its own if it needs one, before it calls send_cdr. The stream and SOAP tests
// also call http_client_serve_once on the test thread, while the file line can be read without it.
class cdr_delivery : public store_test::admin_store {
protected:
  // Stays -1 when SetUp skips before the start; gtest still runs TearDown then, and stop_collector
  // ignores a PID that is not positive.
  pid_t collector = -1;
  int tcp_port = 0, http_port = 0, domain = 0;
  std::string out;
  void SetUp() override {
    admin_store::SetUp();
    if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 is missing";
    out = test_support::scratch_dir("cdr_collector");
    tcp_port = test_support::free_port();
    http_port = test_support::free_port();
    collector = cdr_test::start_collector(tcp_port, http_port, out);
    ASSERT_GT(collector, 0);
    // The spawn returns before python3 has opened its sockets, so a record sent without these
    // waits could find nobody listening.
    ASSERT_TRUE(test_support::wait_for_port(http_port, true));
    ASSERT_TRUE(test_support::wait_for_port(tcp_port, true));
    domain = domains.new_row(false);
    domains.set(domain, s("name"), s("localhost"));
    store_setting(setting::cdr_format, s("$f$t$d"));
    store_setting(setting::cdr_field_seperator, s(","));
  }
  void TearDown() override {
    cdr_test::stop_collector(collector);
    for (setting n : {setting::cdr_format, setting::soap_cdr_adr, setting::cdr_file_name})
      store_setting(n, str());
    admin_store::TearDown();
  }
  std::vector<str> record() {
    std::vector<str> r(23);
    r[0] = s("call-1");
    r[1] = s("attendant");
    r[2] = str(domain, 0);
    // The explicit length of 42 takes in the closing NUL, at which a plain C string would end.
    r[4] = str("\"A, \"\"x\"\" & <y>\" <sip:a,1@x>\r\nInjected: 1\0", 42);
    r[5] = s("<sip:'); DROP TABLE x; --@localhost>");
    r[13] = s("1710506096");
    r[16] = s("42");
    return r;
  }
};

TEST_F(cdr_delivery, file_line_reads_back_with_csv) {
  store_setting(setting::soap_cdr_adr, s("file:ignored"));
  store_setting(setting::cdr_file_name, s("$c/$m/$d.csv"));
  send_cdr(record());
  // The second record must be appended to the same file: the check below expects two rows of three
  // fields.
  send_cdr(record());
  std::string listing;
  (void)test_support::run_command("pwd; find . -path '*cdr*'", &listing);
  std::string output;
  ASSERT_EQ(test_support::run_command(
                "python3 -c 'import csv,glob; rows=list(csv.reader(open(glob.glob(\"cdr/localhost/"
                "*.csv\")[0], newline=\"\"))); print(len(rows), [len(r) for r in rows], rows[0][0], "
                "rows[0][2])'",
                &output),
            0) << listing;
  // CR and LF each became a space, which gives the two before "Injected". Of the two after "1",
  // one was the NUL and the other is print's separator.
  EXPECT_EQ(output, "2 [3, 3] \"A, \"\"x\"\" & <y>\" <sip:a,1@x>  Injected: 1  42\n") << listing;
}

TEST_F(cdr_delivery, stream_line_reaches_a_tcp_listener) {
  store_setting(setting::soap_cdr_adr, str(("cdr:127.0.0.1:" + std::to_string(tcp_port)).c_str()));
  store_setting(setting::cdr_format, s("Call $f to $t: $d s"));
  send_cdr(record());
  ASSERT_TRUE(http_client_serve_once(5000));
  // The collector writes the file in its own process, so the text may appear after the client has
  // finished.
  ASSERT_TRUE(test_support::wait_for_text(out + "/stream", "s\r\n"));
  EXPECT_EQ(test_support::read_file(out + "/stream"),
            "Call \"A, \"\"x\"\" & <y>\" <sip:a,1@x>  Injected: 1  to <sip:'); DROP TABLE x; "
            "--@localhost>: 42 s\r\n");
}

TEST_F(cdr_delivery, soap_post_reaches_http_server) {
  store_setting(setting::soap_cdr_adr,
                str(("http://127.0.0.1:" + std::to_string(http_port) + "/cdr").c_str()));
  send_cdr(record());
  ASSERT_TRUE(http_client_serve_once(5000));
  ASSERT_TRUE(test_support::wait_for_text(out + "/soap", "Envelope>"));
  std::string soap = test_support::read_file(out + "/soap");
  // The first line has 16 characters with its newline, so substr(16) below leaves just the XML
  // body for xmllint.
  ASSERT_EQ(soap.rfind("SOAPAction: CDR\n", 0), 0u) << soap;
  test_support::write_file(out + "/body.xml", soap.substr(16));
  std::string lint;
  EXPECT_EQ(test_support::run_command("xmllint --noout " + out + "/body.xml 2>&1", &lint), 0)
      << lint << soap;
  EXPECT_NE(soap.find("<Duration>42</Duration>"), std::string::npos) << soap;
}

// Without a port, with ":0" or a port that is no number, the stream goes to port 12000. The
// test needs that port: it is skipped while something else holds it.
TEST_F(cdr_delivery, stream_without_port_goes_to_12000) {
  std::string busy;
  (void)test_support::run_command("ss -Htln 'sport = :12000' 2>/dev/null", &busy);
  if (!busy.empty()) GTEST_SKIP() << "port 12000 is taken: " << busy;
  std::string dir = test_support::scratch_dir("cdr_collector_12000");
  pid_t listener = cdr_test::start_collector(12000, test_support::free_port(), dir);
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(test_support::wait_for_port(12000, true));
  store_setting(setting::cdr_format, s("$d;"));
  // Each address is served before the next one is stored, so every form has to deliver a line of
  // its own.
  for (char const* address : {"cdr:127.0.0.1", "cdr:127.0.0.1:0", "cdr:127.0.0.1:x"}) {
    store_setting(setting::soap_cdr_adr, s(address));
    send_cdr(record());
    EXPECT_TRUE(http_client_serve_once(5000)) << address;
  }
  // Three lines of "42;\r\n" are 3 * 5 = 15 bytes. Waiting for the text alone would end at the
  // first line; the loop gives up after 200 * 20 ms = 4 s.
  for (int i = 0; i < 200 && test_support::read_file(dir + "/stream").size() < 15; i++) usleep(20000);
  EXPECT_EQ(test_support::read_file(dir + "/stream"), "42;\r\n42;\r\n42;\r\n");
  cdr_test::stop_collector(listener);
}

}  // namespace
