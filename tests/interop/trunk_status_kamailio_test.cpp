// A trunk's registration status on the running exchange, with Kamailio as the provider's
// registrar: the trunks row shows the status and its detail once the trunk registers, and with
// the row's send_email "true" each change is mailed to the administrator (an aiosmtpd sink),
// the one when the provider stops answering included.
#include <signal.h>

#include <regex>

#include "tests/interop/dns_route_peer_process.h"
#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"

namespace {

using smtp_sink_test::smtp_sink;
using softphone_test::exchange;

class trunk_status_kamailio : public ::testing::Test {
protected:
  smtp_sink sink;
  exchange pbx;
  interop_test::peer_process kamailio;
  int kamailio_port = 0;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    if (!test_support::have_program("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    if (!smtp_sink::available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    std::string const dir = test_support::scratch_dir("trunk_status_kamailio_peers");
    ASSERT_TRUE(sink.start(dir));
    kamailio_port = test_support::free_port_in(45000, 45999);
    std::string const log = dir + "/kamailio.log";
    ASSERT_TRUE(kamailio.start({"kamailio", "-DD", "-E", "-m", "32", "-M", "8", "-Y", dir, "-f",
                                test_support::source_path("interop/data/trunk/kamailio.cfg"),
                                "-A", "LISTEN_ADDR=udp:127.0.0.1:" + std::to_string(kamailio_port)},
                               log));
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = kamailio.running() && test_support::read_file(log).find("Listening on") != std::string::npos;
      if (!up) ::usleep(100000);
    }
    if (!up) GTEST_SKIP() << "kamailio cannot start on loopback";
    // Trunk 7 registers account 4711 for 20 s (Kamailio's least), so it refreshes every 10 s.
    std::string const row =
        "<SetEntry table=\"trunks\" row=\"7\"><Column name=\"name\">carrier</Column>"
        "<Column name=\"domain\">1</Column><Column name=\"type\">register</Column>"
        "<Column name=\"reg_registrar\">127.0.0.1:" + std::to_string(kamailio_port) +
        "</Column><Column name=\"reg_account\">4711</Column>"
        "<Column name=\"reg_pass\">trunkpw</Column><Column name=\"expires\">20</Column>"
        "<Column name=\"send_email\">true</Column></SetEntry>\n";
    ASSERT_TRUE(pbx.start("trunk_status_kamailio", sink.settings(), row))
        << pbx.log().substr(0, 3000);
  }

  // The trunk row's cell on disk, entities decoded; empty when absent.
  std::string cell(char const* column) {
    std::string const text = test_support::read_file(pbx.dir + "/trunks/7.xml");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(std::string("<") + column + ">([^<]*)</" + column + ">")))
      return std::string();
    return exchange::decode(m[1]);
  }
  // The trunk-change mails received so far (the exchange mails other events too, its start).
  std::vector<std::string> trunk_mails() {
    std::vector<std::string> out;
    for (std::string const& m : sink.mails())
      if (m.find("Status change on trunk carrier") != std::string::npos) out.push_back(m);
    return out;
  }
  std::string wait_cell(char const* column, std::string const& value, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms && cell(column) != value; waited += 100)
      ::usleep(100000);
    return cell(column);
  }
};

TEST_F(trunk_status_kamailio, registration_shows_in_the_row_and_changes_are_mailed) {
  ASSERT_EQ(wait_cell("status", "200 OK", 20000), "200 OK") << pbx.log().substr(0, 6000);
  EXPECT_EQ(cell("minor"), "Refresh interval 10 seconds");
  EXPECT_NE(pbx.log().find("Trunk status carrier (7) changed to \"200 OK\""), std::string::npos);
  std::string mail = sink.wait_for("Subject: Status change on trunk carrier", 20000);
  EXPECT_NE(mail.find("Trunk carrier (7) changed to \"200 OK\""), std::string::npos) << mail;
  EXPECT_EQ(trunk_mails().size(), 1u);

  // The provider goes away: the next refresh fails, and that is mailed too.
  kamailio.stop();
  std::string status;
  for (int i = 0; i < 600; i++) {
    status = cell("status");
    if (!status.empty() && status != "200 OK") break;
    ::usleep(100000);
  }
  ASSERT_NE(status, "200 OK") << pbx.log().substr(0, 6000);
  for (int i = 0; i < 100 && trunk_mails().size() < 2; i++) ::usleep(100000);
  ASSERT_EQ(trunk_mails().size(), 2u);
  EXPECT_NE(trunk_mails()[1].find("changed to \"" + status + "\""), std::string::npos)
      << trunk_mails()[1];
}

}  // namespace
