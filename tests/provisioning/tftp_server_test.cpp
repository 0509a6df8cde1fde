// The TFTP server driven in-process: a client socket on loopback talks to a listening socket,
// and the test pumps the session sockets as the main loop would.
#include "provisioning/tftp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include "core/file.h"
#include "core/setting_values.h"

namespace {

str loopback() { return str(char(127), char(0), char(0), char(1)); }

struct tftp_fixture : ::testing::Test {
  udp listening, client;

  void SetUp() override {
    ASSERT_TRUE(listening.open(0, loopback(), true));
    ASSERT_TRUE(client.open(0, loopback(), true));
    ::mkdir("tftp", 0700);
    store_setting(setting::tftp_write, "false");
    store_setting(setting::pnp_use_mac, "false");
  }
  void TearDown() override { tftp_close_all_sessions(); }

  ip_port server() { return ip_port(loopback(), listening.local_port()); }
  ip_port client_address() { return ip_port(loopback(), client.local_port()); }

  // Hands one datagram from `from` to the server's listening socket.
  void request(str const& packet, udp& from) {
    tftp_request(listening, packet, ip_port(loopback(), from.local_port()));
  }
  // Serves session sockets until `socket` has a datagram (at most 5 s); empty on time-out.
  str next_datagram(udp& socket, ip_port& source) {
    for (int round = 0; round < 500; round++) {
      std::vector<pollfd> fds{pollfd{socket.fd(), POLLIN, 0}};
      std::vector<int> ports;
      tftp_add_session_fds(fds, ports);
      if (::poll(fds.data(), fds.size(), 10) < 0) break;
      tftp_serve_sessions(fds, 1, ports);
      if (fds[0].revents & POLLIN) {
        str data;
        socket.receive(data, source);
        if (!data.is_empty()) return data;
      }
    }
    return str();
  }
  str next_datagram(ip_port& source) { return next_datagram(client, source); }
  // Serves session sockets until no transfer is left (at most 5 s).
  void finish_sessions() {
    for (int round = 0; round < 500 && !tftp_sessions.empty(); round++) {
      std::vector<pollfd> fds;
      std::vector<int> ports;
      tftp_add_session_fds(fds, ports);
      if (::poll(fds.data(), fds.size(), 10) < 0) break;
      tftp_serve_sessions(fds, 0, ports);
    }
  }
  void send(udp& from, ip_port const& to, str const& packet) {
    ASSERT_TRUE(from.send_to(to, packet.data(), packet.length()));
  }
  // Reads `name` to its end; the received bytes, or "<error>" with the code.
  str fetch(str const& name) {
    str request_packet = str(char(0), char(1)) + name;
    request_packet += '\0';
    request_packet += "octet";
    request_packet += '\0';
    request(request_packet, client);
    str content;
    for (int expected = 1;; expected++) {
      ip_port from;
      str packet = next_datagram(from);
      if (packet.length() < 4) return "<timeout>";
      if (packet[1] == 5) return str_error(packet);
      EXPECT_EQ(packet[1], 3);
      EXPECT_EQ((packet[2] << 8) | packet[3], expected & 0xffff);
      content += packet.substr_from(4);
      send(client, from, ack(expected));
      if (packet.length() < 4 + 512) return content;
    }
  }
  static str ack(int block) { return str(char(0), char(4), char(block >> 8), char(block & 255)); }
  static str data(int block, str const& bytes) {
    return str(char(0), char(3), char(block >> 8), char(block & 255)) + bytes;
  }
  static str str_error(str const& packet) {
    return "<error " + str(packet[3], 1) + ">";
  }
  static str wrq(str const& name) {
    str p = str(char(0), char(2)) + name;
    p += '\0';
    p += "octet";
    p += '\0';
    return p;
  }
};

str pattern(int length) {
  str out;
  for (int i = 0; i < length; i++) out += char('a' + i % 23);
  return out;
}

TEST_F(tftp_fixture, reads_files_of_every_block_boundary) {
  for (int length : {0, 1, 511, 512, 513, 1024, 5000}) {
    str name = "file" + str(length, 0);
    ASSERT_TRUE(write_file(pattern(length), "tftp/" + name));
    EXPECT_EQ(fetch(name), pattern(length)) << length;
    finish_sessions();
    EXPECT_TRUE(tftp_sessions.empty()) << length;
  }
}

TEST_F(tftp_fixture, missing_file_gets_error_1) {
  EXPECT_EQ(fetch("absent.cfg"), str("<error \x01>", 9));
}

TEST_F(tftp_fixture, refuses_unsafe_names_before_file_access) {
  ASSERT_TRUE(write_file("secret", "x"));
  ASSERT_TRUE(write_file("inside", "tftp/b"));
  str with_nul("a\x01x", 3);
  for (str name : {str("../x"), str("/etc/passwd"), str("a/../../b"), str("C:x"), str(" b"),
                   str("b "), str("..\\x"), with_nul, str("\tb")}) {
    EXPECT_EQ(fetch(name), str("<error \x02>", 9)) << name.c_str();
    request(wrq(name), client);
    ip_port from;
    str answer = next_datagram(from);
    ASSERT_EQ(answer.length(), 4 + 17);
    EXPECT_EQ(answer[3], 2) << name.c_str();
    EXPECT_TRUE(tftp_sessions.empty());
  }
}

TEST_F(tftp_fixture, name_field_ends_at_its_zero_byte) {
  EXPECT_EQ(tftp_string_field(str("\0\1abc\0octet\0", 12), 2), str("abc"));
  EXPECT_EQ(tftp_string_field(str("\0\1abc", 5), 2), str());
  EXPECT_EQ(tftp_string_field(str("\0\1", 2), 2), str());
}

TEST_F(tftp_fixture, write_with_writing_off_gets_error_2_at_once) {
  request(wrq("upload.txt"), client);
  ip_port from;
  str answer = next_datagram(from);
  ASSERT_GE(answer.length(), 4);
  EXPECT_EQ(answer[1], 5);
  EXPECT_EQ(answer[3], 2);
  EXPECT_EQ(from, server());
  EXPECT_TRUE(tftp_sessions.empty());
}

TEST_F(tftp_fixture, repeated_data_is_stored_once) {
  store_setting(setting::tftp_write, "true");
  request(wrq("upload.txt"), client);
  ip_port session;
  EXPECT_EQ(next_datagram(session), ack(0));
  str first = pattern(512), second("tail");
  // Each block is sent twice, as a writer does whose acknowledgement was lost.
  for (auto const& [block, bytes] : {std::pair{1, first}, std::pair{1, first},
                                     std::pair{2, second}, std::pair{2, second}}) {
    send(client, session, data(block, bytes));
    ip_port from;
    EXPECT_EQ(next_datagram(from), ack(block));
  }
  EXPECT_EQ(read_file("tftp/upload.txt"), first + second);
}

TEST_F(tftp_fixture, foreign_port_gets_error_5_and_transfer_goes_on) {
  ASSERT_TRUE(write_file(pattern(700), "tftp/two_blocks"));
  request(str("\0\1two_blocks\0octet\0", 19), client);
  ip_port session;
  str first = next_datagram(session);
  ASSERT_EQ(first.length(), 4 + 512);
  udp stranger;
  ASSERT_TRUE(stranger.open(0, loopback(), true));
  send(stranger, session, ack(1));
  ip_port from;
  str answer = next_datagram(stranger, from);
  ASSERT_GE(answer.length(), 4);
  EXPECT_EQ(answer[1], 5);
  EXPECT_EQ(answer[3], 5);
  ASSERT_EQ(tftp_sessions.size(), 1u);
  EXPECT_EQ(tftp_sessions.begin()->second.block, 1);
  // The stranger's ACK moved nothing: the client's own ACK gets block 2.
  send(client, session, ack(1));
  str second = next_datagram(from);
  EXPECT_EQ(second, data(2, pattern(700).substr_from(512)));
}

TEST_F(tftp_fixture, block_numbers_wrap_after_65535) {
  ASSERT_TRUE(write_file(pattern(1500), "tftp/wrap"));
  request(str("\0\1wrap\0octet\0", 13), client);
  ip_port session;
  ASSERT_EQ(next_datagram(session).length(), 4 + 512);
  tftp_sessions.begin()->second.block = 65535;
  send(client, session, ack(65535));
  ip_port from;
  str next = next_datagram(from);
  ASSERT_GE(next.length(), 4);
  EXPECT_EQ((next[2] << 8) | next[3], 0);

  store_setting(setting::tftp_write, "true");
  udp writer;
  ASSERT_TRUE(writer.open(0, loopback(), true));
  request(wrq("wrapped.bin"), writer);
  str ack0 = next_datagram(writer, session);
  EXPECT_EQ(ack0, ack(0));
  for (auto& [port, s] : tftp_sessions)
    if (s.is_write) s.block = 65535;
  send(writer, session, data(65535, pattern(512)));
  EXPECT_EQ(next_datagram(writer, from), ack(65535));
  send(writer, session, data(0, "end"));
  EXPECT_EQ(next_datagram(writer, from), ack(0));
  EXPECT_EQ(read_file("tftp/wrapped.bin"), pattern(512) + "end");
}

TEST_F(tftp_fixture, unacknowledged_block_is_sent_four_times) {
  ASSERT_TRUE(write_file("x", "tftp/once"));
  request(str("\0\1once\0octet\0", 13), client);
  ip_port session;
  ASSERT_EQ(next_datagram(session), data(1, "x"));
  int port = tftp_sessions.begin()->first;
  for (int i = 0; i < 3; i++) {
    tftp_retransmit(port);
    ip_port from;
    EXPECT_EQ(next_datagram(from), data(1, "x"));
  }
  tftp_retransmit(port);
  EXPECT_TRUE(tftp_sessions.empty());
}

TEST_F(tftp_fixture, repeated_read_request_from_same_peer_is_dropped) {
  ASSERT_TRUE(write_file(pattern(600), "tftp/twice"));
  str packet("\0\1twice\0octet\0", 14);
  request(packet, client);
  request(packet, client);
  EXPECT_EQ(tftp_sessions.size(), 1u);
}

TEST_F(tftp_fixture, transfers_are_capped) {
  ASSERT_TRUE(write_file(pattern(600), "tftp/many"));
  std::vector<udp> peers(tftp_max_sessions + 1);
  for (udp& p : peers) ASSERT_TRUE(p.open(0, loopback(), true));
  for (udp& p : peers) request(str("\0\1many\0octet\0", 13), p);
  EXPECT_EQ(int(tftp_sessions.size()), tftp_max_sessions);
  // The last one was told so rather than left waiting.
  ip_port from;
  str answer;
  for (int i = 0; i < 5 && answer.length() != 4 + 19; i++) answer = next_datagram(peers.back(), from);
  ASSERT_GE(answer.length(), 4);
  EXPECT_EQ(answer[1], 5);
}

TEST_F(tftp_fixture, write_session_idle_timer_is_rearmed_and_closes) {
  store_setting(setting::tftp_write, "true");
  request(wrq("slow.bin"), client);
  ip_port session;
  EXPECT_EQ(next_datagram(session), ack(0));
  tftp_session& s = tftp_sessions.begin()->second;
  EXPECT_TRUE(s.idle_timer.is_armed());
  s.idle_timer.cancel();
  send(client, session, data(1, pattern(512)));
  ip_port from;
  EXPECT_EQ(next_datagram(from), ack(1));
  EXPECT_TRUE(tftp_sessions.begin()->second.idle_timer.is_armed());
  tftp_close_session(tftp_sessions.begin()->first);
  EXPECT_TRUE(tftp_sessions.empty());
}

}  // namespace
