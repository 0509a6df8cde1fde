#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <numeric>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace test_support {

std::string source_path(std::string const& relative) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/" + relative;
}

std::string scratch_dir(std::string const& name) {
  std::filesystem::path p = std::filesystem::current_path() / ("scratch-" + name);
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

int run_command(std::string const& command, std::string* output) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char buffer[4096];
  size_t n;
  std::string text;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  int status = pclose(f);
  if (output) *output = text;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_program(std::string const& name) {
  return run_command("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

namespace {

// Ports handed out are claimed until this program ends, so that test programs running side by
// side never choose the same port in the moment between choosing it and their server binding
// it. A claim is a write lock on one byte of a file that every test program opens, the byte at
// the port's number: an open-file-description lock, which the system drops when the program
// ends however it ends, and which the programs it starts (their descriptor closes on exec) do
// not hold. Without the file every port counts as unclaimed.
std::mutex claims_mutex;
std::set<int> given;  // the ports this program handed out, claimed or not

int claims_file() {
  static int const fd =
      ::open("/tmp/velmora-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd;
}

// Takes the claim of `port` (kept if this program holds it already); false when another
// program holds it.
bool claim(int port) {
  if (claims_file() < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(claims_file(), F_OFD_SETLK, &lock) == 0;
}

void unclaim(int port) {
  if (claims_file() < 0) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  (void)::fcntl(claims_file(), F_OFD_SETLK, &lock);
}

// True when the port is free for TCP and UDP on every address (0.0.0.0: the daemon may bind
// either loopback or the any-address).
bool port_free_everywhere(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = true;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int s = socket(AF_INET, type, 0);
    free = free && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
  }
  return free;
}

// Claims `ports` for this program when each is free, neither claimed by another program nor
// (unless `again`) handed out here before. With `again`, a port this program handed out and
// that is free once more may go out a second time: a program that asks for more ports than a
// range holds gets its own earlier ones back.
bool take(std::vector<int> const& ports, bool again) {
  std::lock_guard<std::mutex> hold(claims_mutex);
  std::vector<int> claimed;
  bool ok = true;
  for (int port : ports) {
    ok = port > 0 && port <= 65535 && (again || !given.count(port)) && claim(port);
    if (!ok) break;
    claimed.push_back(port);
    ok = port_free_everywhere(port);
    if (!ok) break;
  }
  if (ok) {
    given.insert(ports.begin(), ports.end());
    return true;
  }
  for (int port : claimed)
    if (!given.count(port)) unclaim(port);
  return false;
}

// A port that the system chose for a socket bound to port 0: free for TCP and UDP on loopback.
int system_chosen_port() {
  int t = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(t);
  return port;
}

// The walk of one range in this program's own order: from its own start, by its own step
// (prime to the range's size, so that every port comes once before any comes again).
// Programs running side by side then rarely try the same ports in turn; the claims keep them
// from sharing one.
int next_in_walk(int low, int high) {
  struct walk {
    int next = 0, step = 1;
  };
  static std::mutex positions_mutex;
  static std::map<std::pair<int, int>, walk> positions;
  std::lock_guard<std::mutex> lock(positions_mutex);
  int const size = high - low + 1;
  auto [found, added] = positions.try_emplace({low, high});
  walk& w = found->second;
  if (added) {
    uint64_t const seed = uint64_t(getpid()) * 0x9E3779B97F4A7C15ull;
    w.next = int(seed % uint64_t(size));
    w.step = size > 1 ? 1 + int((seed >> 32) % uint64_t(size - 1)) : 1;
    while (std::gcd(w.step, size) != 1) w.step = w.step % (size - 1) + 1;
  }
  int const port = low + w.next;
  w.next = int((int64_t(w.next) + w.step) % size);
  return port;
}

}  // namespace

int free_port() {
  // Below the system's range for the ports it chooses itself (32768-60999 here): a port handed
  // out there stays unbound until the test's server starts, and meanwhile any client socket of
  // any program (a peer's connection, a resolver's query) may be given it. A range nothing binds
  // without claiming it first leaves only the programs of the tests, and the claims part those.
  if (int const port = free_port_in(free_port_low, free_port_high); port > 0) return port;
  for (bool again : {false, true})
    for (int attempt = 0; attempt < 50; attempt++) {
      int const port = system_chosen_port();
      if (take({port}, again)) return port;
    }
  return -1;
}

int free_port_in(int low, int high) {
  if (high < low) return -1;
  int const size = high - low + 1;
  // Each range keeps its own position: a program that asks in two ranges must get a port of
  // the range it asked for.
  for (bool again : {false, true})
    for (int attempt = 0; attempt < size; attempt++) {
      int const port = next_in_walk(low, high);
      if (take({port}, again)) return port;
    }
  return -1;
}

int free_port_pair_in(int low, int high) {
  if (high <= low) return -1;
  int const size = high - low + 1;
  for (bool again : {false, true})
    for (int attempt = 0; attempt < size; attempt++) {
      int const port = next_in_walk(low, high);
      if (port < high && take({port, port + 1}, again)) return port;
    }
  return -1;
}

int free_port_block_in(int low, int high, int count) {
  if (count < 1 || high < low) return -1;
  int const size = high - low + 1;
  for (bool again : {false, true})
    for (int attempt = 0; attempt < size; attempt++) {
      int const first = next_in_walk(low, high) / count * count;
      if (first < low || first + count - 1 > high) continue;
      std::vector<int> block;
      for (int p = first; p < first + count; p++) block.push_back(p);
      if (take(block, again)) return first;
    }
  return -1;
}

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(std::string const& path, std::string const& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string velmora_binary() {
  char const* b = std::getenv("VELMORA_BINARY");
  return b ? b : "";
}

namespace {

// Every service of a test daemon listens on a free loopback port unless the test chose one: a
// default port (SIP 5060, HTTP 80, HTTPS 443, SNMP 161, TFTP 69) would collide with an exchange running
// on the same machine, or with another test daemon. The settings the test left out of pbx.xml
// are added to it; the ones it wrote, empty ones (a service switched off) too, stay.
void give_free_ports(std::string const& dir, bool http_port_given) {
  std::string const path = dir + "/pbx.xml";
  std::string config = read_file(path);
  if (config.empty()) config = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config></pbx-config>\n";
  size_t end = config.rfind("</pbx-config>");
  if (end == std::string::npos) return;  // a test that writes a broken file on purpose
  struct service {
    char const* setting;
    bool with_address;
  };
  service const services[] = {{"ip_sip_udp_port", true}, {"ip_sip_tcp_port", true},
                              {"ip_sip_tls_port", true}, {"ip_https_port", false},
                              {"ip_http_port", false},   {"ip_snmp_port", true},
                              {"ip_tftp_port", false}};
  std::string added;
  for (service const& s : services) {
    // --http-port is for one run only and is not written to the settings.
    if (http_port_given && std::string(s.setting) == "ip_http_port") continue;
    std::string const tag = std::string("<") + s.setting + ">";
    if (config.find(tag) != std::string::npos ||
        config.find(std::string("<") + s.setting + "/>") != std::string::npos)
      continue;
    std::string const port = std::to_string(free_port_in(40000, 44999));
    added += tag + (s.with_address ? "127.0.0.1:" : "") + port + "</" + s.setting + ">";
  }
  if (added.empty()) return;
  config.insert(end, added);
  write_file(path, config);
}

}  // namespace

int spawn_velmora(std::vector<std::string> const& args, std::string const& err_file,
                  std::vector<std::string> const& environment) {
  bool http_port_given = false;
  for (std::string const& a : args) http_port_given = http_port_given || a == "--http-port";
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--dir") give_free_ports(args[i + 1], http_port_given);
  // Emptied here, not in the child: a caller that reads the file right after this returns (a
  // restart on new ports after "Could not bind socket") must not find the last run's failure
  // there before the child gets to open it.
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (fd >= 0) ::close(fd);
    return pid;
  }
  ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
  for (std::string const& e : environment) {
    if (e == one_processor) {
      // Kept to the first processor it may use, as a daemon started under taskset is.
      cpu_set_t allowed, one;
      CPU_ZERO(&one);
      if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++)
          if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &one);
            break;
          }
        (void)::sched_setaffinity(0, sizeof one, &one);
      }
      continue;
    }
    ::putenv(const_cast<char*>(e.c_str()));
  }
  std::vector<char*> argv;
  std::string b = velmora_binary();
  argv.push_back(b.data());
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(b.c_str(), argv.data());
  ::_exit(127);
}

void stop_velmora(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) != pid; i++) ::usleep(100000);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

namespace {

// True when a /proc/net table lists local `port`; for TCP only in state LISTEN (0A).
bool port_listed(char const* table, int port, bool tcp) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    if (!tcp || state == "0A") return true;
  }
  return false;
}

}  // namespace

bool wait_for_port(int port, bool tcp, int timeout_ms) {
  char const* v4 = tcp ? "/proc/net/tcp" : "/proc/net/udp";
  char const* v6 = tcp ? "/proc/net/tcp6" : "/proc/net/udp6";
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (port_listed(v4, port, tcp) || port_listed(v6, port, tcp)) return true;
    ::usleep(20 * 1000);
  }
  return false;
}

bool wait_for_text(std::string const& path, std::string const& text, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (read_file(path).find(text) != std::string::npos) return true;
    ::usleep(20 * 1000);
  }
  return false;
}

}  // namespace test_support
