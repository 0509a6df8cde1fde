// Start and stop of the SIP threads: the real socket, timer and connection threads on loopback
// ports, with a test dispatcher standing in for the call ports.
#include "sip/transport/sip_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock.h"
#include "core/str_format.h"
#include "core/timer.h"
#include "net/udp.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_connection.h"
#include "sip/transport/transport_hooks.h"
#include "core/setting_values.h"
#include "support/test_support.h"

namespace {

// Call-IDs the dispatcher saw, in order; guarded by srv_run_mutex like the call ports.
std::vector<std::string> dispatched;
// Posted once per dispatched request and once per test timer run.
semaphore arrived;

void dispatch_request(sip_message& m, str const&) {
  dispatched.emplace_back(m.call_id.data(), size_t(m.call_id.length()));
  arrived.post();
}

void timer_ran() { arrived.post(); }

// The scheduling policy of the thread that ran the last timer_policy_probe.
std::atomic<int> timer_policy{-1};
void timer_policy_probe() {
  timer_policy.store(sched_getscheduler(0));
  arrived.post();
}

// What the pass hooks saw of srv_run_mutex: whether it was free for the taking (nobody else
// waits for it in these tests, so a refused try means the hook's own thread held it).
std::atomic<int> begin_found_lock_free{-1};
std::atomic<int> end_found_lock_free{-1};
semaphore pass_ended;

int lock_free_now() {
  if (!srv_run_mutex.try_lock()) return 0;
  srv_run_mutex.unlock();
  return 1;
}
void pass_begin_probe() { begin_found_lock_free.store(lock_free_now()); }
void pass_end_probe() {
  end_found_lock_free.store(lock_free_now());
  pass_ended.post();
}

// What the socket thread told the wait-limit hook, in order: 1 for "the wait before ended by
// the limit". Only the socket thread writes it; the test reads it once the thread is joined.
std::vector<int> limit_calls;
semaphore limit_seen;
// Limits the first wait to 5 ms and no later one.
int limit_probe(bool limit_reached) {
  limit_calls.push_back(limit_reached ? 1 : 0);
  limit_seen.post();
  return limit_calls.size() == 1 ? 5 : -1;
}

str loopback() { return str(char(127), char(0), char(0), char(1)); }

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A plain TCP client connected to the port; -1 when the connect failed.
int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain TCP client connected to the port from the loopback address `source` (host order).
int connect_tcp_from(int port, uint32_t source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in a = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer ended the connection (end of stream or reset) within 10 s.
bool ended_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

class sip_threads_test : public ::testing::Test {
protected:
  int udp_port = 0;
  int tcp_port = 0;
  udp client;

  void SetUp() override {
    single_threaded = 0;
    dispatched.clear();
    while (arrived.wait_ms(0) == wait_posted) {}
    // A port that cannot be opened ends the daemon at once (_exit, its reason only in the
    // log): here it fails the test instead, and start() tries new ports.
    check_ports = 0;
    choose_ports();
    store_setting(setting::ip_sip_tls_port, "");
    store_setting(setting::sip_mcast_net, "false");
    register_sip_address_lookup();
    sip_connection_register();
    travel_forward_hook = dispatch_request;
    ASSERT_TRUE(client.open(0, loopback(), true));
  }

  void TearDown() override {
    EXPECT_TRUE(stop_sip_threads());
    travel_forward_hook = nullptr;
    check_ports = 1;
  }

  // The SIP ports, from this program's own range. Kernel-chosen ports would lie in the
  // ephemeral range, where any program's next socket or connection may take one while the
  // threads are stopped; the next start could then not open it.
  void choose_ports() {
    udp_port = test_support::free_port_in(23000, 23999);
    tcp_port = test_support::free_port_in(23000, 23999);
    ASSERT_GT(udp_port, 0);
    ASSERT_GT(tcp_port, 0);
    store_setting(setting::ip_sip_udp_port, str_format("127.0.0.1:%d", udp_port));
    store_setting(setting::ip_sip_tcp_port, str_format("127.0.0.1:%d", tcp_port));
  }

  // Starts the threads and waits (bounded) until the socket thread has opened the ports. A
  // port another program took while the threads were stopped does not open: new ports then.
  void start() {
    for (int attempt = 0; attempt < 3; attempt++) {
      ASSERT_EQ(start_sip_threads(), 0);
      for (int i = 0; i < 500; i++) {
        {
          mutex_guard lock(srv_run_mutex);
          if (!sip_udp_ports.empty() && !sip_tcp_ports.empty()) return;
        }
        ::usleep(10000);
      }
      ASSERT_TRUE(stop_sip_threads());
      choose_ports();
    }
    FAIL() << "the SIP ports did not open";
  }

  // `via_port` for a thread that must not read udp_port while start() may change it.
  str request(char const* call_id, int via_port = -1) {
    return str_format(
        "OPTIONS sip:100@127.0.0.1:%d SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-%S\r\n"
        "From: <sip:200@127.0.0.1>;tag=f1\r\nTo: <sip:100@127.0.0.1>\r\n"
        "Call-ID: %S\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
        via_port < 0 ? udp_port : via_port, client.local_port(), call_id, call_id);
  }

  void send_datagram(char const* call_id) {
    ASSERT_TRUE(client.set_destination(ip_port(loopback(), udp_port)));
    ASSERT_TRUE(client.send_str(request(call_id)));
  }

  // Waits (bounded) for the next post of the dispatcher or a test timer.
  [[nodiscard]] bool next_arrival() { return arrived.wait_ms(10000) == wait_posted; }

  std::vector<std::string> seen() {
    mutex_guard lock(srv_run_mutex);
    return dispatched;
  }

  size_t connections() {
    mutex_guard lock(srv_run_mutex);
    return sip_connections.size();
  }

  // Waits (bounded) until the dispatcher has seen the Call-ID.
  [[nodiscard]] bool wait_dispatched(std::string const& call_id) {
    for (int i = 0; i < 1000; i++) {
      {
        mutex_guard lock(srv_run_mutex);
        for (std::string const& seen_id : dispatched)
          if (seen_id == call_id) return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  // Waits (bounded) until `count` accepted connections are served or waiting.
  [[nodiscard]] bool wait_accepted(int count) {
    for (int i = 0; i < 1000; i++) {
      {
        mutex_guard lock(srv_run_mutex);
        if (sip_accepted_connections() == count) return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  // Waits (bounded) until the table holds `count` connections.
  [[nodiscard]] bool wait_connections(size_t count) {
    for (int i = 0; i < 500; i++) {
      if (connections() == count) return true;
      ::usleep(10000);
    }
    return false;
  }
};

TEST_F(sip_threads_test, handles_datagrams_and_timers_again_after_a_stop_and_start) {
  start();
  send_datagram("first");
  ASSERT_TRUE(next_arrival());
  timeout timer;
  timer.start_in(sip_thread_queue, rtimestamp(), callback(&timer_ran));
  ASSERT_TRUE(next_arrival());

  ASSERT_TRUE(stop_sip_threads());
  EXPECT_TRUE(sip_threads_stopping());
  {
    mutex_guard lock(srv_run_mutex);
    EXPECT_TRUE(sip_udp_ports.empty());
    EXPECT_TRUE(sip_tcp_ports.empty());
  }
  // Nothing serves the queue while stopped: the timer waits for the next start.
  timer.start_in(sip_thread_queue, rtimestamp(), callback(&timer_ran));
  EXPECT_TRUE(timer.is_armed());

  start();
  ASSERT_TRUE(next_arrival());
  EXPECT_FALSE(timer.is_armed());
  EXPECT_FALSE(sip_threads_stopping());
  send_datagram("second");
  ASSERT_TRUE(next_arrival());
  EXPECT_EQ(seen(), (std::vector<std::string>{"first", "second"}));
}

// The timer thread, woken by hand-offs, lets its waker run on to its wait (a batch thread). The
// socket thread runs timers only after a wait that found something, and nothing arrives here.
TEST_F(sip_threads_test, timer_thread_runs_after_its_waker) {
  start();
  timeout timer;
  timer.start_in(sip_thread_queue, rtimestamp(), callback(&timer_policy_probe));
  ASSERT_TRUE(next_arrival());
  EXPECT_EQ(timer_policy.load(), SCHED_BATCH);
}

// A pass begins under srv_run_mutex and tells its end once the lock is let go: the thread that
// the end wakes (the other half, the SIP timer thread) must not find it still taken.
TEST_F(sip_threads_test, a_pass_ends_after_the_lock_is_released) {
  sip_pass_begin_hook = pass_begin_probe;
  sip_pass_end_hook = pass_end_probe;
  while (pass_ended.wait_ms(0) == wait_posted) {}
  start();
  send_datagram("probe");
  ASSERT_TRUE(next_arrival());
  ASSERT_EQ(pass_ended.wait_ms(10000), wait_posted);
  EXPECT_TRUE(stop_sip_threads());
  sip_pass_begin_hook = nullptr;
  sip_pass_end_hook = nullptr;
  EXPECT_EQ(begin_found_lock_free.load(), 0);
  EXPECT_EQ(end_found_lock_free.load(), 1);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"probe"}));
}

// What the tasks of sip_socket_thread_run_at saw: their argument, whether they ran on a thread
// holding srv_run_mutex (a refused try: nobody else takes it here), and when.
struct task_seen {
  bool due;
  int lock_free;
  int64_t at;
};
std::vector<task_seen> tasks_seen;  // guarded by srv_run_mutex
semaphore task_ran;

void task_probe(bool due) {
  int const free = lock_free_now();
  tasks_seen.push_back(task_seen{due, free, rtimestamp::read_clock()});
  task_ran.post();
}

void other_task(bool) {}

// A task taken on by the socket thread while it waits with nothing to do runs when due, on a
// thread holding srv_run_mutex, and is not taken again; a task left at a stop is handed back.
// Another work's task is refused while one waits, and none is taken while the threads are
// stopped.
TEST_F(sip_threads_test, socket_thread_runs_a_task_when_due_and_hands_back_one_left) {
  tasks_seen.clear();
  while (task_ran.wait_ms(0) == wait_posted) {}
  {
    mutex_guard lock(srv_run_mutex);
    EXPECT_FALSE(sip_socket_thread_run_at(rtimestamp::current(), task_probe));
  }
  start();
  // Let the socket thread reach its wait, which has no end here.
  ::usleep(50000);
  rtimestamp const due = rtimestamp::current() + rtimestamp::from_ms(30);
  {
    mutex_guard lock(srv_run_mutex);
    ASSERT_TRUE(sip_socket_thread_run_at(due, task_probe));
    EXPECT_FALSE(sip_socket_thread_run_at(due, other_task));
  }
  ASSERT_EQ(task_ran.wait_ms(10000), wait_posted);
  {
    mutex_guard lock(srv_run_mutex);
    ASSERT_EQ(tasks_seen.size(), 1u);
    EXPECT_TRUE(tasks_seen[0].due);
    EXPECT_EQ(tasks_seen[0].lock_free, 0);
    EXPECT_GE(tasks_seen[0].at, due.value);
    // Due in an hour, and a later due time of the same work keeps the earlier one.
    ASSERT_TRUE(sip_socket_thread_run_at(due + rtimestamp::from_ms(3600000), task_probe));
    ASSERT_TRUE(sip_socket_thread_run_at(due + rtimestamp::from_ms(7200000), task_probe));
  }
  EXPECT_TRUE(stop_sip_threads());
  ASSERT_EQ(task_ran.wait_ms(10000), wait_posted);
  EXPECT_NE(task_ran.wait_ms(0), wait_posted);
  mutex_guard lock(srv_run_mutex);
  ASSERT_EQ(tasks_seen.size(), 2u);
  EXPECT_FALSE(tasks_seen[1].due);
  EXPECT_EQ(tasks_seen[1].lock_free, 0);
  EXPECT_LT(tasks_seen[1].at, due.value + int64_t(3600000) * 1000000);
  EXPECT_FALSE(sip_socket_thread_run_at(rtimestamp::current(), task_probe));
}

// A task asked for by the socket thread's own pass (here the dispatch of a request) ends the
// thread's next wait when due, with nothing else arriving.
void dispatch_asks_for_task(sip_message& m, str const&) {
  dispatched.emplace_back(m.call_id.data(), size_t(m.call_id.length()));
  EXPECT_TRUE(
      sip_socket_thread_run_at(rtimestamp::current() + rtimestamp::from_ms(20), task_probe));
}

TEST_F(sip_threads_test, a_task_asked_for_in_a_pass_runs_without_another_arrival) {
  tasks_seen.clear();
  while (task_ran.wait_ms(0) == wait_posted) {}
  travel_forward_hook = dispatch_asks_for_task;
  start();
  send_datagram("asks");
  ASSERT_EQ(task_ran.wait_ms(10000), wait_posted);
  mutex_guard lock(srv_run_mutex);
  ASSERT_EQ(tasks_seen.size(), 1u);
  EXPECT_TRUE(tasks_seen[0].due);
  EXPECT_EQ(dispatched, (std::vector<std::string>{"asks"}));
}

// The socket thread asks for a limit before every wait, says when a wait ended by it, and says
// so once more as it ends, so that nothing is left waiting for a wait that never comes.
TEST_F(sip_threads_test, waits_are_limited_as_the_hook_asks_and_its_end_is_told) {
  limit_calls.clear();
  while (limit_seen.wait_ms(0) == wait_posted) {}
  sip_wait_limit_hook = limit_probe;
  start();
  // Nothing arrives: the first wait ends by its 5 ms, and the next call says so.
  ASSERT_EQ(limit_seen.wait_ms(10000), wait_posted);
  ASSERT_EQ(limit_seen.wait_ms(10000), wait_posted);
  EXPECT_TRUE(stop_sip_threads());
  sip_wait_limit_hook = nullptr;
  ASSERT_GE(limit_calls.size(), 3u);
  EXPECT_EQ(limit_calls[0], 0);
  EXPECT_EQ(limit_calls[1], 1);
  EXPECT_EQ(limit_calls.back(), 1);
  int reached = 0;
  for (int r : limit_calls) reached += r;
  EXPECT_EQ(reached, 2);
}

TEST_F(sip_threads_test, stop_closes_an_open_tcp_connection_and_ends_its_thread) {
  start();
  int fd = connect_tcp(tcp_port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_connections(1));
  // The connection is served: a request over it reaches the dispatcher.
  str const text = request("over-tcp");
  ASSERT_EQ(::send(fd, text.data(), size_t(text.length()), 0), ssize_t(text.length()));
  ASSERT_TRUE(next_arrival());

  ASSERT_TRUE(stop_sip_threads());
  EXPECT_EQ(sip_connection_threads(), 0);
  EXPECT_EQ(connections(), 0u);
  // The peer sees its connection end (a reset, since the socket lingers 0 s).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  // The listener is closed too.
  EXPECT_EQ(connect_tcp(tcp_port), -1);
}

TEST_F(sip_threads_test, connection_opened_while_stopped_ends_at_once) {
  start();
  ASSERT_TRUE(stop_sip_threads());
  tcp_tls_socket peer;
  ASSERT_TRUE(peer.open(0, loopback()));
  {
    mutex_guard lock(srv_run_mutex);
    ip_port const destination(loopback(), peer.port());
    open_sip_connection(destination.to_text(), destination, false, request("late"), sip_message());
  }
  for (int i = 0; i < 500 && sip_connection_threads() > 0; i++) ::usleep(10000);
  EXPECT_EQ(sip_connection_threads(), 0);
  EXPECT_EQ(connections(), 0u);
}

TEST_F(sip_threads_test, stop_without_running_threads_does_nothing) {
  EXPECT_TRUE(stop_sip_threads());
  EXPECT_TRUE(stop_sip_threads());
  start();
  send_datagram("after-idle-stops");
  ASSERT_TRUE(next_arrival());
}

// Stops and starts while datagrams keep arriving and TCP peers come and go: every stop ends
// every thread, and the transport serves again after each start.
TEST_F(sip_threads_test, repeated_stops_under_traffic_end_every_thread) {
  std::atomic<bool> sending{true};
  udp sender;
  ASSERT_TRUE(sender.open(0, loopback(), false));
  ASSERT_TRUE(sender.set_destination(ip_port(loopback(), udp_port)));
  int const load_port = udp_port;
  std::thread load([&] {
    // Each request new (a repeated one is dropped as a repetition); failed sends while the
    // port is closed do not matter.
    for (int i = 0; i < 20000 && sending.load(); i++) {
      (void)sender.send_str(request(str_format("load-%d", i).c_str(), load_port));
      ::usleep(200);
    }
  });
  for (int cycle = 0; cycle < 8; cycle++) {
    start();
    int fd = connect_tcp(tcp_port);
    EXPECT_GE(fd, 0);
    std::string const call_id = "tcp-" + std::to_string(cycle);
    str const text = request(call_id.c_str());
    if (fd >= 0) {
      EXPECT_EQ(::send(fd, text.data(), size_t(text.length()), 0), ssize_t(text.length()));
    }
    EXPECT_TRUE(wait_dispatched(call_id));
    EXPECT_TRUE(stop_sip_threads());
    EXPECT_EQ(sip_connection_threads(), 0);
    EXPECT_EQ(connections(), 0u);
    if (fd >= 0) ::close(fd);
  }
  sending.store(false);
  load.join();
}

// One client opening connections as fast as it can used to lock every other client out: the
// listener paused 500 ms after each accept whoever had connected, so 200 connections held a
// genuine phone's connection back for 100 s, and 260 filled the limit of 256 and had every
// other address reset. Now a source holds at most a 32nd of the limit (8 of 256) in connections
// that carry no registration and no dialog, and only its own connections past the eighth wait
// for a pause.
TEST_F(sip_threads_test, connection_flood_from_one_source_holds_up_no_other_source) {
  start();
  std::vector<int> flood;
  // On a loaded machine the kernel may refuse a connection of the flood outright while the
  // listener is behind: that one counts with the reset ones.
  int refused = 0;
  for (int i = 0; i < 200; i++) {
    int const fd = connect_tcp(tcp_port);
    if (fd < 0) {
      refused++;
      continue;
    }
    flood.push_back(fd);
  }
  ASSERT_TRUE(wait_accepted(8));  // the share of the default limit, 256
  // The rest of the flood was reset; most of the share still waits for its source's pause.
  int reset = refused;
  for (size_t i = 8; i < flood.size(); i++) reset += ended_by_peer(flood[i]) ? 1 : 0;
  EXPECT_EQ(reset, 200 - 8);
  EXPECT_LT(connections(), 20u);
  int const other = connect_tcp_from(tcp_port, 0x7f000002);
  ASSERT_GE(other, 0);
  str const text = request("second-source");
  ASSERT_EQ(::send(other, text.data(), size_t(text.length()), 0), ssize_t(text.length()));
  EXPECT_TRUE(wait_dispatched("second-source"));
  EXPECT_LT(connections(), 30u);
  ::close(other);
  for (int fd : flood) ::close(fd);
}

bool every_connection_in_dialog(str const&) { return true; }
str dialog_key;  // guarded by srv_run_mutex
bool key_in_dialog(str const& key) { return key == dialog_key; }

// Setting `tcpcon_sip` bounds the accepted connections, waiting ones included: past it, when
// every connection carries a dialog (none may give way), a new connection is reset at once, and
// a connection that ends makes room again.
TEST_F(sip_threads_test, connections_past_the_limit_are_reset) {
  store_setting(setting::tcpcon_sip, "5");
  connection_in_dialog_hook = every_connection_in_dialog;
  start();
  std::vector<int> held;
  for (int i = 0; i < 5; i++) {
    held.push_back(connect_tcp(tcp_port));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(wait_accepted(5));
  int const refused = connect_tcp_from(tcp_port, 0x7f000003);
  ASSERT_GE(refused, 0);  // the kernel completes the handshake; the exchange then resets it
  EXPECT_TRUE(ended_by_peer(refused));
  ::close(refused);
  {
    mutex_guard lock(srv_run_mutex);
    EXPECT_EQ(sip_accepted_connections(), 5);
  }
  // A source is paced only from its eighth connection on: all five are served at once. Once
  // one ends, its room is free again.
  ASSERT_TRUE(wait_connections(5));
  ::close(held.front());
  held.erase(held.begin());
  ASSERT_TRUE(wait_accepted(4));
  int const later = connect_tcp_from(tcp_port, 0x7f000003);
  ASSERT_GE(later, 0);
  str const text = request("after-room");
  ASSERT_EQ(::send(later, text.data(), size_t(text.length()), 0), ssize_t(text.length()));
  EXPECT_TRUE(wait_dispatched("after-room"));
  ::close(later);
  for (int fd : held) ::close(fd);
  connection_in_dialog_hook = nullptr;
  store_setting(setting::tcpcon_sip, "256");
}

// The share holds connections that carry no registration and no dialog: the phones of an office
// behind one NAT address, registered over TCP, are not held to it.
TEST_F(sip_threads_test, proven_connections_do_not_count_against_the_share) {
  connection_in_dialog_hook = every_connection_in_dialog;
  start();
  std::vector<int> held;
  for (size_t i = 0; i < 12; i++) {
    held.push_back(connect_tcp(tcp_port));
    ASSERT_GE(held.back(), 0);
    // Each one served (past the eighth at the source's pace, 500 ms) before the next comes,
    // as phones that register one after another.
    ASSERT_TRUE(wait_connections(i + 1)) << i;
  }
  EXPECT_TRUE(wait_accepted(12));
  for (int fd : held) ::close(fd);
  connection_in_dialog_hook = nullptr;
}

// Four hosts at their share of idle connections used to fill the table and have every other
// TCP and TLS client reset for as long as they liked. Now a full table makes room: the
// connection idle longest that carries no registration and no dialog is closed, and the
// newcomer is served. Connections that carry a dialog stay.
TEST_F(sip_threads_test, full_table_closes_the_idlest_unproven_connection_for_a_newcomer) {
  store_setting(setting::tcpcon_sip, "4");
  start();
  // The first connection carries a dialog (its Call-ID is used as the sign of it below).
  std::vector<int> held;
  for (uint32_t i = 0; i < 4; i++) {
    held.push_back(connect_tcp_from(tcp_port, 0x7f000010 + i));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(wait_accepted(int(i) + 1));
    ASSERT_TRUE(wait_connections(i + 1));
    ::usleep(20000);  // each one idle a little longer than the next
  }
  {
    mutex_guard lock(srv_run_mutex);
    dialog_key.clear();
    for (auto const& [key, c] : sip_connections)
      if (c.socket.peer_address().address == str("\x7f\x00\x00\x10", 4)) dialog_key = key;
    ASSERT_FALSE(dialog_key.is_empty());
  }
  connection_in_dialog_hook = key_in_dialog;
  int const newcomer = connect_tcp_from(tcp_port, 0x7f000020);
  ASSERT_GE(newcomer, 0);
  str const text = request("newcomer");
  ASSERT_EQ(::send(newcomer, text.data(), size_t(text.length()), 0), ssize_t(text.length()));
  EXPECT_TRUE(wait_dispatched("newcomer"));
  // The second connection (idle longest without a dialog) gave way; the others are open.
  EXPECT_TRUE(ended_by_peer(held[1]));
  for (int i : {0, 2, 3}) {
    pollfd p{held[size_t(i)], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
  ::close(newcomer);
  for (int fd : held) ::close(fd);
  connection_in_dialog_hook = nullptr;
  store_setting(setting::tcpcon_sip, "256");
}

// The listeners take a full backlog, not the 10 of a general-purpose listener.
TEST_F(sip_threads_test, listeners_use_the_full_backlog) {
  start();
  mutex_guard lock(srv_run_mutex);
  ASSERT_FALSE(sip_tcp_ports.empty());
  for (auto& [key, listener] : sip_tcp_ports) EXPECT_EQ(listener.backlog(), sip_listen_backlog);
}

// Percent of the SIP UDP socket's receive queue taken; -1 when the kernel does not tell.
// Caller holds srv_run_mutex.
int sip_udp_queue_percent() {
  if (sip_udp_ports.empty()) return -1;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(sip_udp_ports.begin()->second.fd(), SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      info[SK_MEMINFO_RCVBUF] == 0)
    return -1;
  return int(int64_t(info[SK_MEMINFO_RMEM_ALLOC]) * 100 / info[SK_MEMINFO_RCVBUF]);
}

// A burst of requests sent while the socket thread is held up (srv_run_mutex taken) until it
// fills `percent` of the socket's receive queue; then the thread runs again. What it handled
// and what it answered 503 for the backlog, counted once every request is one or the other.
struct burst_outcome {
  int sent = 0, handled = 0, refused = 0;
};

class sip_udp_burst_test : public sip_threads_test {
protected:
  burst_outcome burst(int percent) {
    burst_outcome out;
    start();
    // Large requests (a body of 24 KB each), so that a few hundred fill the queue and the
    // thread reads them back long before any of them is late.
    std::string const body(24000, 'x');
    int64_t refused_before = 0;
    {
      mutex_guard lock(srv_run_mutex);
      sip_udp_backlogged = false;
      refused_before = sip_backlog_refused;
      if (!client.set_destination(ip_port(loopback(), udp_port))) return out;
      while (out.sent < 4000) {
        int const taken = sip_udp_queue_percent();
        if (taken < 0 || taken >= percent) break;
        std::string const id = "burst-" + std::to_string(out.sent);
        std::string text = text_of(request(id.c_str()));
        text.replace(text.find("Content-Length: 0"), 17,
                     "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()));
        text += body;
        if (!client.send_str(str(text.data(), int32_t(text.size())))) break;
        out.sent++;
      }
    }
    for (int i = 0; i < 1000; i++) {
      {
        mutex_guard lock(srv_run_mutex);
        out.handled = int(dispatched.size());
        out.refused = int(sip_backlog_refused - refused_before);
      }
      if (out.handled + out.refused >= out.sent) break;
      ::usleep(10000);
    }
    return out;
  }

  static std::string text_of(str const& s) { return std::string(s.peek(), size_t(s.length())); }
};

// More than half the queue taken by a burst that the thread then reads at once is no backlog:
// every request is handled, none refused.
TEST_F(sip_udp_burst_test, a_burst_filling_two_thirds_of_the_queue_is_handled_whole) {
  burst_outcome const b = burst(66);
  ASSERT_GT(b.sent, 10);
  EXPECT_EQ(b.handled, b.sent);
  EXPECT_EQ(b.refused, 0);
}

// A queue close to full sheds new requests with 503 until it has drained, so that the kernel
// does not drop what does arrive; every request is still either handled or refused.
TEST_F(sip_udp_burst_test, a_burst_filling_the_queue_nearly_full_is_shed_in_part) {
  burst_outcome const b = burst(95);
  ASSERT_GT(b.sent, 10);
  EXPECT_GT(b.refused, 0);
  EXPECT_GT(b.handled, 0);
  EXPECT_EQ(b.handled + b.refused, b.sent);
}

}  // namespace

namespace {

// The queue's fill starts shedding past three quarters and, once shedding, ends it below a
// quarter; sizes in bytes.
TEST(udp_backlog, queue_fill_sheds_near_full_and_until_drained) {
  struct step {
    int64_t waiting, size;
    bool shedding, full;
  };
  step const steps[] = {
      {0, 16 << 20, false, false},
      {8 << 20, 16 << 20, false, false},   // half: a burst the thread reads at once
      {12 << 20, 16 << 20, false, false},  // three quarters exactly
      {(12 << 20) + 1, 16 << 20, false, true},
      {15 << 20, 16 << 20, false, true},
      {8 << 20, 16 << 20, true, true},     // shedding goes on while the queue drains
      {(4 << 20) + 1, 16 << 20, true, true},
      {4 << 20, 16 << 20, true, false},    // a quarter: ends
      {3001, 4000, false, true},           // a small queue alike
      {1000, 4000, true, false},
  };
  for (step const& s : steps)
    EXPECT_EQ(udp_queue_full(s.waiting, s.size, s.shedding), s.full)
        << s.waiting << " of " << s.size << (s.shedding ? " shedding" : "");
}

// Shedding waits for lateness that lasts: a stall's few late requests do not start it, a
// backlog that stays late for 100 ms does, and one request on time ends the run.
TEST(udp_backlog, only_lasting_lateness_sheds) {
  int64_t const ms = 1000000;
  struct step {
    int64_t wait_ms, now_ms;
    bool lasting;
  };
  step const steps[] = {
      {10, 0, false},     // on time
      {450, 1000, false}, // a stall: the first late read starts a run
      {420, 1003, false}, // the rest of the stall's queue, read within milliseconds
      {5, 1005, false},   // caught up: the run ends
      {450, 2000, false}, // a backlog begins
      {480, 2060, false},
      {500, 2100, true},  // late for 100 ms: shed
      {900, 2500, true},
      {400, 2600, false}, // at the limit is not late
      {450, 2650, false}, // a new run starts from here
  };
  int64_t late_since = 0;
  for (step const& s : steps)
    EXPECT_EQ(udp_wait_lasting(s.wait_ms * ms, s.now_ms * ms, late_since), s.lasting)
        << s.wait_ms << " ms waited at " << s.now_ms;
}

}  // namespace
