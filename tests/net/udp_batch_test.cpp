#include "net/udp_batch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "net/udp.h"

namespace {

str loopback() { return str(char(127), char(0), char(0), char(1)); }

// What one receiver got: each datagram with the port it came from.
struct heard {
  int from;
  str bytes;
  bool operator==(heard const& o) const { return from == o.from && bytes == o.bytes; }
};

// Reads what reaches `socket` until `count` datagrams came or 2 s passed without one.
std::vector<heard> drain(udp& socket, size_t count) {
  std::vector<heard> got;
  while (got.size() < count) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) break;
    str data;
    ip_port source;
    socket.receive(data, source);
    got.push_back({source.port, data});
  }
  return got;
}

// Three senders and two receivers; `sends` lists (sender, receiver) pairs in order.
struct sockets {
  udp senders[3], receivers[2];
  sockets() {
    for (udp& s : receivers) EXPECT_TRUE(s.open(0, loopback(), true));
    for (udp& s : senders) EXPECT_TRUE(s.open(0, loopback(), true));
  }
  ip_port to(int receiver) { return ip_port(loopback(), receivers[receiver].local_port()); }
};

struct outcome {
  std::vector<heard> at[2];
};

// Sends the datagrams of `sends` (numbered payloads), inside a batch when `batch`.
outcome run(std::vector<std::pair<int, int>> const& sends, bool batch, bool& batched) {
  sockets s;
  std::vector<size_t> expected(2, 0);
  batched = batch && udp_batch_open();
  for (size_t i = 0; i < sends.size(); i++) {
    auto [from, to] = sends[i];
    std::string text = "datagram " + std::to_string(i);
    str payload(text.c_str());
    // Alternately through the stored destination and an address of the call.
    bool ok = i % 2 ? s.senders[from].send_to(s.to(to), payload.data(), payload.length())
                    : (s.senders[from].set_destination(s.to(to)) && s.senders[from].send_str(payload));
    EXPECT_TRUE(ok) << i;
    expected[size_t(to)]++;
  }
  if (batched) {
    EXPECT_TRUE(udp_batch_is_open());
    udp_batch_close();
  }
  EXPECT_FALSE(udp_batch_is_open());
  outcome o;
  for (int r = 0; r < 2; r++) {
    o.at[r] = drain(s.receivers[r], expected[size_t(r)]);
    // The senders' ports differ between runs: name each by its place.
    for (heard& h : o.at[r])
      for (int k = 0; k < 3; k++)
        if (h.from == s.senders[k].local_port()) h.from = k;
  }
  return o;
}

TEST(udp_batch, datagrams_leave_in_their_order_with_their_bytes) {
  struct scenario {
    char const* what;
    std::vector<std::pair<int, int>> sends;
  };
  std::vector<std::pair<int, int>> many;
  // More than one system call of the batch takes: it sends and goes on filling.
  for (int i = 0; i < 300; i++) many.push_back({i % 3, (i / 3) % 2});
  scenario const scenarios[] = {
      {"interleaved senders and receivers",
       {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 0}, {1, 1}, {2, 1}, {0, 0}}},
      {"one sender, one receiver", {{1, 1}, {1, 1}, {1, 1}}},
      {"more than a ring holds", many},
  };
  for (scenario const& sc : scenarios) {
    bool batched = false;
    outcome by_batch = run(sc.sends, true, batched);
    bool unused = false;
    outcome at_once = run(sc.sends, false, unused);
    for (int r = 0; r < 2; r++) {
      EXPECT_EQ(by_batch.at[r], at_once.at[r]) << sc.what << ", receiver " << r;
    }
    EXPECT_EQ(by_batch.at[0].size() + by_batch.at[1].size(), sc.sends.size()) << sc.what;
    if (!batched) std::printf("io_uring unavailable here: %s ran at once\n", sc.what);
  }
}

TEST(udp_batch, batch_sends_in_few_system_calls) {
  sockets s;
  if (!udp_batch_open()) GTEST_SKIP() << "io_uring unavailable here";
  udp_batch_counts before = udp_batch_totals();
  ASSERT_TRUE(s.senders[0].set_destination(s.to(0)));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s.senders[0].send_str(str("x")));
  udp_batch_close();
  udp_batch_counts after = udp_batch_totals();
  EXPECT_EQ(after.datagrams - before.datagrams, 20u);
  EXPECT_EQ(after.submits - before.submits, 1u);
  EXPECT_EQ(drain(s.receivers[0], 20).size(), 20u);
}

// A socket closed while its datagram waits in the batch sends it first; a socket opened after
// it, which may get the same descriptor number, never sends it.
TEST(udp_batch, closing_a_socket_sends_what_waits_for_it) {
  sockets s;
  bool batched = udp_batch_open();
  udp leaving;
  ASSERT_TRUE(leaving.open(0, loopback(), true));
  int leaving_port = leaving.local_port();
  ASSERT_TRUE(leaving.set_destination(s.to(0)));
  ASSERT_TRUE(leaving.send_str(str("before close")));
  leaving.close();
  udp next;
  ASSERT_TRUE(next.open(0, loopback(), true));
  ASSERT_TRUE(next.set_destination(s.to(1)));
  ASSERT_TRUE(next.send_str(str("after")));
  if (batched) udp_batch_close();
  std::vector<heard> first = drain(s.receivers[0], 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].from, leaving_port);
  EXPECT_EQ(first[0].bytes, str("before close"));
  std::vector<heard> second = drain(s.receivers[1], 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].from, next.local_port());
}

TEST(udp_batch, forbidden_batches_send_at_once) {
  sockets s;
  udp_batch_forbid(true);
  EXPECT_FALSE(udp_batch_open());
  EXPECT_FALSE(udp_batch_is_open());
  ASSERT_TRUE(s.senders[2].set_destination(s.to(1)));
  ASSERT_TRUE(s.senders[2].send_str(str("now")));
  // Nothing waits for a close: the datagram is there already.
  pollfd p{s.receivers[1].fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1);
  udp_batch_forbid(false);
}

// Reads of several sockets in one call: each ask takes up to its count, in the order the
// socket got them, with their senders; what is left waits for the next read; an empty socket
// reads nothing.
TEST(udp_batch, receive_reads_many_sockets_in_their_order) {
  sockets s;
  udp_batch_forbid(false);
  struct plan {
    int receiver_sent;  // datagrams waiting
    int asked;
  };
  plan const plans[] = {{3, 2}, {0, 1}};
  for (int r = 0; r < 2; r++)
    for (int i = 0; i < plans[r].receiver_sent; i++) {
      std::string text = "to " + std::to_string(r) + " #" + std::to_string(i);
      ASSERT_TRUE(s.senders[i % 3].send_to(s.to(r), text.data(), int(text.size())));
    }
  // Until the datagrams are there (bounded).
  pollfd p{s.receivers[0].fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  udp_receive_ask asks[2];
  int slot = 0;
  for (int r = 0; r < 2; r++) {
    asks[r].fd = s.receivers[r].fd();
    asks[r].count = plans[r].asked;
    asks[r].first = slot;
    slot += plans[r].asked;
  }
  std::vector<char> buffers(size_t(udp_batch_most_received) * 2048);
  udp_datagram out[udp_batch_most_received];
  if (!udp_batch_receive(asks, 2, out, buffers.data(), 2048)) GTEST_SKIP() << "io_uring unavailable";
  EXPECT_EQ(asks[0].got, 2);
  EXPECT_FALSE(asks[0].failed);
  EXPECT_EQ(asks[1].got, 0);
  EXPECT_FALSE(asks[1].failed);
  for (int i = 0; i < asks[0].got; i++) {
    udp_datagram const& d = out[asks[0].first + i];
    std::string text = "to 0 #" + std::to_string(i);
    EXPECT_EQ(std::string(d.bytes, size_t(d.length)), text);
    ASSERT_EQ(d.sender_length, socklen_t(sizeof(sockaddr_in)));
    EXPECT_EQ(ip_port::from_sockaddr(reinterpret_cast<sockaddr const*>(&d.sender), d.sender_length).port,
              s.senders[i % 3].local_port());
  }
  std::vector<heard> rest = drain(s.receivers[0], 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, str("to 0 #2"));
}

// A queue shared by threads that take turns: its datagrams leave in their order with their bytes,
// whether the sending thread has a ring, has none (it sends them one by one) or batches are
// forbidden (nothing is queued and each leaves at once).
TEST(udp_send_queue, datagrams_leave_in_their_order_with_their_bytes) {
  std::vector<std::pair<int, int>> sends;
  // More than one system call takes: it sends and goes on filling.
  for (int i = 0; i < 300; i++) sends.push_back({i % 3, (i / 3 + i) % 2});
  bool unused = false;
  outcome const at_once = run(sends, false, unused);
  enum sender_kind { with_ring, without_ring, forbidden };
  for (sender_kind kind : {with_ring, without_ring, forbidden}) {
    if (kind == with_ring && !udp_batch_ready()) {
      std::printf("io_uring unavailable here: the queue was sent without a ring\n");
      continue;
    }
    udp_batch_forbid(kind == forbidden);
    sockets s;
    udp_send_queue queue;
    for (size_t i = 0; i < sends.size(); i++) {
      auto [from, to] = sends[i];
      std::string text = "datagram " + std::to_string(i);
      ASSERT_TRUE(s.senders[from].set_destination(s.to(to)));
      EXPECT_TRUE(s.senders[from].send_queued(queue, text.data(), int(text.size()))) << i;
    }
    if (kind == forbidden) {
      EXPECT_EQ(queue.size(), 0);
    }
    if (kind == without_ring) {
      std::thread other([&queue] { queue.send(); });
      other.join();
    } else {
      queue.send();
    }
    EXPECT_EQ(queue.size(), 0);
    udp_batch_forbid(false);
    outcome o;
    for (int r = 0; r < 2; r++) {
      o.at[r] = drain(s.receivers[r], at_once.at[r].size());
      for (heard& h : o.at[r])
        for (int k = 0; k < 3; k++)
          if (h.from == s.senders[k].local_port()) h.from = k;
      EXPECT_EQ(o.at[r], at_once.at[r]) << "sender kind " << int(kind) << ", receiver " << r;
    }
  }
}

// A text queued without a copy of its bytes leaves as it was when queued, whatever its caller
// does with its own handle before the queue is sent: the queue's share keeps the block and
// its bytes. A text queued twice (a retransmission inside one turn) leaves twice the same.
TEST(udp_send_queue, queued_texts_leave_with_the_bytes_they_had_when_queued) {
  struct change {
    char const* what;
    void (*apply)(str& text);
  } const changes[] = {
      {"nothing", [](str&) {}},
      {"its handle ends, and new texts take the freed room",
       [](str& text) {
         text = str();
         std::vector<str> others;
         for (int i = 0; i < 8; i++) others.push_back(str('z', 200));
       }},
      {"it is appended to", [](str& text) { text += " and more"; }},
      {"it is written in place",
       [](str& text) {
         char* p = text.writable_data();
         for (int i = 0; i < text.length(); i++) p[i] = '#';
       }},
      {"another value is assigned", [](str& text) { text = str("something else"); }},
  };
  bool const ring = udp_batch_ready();
  for (change const& c : changes)
    for (bool other_thread : {false, true}) {
      sockets s;
      udp_send_queue queue;
      ASSERT_TRUE(s.senders[0].set_destination(s.to(0)));
      // Built as a message's text is, in a block of its own, longer than a short string.
      std::string const original = "INVITE sip:200@127.0.0.1 SIP/2.0 " + std::string(150, 'v');
      str text(original.data(), int32_t(original.size()));
      EXPECT_TRUE(s.senders[0].send_queued(queue, text)) << c.what;
      EXPECT_TRUE(s.senders[0].send_queued(queue, text)) << c.what;
      EXPECT_EQ(queue.size(), ring ? 2 : 0) << c.what;
      c.apply(text);
      if (other_thread) {
        std::thread t([&queue] { queue.send(); });
        t.join();
      } else {
        queue.send();
      }
      EXPECT_EQ(queue.size(), 0);
      std::vector<heard> got = drain(s.receivers[0], 2);
      ASSERT_EQ(got.size(), 2u) << c.what;
      for (heard const& h : got)
        EXPECT_EQ(std::string(h.bytes.data(), size_t(h.bytes.length())), original)
            << c.what << (other_thread ? ", sent by another thread" : "");
    }
}

TEST(udp_send_queue, queue_sends_in_one_system_call) {
  if (!udp_batch_ready()) GTEST_SKIP() << "io_uring unavailable here";
  sockets s;
  udp_send_queue queue;
  ASSERT_TRUE(s.senders[1].set_destination(s.to(1)));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s.senders[1].send_queued(queue, "x", 1));
  EXPECT_EQ(queue.size(), 20);
  udp_batch_counts before = udp_batch_totals();
  queue.send();
  udp_batch_counts after = udp_batch_totals();
  EXPECT_EQ(after.datagrams - before.datagrams, 20u);
  EXPECT_EQ(after.submits - before.submits, 1u);
  EXPECT_EQ(drain(s.receivers[1], 20).size(), 20u);
}

}  // namespace
