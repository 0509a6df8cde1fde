// Call port dialogs with a real softphone: baresip calls in (challenged, then answered with
// SDP, then hung up by baresip), and baresip with auto-answer takes an outgoing leg placed by
// StartDialog, which the exchange then ends. The SIP threads run in this program; a scripted
// stand-in answers for the control half over the bus.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_table.h"
#include "callport/control_standin.h"
#include "codecs/codec_registry.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "support/test_support.h"
#include "tests/interop/dialog_runner.h"

namespace {

int sip_port = 0;

using control_standin::command;
using control_standin::field;

// Extension 200 with password secret200 calls; it is answered at once. An answered outgoing
// leg is told so, as call control does when it connects a leg.
std::vector<std::string> control(control_standin::event const& e) {
  std::string key = e.field("Call-ID");
  if (e.name == "GetDialogPolicy")
    return {command("SetDialogPolicy", field("CallID", key) + field("Found", "true") +
                                           field("Realm", "localhost") + field("Username", "200") +
                                           field("Password", "secret200"))};
  if (e.name == "GetDialogState")
    return {command("SetDialogState", field("CallID", key) + field("StateCode", "180") +
                                          field("StateReason", "Ringing")),
            command("SetDialogState", field("CallID", key) + field("StateCode", "200") +
                                          field("StateReason", "Ok"))};
  if (e.name == "DialogResponse" && e.field("Code") == "200" && e.field("Method") == "INVITE")
    return {command("SetDialogState", field("CallID", key) + field("StateCode", "200") +
                                          field("StateReason", "Ok"))};
  return {};
}

bool wait_for(std::string const& name, std::string const& key_part, int tenths = 150) {
  for (int i = 0; i < tenths; ++i) {
    for (auto const& e : control_standin::copy())
      if (e.name == name && e.field("Call-ID").find(key_part) != std::string::npos) return true;
    usleep(100 * 1000);
  }
  return false;
}

std::string first_key(std::string const& name) {
  for (auto const& e : control_standin::copy())
    if (e.name == name) return e.field("Call-ID");
  return "";
}

class dialog_baresip : public ::testing::Test {
protected:
  std::string dir;
  int listen_port = 0;

  void SetUp() override {
    if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
    control_standin::install();
    control_standin::script = control;
    dir = test_support::scratch_dir("dialog_baresip");
    // baresip listens for SIP on the port (UDP, TCP) and for TLS on the next one.
    listen_port = test_support::free_port_pair_in(28500, 28999);
    test_support::write_file(dir + "/config",
                             "sip_listen 127.0.0.1:" + std::to_string(listen_port) +
                                 "\nmodule_path /usr/lib/baresip/modules\n"
                                 "module_app account.so\nmodule_app menu.so\nmodule g711.so\n"
                                 "audio_player aubridge,nil\naudio_source aubridge,nil\n" +
                                 test_support::baresip_rtp_ports);
  }

  // Runs baresip for `seconds` with one account line and start commands; its output.
  std::string baresip(std::string const& account, std::string const& commands, int seconds) {
    test_support::write_file(dir + "/accounts", account + "\n");
    std::string out;
    test_support::run_command("timeout " + std::to_string(seconds + 10) + " baresip -f " + dir +
                                  " -s " + commands + " -t " + std::to_string(seconds) +
                                  " </dev/null 2>&1",
                              &out);
    test_support::write_file(dir + "/out.txt", out);
    return out;
  }
};

TEST_F(dialog_baresip, baresip_calls_in_is_challenged_answered_and_hangs_up) {
  std::string target = "sip:100@127.0.0.1:" + std::to_string(sip_port);
  std::string out = baresip("<sip:200@localhost>;auth_pass=secret200;regint=0;outbound=\"sip:127.0.0.1:" +
                                std::to_string(sip_port) + "\"",
                            "-e \"/dial " + target + "\"", 4);
  EXPECT_NE(out.find("SIP/2.0 401"), std::string::npos) << out;
  EXPECT_NE(out.find("SIP/2.0 200 Ok"), std::string::npos) << out;
  std::string key = first_key("GetDialogPolicy");
  ASSERT_FALSE(key.empty()) << out;
  EXPECT_TRUE(wait_for("DialogEND", key));
  std::vector<std::string> names;
  for (auto const& e : control_standin::copy())
    if (e.field("Call-ID") == key) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"GetDialogPolicy", "GetDialogState", "JitterReport",
                                             "DialogHangup", "DialogEND"}))
      << out;
}

TEST_F(dialog_baresip, baresip_answers_an_outgoing_leg_that_the_exchange_ends) {
  std::string key = "bare1@velmora#t1";
  std::thread phone([&] {
    std::string out = baresip("<sip:300@127.0.0.1>;regint=0;answermode=auto", "", 5);
    test_support::write_file(dir + "/phone.txt", out);
  });
  usleep(1000 * 1000);  // lets baresip open its port
  ctrl_send_envelope(str(command("StartDialog",
                                 field("CallID", key) +
                                     field("URI", "sip:300@127.0.0.1:" + std::to_string(listen_port)) +
                                     field("From", "&lt;sip:100@127.0.0.1&gt;") +
                                     field("To", "&lt;sip:300@127.0.0.1&gt;"))
                             .c_str()));
  bool answered = false;
  for (int i = 0; i < 80 && !answered; ++i) {
    for (auto const& e : control_standin::copy())
      answered |= e.name == "DialogResponse" && e.field("Code") == "200";
    if (!answered) usleep(100 * 1000);
  }
  EXPECT_TRUE(answered) << test_support::read_file(dir + "/out.txt");
  ctrl_send_envelope(str(command("SetDialogState", field("CallID", key) + field("StateCode", "486") +
                                                       field("StateReason", "Busy Here"))
                             .c_str()));
  EXPECT_TRUE(wait_for("DialogEND", key));
  phone.join();
  std::string out = test_support::read_file(dir + "/phone.txt");
  EXPECT_NE(out.find("BYE sip:"), std::string::npos) << out;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sip_port = test_support::free_port_in(28000, 28499);
  return dialog_runner::run_tests(sip_port, 34000);
}
