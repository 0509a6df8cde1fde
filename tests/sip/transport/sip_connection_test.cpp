#include "sip/transport/sip_connection.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/str_format.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/stun.h"
#include "core/setting_values.h"
#include "tests/net/log_capture.h"

namespace {

std::vector<std::string> delivered;
std::vector<std::string> removed_registrations;

void record_delivery(str const&, str const& message, ip_port const&, str const& transport) {
  EXPECT_TRUE(transport == "tcp");
  delivered.emplace_back(message.data(), size_t(message.length()));
}
void record_removal(str const& call_id) {
  removed_registrations.emplace_back(call_id.data(), size_t(call_id.length()));
}

str loopback() { return str(char(127), char(0), char(0), char(1)); }

std::string sip_text(char const* call_id, char const* body) {
  str const text = str_format("OPTIONS sip:100@127.0.0.1 SIP/2.0\r\nCall-ID: %S\r\nl: %d\r\n\r\n%S",
                              call_id, int(strlen(body)), body);
  return std::string(text.data(), size_t(text.length()));
}

// One accepted loopback TCP connection in the table, and the peer's end of it.
class sip_connection_test : public ::testing::Test {
protected:
  void SetUp() override {
    delivered.clear();
    removed_registrations.clear();
    sip_connection_deliver = &record_delivery;
    remove_registration_hook = &record_removal;
    sip_connections.clear();
    ASSERT_TRUE(listener.open(0, loopback()));
    peer.connect(ip_port(loopback(), listener.port()), false);
    ASSERT_GE(peer.fd(), 0);
    tcp_socket accepted = tcp_socket::accept(listener);
    ASSERT_GE(accepted.fd(), 0);
    sip_connection record(accepted, true);
    record.key = accepted.peer_address().to_text();
    connection = &enter_sip_connection(record);
    connection->registrations.insert(str("reg-1"));
  }
  void TearDown() override {
    sip_connections.clear();
    sip_connection_deliver = nullptr;
    remove_registration_hook = nullptr;
    store_setting(setting::max_expires, str("360"));
  }
  // What the peer reads within `ms`.
  std::string peer_read(int ms = 1000) {
    pollfd p{peer.fd(), POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::string();
    str data;
    if (!peer.receive_into(data)) return std::string();
    return std::string(data.data(), size_t(data.length()));
  }
  void peer_write(std::string const& bytes) {
    ASSERT_TRUE(peer.send(str(bytes.data(), int32_t(bytes.size()))));
  }

  net_test::log_capture log;
  tcp_tls_socket listener;
  tcp_socket peer;
  sip_connection* connection = nullptr;
};

TEST_F(sip_connection_test, two_messages_in_one_segment_are_handled_in_order) {
  std::string const a = sip_text("a", "");
  std::string const b = sip_text("b", "hello");
  EXPECT_TRUE(connection->receive(str((a + b).data(), int32_t(a.size() + b.size()))));
  EXPECT_EQ(delivered, std::vector<std::string>({a, b}));
  EXPECT_TRUE(connection->input.is_empty());
}

TEST_F(sip_connection_test, message_split_at_every_byte_is_handled_once_complete) {
  std::string const m = sip_text("split", "v=0\r\nbody");
  for (size_t cut = 1; cut < m.size(); cut++) {
    SCOPED_TRACE(cut);
    delivered.clear();
    EXPECT_TRUE(connection->receive(str(m.data(), int32_t(cut))));
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(connection->receive(str(m.data() + cut, int32_t(m.size() - cut))));
    EXPECT_EQ(delivered, std::vector<std::string>({m}));
  }
  delivered.clear();
  for (char c : m) EXPECT_TRUE(connection->receive(str(&c, 1)));
  EXPECT_EQ(delivered, std::vector<std::string>({m}));
}

TEST_F(sip_connection_test,
       stun_binding_request_before_a_message_is_answered_with_the_peer_address) {
  stun_message request(stun_binding_request, str());
  str bytes = request.encode();
  std::string const m = sip_text("after-stun", "");
  bytes += str(m.data(), int32_t(m.size()));
  EXPECT_TRUE(connection->receive(bytes));
  EXPECT_EQ(delivered, std::vector<std::string>({m}));
  std::string const answer = peer_read();
  ASSERT_FALSE(answer.empty());
  stun_message response(str(answer.data(), int32_t(answer.size())));
  EXPECT_EQ(response.message_type, stun_binding_response);
  EXPECT_TRUE(response.transaction_id == request.transaction_id);
  str address;
  int port = 0;
  ASSERT_TRUE(
      stun_mapped_address(response.attribute_values[stun_mapped_address_type], address, port));
  EXPECT_EQ(port, peer.local_address().port);
}

TEST_F(sip_connection_test, keep_alives_are_answered_only_on_outbound_connections) {
  EXPECT_TRUE(connection->receive(str("\r\n\r\n")));
  EXPECT_TRUE(peer_read(200).empty());
  EXPECT_GT(connection->last_activity.value, 0);
  connection->outbound = true;
  EXPECT_TRUE(connection->receive(str("\r\n\r\n")));
  EXPECT_EQ(peer_read(), "\r\n\r\n");
  EXPECT_TRUE(delivered.empty());
}

// The head alone goes to the receive path, which answers its 400 (RFC 3261 18.3); nothing of
// the stream after it is framed.
TEST_F(sip_connection_test, lying_content_length_cannot_be_framed) {
  for (char const* head :
       {"Content-Length: -5\r\n", "Content-Length: 12x\r\n", "Content-Length: 99999999\r\n"}) {
    SCOPED_TRACE(head);
    sip_connection c(tcp_socket(), true);
    delivered.clear();
    std::string m = std::string("OPTIONS sip:a@b SIP/2.0\r\n") + head + "\r\n";
    EXPECT_FALSE(c.receive(str((m + "more bytes").data(), int32_t(m.size() + 10))));
    EXPECT_EQ(delivered, std::vector<std::string>({m}));
    EXPECT_TRUE(c.answer_before_close);
  }
}

TEST_F(sip_connection_test,
       endless_unframed_bytes_close_the_connection_and_drop_its_registrations) {
  std::string const garbage(40000, 'x');
  peer_write(garbage);
  peer_write(garbage);
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  EXPECT_TRUE(log.has("Received too long packet") || log.has("SIP: Cannot frame the stream"));
  EXPECT_EQ(removed_registrations, std::vector<std::string>({"reg-1"}));
  EXPECT_TRUE(delivered.empty());
}

// A peer that trickles header lines (slowloris) held its connection up to the idle limit of
// 420 s; a head must now be complete within sip_message_head_ms of its first byte.
TEST_F(sip_connection_test, incomplete_head_closes_at_its_deadline_not_the_idle_limit) {
  sip_message_head_ms = 300;
  peer_write("OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h\r\n");
  rtimestamp const start = rtimestamp::current();
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  sip_message_head_ms = 10000;
  EXPECT_LT(rtimestamp::ms_since(rtimestamp::current(), start), 60000);
  EXPECT_TRUE(log.has("SIP: No complete message head from"));
  EXPECT_TRUE(delivered.empty());
}

// The same deadline holds for the body: a Content-Length that is never met held the connection
// (clerr of RFC 4475 over TCP) for at least 295 s.
TEST_F(sip_connection_test, incomplete_body_closes_at_the_message_deadline) {
  sip_message_head_ms = 300;
  peer_write("OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h\r\nContent-Length: 10\r\n\r\nabc");
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  sip_message_head_ms = 10000;
  EXPECT_TRUE(log.has("SIP: No complete message body from"));
  EXPECT_TRUE(delivered.empty());
}

// An accepted connection that carries no SIP message (idle, or only keep-alive bytes) held its
// room in the table for 420 s, so a few hosts could hold every room. It now closes once the
// deadline after its accept has passed without one; a connection a registration is bound to
// waits for the idle limit as before.
TEST_F(sip_connection_test, connection_without_a_first_message_closes_at_the_deadline) {
  struct {
    bool registered;
    char const* log_line;
  } const cases[] = {
      {false, "SIP: No SIP message from"},
      {true, "SIP TCP/TLS timeout on 127.0.0.1:"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.log_line);
    if (!c.registered) connection->registrations.clear();
    store_setting(setting::max_expires, str("-58"));  // an idle limit of two seconds
    sip_message_head_ms = 300;
    peer_write("\r\n\r\n");
    srv_run_mutex.lock();
    run_sip_connection(*connection);
    srv_run_mutex.unlock();
    sip_message_head_ms = 10000;
    EXPECT_TRUE(log.has(c.log_line));
    // A new accepted connection for the next case.
    sip_connections.clear();
    peer.release();
    peer.connect(ip_port(loopback(), listener.port()), false);
    ASSERT_GE(peer.fd(), 0);
    tcp_socket accepted = tcp_socket::accept(listener);
    ASSERT_GE(accepted.fd(), 0);
    sip_connection record(accepted, true);
    record.key = accepted.peer_address().to_text();
    connection = &enter_sip_connection(record);
    connection->registrations.insert(str("reg-1"));
  }
  EXPECT_TRUE(removed_registrations.empty());
}

// A stream that breaks after a message still gets that message's answer, however late it
// comes within the linger, and then an orderly end instead of a reset.
TEST_F(sip_connection_test, answer_to_a_message_before_the_break_still_goes_out) {
  sip_connection_linger_ms = 300;
  str const key = connection->key;
  peer_write(sip_text("before", "") + "SSH-2.0-OpenSSH_9.2\r\n");
  std::thread late([key] {
    ::usleep(100000);
    mutex_guard lock(srv_run_mutex);
    EXPECT_TRUE(sip_connection_send(key, str("SIP/2.0 200 late answer\r\n\r\n")));
  });
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  late.join();
  sip_connection_linger_ms = 2000;
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(peer_read(), "SIP/2.0 200 late answer\r\n\r\n");
  str rest;
  EXPECT_FALSE(peer.receive_into(rest));  // the end of the stream, after the answer
}

TEST_F(sip_connection_test, peer_close_ends_the_loop_and_drops_registrations) {
  std::string const m = sip_text("last", "");
  peer_write(m);
  peer.release();
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  EXPECT_EQ(delivered, std::vector<std::string>({m}));
  EXPECT_EQ(removed_registrations, std::vector<std::string>({"reg-1"}));
  EXPECT_TRUE(log.has("Registration reg-1 closed connection, removing it"));
}

TEST_F(sip_connection_test, idle_connection_times_out_and_keeps_its_registrations) {
  store_setting(setting::max_expires, str("-59"));  // an idle limit of one second
  srv_run_mutex.lock();
  run_sip_connection(*connection);
  srv_run_mutex.unlock();
  EXPECT_TRUE(log.has("SIP TCP/TLS timeout on 127.0.0.1:"));
  EXPECT_TRUE(removed_registrations.empty());
}

TEST_F(sip_connection_test, duplicate_key_replaces_and_ends_the_old_entry) {
  uint64_t const old_serial = connection->serial;
  str const key = connection->key;
  sip_connection again(tcp_socket(), true);
  again.key = key;
  sip_connection& entry = enter_sip_connection(again);
  EXPECT_NE(entry.serial, old_serial);
  EXPECT_EQ(sip_connection_count(), 1);
  erase_sip_connection(key, old_serial);  // the old thread's erase leaves the new entry alone
  EXPECT_EQ(sip_connection_count(), 1);
  erase_sip_connection(key, entry.serial);
  EXPECT_EQ(sip_connection_count(), 0);
}

}  // namespace
