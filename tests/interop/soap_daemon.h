// The running daemon's SOAP and CSTA ports from curl, xmllint and python3: posting documents,
// checking answers, a raw CSTA connection, and a second tenant for the domain checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/interop/softphone_runner.h"

namespace soap_daemon_test {

using softphone_test::exchange;
using softphone_test::softphone;

struct answer {
  std::string status;  // "200 Ok"
  std::string body;
};

inline std::string envelope(std::string const& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas."
         "xmlsoap.org/soap/envelope/\"><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// Posts a document with curl as text/xml and reads the status line and the body.
inline answer post(exchange const& pbx, std::string const& document,
                   std::string const& path = "/") {
  static int n = 0;
  std::string const base = pbx.dir + "/soap" + std::to_string(++n);
  test_support::write_file(base + ".req", document);
  test_support::run_command("curl -s -m 20 -D " + base + ".head -o " + base + ".body -H "
                            "'Content-Type: text/xml; charset=utf-8' --data-binary @" + base +
                            ".req http://127.0.0.1:" + std::to_string(pbx.http) + path);
  answer a;
  std::string head = test_support::read_file(base + ".head");
  size_t sp = head.find(' '), eol = head.find("\r\n");
  if (sp != std::string::npos && eol != std::string::npos) a.status = head.substr(sp + 1, eol - sp - 1);
  a.body = test_support::read_file(base + ".body");
  return a;
}

// xmllint's verdict on a document: "" when well-formed, else its complaint.
inline std::string xmllint(exchange const& pbx, std::string const& document) {
  std::string const file = pbx.dir + "/lint.xml";
  test_support::write_file(file, document);
  std::string out;
  int status = test_support::run_command("xmllint --noout " + file + " 2>&1", &out);
  return status == 0 ? "" : out + document;
}

inline std::string between(std::string const& text, std::string const& open,
                           std::string const& close) {
  size_t b = text.find(open);
  if (b == std::string::npos) return "";
  b += open.size();
  size_t e = text.find(close, b);
  return e == std::string::npos ? "" : text.substr(b, e - b);
}

// A CSTA connection from python3: each piece one write, then the answers.
inline std::string csta(exchange const& pbx, std::vector<std::string> const& pieces) {
  std::string command = "timeout 30 python3 " +
                        test_support::source_path("interop/data/csta_client.py") + " " +
                        std::to_string(pbx.http);
  for (auto const& p : pieces) command += " '" + p + "'";
  std::string out;
  EXPECT_EQ(test_support::run_command(command + " 2>&1", &out), 0) << out;
  return out;
}

// A second domain "b.example" with extension 100, for the tenant checks.
inline std::string const second_domain_rows =
    "<SetEntry table=\"domains\" row=\"2\"><Column name=\"name\">b.example</Column></SetEntry>\n"
    "<SetEntry table=\"domain_alias\" row=\"2\"><Column name=\"domain\">2</Column>"
    "<Column name=\"name\">b.example</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column name=\"domain\">2"
    "</Column><Column name=\"type\">extensions</Column><Column name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column name=\"domain\">"
    "2</Column><Column name=\"name\">100</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">bpass</Column></SetEntry>\n"
    "<SetEntry table=\"trunks\" row=\"9\"><Column name=\"name\">btrunk</Column>"
    "<Column name=\"domain\">2</Column></SetEntry>\n";

class soap_daemon : public ::testing::Test {
protected:
  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* program : {"curl", "xmllint", "python3"})
      if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
};


// The provider of the click-to-dial tests: a sipp UAS on `port`, in a thread of its own, that
// answers one call and waits for its BYE.
class provider_uas {
public:
  int status = -1;
  provider_uas(exchange const& pbx, int port)
      : command(softphone_test::provider_uas_command(pbx, port, "provider")),
        thread([this] { status = test_support::run_command(command); }) {
    EXPECT_TRUE(test_support::wait_for_port(port, false));
  }
  void join() { thread.join(); }

private:
  std::string command;
  std::thread thread;
};

// After a MakeCall from `phone` to 0301234: the phone rings and answers, then the provider gets
// the INVITE and acknowledges its own answer.
inline void answer_and_reach_provider(softphone& phone, exchange const& pbx) {
  bool rang = phone.wait_for("CALL_INCOMING", 15000);
  EXPECT_TRUE(rang) << pbx.log().substr(0, 6000);
  if (rang) phone.command("accept");
  EXPECT_TRUE(phone.wait_for("CALL_ESTABLISHED", 15000)) << phone.output().substr(0, 4000);
  std::string const trace_file = pbx.dir + "/provider.msg";
  EXPECT_TRUE(test_support::wait_for_text(trace_file, "INVITE sip:0301234@", 15000))
      << pbx.log().substr(0, 8000);
  EXPECT_TRUE(test_support::wait_for_text(trace_file, "ACK sip:", 10000));
}

}  // namespace soap_daemon_test
