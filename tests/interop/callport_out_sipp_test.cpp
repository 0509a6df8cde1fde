// An outgoing call port against a sipp UAS over UDP: the UAS checks with regular expressions the
// INVITE's header order and fixed texts, its SDP offer, the PRACK of a reliable 180, the ACK of
// the 200, an INFO DTMF, an UPDATE with a new offer and the BYE with its statistics headers;
// and a CANCEL of a ringing call, "completed elsewhere", with the ACK of its 487.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "callport/call_port_dispatch.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_routing.h"
#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "media/sdp_media.h"
#include "net/network_config.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "support/test_support.h"
#include "tests/interop/sip_transport_runner.h"

namespace {

// Responses that reached the dispatch, guarded by srv_run_mutex.
std::vector<sip_message> responses;

// Installed by main as the hook for incoming responses. The copy is stored first because
// travel_backward() gets the message by non-const reference and could change it.
void record_then_dispatch(sip_message& response) {
  responses.push_back(response);
  travel_backward(response);
}

// Waits (at most 10 s) until a response with this status and CSeq method has come up.
bool wait_for_response(int status, str const& method) {
  // The lock is released before each sleep, so the transport can deliver in between. A caller must
  // not hold srv_run_mutex here, or no response could be recorded.
  for (int i = 0; i < 200; i++) {
    {
      mutex_guard lock(srv_run_mutex);
      for (sip_message const& r : responses)
        if (r.status == status && r.cseq_method == method) return true;
    }
    usleep(50000);
  }
  return false;
}

// Chosen by main before the tests run; each test puts its UAS on the next port up.
int sip_port = 0;

// Binds and closes at once, so the answer holds only for that moment. If socket() fails, bind()
// fails as well and the port counts as taken.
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

// Has static lifetime because the lookup hook returns a pointer to it.
std::vector<ringtone_variant> const tones = {{"", false, "<http://pbx/internal.wav>"}};

TEST(callport_out_sipp, uas_checks_every_message_of_a_call) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int uas_port = sip_port + 1;
  std::string dir = test_support::scratch_dir("uas");
  // sipp gives up after 30 s with an error status, and the outer timeout ends it after 40 s, so
  // joining the thread cannot wait forever.
  std::string command = "timeout 40 sipp -sf " +
                        test_support::source_path("interop/data/callport_out_uas.xml") + " -p " +
                        std::to_string(uas_port) +
                        " -i 127.0.0.1 -m 1 -nostdin -timeout 30 -timeout_error -trace_err "
                        "-error_file " + dir + "/uas.err < /dev/null > /dev/null 2>&1";
  // Written by the thread and read only after join(). The start value of -1 cannot pass for
  // success.
  int status = -1;
  std::thread uas([&] { status = test_support::run_command(command); });
  EXPECT_TRUE(test_support::wait_for_port(uas_port, false)) << "sipp did not bind its port";
  int index = -1;
  {
    mutex_guard lock(srv_run_mutex);
    // Answers for the name set in alert_info below and returns null for others. The hook is
    // global, so the test clears it at the end.
    ringtone_lookup_hook = [](str const& name) -> std::vector<ringtone_variant> const* {
      return name == "internal" ? &tones : nullptr;
    };
    index = alloc_call_port("out-sipp-1", "ourtag");
    ASSERT_GE(index, 0);
    setup_call_port(index);
    call_port& port = call_ports[index];
    port.local.assign("\"Alice\" <sip:100@pbx.example>;tag=ourtag");
    port.remote.assign("<sip:service@pbx.example>");
    // Sends the requests to the UAS on loopback although the addresses in the headers name
    // pbx.example.
    port.set_outbound_proxy(str_format("sip:service@127.0.0.1:%d", uas_port), str(), str());
    port.identity = "<sip:100@pbx.example>";
    port.hide_identity = true;
    port.username = "alice";
    port.alert_info = "internal";
    port.diversion = "<sip:300@pbx.example>;reason=unconditional";
    port.related_call_id = "other-leg";
    port.picture = "http://pbx/alice.png";
    port.state_code = 100;
    // The offer is built in order before the INVITE goes out: codecs, shared codecs, then the
    // media description. Payload types 0 and 8 are PCMU and PCMA.
    set_codecs(index, "0 8", false);
    shared_codecs(index);
    write_sdp_media(index);
    port.send_invite();
  }
  // The transport hands the 200 up; the response handling has then sent the ACK.
  EXPECT_TRUE(wait_for_response(200, m_invite));
  {
    mutex_guard lock(srv_run_mutex);
    call_port& port = call_ports[index];
    // The remote address had no tag when the call was set up; this one came with the UAS's answer.
    EXPECT_EQ(port.remote.tag().left(3), "uas");
    // PCMU stood first in the offer, so A-law here shows that the answer's order decides.
    EXPECT_EQ(media_ports[index].send_codec, codec_alaw);  // the answer's first codec
    port.send_info_dtmf(11);
  }
  EXPECT_TRUE(wait_for_response(200, m_info));
  {
    // The 200 listed UPDATE: a new offer of the answered call goes as UPDATE.
    mutex_guard lock(srv_run_mutex);
    call_port& port = call_ports[index];
    EXPECT_TRUE(port.peer_supports_update);
    port.request_finished();
    // The test marks the call as answered by hand before it makes the new offer.
    port.state_code = 200;
    port.send_update();
  }
  EXPECT_TRUE(wait_for_response(200, m_update));
  {
    mutex_guard lock(srv_run_mutex);
    call_port& port = call_ports[index];
    port.request_finished();
    // The BYE needs the tag learned from the answer to belong to this dialog.
    port.send_bye(port.remote.tag());
  }
  EXPECT_TRUE(wait_for_response(200, m_bye));
  uas.join();
  // sipp exits with 0 only when its scenario went through, so a header that fails a check shows up
  // here, with sipp's error file as the message.
  EXPECT_EQ(status, 0) << test_support::read_file(dir + "/uas.err");
  mutex_guard lock(srv_run_mutex);
  // The port may already have been released after the BYE; the check under the lock avoids freeing
  // it twice.
  if (!call_ports[index].is_free()) free_call_port(index);
  ringtone_lookup_hook = nullptr;
}

TEST(callport_out_sipp, cancel_of_a_call_completed_elsewhere) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int uas_port = sip_port + 1;
  std::string dir = test_support::scratch_dir("cancel");
  std::string command = "timeout 40 sipp -sf " +
                        test_support::source_path("interop/data/callport_out_cancel_uas.xml") +
                        " -p " + std::to_string(uas_port) +
                        " -i 127.0.0.1 -m 1 -nostdin -timeout 30 -timeout_error -trace_err "
                        "-error_file " + dir + "/uas.err < /dev/null > /dev/null 2>&1";
  int status = -1;
  std::thread uas([&] { status = test_support::run_command(command); });
  EXPECT_TRUE(test_support::wait_for_port(uas_port, false)) << "sipp did not bind its port";
  int index = -1;
  {
    mutex_guard lock(srv_run_mutex);
    // The first test also recorded a 180 to an INVITE. Left in the list, it would end the wait
    // below at once, and the CANCEL would go out before this call rings.
    responses.clear();
    index = alloc_call_port("out-sipp-2", "ourtag");
    ASSERT_GE(index, 0);
    setup_call_port(index);
    call_port& port = call_ports[index];
    port.local.assign("<sip:100@pbx.example>;tag=ourtag");
    port.remote.assign("<sip:service@pbx.example>");
    port.set_outbound_proxy(str_format("sip:service@127.0.0.1:%d", uas_port), str(), str());
    port.state_code = 100;
    set_codecs(index, "0", false);
    shared_codecs(index);
    write_sdp_media(index);
    port.send_invite();
  }
  // A CANCEL may be sent only after a provisional response to the INVITE has arrived (RFC 3261
  // 9.1).
  EXPECT_TRUE(wait_for_response(180, m_invite));
  {
    mutex_guard lock(srv_run_mutex);
    call_port& port = call_ports[index];
    // Has to be set before send_cancel(), which builds the request.
    port.completed_elsewhere = true;
    port.send_cancel();
  }
  // The 487 ends the port after its ACK went out.
  EXPECT_TRUE(wait_for_response(487, m_invite));
  uas.join();
  EXPECT_EQ(status, 0) << test_support::read_file(dir + "/uas.err");
  mutex_guard lock(srv_run_mutex);
  // The slot could be free or hold another call by now. The key, call id and tag joined by "#",
  // shows that it is still this test's port.
  if (!call_ports[index].is_free() && call_ports[index].key == "out-sipp-2#ourtag")
    free_call_port(index);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // This program's ports: the SIP port and the UAS port after it, in 27000-27999.
  sip_port = 27000 + (::getpid() * 13) % 900;
  // Looks for two neighbouring free ports in steps of two, for at most 100 tries. With process id
  // 1000 the start is 27000 + 13000 % 900 = 27400; if 27400 or 27401 is taken, 27402 and 27403
  // come next. From 27990 on it wraps to 27000.
  for (int tries = 0; tries < 100 && !(udp_port_free(sip_port) && udp_port_free(sip_port + 1));
       tries++)
    sip_port = sip_port >= 27990 ? 27000 : sip_port + 2;
  // The settings are stored before the transport starts, so that it finds them.
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  store_setting(setting::app_user_agent, "velmora-PBX");
  store_setting(setting::port_begin, "33000");
  store_setting(setting::port_end, "33999");
  store_setting(setting::port_bind4, "127.0.0.1");
  system_ipv4 = true;
  system_ipv6 = false;
  // Registers more codecs than the calls offer; each test narrows the list with set_codecs().
  init_codecs("0 8 3 2 9 18");
  callport_register();
  media_register();
  // Set after callport_register(), so that registration cannot replace the recording wrapper.
  travel_backward_hook = record_then_dispatch;
  sip_transport_runner::start_and_wait();
  ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);
  return RUN_ALL_TESTS();
}
