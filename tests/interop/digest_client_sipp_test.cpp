// The client side of digest authentication against a sipp UAS: a call port's request is
// challenged with qop "auth,auth-int" and an opaque value; the transport answers the challenge
// through the call ports' hook, and the port's next request carries credentials at once with
// the nonce count counted up. sipp checks the form of each Authorization and verifies its
// response with the password.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "callport/call_port_dispatch.h"
#include "callport/call_port_table.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "support/test_support.h"
#include "tests/interop/sip_transport_runner.h"

namespace {

// Responses that reached the dispatch, guarded by srv_run_mutex.
std::vector<sip_message> responses;

void record_then_dispatch(sip_message& response) {
  responses.push_back(response);
  travel_backward(response);
}

size_t wait_for_responses(size_t count) {
  for (int i = 0; i < 200; i++) {
    {
      mutex_guard lock(srv_run_mutex);
      if (responses.size() >= count) return responses.size();
    }
    usleep(50000);
  }
  mutex_guard lock(srv_run_mutex);
  return responses.size();
}

int sip_port = 0;

// The first word of the UAS's verdict header.
std::string text_of_header(sip_message const& m) {
  str v = m.get_header("X-Auth-Valid").word(0, str::lws);
  return std::string(v.data(), size_t(v.length()));
}

// True when UDP port `port` on loopback can be bound now.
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

class digest_client_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  }
};

TEST_F(digest_client_sipp, qop_and_opaque_challenge_is_answered_and_counted_up) {
  int uas_port = sip_port + 1;
  std::string dir = test_support::scratch_dir("uas");
  std::string command = "timeout 30 sipp -sf " +
                        test_support::source_path("interop/data/callport_uas_challenge.xml") +
                        " -p " + std::to_string(uas_port) +
                        " -i 127.0.0.1 -m 1 -nostdin -timeout 20 -timeout_error -trace_err "
                        "-error_file " +
                        dir + "/uas.err < /dev/null > /dev/null 2>&1";
  int status = -1;
  std::thread uas([&] { status = test_support::run_command(command); });
  bool const listening = test_support::wait_for_port(uas_port, false);
  EXPECT_TRUE(listening) << "sipp did not bind its port";
  int index = -1;
  str uri = str_format("sip:service@127.0.0.1:%d", uas_port);
  auto request = [&](int port) {
    call_port& p = call_ports[port];
    sip_message m(m_message, p.local, p.remote, str("digest-client-1"), m_message);
    m.request_uri.assign(uri);
    m.auth_user = "alice";
    m.auth_password = "se:cret";
    m.port_index = port;
    m.content_type = "text/plain";
    m.other_bodies.push_back("hello");
    return m;
  };
  {
    mutex_guard lock(srv_run_mutex);
    responses.clear();
    index = alloc_call_port("digest-client-1", "ours");
    EXPECT_GE(index, 0);
    setup_call_port(index);
    call_ports[index].local.assign("<sip:alice@127.0.0.1>;tag=ours");
    call_ports[index].remote.assign(str_format("<sip:service@127.0.0.1:%d>", uas_port));
    send_packet(request(index));
  }
  // The transport takes the 401 itself and sends the answered copy; its 200 comes up.
  if (wait_for_responses(1) == 1u) {
    mutex_guard lock(srv_run_mutex);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(text_of_header(responses[0]), "true");
    call_port& p = call_ports[index];
    EXPECT_EQ(p.auth.header, c_authorization);
    // The dialog's next request carries the answer at once, as the request writer adds it.
    sip_message next = request(index);
    next.add_header(p.auth.header, p.next_authorization(m_message, uri));
    next.auth_user = str();
    send_packet(next);
  }
  EXPECT_EQ(wait_for_responses(2), 2u);
  {
    mutex_guard lock(srv_run_mutex);
    if (responses.size() == 2) {
      EXPECT_EQ(responses[1].status, 200);
      EXPECT_EQ(text_of_header(responses[1]), "true");
    }
    free_call_port(index);
  }
  uas.join();
  EXPECT_EQ(status, 0) << test_support::read_file(dir + "/uas.err");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // This program's ports: the SIP port and the UAS port after it, in 26000-26999.
  sip_port = 26000 + (::getpid() * 13) % 900;
  for (int tries = 0; tries < 100 && !(udp_port_free(sip_port) && udp_port_free(sip_port + 1));
       tries++)
    sip_port = sip_port >= 26990 ? 26000 : sip_port + 2;
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  callport_register();
  travel_backward_hook = record_then_dispatch;
  sip_transport_runner::start_and_wait();
  ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);
  return RUN_ALL_TESTS();
}
