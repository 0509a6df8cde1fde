// Call port dialogs against sipp, with the SIP threads of this program and a scripted stand-in
// for the control half answering over the bus: an incoming call that is challenged, rings, is
// answered with SDP and hung up; an incoming call cancelled before the control half answered;
// outgoing legs placed by StartDialog towards a sipp UAS (busy, redirect, reliable ringing with
// PRACK, an answer that crosses our CANCEL, re-INVITE hold and resume, REFER and INFO).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

bool udp_port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The control half of these calls: the policy of extension 200 (password secret200) and, for
// the state, ringing then the answer; calls whose Call-ID starts with "late" get an open policy,
// and only once their CANCEL has had time to arrive.
std::vector<std::string> answer_incoming(control_standin::event const& e) {
  std::string key = e.field("Call-ID");
  if (e.name == "GetDialogPolicy") {
    if (key.rfind("late", 0) == 0) {
      usleep(300 * 1000);
      return {command("SetDialogPolicy", field("CallID", key) + field("Found", "false"))};
    }
    return {command("SetDialogPolicy", field("CallID", key) + field("Found", "true") +
                                           field("Realm", "localhost") +
                                           field("Username", "200") +
                                           field("Password", "secret200"))};
  }
  if (e.name == "GetDialogState")
    return {command("SetDialogState", field("CallID", key) + field("StateCode", "180") +
                                          field("StateReason", "Ringing")),
            command("SetDialogState", field("CallID", key) + field("StateCode", "200") +
                                          field("StateReason", "Ok"))};
  return {};
}

// Waits (at most 10 s) until an event with this name has been seen for the key prefix.
bool wait_for_event(std::string const& name, std::string const& key_prefix) {
  for (int i = 0; i < 200; ++i) {
    for (auto const& e : control_standin::copy())
      if (e.name == name && e.field("Call-ID").rfind(key_prefix, 0) == 0) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::vector<std::string> names_for(std::string const& key_prefix) {
  std::vector<std::string> out;
  for (auto const& e : control_standin::copy())
    if (e.field("Call-ID").rfind(key_prefix, 0) == 0) out.push_back(e.name);
  return out;
}

bool all_ports_free() {
  for (int i = 0; i < 200; ++i) {
    {
      mutex_guard lock(srv_run_mutex);
      if (call_ports_in_use() == 0) return true;
    }
    usleep(50 * 1000);
  }
  return false;
}

class dialog_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    control_standin::install();
  }

  // Runs a sipp scenario of tests/interop/data/dialog; its exit status.
  int sipp(std::string const& scenario, std::string const& arguments, std::string* errors) {
    std::string dir = test_support::scratch_dir("sipp_" + scenario);
    std::string command = "timeout 40 sipp -sf " +
                          test_support::source_path("interop/data/dialog/" + scenario) +
                          " -i 127.0.0.1 -m 1 -nostdin -timeout 30 -timeout_error -trace_err "
                          "-error_file " + dir + "/err.txt -trace_msg -message_file " + dir + "/messages.txt " + arguments +
                          " < /dev/null > /dev/null 2>&1";
    int status = test_support::run_command(command);
    *errors = test_support::read_file(dir + "/err.txt");
    return status;
  }

  int uac(std::string const& scenario, std::string const& call_id, std::string* errors) {
    return sipp(scenario,
                "-p " + std::to_string(sip_port + 1) + " -cid_str " + call_id + " 127.0.0.1:" +
                    std::to_string(sip_port),
                errors);
  }

  // Runs a UAS scenario in the background and places a leg to it with StartDialog; `steer`
  // then commands the leg while the UAS runs. The UAS's exit status.
  int outgoing(std::string const& scenario, std::string const& key, std::string const& extra,
               std::function<void()> const& steer, std::string* errors) {
    int uas_port = sip_port + 1;
    int status = -1;
    std::thread uas([&] { status = sipp(scenario, "-p " + std::to_string(uas_port), errors); });
    EXPECT_TRUE(test_support::wait_for_port(uas_port, false)) << "sipp did not bind its port";
    ctrl_send_envelope(str(
        command("StartDialog",
                field("CallID", key) + field("URI", "sip:200@127.0.0.1:" + std::to_string(uas_port)) +
                    field("From", "&lt;sip:100@127.0.0.1&gt;") +
                    field("To", "&lt;sip:200@127.0.0.1&gt;") + field("OutboundProxy", "") + extra)
            .c_str()));
    if (steer) steer();
    uas.join();
    return status;
  }

  static std::vector<std::string> fields_of(std::string const& name, std::string const& field_name,
                                            std::string const& key) {
    std::vector<std::string> out;
    for (auto const& e : control_standin::copy())
      if (e.name == name && e.field("Call-ID") == key) out.push_back(e.field(field_name.c_str()));
    return out;
  }
};

TEST_F(dialog_sipp, outgoing_leg_rings_reliably_is_answered_held_resumed_referred_and_hung_up) {
  control_standin::script = nullptr;
  std::string errors;
  std::string key = "out1@velmora#t1";
  EXPECT_EQ(outgoing("uas_call.xml", key, field("AnalyseDTMF", "true"), nullptr, &errors), 0)
      << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", key));
  EXPECT_EQ(fields_of("DialogResponse", "Code", key), (std::vector<std::string>{"180", "200"}));
  EXPECT_EQ(fields_of("DialogHold", "State", key),
            (std::vector<std::string>{"sendonly", "sendrecv"}));
  EXPECT_EQ(fields_of("DialogRefer", "ReferTo", key),
            (std::vector<std::string>{"<sip:300@127.0.0.1>"}));
  EXPECT_EQ(fields_of("DialogDTMF", "DTMF", key), (std::vector<std::string>{"5"}));
  EXPECT_EQ(names_for(key).back(), "DialogEND");
  EXPECT_TRUE(all_ports_free());
}

TEST_F(dialog_sipp, outgoing_leg_to_a_busy_peer_is_reported_and_released) {
  std::string errors, key = "out2@velmora#t2";
  EXPECT_EQ(outgoing("uas_busy.xml", key, "", nullptr, &errors), 0) << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", key));
  EXPECT_EQ(names_for(key), (std::vector<std::string>{"DialogResponse", "DialogEND"}));
  EXPECT_EQ(fields_of("DialogResponse", "Code", key), (std::vector<std::string>{"486"}));
  EXPECT_TRUE(all_ports_free());
}

TEST_F(dialog_sipp, outgoing_leg_follows_a_redirect_and_hangs_up_on_command) {
  std::string errors, key = "out3@velmora#t3";
  auto hang_up = [&] {
    if (!wait_for_event("DialogResponse", key)) return;
    ctrl_send_envelope(str(command("SetDialogState", field("CallID", key) +
                                                         field("StateCode", "486") +
                                                         field("StateReason", "Busy Here"))
                               .c_str()));
  };
  EXPECT_EQ(outgoing("uas_redirect.xml", key, field("AcceptRedirect", "true"), hang_up, &errors), 0)
      << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", key));
  // The redirect itself is not reported.
  EXPECT_EQ(fields_of("DialogResponse", "Code", key), (std::vector<std::string>{"200"}));
  EXPECT_TRUE(all_ports_free());
}

TEST_F(dialog_sipp, answer_crossing_our_cancel_is_acknowledged_and_hung_up_unreported) {
  std::string errors, key = "out4@velmora#t4";
  auto cancel = [&] {
    if (!wait_for_event("DialogResponse", key)) return;
    ctrl_send_envelope(str(command("SetDialogState", field("CallID", key) +
                                                         field("StateCode", "1487") +
                                                         field("StateReason", "Request Terminated"))
                               .c_str()));
  };
  EXPECT_EQ(outgoing("uas_crossing.xml", key, "", cancel, &errors), 0) << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", key));
  EXPECT_EQ(fields_of("DialogResponse", "Code", key), (std::vector<std::string>{"180"}));
  EXPECT_TRUE(all_ports_free());
}

TEST_F(dialog_sipp, incoming_call_is_challenged_rings_is_answered_and_hung_up) {
  control_standin::script = answer_incoming;
  std::string errors;
  EXPECT_EQ(uac("uac_call.xml", "call1@sipp", &errors), 0) << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", "call1@sipp"));
  std::vector<std::string> names = names_for("call1@sipp");
  EXPECT_EQ(names, (std::vector<std::string>{"GetDialogPolicy", "GetDialogState", "JitterReport",
                                             "DialogHangup", "DialogEND"}));
  EXPECT_TRUE(all_ports_free());
}

TEST_F(dialog_sipp, invite_cancelled_before_the_policy_gets_200_and_487_and_frees_the_port) {
  control_standin::script = answer_incoming;
  std::string errors;
  EXPECT_EQ(uac("uac_cancel.xml", "late1@sipp", &errors), 0) << errors;
  EXPECT_TRUE(wait_for_event("DialogEND", "late1@sipp"));
  std::vector<std::string> names = names_for("late1@sipp");
  EXPECT_EQ(names, (std::vector<std::string>{"GetDialogPolicy", "GetDialogState", "DialogHangup",
                                             "DialogEND"}));
  EXPECT_TRUE(all_ports_free());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // This program's ports: the SIP port and sipp's port after it, in 27000-27999.
  sip_port = 27000 + (::getpid() * 13) % 900;
  for (int tries = 0; tries < 100 && !(udp_port_free(sip_port) && udp_port_free(sip_port + 1));
       tries++)
    sip_port = sip_port >= 27990 ? 27000 : sip_port + 2;
  return dialog_runner::run_tests(sip_port, 33000);
}
