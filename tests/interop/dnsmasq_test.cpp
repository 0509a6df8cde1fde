// The resolver against a real name server: dnsmasq on a loopback port serving A, AAAA, CNAME,
// SRV and NAPTR records and NXDOMAIN for unknown names of its zone; and a server that never
// answers, which gets the whole resend schedule.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ip_text.h"
#include "net/dns_resolver.h"
#include "net/network_config.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

pid_t dnsmasq_pid = -1;
int dnsmasq_port = 0;
std::string skip_reason;

// True when dnsmasq answers a query on its port within a few seconds.
bool answers(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ip_port to(parse_ip_address(str("127.0.0.1")), port);
  sockaddr_storage address;
  socklen_t length = to.to_sockaddr(&address);
  str query = dns_build_query(str("sip.velmora.test"), 1, dns_type_a);
  bool ok = false;
  for (int i = 0; i < 50 && !ok; i++) {
    int status = 0;
    if (waitpid(dnsmasq_pid, &status, WNOHANG) == dnsmasq_pid) {
      dnsmasq_pid = -1;
      break;
    }
    (void)sendto(fd, query.data(), static_cast<size_t>(query.length()), 0,
                 reinterpret_cast<sockaddr*>(&address), length);
    pollfd p{fd, POLLIN, 0};
    ok = poll(&p, 1, 200) > 0;
  }
  close(fd);
  return ok;
}

void start_dnsmasq() {
  if (!test_support::have_program("dnsmasq")) {
    skip_reason = "dnsmasq is not installed";
    return;
  }
  std::string dir = test_support::scratch_dir("dnsmasq");
  dnsmasq_port = test_support::free_port();
  std::vector<std::string> args = {
      "dnsmasq", "--port=" + std::to_string(dnsmasq_port), "--no-resolv", "--no-hosts",
      "--conf-file=/dev/null", "--keep-in-foreground", "--listen-address=127.0.0.1",
      "--bind-interfaces", "--pid-file=" + dir + "/dnsmasq.pid",
      "--log-facility=" + dir + "/dnsmasq.log", "--local=/velmora.test/",
      "--host-record=sip.velmora.test,192.0.2.10,2001:db8::10,3600",
      "--cname=alias.velmora.test,sip.velmora.test,300",
      // dnsmasq gives SRV and NAPTR records its local TTL, 0 by default.
      "--srv-host=_sip._udp.velmora.test,sip.velmora.test,5060,10,60",
      "--naptr-record=velmora.test,100,10,S,SIP+D2U,,_sip._udp.velmora.test"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
    skip_reason = "dnsmasq cannot be started";
    return;
  }
  dnsmasq_pid = pid;
  if (!answers(dnsmasq_port)) {
    skip_reason =
        "dnsmasq cannot run as this user: " + test_support::read_file(dir + "/dnsmasq.log");
    if (dnsmasq_pid > 0) kill(dnsmasq_pid, SIGTERM), waitpid(dnsmasq_pid, nullptr, 0);
    dnsmasq_pid = -1;
  }
}

// Plays the SIP socket thread (reading answers) and the SIP timer thread (resends, expiry).
class resolver_threads {
public:
  resolver_threads() {
    single_threaded = 0;
    sockets_ = std::thread([this] {
      while (!stop_) dns_poll_sockets(20);
    });
    timers_ = std::thread([this] {
      while (!stop_) sip_thread_queue.serve_once(wake_, nullptr);
    });
  }
  ~resolver_threads() {
    stop_ = true;
    timeout nudge;  // wakes the timer thread so that it sees stop_
    nudge.start_in(sip_thread_queue, rtimestamp(0), callback(&no_op));
    sockets_.join();
    timers_.join();
    single_threaded = 1;
  }

private:
  static void no_op() {}
  std::atomic<bool> stop_{false};
  semaphore wake_;
  std::thread sockets_, timers_;
};

semaphore answered;
void on_answer() { answered.post(); }

// The asynchronous way of the SIP routing steps: follow cached aliases, look up, else request
// and come back when the request has ended. "<none>" when nothing arrives.
std::string resolve(char const* host, int type, int wait_ms = 5000) {
  for (int round = 0; round < 4; round++) {
    str name = dns_services.resolve_cname(str(host));
    str value;
    if (dns_services.lookup(name, type, value)) return text(value);
    dns_services.request(name, type, callback(&on_answer));
    if (answered.wait_ms(wait_ms) != wait_posted) break;
  }
  return "<none>";
}

rtimestamp expiry_of(std::string const& key) {
  mutex_guard hold(dns_mutex);
  auto it = dns_services.cache.find(str(key.c_str()));
  if (it == dns_services.cache.end()) return rtimestamp();
  return rtimestamp::from_hex(it->second.expiry.expiry_hex());
}

class dnsmasq_test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { start_dnsmasq(); }
  static void TearDownTestSuite() {
    if (dnsmasq_pid > 0) kill(dnsmasq_pid, SIGTERM), waitpid(dnsmasq_pid, nullptr, 0);
    dnsmasq_pid = -1;
  }

  void SetUp() override {
    if (dnsmasq_pid <= 0) GTEST_SKIP() << skip_reason;
    system_ipv4 = true;
    system_ipv6 = false;
    ASSERT_TRUE(dns_open_sockets());
    point_at(dnsmasq_port);
    dns_services.clear();
  }
  void TearDown() override {
    dns_services.clear();
    dns_server_port = 53;
    reset_network_configuration();
  }
  void point_at(int port) {
    std::string dir = test_support::scratch_dir("resolv");
    test_support::write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\n");
    set_network_file_paths(str((dir + "/missing").c_str()), str((dir + "/resolv.conf").c_str()),
                           str((dir + "/missing").c_str()));
    reset_network_configuration();
    read_network_configuration();
    dns_server_port = port;
  }
};

TEST_F(dnsmasq_test, records_resolve_to_their_text_forms) {
  resolver_threads threads;
  struct {
    char const* name;
    int type;
    char const* expected;
  } cases[] = {
      {"sip.velmora.test", dns_type_a, "192.0.2.10"},
      {"SIP.Velmora.Test.", dns_type_aaaa, "[2001:db8::10]"},
      {"alias.velmora.test", dns_type_a, "192.0.2.10"},
      {"_sip._udp.velmora.test", dns_type_srv, "10 60 sip.velmora.test 5060\r\n"},
      {"velmora.test", dns_type_naptr, "100 10 S SIP+D2U - _sip._udp.velmora.test\r\n"},
      {"missing.velmora.test", dns_type_a, ""},
  };
  for (auto const& c : cases) EXPECT_EQ(resolve(c.name, c.type), c.expected) << c.name;
  str alias;
  ASSERT_TRUE(dns_services.lookup(str("alias.velmora.test"), dns_type_cname, alias));
  EXPECT_EQ(text(alias), "sip.velmora.test");
}

TEST_F(dnsmasq_test, lifetimes_follow_ttls_with_the_floor) {
  resolver_threads threads;
  rtimestamp before = rtimestamp::current();
  ASSERT_EQ(resolve("sip.velmora.test", dns_type_a), "192.0.2.10");
  ASSERT_EQ(resolve("_sip._udp.velmora.test", dns_type_srv), "10 60 sip.velmora.test 5060\r\n");
  ASSERT_EQ(resolve("missing.velmora.test", dns_type_a), "");
  rtimestamp after = rtimestamp::current();
  struct {
    char const* key;
    int seconds;
  } cases[] = {
      {"dns_a sip.velmora.test", 3600},
      {"dns_srv _sip._udp.velmora.test", 60},  // TTL 0 from dnsmasq
      {"dns_a missing.velmora.test", 60},      // negative entry
  };
  for (auto const& c : cases) {
    rtimestamp due = expiry_of(c.key);
    EXPECT_GE(due, before + rtimestamp::from_seconds(c.seconds)) << c.key;
    EXPECT_LE(due, after + rtimestamp::from_seconds(c.seconds)) << c.key;
  }
  // A negative entry answers without a query: nothing is pending after the lookup.
  str value;
  EXPECT_TRUE(dns_services.lookup(str("missing.velmora.test"), dns_type_a, value));
  EXPECT_TRUE(value.is_empty());
  EXPECT_EQ(dns_services.pending_id(str("missing.velmora.test"), dns_type_a), 0);
}

TEST_F(dnsmasq_test, blocking_lookups_from_client_threads) {
  resolver_threads threads;
  char const* names[] = {"sip.velmora.test", "alias.velmora.test", "sip.velmora.test",
                         "missing.velmora.test", "192.0.2.99"};
  char const* expected[] = {"192.0.2.10", "192.0.2.10", "192.0.2.10", "", "192.0.2.99"};
  std::string results[5];
  std::vector<std::thread> clients;
  for (int i = 0; i < 5; i++)
    clients.emplace_back([&, i] { results[i] = text(dns_resolve_blocking(str(names[i]))); });
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < 5; i++) EXPECT_EQ(results[i], expected[i]) << names[i];
}

// Reads one datagram (at most 512 bytes) into `packet` with the kernel's receive stamp in
// microseconds (-1 when it carries none); the bytes read, or what recvmsg returned.
ssize_t read_stamped(int fd, int flags, std::string& packet, int64_t& stamp) {
  char data[512], control[256];
  iovec io{data, sizeof data};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &m, flags);
  stamp = -1;
  if (n <= 0) return n;
  packet.assign(data, static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
    timeval tv;
    memcpy(&tv, CMSG_DATA(c), sizeof tv);
    stamp = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  }
  return n;
}

// The kernel turns receive stamps on for the whole system some time after the first socket
// asks for them; until then a datagram is stamped when it is read, not when it arrived. Sends
// the socket datagrams of its own until one read 20 ms after its arrival carries a stamp from
// before the wait.
bool receive_stamps_taken_on_arrival(int fd, sockaddr_storage const& self, socklen_t length) {
  for (int attempt = 0; attempt < 250; attempt++) {
    timespec sent;
    clock_gettime(CLOCK_REALTIME, &sent);
    if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr const*>(&self), length) != 1) return false;
    ::usleep(20000);
    std::string probe;
    int64_t stamp;
    if (read_stamped(fd, 0, probe, stamp) != 1) return false;
    int64_t const before = static_cast<int64_t>(sent.tv_sec) * 1000000 + sent.tv_nsec / 1000;
    if (stamp >= 0 && stamp - before < 10000) return true;
  }
  return false;
}

// A name server that never answers: the query and its six resends arrive, at least the
// scheduled delays apart, and the request then ends with a negative entry.
TEST_F(dnsmasq_test, silent_server_gets_the_resend_schedule) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
  ip_port local(parse_ip_address(str("127.0.0.1")), 0);
  sockaddr_storage address;
  socklen_t length = local.to_sockaddr(&address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_TRUE(receive_stamps_taken_on_arrival(fd, address, length));
  point_at(ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length).port);
  {
    resolver_threads threads;
    EXPECT_EQ(resolve("quiet.velmora.test", dns_type_a, 30000), "");  // about 19.5 s
  }
  std::vector<int64_t> arrivals;  // microseconds, from the kernel's receive stamps
  std::vector<std::string> packets;
  for (int i = 0; i < 20; i++) {
    std::string packet;
    int64_t stamp;
    if (read_stamped(fd, MSG_DONTWAIT, packet, stamp) <= 0) break;
    packets.push_back(packet);
    if (stamp >= 0) arrivals.push_back(stamp);
  }
  close(fd);
  ASSERT_EQ(packets.size(), 7u);
  for (std::string const& p : packets) EXPECT_EQ(p, packets[0]);
  ASSERT_EQ(arrivals.size(), 7u);
  // Timers never fire early, and each resend is armed after the previous send.
  for (size_t i = 1; i < arrivals.size(); i++)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], dns_retry_delays[i - 1] * 1000 - 5000) << i;
  str value;
  EXPECT_TRUE(dns_services.lookup(str("quiet.velmora.test"), dns_type_a, value));
  EXPECT_TRUE(value.is_empty());
}

}  // namespace
