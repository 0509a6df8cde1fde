// The running exchange's SNMP objects read by Debian's snmpget: every object of the agent, the
// per-trunk objects from a trunk row on disk, and noSuchName for a trunk that does not exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using test_support::spawn_velmora;
using test_support::velmora_binary;

// Runs snmpget until the agent answers (at most about 20 s while the daemon starts).
int snmpget(int port, std::string const& oids, std::string* out) {
  // With -r 0 and -t 1 one run sends a single request and waits one second for it, so the retrying
  // is left to the loop below. -On prints object names as numbers, the form the tests search for,
  // and 2>&1 brings the "Timeout" message into *out.
  std::string command =
      "snmpget -v1 -c services-test -t 1 -r 0 -On 127.0.0.1:" + std::to_string(port) + " " + oids +
      " 2>&1";
  int rc = -1;
  // There is no sleep: an unanswered request already takes its second. Any other outcome ends the
  // loop, an SNMP error too, so the status returned can be non-zero although the agent answered.
  for (int i = 0; i < 20; i++) {
    rc = test_support::run_command(command, out);
    if (out->find("Timeout") == std::string::npos) break;
  }
  return rc;
}

TEST(system_services_binary, snmpget_reads_every_object) {
  if (velmora_binary().empty() || ::access(velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("snmpget")) GTEST_SKIP() << "snmpget is not installed";
  int snmp = test_support::free_port(), https = test_support::free_port();
  int http = test_support::free_port();
  std::string dir = test_support::scratch_dir("snmp");
  test_support::write_file(dir + "/pbx.xml",
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>"
                           "<ip_https_port>" +
                               std::to_string(https) +
                               "</ip_https_port><ip_tftp_port></ip_tftp_port>"
                               "<ip_snmp_port>127.0.0.1:" +
                               std::to_string(snmp) +
                               "</ip_snmp_port>"
                               "<ip_snmp_community>services-test</ip_snmp_community>"
                               "<snmp_trusted_ip>localhost</snmp_trusted_ip><sys_name>services</"
                               "sys_name></pbx-config>\n");
  test_support::write_file(
      dir + "/server_certificate.pem",
      test_support::read_file(test_support::source_path("interop/data/daemon_server.pem")));
  ASSERT_EQ(::mkdir((dir + "/trunks").c_str(), 0755), 0);
  // The file's number is the trunk's index: 3.xml is read back below as the objects ending in
  // .14.3 and .15.3. The row is on disk before the daemon is started.
  test_support::write_file(dir + "/trunks/3.xml",
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                           "<row><name>carrier</name><type>register</type></row>");
  pid_t pid = spawn_velmora({"--no-daemon", "--dir", dir, "--http-port", std::to_string(http)},
                            dir + "/stderr.txt");

  std::string oids;
  for (int n = 1; n <= 16; n++) {
    // Objects 14 and 15 exist once per trunk and end in the trunk's index; the others are single
    // values and end in .0.
    if (n == 14 || n == 15)
      oids += " .1.3.6.1.4.1.58213.1." + std::to_string(n) + ".3";
    else
      oids += " .1.3.6.1.4.1.58213.1." + std::to_string(n) + ".0";
  }
  std::string out;
  // All 16 objects go into one request. An SNMPv1 get fails as a whole when one name is unknown,
  // so status 0 already means that each of them exists.
  EXPECT_EQ(snmpget(snmp, oids, &out), 0) << out;
  for (int n = 1; n <= 16; n++) {
    std::string name =
        ".1.3.6.1.4.1.58213.1." + std::to_string(n) + (n == 14 || n == 15 ? ".3" : ".0");
    EXPECT_NE(out.find(name + " = INTEGER: "), std::string::npos) << name << "\n" << out;
  }
  EXPECT_NE(out.find(".1.3.6.1.4.1.58213.1.1.0 = INTEGER: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(".1.3.6.1.4.1.58213.1.14.3 = INTEGER: 0\n"), std::string::npos) << out;
  // Uptime counts from the end of start-up, not from 1970.
  size_t at = out.find(".1.3.6.1.4.1.58213.1.16.0 = INTEGER: ");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 37 characters long, so the number starts at at + 37; atol stops at the
  // line end.
  EXPECT_LT(std::atol(out.c_str() + at + 37), 600) << out;

  // A trunk that does not exist is no object: noSuchName with its index (RFC 1157 4.1.2).
  EXPECT_NE(snmpget(snmp, ".1.3.6.1.4.1.58213.1.1.0 .1.3.6.1.4.1.58213.1.14.99", &out), 0);
  // The first object of this request exists, so the error must single out the second one.
  EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed object: .1.3.6.1.4.1.58213.1.14.99"), std::string::npos) << out;

  test_support::stop_velmora(pid);
}

}  // namespace
