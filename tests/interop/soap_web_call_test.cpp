// MakeCall and ClearCall through the web interface's AJAX action "csta": curl logs in as
// extension 100, baresip (100) rings and answers, the sipp provider gets the INVITE, another
// user's phone cannot be named, and the user's ClearCall ends both legs.
#include <thread>

#include "tests/interop/soap_daemon.h"

namespace {

using namespace soap_daemon_test;

// The logged-in user's own MakeCall through the web interface's AJAX action "csta": curl logs in
// as extension 100 with its cookie jar and the page's form token.
TEST_F(soap_daemon, make_call_through_the_web_interface) {
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int const provider = test_support::free_port_in(31500, 31999);
  exchange pbx;
  ASSERT_TRUE(pbx.start("soap_ajax_call", "",
                        softphone_test::provider_trunk_rows(provider) +
                            "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">"
                            "web100</Column></SetEntry>\n"))
      << pbx.log().substr(0, 3000);
  std::string const base = "http://127.0.0.1:" + std::to_string(pbx.http) + "/";
  std::string const curl = "curl -s -m 20 -c " + pbx.dir + "/jar -b " + pbx.dir + "/jar ";
  std::string page;
  test_support::run_command(curl + "'" + base + "login.htm'", &page);
  std::string token = between(page, "name=\"form_token\" value=\"", "\"");
  test_support::run_command(curl + "-L '" + base + "login.htm?login=1&login_account=100&"
                                "login_password=web100&login_type=user&form_token=" + token + "'",
                            &page);
  token = between(page, "logout.htm?form_token=", "\"");
  ASSERT_FALSE(token.empty()) << page.substr(0, 3000);

  softphone alice;
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  provider_uas uas(pbx, provider);
  auto ajax = [&](std::string const& cmd, std::string const& document) {
    test_support::write_file(pbx.dir + "/ajax.xml", envelope(document));
    std::string out;
    test_support::run_command(curl + "-X POST -H 'X-Form-Token: " + token + "' -H 'Content-Type: "
                              "text/plain' --data-binary @" + pbx.dir + "/ajax.xml '" + base +
                              "ajax.htm?action=csta&cmd=" + cmd + "'", &out);
    return out;
  };
  std::string made = ajax("MakeCall", "<MakeCall><callingDevice>sip:100@localhost</callingDevice>"
                                      "<calledDirectoryNumber>sip:0301234@localhost"
                                      "</calledDirectoryNumber></MakeCall>");
  std::string const call = between(made, "<callID>", "</callID>");
  EXPECT_FALSE(call.empty()) << made;
  answer_and_reach_provider(alice, pbx);
  // Another user's phone cannot be named; the own call can be cleared.
  EXPECT_EQ(ajax("MakeCall", "<MakeCall><callingDevice>sip:101@localhost</callingDevice></MakeCall>")
                .find("<callID>"),
            std::string::npos);
  std::string cleared = ajax("ClearCall", "<ClearCall><callToBeCleared><callID>" + call +
                                              "</callID><deviceID>sip:100@localhost</deviceID>"
                                              "</callToBeCleared></ClearCall>");
  EXPECT_NE(cleared.find("ClearCallResponse"), std::string::npos) << cleared;
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", 15000));
  uas.join();
  EXPECT_EQ(uas.status, 0) << test_support::read_file(pbx.dir + "/provider.err");
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
