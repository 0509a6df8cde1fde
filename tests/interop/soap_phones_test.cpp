// SOAP and CSTA with phones: baresip registers with an extension SOAP created and sipp no
// longer after it was deleted; a sipp phone receives the check-sync NOTIFY; MakeCall rings
// baresip, which answers, before the sipp provider gets the INVITE, and ClearCall ends both
// legs with a call record; a configuration MESSAGE from a phone registered over TLS names a
// document on python3's http.server, which the exchange fetches and applies.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/interop/soap_daemon.h"

namespace {

using namespace soap_daemon_test;

// Runs one extension through its whole life: create, register, delete, fail to register again. The
// password secret102 is the one sipp offers after the deletion, so a refusal there can't be put
// down to changed credentials.
TEST_F(soap_daemon, created_extension_registers_until_it_is_deleted) {
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("soap_accounts", "", second_domain_rows)) << pbx.log().substr(0, 3000);
  answer created = post(pbx, envelope("<CreateExtension><Extension>102</Extension><Domain>"
                                      "localhost</Domain><password>secret102</password>"
                                      "<first_name>Ann</first_name></CreateExtension>"));
  std::string account = between(created.body, "<Index>", "</Index>");
  EXPECT_NE(account, "0") << created.body;
  {
    // The block ends ann's lifetime before the deletion is posted, so the later registration
    // attempt by sipp is a fresh one.
    softphone ann;
    EXPECT_TRUE(ann.start(pbx, "102")) << ann.output().substr(0, 3000);
  }
  // The tag is a lower-case <domain> here, while CreateExtension above takes <Domain>; the test
  // expects both spellings to work.
  answer deleted = post(pbx, envelope("<DeleteExtension><Extension>102</Extension><domain>localhost"
                                      "</domain></DeleteExtension>"));
  EXPECT_NE(deleted.body.find("<Ok>true</Ok>"), std::string::npos) << deleted.body;
  // The next REGISTER of 102 is refused: sipp's registration does not reach its 200.
  EXPECT_NE(test_support::run_command(softphone_test::sipp_command(
                pbx, "softphone_register.xml", test_support::free_port_in(31500, 31999),
                "-m 1 -s 102 -au 102 -ap secret102", "register_deleted", 10)),
            0);
  // Another tenant's extension of the same name is out of reach of a mistyped domain.
  answer typo = post(pbx, envelope("<DeleteExtension><Extension>100</Extension><domain>typo"
                                   "</domain></DeleteExtension>"));
  // Extension 100 does exist, but the domain "typo" does not match it. The answer must be false,
  // with no fallback to an extension 100 elsewhere, which the two user files read next confirm by
  // still having content.
  EXPECT_NE(typo.body.find("<Ok>false</Ok>"), std::string::npos) << typo.body;
  EXPECT_NE(test_support::read_file(pbx.dir + "/users/1.xml"), "");
  EXPECT_NE(test_support::read_file(pbx.dir + "/users/3.xml"), "");
}

TEST_F(soap_daemon, check_sync_reaches_the_registered_phone) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  exchange pbx;
  ASSERT_TRUE(pbx.start("soap_check_sync")) << pbx.log().substr(0, 3000);
  // One port serves two sipp runs in turn: the first registers 101 from it and ends after a single
  // call (-m 1), the second binds it again to receive the NOTIFY. A different port for the second
  // run would leave it waiting where the exchange sends nothing.
  int const phone = test_support::free_port_in(31500, 31999);
  EXPECT_EQ(test_support::run_command(softphone_test::sipp_command(
                pbx, "softphone_register.xml", phone, "-m 1 -s 101 -au 101 -ap secret101",
                "register", 15)),
            0)
      << test_support::read_file(pbx.dir + "/register.err");
  // Two limits apply: sipp gives up after 20 s and, through -timeout_error, exits with an error,
  // so a missing NOTIFY shows in status; the outer timeout of 40 s ends a sipp that hangs.
  std::string const uas = "timeout 40 sipp -sf " +
                          test_support::source_path("interop/data/soap/notify_uas.xml") +
                          " -i 127.0.0.1 -p " + std::to_string(phone) +
                          " -m 1 -nostdin -timeout 20 -timeout_error -trace_msg -message_file " +
                          pbx.dir + "/notify.msg < /dev/null > /dev/null 2>&1";
  int status = -1;
  // The thread writes status by reference, so status may be read only after join(). The checks in
  // between are EXPECT, not ASSERT: an early return would destroy a joinable std::thread, which
  // terminates the whole test program.
  std::thread receiver([&] { status = test_support::run_command(uas); });
  // The request is posted after this wait, so that sipp has its port open when the NOTIFY arrives.
  EXPECT_TRUE(test_support::wait_for_port(phone, false));
  answer a = post(pbx, envelope("<SetExtensionParameterRequest><Extension>101@localhost</Extension>"
                                "<Parameter>check-sync</Parameter></SetExtensionParameterRequest>"));
  EXPECT_NE(a.body.find("<Ok>true</Ok>"), std::string::npos) << a.body;
  receiver.join();
  std::string const trace = test_support::read_file(pbx.dir + "/notify.msg");
  EXPECT_EQ(status, 0) << trace.substr(0, 4000) << pbx.log().substr(0, 4000);
  EXPECT_NE(trace.find("Event: check-sync"), std::string::npos) << trace.substr(0, 4000);
}

TEST_F(soap_daemon, make_call_rings_the_phone_then_the_destination) {
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  // Chosen before the exchange starts, because the trunk row in its configuration must already
  // carry this port.
  int const provider = test_support::free_port_in(31500, 31999);
  exchange pbx;
  ASSERT_TRUE(pbx.start("soap_make_call", "", softphone_test::provider_trunk_rows(provider)))
      << pbx.log().substr(0, 3000);
  softphone alice;
  ASSERT_TRUE(alice.start(pbx, "100")) << alice.output().substr(0, 3000);
  provider_uas uas(pbx, provider);

  answer made = post(pbx, envelope("<MakeCall><callingDevice>sip:100@localhost</callingDevice>"
                                   "<calledDirectoryNumber>sip:0301234@localhost"
                                   "</calledDirectoryNumber></MakeCall>"));
  EXPECT_EQ(made.status, "200 Ok");
  EXPECT_EQ(xmllint(pbx, made.body), "");
  // This ID is the handle for ClearCall below; if it were empty, that request would name no call.
  std::string const call = between(made.body, "<callID>", "</callID>");
  EXPECT_FALSE(call.empty()) << made.body;
  answer_and_reach_provider(alice, pbx);
  // Here callToBeCleared holds the bare ID as text, while the web interface test nests callID and
  // deviceID elements in it.
  answer cleared = post(pbx, envelope("<ClearCall><callToBeCleared>" + call +
                                      "</callToBeCleared></ClearCall>"));
  EXPECT_EQ(cleared.status, "200 Ok") << cleared.body;
  EXPECT_EQ(xmllint(pbx, cleared.body), "");
  EXPECT_TRUE(alice.wait_for("CALL_CLOSED", 15000));
  uas.join();
  EXPECT_EQ(uas.status, 0) << test_support::read_file(pbx.dir + "/provider.err");
  bool recorded = false;
  // The record may reach the disk after the phone has reported the close, so poll up to 100 times
  // 100 ms, about 10 s.
  for (int i = 0; i < 100 && !recorded; i++) {
    recorded = !pbx.call_records().empty();
    if (!recorded) ::usleep(100000);
  }
  EXPECT_TRUE(recorded);
  // An unknown device starts nothing.
  answer unknown = post(pbx, envelope("<MakeCall><callingDevice>sip:999@localhost</callingDevice>"
                                      "</MakeCall>"));
  EXPECT_EQ(unknown.status, "500 invalidDeviceID");
  // An error answer must satisfy xmllint just as a successful one does.
  EXPECT_EQ(xmllint(pbx, unknown.body), "");
  EXPECT_TRUE(pbx.call_ports_released());
}

TEST_F(soap_daemon, configuration_message_applies_the_named_document) {
  int const web = test_support::free_port_in(31500, 31999);
  std::string const served = test_support::scratch_dir("soap_config_served");
  // The document mixes one setting, three directory deletions (one relative, one absolute, one
  // climbing out with ..) and one table row. The c: prefix is declared on the SetEntry element
  // itself.
  test_support::write_file(
      served + "/config.xml",
      "<?xml version=\"1.0\"?><Config><setsetting name=\"SYS_NAME\">from the server"
      "</setsetting><DeleteDirectory>recordings</DeleteDirectory><DeleteDirectory>/tmp"
      "</DeleteDirectory><DeleteDirectory>../outside</DeleteDirectory><c:SetEntry xmlns:c=\"u\" "
      "table=\"adrbook\" row=\"7\"><c:Column name=\"number\">4711</c:Column></c:SetEntry></Config>");
  // The child becomes the web server. If exec fails it leaves through _exit, which skips the exit
  // handlers and buffered output copied from the test process; the parent then notices that
  // nothing listens on the port.
  pid_t server = ::fork();
  if (server == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("python3", "python3", "-m", "http.server", std::to_string(web).c_str(), "--bind",
             "127.0.0.1", "--directory", served.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  exchange pbx;
  // The result is kept instead of asserted, since returning here would leave the python3 server
  // running. The ASSERTs on started and listening follow once the server has been stopped and
  // reaped.
  bool started = pbx.start("soap_config_message", "<message_management>true</message_management>",
                           "", {{"recordings/a.wav", "x"}, {"recordings/sub/b.wav", "x"},
                                {"recordings/.keep/c.wav", "x"}});
  bool listening = test_support::wait_for_port(web, true);
  std::string out;
  if (started && listening)
    test_support::run_command("timeout 20 python3 " +
                                  test_support::source_path("interop/data/soap/config_message.py") +
                                  " " + std::to_string(pbx.tls) + " 100 secret100 http://127.0.0.1:" +
                                  std::to_string(web) + "/config.xml 2>&1",
                              &out);
  // The document's address book and settings are stored one after the other: wait for both.
  bool applied = false, configured = false;
  // Waits up to about 10 s, and not at all if the exchange did not start. Both files are read
  // afresh in each round.
  for (int i = 0; i < 100 && !(applied && configured) && started; i++) {
    applied = test_support::read_file(pbx.dir + "/adrbook/7.xml").find("4711") != std::string::npos;
    configured =
        test_support::read_file(pbx.dir + "/pbx.xml").find("from the server") != std::string::npos;
    if (!(applied && configured)) ::usleep(100000);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(started) << pbx.log().substr(0, 3000);
  ASSERT_TRUE(listening);
  EXPECT_NE(out.find("REGISTER 200"), std::string::npos) << out;
  EXPECT_NE(out.find("MESSAGE 200"), std::string::npos) << out;
  EXPECT_TRUE(applied) << out << pbx.log().substr(0, 8000);
  EXPECT_TRUE(configured);
  // Each recording was seeded with "x", so an empty read means its content is gone, in the
  // subdirectory as well.
  EXPECT_EQ(test_support::read_file(pbx.dir + "/recordings/a.wav"), "");
  EXPECT_EQ(test_support::read_file(pbx.dir + "/recordings/sub/b.wav"), "");
  // The deletion spares the dot-named directory inside recordings, so c.wav keeps its "x".
  EXPECT_EQ(test_support::read_file(pbx.dir + "/recordings/.keep/c.wav"), "x");
}

}  // namespace
