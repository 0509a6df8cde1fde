// What a provider sees of a call an extension places over its trunk: a sipp UAS checks the
// Request-URI, From, To and P-Asserted-Identity with regular expressions, for trunks of two
// number styles ("noplus" in a German domain, "nanpa" in a North American one), the caller's
// presented number coming from the trunk's `remote_party` entry; and the advice of charge of a
// call over a rated trunk.
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

struct trunk_style_case {
  char const* glob;
  char const* country;
  char const* area;
  char const* remote_party;
  char const* dialled;
  // Regular expressions (sipp's POSIX extended syntax); "@PORT@" stands for the provider's port.
  char const* request_uri;
  char const* from;
  char const* to;
  char const* identity;
};

std::string replaced(std::string text, std::string const& name, std::string const& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

std::string xml_escaped(std::string const& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string rows_for(trunk_style_case const& c, int provider) {
  using softphone_test::column;
  return softphone_test::provider_trunk_rows(
      provider, column("glob", c.glob) + column("remote_party", c.remote_party),
      column("default_dialplan", "1") + column("country_code", c.country) +
          column("area_code", c.area));
}

TEST(trunk_leg_checks, the_provider_sees_the_numbers_in_the_trunks_style) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  trunk_style_case const cases[] = {
      // Berlin, national 030 1234567: "49" and the number without "+"; extension 100 shows
      // the number its own entry names.
      {"noplus", "49", "30", "100:0309876", "0301234567",
       "sip:49301234567@127\\.0\\.0\\.1:@PORT@;user=phone",
       "^ *<sip:49309876@localhost;user=phone>;tag=",
       "^ *<sip:49301234567@127\\.0\\.0\\.1:@PORT@;user=phone>",
       "^ *<sip:49309876@localhost;user=phone>"},
      // New York dialling 1 415 555 0123: ten digits without the leading 1; every account
      // shows the trunk's main number.
      {"nanpa", "1", "212", "*:2125550199", "14155550123",
       "sip:4155550123@127\\.0\\.0\\.1:@PORT@;user=phone",
       "^ *<sip:2125550199@localhost;user=phone>;tag=",
       "^ *<sip:4155550123@127\\.0\\.0\\.1:@PORT@;user=phone>",
       "^ *<sip:2125550199@localhost;user=phone>"},
  };
  std::string const scenario_template =
      test_support::read_file(test_support::source_path("interop/data/trunk_checking_uas.xml"));
  ASSERT_FALSE(scenario_template.empty());
  for (trunk_style_case const& c : cases) {
    SCOPED_TRACE(c.glob);
    int const provider = test_support::free_port_in(31500, 31999);
    exchange pbx;
    ASSERT_TRUE(pbx.start(std::string("trunk_leg_checks_") + c.glob, "", rows_for(c, provider)))
        << pbx.log().substr(0, 3000);
    std::string scenario = scenario_template;
    std::string const port = std::to_string(provider);
    scenario = replaced(scenario, "@RURI@", xml_escaped(replaced(c.request_uri, "@PORT@", port)));
    scenario = replaced(scenario, "@FROM@", xml_escaped(replaced(c.from, "@PORT@", port)));
    scenario = replaced(scenario, "@TO@", xml_escaped(replaced(c.to, "@PORT@", port)));
    scenario = replaced(scenario, "@IDENTITY@", xml_escaped(replaced(c.identity, "@PORT@", port)));
    std::string const scenario_file = pbx.dir + "/provider.xml";
    test_support::write_file(scenario_file, scenario);
    softphone alice;
    ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
    std::string const messages = pbx.dir + "/provider.msg";
    std::string const errors = pbx.dir + "/provider.err";
    std::string const command =
        "timeout 40 sipp -sf " + scenario_file + " -i 127.0.0.1 -p " + port +
        " -m 1 -nostdin -timeout 30 -timeout_error -trace_msg -message_file " + messages +
        " -trace_err -error_file " + errors + " < /dev/null > /dev/null 2>&1";
    int status = -1;
    std::thread uas([&] { status = test_support::run_command(command); });
    bool const ready = test_support::wait_for_port(provider, false, 10000);
    EXPECT_TRUE(ready);
    if (ready) alice.command("dial", c.dialled);
    bool const established = alice.wait_for("CALL_ESTABLISHED", 15000);
    if (established) alice.command("hangup");
    uas.join();
    std::string const trace = test_support::read_file(messages);
    EXPECT_TRUE(established) << alice.output().substr(0, 4000) << pbx.log().substr(0, 6000);
    EXPECT_EQ(status, 0) << test_support::read_file(errors) << trace.substr(0, 6000);
  }
}

// A rated trunk: the rates table prices every number on the trunk at 0.10 a minute, the caller
// has a credit of 5.00. When the provider answers, the first period is paid in advance and the
// advice of charge goes to the caller's phone on its own dialog: baresip's SIP trace shows the
// INFO with the AOC header, the provider's trace shows no INFO, and the stored credit is 4.90.
TEST(trunk_leg_checks, a_rated_call_advises_the_charge_to_the_calling_phone) {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no binary";
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int const provider = test_support::free_port_in(31500, 31999);
  trunk_style_case const plain = {"noplus", "49", "30", "", "", "", "", "", ""};
  std::string const rows =
      rows_for(plain, provider) +
      "<SetEntry table=\"rates\" row=\"1\"><Column name=\"trunk\">1</Column>"
      "<Column name=\"name\">Everywhere</Column><Column name=\"prefix\">*</Column>"
      "<Column name=\"price\">0.10</Column><Column name=\"period\">60</Column></SetEntry>\n"
      "<SetEntry table=\"users\" row=\"1\"><Column name=\"alias\">1</Column>"
      "<Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
      "<Column name=\"id\">1</Column><Column name=\"credit\">5.00</Column></SetEntry>\n";
  exchange pbx;
  ASSERT_TRUE(pbx.start("trunk_leg_checks_aoc", "", rows)) << pbx.log().substr(0, 3000);
  softphone alice;
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  std::string const messages = pbx.dir + "/provider.msg";
  std::string const command =
      "timeout 40 sipp -sn uas -i 127.0.0.1 -p " + std::to_string(provider) +
      " -m 1 -nostdin -timeout 30 -timeout_error -trace_msg -message_file " + messages +
      " < /dev/null > /dev/null 2>&1";
  int status = -1;
  std::thread uas([&] { status = test_support::run_command(command); });
  bool const ready = test_support::wait_for_port(provider, false, 10000);
  EXPECT_TRUE(ready);
  if (ready) alice.command("dial", "0301234567");
  bool const established = alice.wait_for("CALL_ESTABLISHED", 15000);
  std::string const advice = "AOC: charging;type=active;charging-info=currency;amount=10;"
                             "multiplier=0.01";
  // baresip writes every SIP message it receives to its output.
  bool advised = false;
  for (int i = 0; established && i < 100 && !advised; i++) {
    advised = alice.output().find(advice) != std::string::npos;
    if (!advised) ::usleep(100000);
  }
  if (established) alice.command("hangup");
  uas.join();
  std::string const trace = test_support::read_file(messages);
  EXPECT_TRUE(established) << alice.output().substr(0, 4000) << pbx.log().substr(0, 6000);
  EXPECT_TRUE(advised) << alice.output() << pbx.log().substr(0, 8000);
  EXPECT_EQ(status, 0) << trace.substr(0, 6000);
  EXPECT_NE(trace.find("INVITE sip:49301234567@"), std::string::npos) << trace.substr(0, 6000);
  EXPECT_EQ(trace.find("INFO sip:"), std::string::npos) << trace.substr(0, 6000);
  EXPECT_NE(test_support::read_file(pbx.dir + "/users/1.xml").find("<credit>4.90</credit>"),
            std::string::npos)
      << test_support::read_file(pbx.dir + "/users/1.xml");
}

}  // namespace
