#include "net/network_config.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "net/ip_port.h"
#include "net/net_settings.h"

bool system_ipv4 = false;
bool system_ipv6 = false;
mutex mutex_ip;

namespace {

constexpr int max_file_size = 4 << 20;  // the host files are small; never read without bound

struct explicit_routing {
  str network;  // already masked
  str mask;
  str local_address;
};

// All guarded by mutex_ip.
str dev_path("/proc/net/dev");
str resolv_conf_path("/etc/resolv.conf");
str arp_path("/proc/net/arp");
std::vector<explicit_routing> explicit_routes;
std::set<str> mac_addresses;
std::map<str, str> local_address_cache;
// Counts the changes of the routes and the cache other than a new entry (which only adds an
// answer that get_local_address would have given anyway). Atomic: read without mutex_ip.
std::atomic<uint32_t> address_generation{1};
std::vector<str> dns_servers;
str search_domain;

// The whole file, read in pieces because /proc files report a size of 0. Empty when missing.
str read_host_file(str const& path) {
  str content;
  str name = path;  // c_str() may need a private copy
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[2048];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || content.length() + n > max_file_size) break;
    content += str(buffer, static_cast<int>(n));
  }
  ::close(fd);
  return content;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls `f(line)` for each line of the text (ended by LF, CR or both).
template <typename F>
void for_each_line(str const& text, F f) {
  char const* p = text.data();
  char const* end = p + text.length();
  while (p < end) {
    char const* start = p;
    while (p < end && *p != '\n' && *p != '\r') p++;
    f(str(start, static_cast<int>(p - start)));
    while (p < end && (*p == '\n' || *p == '\r')) p++;
  }
}

// The words of one line, split at blanks and tabs.
std::vector<str> words(str const& line) {
  std::vector<str> out;
  char const* p = line.data();
  char const* end = p + line.length();
  while (p < end) {
    while (p < end && is_space(*p)) p++;
    char const* start = p;
    while (p < end && !is_space(*p)) p++;
    if (p > start) out.push_back(str(start, static_cast<int>(p - start)));
  }
  return out;
}

str trimmed(str const& text) {
  char const* p = text.data();
  char const* end = p + text.length();
  while (p < end && is_space(*p)) p++;
  while (end > p && is_space(end[-1])) end--;
  return str(p, static_cast<int>(end - p));
}

str masked(str const& address, str const& mask) {
  str out = address;
  char* p = out.writable_data();
  for (int i = 0; i < out.length(); i++) p[i] = static_cast<char>(p[i] & mask.char_at(i));
  return out;
}

str upper_hex(str const& bytes) {
  static char const digits[] = "0123456789ABCDEF";
  str out;
  for (int i = 0; i < bytes.length(); i++) {
    unsigned char b = static_cast<unsigned char>(bytes.char_at(i));
    out.append_char(digits[b >> 4]);
    out.append_char(digits[b & 15]);
  }
  return out;
}

// The hardware address of one interface, or empty.
str hardware_address(str const& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    if (log_enabled(log_general, 1))
      log_message(log_general, 1, str_format("Unable to open device %s:", name), str::null);
    return str();
  }
  str result;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  if (name.length() < IFNAMSIZ) {
    std::memcpy(request.ifr_name, name.data(), name.length());
    if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) result = str(request.ifr_hwaddr.sa_data, 6);
  }
  ::close(fd);
  return result;
}

void read_interfaces() {
  for_each_line(read_host_file(dev_path), [](str const& line) {
    int colon = line.find(str(":"));
    if (colon < 0 || colon + 1 >= line.length()) return;  // the two heading lines
    str name = trimmed(line.left(colon));
    if (name.is_empty()) return;
    str mac = hardware_address(name);
    // An all-zero address (the loopback's) is left out by the filter as well.
    if (mac.length() == 6 && is_usable_mac(mac)) mac_addresses.insert(mac);
  });
}

void read_resolv_conf() {
  for_each_line(read_host_file(resolv_conf_path), [](str const& line) {
    std::vector<str> w = words(line);
    if (w.empty()) return;
    if (w[0] == str("nameserver") && w.size() > 1 && !is_host_name(w[1]))
      add_dns_server(parse_ip_address(w[1]));
    else if (w[0] == str("search"))
      search_domain = w.size() > 1 ? w[1] : str();
  });
}

// From the cache or the explicit routes; empty when neither answers. Caller holds mutex_ip.
str known_local_address(str const& destination) {
  auto cached = local_address_cache.find(destination);
  if (cached != local_address_cache.end()) return cached->second;
  for (explicit_routing const& route : explicit_routes) {
    if (route.network.length() != destination.length()) continue;
    if (masked(destination, route.mask) != route.network) continue;
    if (!route.local_address.is_empty()) local_address_cache[destination] = route.local_address;
    return route.local_address;
  }
  return str();
}

// Asks the system which local address it would send from. Nothing is sent.
str probe_local_address(str const& destination) {
  int n = destination.length();
  if (n != 4 && n != 16) return str();
  int fd = ::socket(n == 16 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return str();
  str result;
  sockaddr_storage a;
  socklen_t length = ip_port(destination, 5060).to_sockaddr(&a);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0) {
    length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      result = ip_port::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length).address;
  }
  ::close(fd);
  return result;
}

}  // namespace

void set_network_file_paths(str const& dev, str const& resolv_conf, str const& arp) {
  mutex_ip.lock();
  dev_path = dev;
  resolv_conf_path = resolv_conf;
  arp_path = arp;
  mutex_ip.unlock();
}

void read_network_configuration() {
  mutex_ip.lock();
  address_generation.fetch_add(1, std::memory_order_release);
  mac_addresses.clear();
  load_explicit_routes();
  read_interfaces();
  read_resolv_conf();
  if (dns_servers.empty()) {
    if (system_ipv6) {
      add_dns_server(parse_ip_address(str("FEC0:0:0:FFFF::1")));
      add_dns_server(parse_ip_address(str("FEC0:0:0:FFFF::2")));
      add_dns_server(parse_ip_address(str("FEC0:0:0:FFFF::3")));
    }
    if (system_ipv4) add_dns_server(parse_ip_address(str("127.0.0.1")));
  }
  mutex_ip.unlock();
}

void load_explicit_routes() {
  address_generation.fetch_add(1, std::memory_order_release);
  explicit_routes.clear();
  std::vector<str> entries = words(net_setting(setting::ip_routing_list));
  for (str const& entry : entries) {
    str network = parse_ip_address(entry.field(0, '/'));
    str mask = parse_ip_address(entry.field(1, '/'));
    str local = parse_ip_address(entry.field(2, '/'));
    if (local.is_empty() || is_any_address(local)) continue;
    if (network.length() != mask.length() || (network.length() != 4 && network.length() != 16)) {
      if (log_enabled(log_general, 1))
        log_message(log_general, 1, str_format("Network: Ignoring malformed route %s", entry),
                    str::null);
      continue;
    }
    explicit_routes.push_back(explicit_routing{masked(network, mask), mask, local});
  }
}

void reset_network_configuration() {
  mutex_ip.lock();
  address_generation.fetch_add(1, std::memory_order_release);
  explicit_routes.clear();
  mac_addresses.clear();
  local_address_cache.clear();
  dns_servers.clear();
  search_domain.clear();
  mutex_ip.unlock();
}

str get_local_address(str const& destination) {
  mutex_ip.lock();
  str answer = known_local_address(destination);
  mutex_ip.unlock();
  if (!answer.is_empty()) return answer;
  // Unlocked: a slow probe must not hold up other lookups. Two threads probing the same
  // destination both store the same answer.
  answer = probe_local_address(destination);
  if (answer.is_empty()) return answer;
  mutex_ip.lock();
  local_address_cache[destination] = answer;
  mutex_ip.unlock();
  return answer;
}

str cached_local_address(str const& destination, str const& fallback) {
  if (destination.is_empty() || is_any_address(destination)) return fallback;
  mutex_ip.lock();
  str answer = known_local_address(destination);
  mutex_ip.unlock();
  return answer.is_empty() ? fallback : answer;
}

void clear_local_address_cache() {
  mutex_ip.lock();
  address_generation.fetch_add(1, std::memory_order_release);
  local_address_cache.clear();
  mutex_ip.unlock();
}

uint32_t local_address_generation() { return address_generation.load(std::memory_order_acquire); }

int local_address_cache_size() {
  mutex_ip.lock();
  int n = static_cast<int>(local_address_cache.size());
  mutex_ip.unlock();
  return n;
}

std::vector<str> get_dns_servers() {
  mutex_ip.lock();
  std::vector<str> copy = dns_servers;
  mutex_ip.unlock();
  return copy;
}

str get_search_domain() {
  mutex_ip.lock();
  str copy = search_domain;
  mutex_ip.unlock();
  return copy;
}

void add_dns_server(str const& address) {
  for (str const& s : dns_servers)
    if (s == address) return;
  dns_servers.push_back(address);
}

str lookup_mac_address(str const& address) {
  str wanted = ip_address_text(address, false);
  mutex_ip.lock();
  str path = arp_path;
  mutex_ip.unlock();
  str answer;
  for_each_line(read_host_file(path), [&](str const& line) {
    if (!answer.is_empty()) return;
    std::vector<str> w = words(line);
    if (w.size() < 4 || w[0] != wanted || w[3].length() != 17) return;
    for (int i = 0; i < 17; i += 3) answer += w[3].substr(i, 2);
    answer = answer.to_upper();
  });
  return answer;
}

str mac_address_list() {
  str out;
  mutex_ip.lock();
  for (str const& mac : mac_addresses) {
    if (!out.is_empty()) out.append_char(' ');
    out += upper_hex(mac);
  }
  mutex_ip.unlock();
  return out;
}

bool is_usable_mac(str const& a) {
  if (a.char_at(0) != 0) return true;
  int b1 = static_cast<unsigned char>(a.char_at(1));
  int b2 = static_cast<unsigned char>(a.char_at(2));
  return !((b1 == 0x00 && b2 == 0x00) || (b1 == 0x1A && b2 == 0x1B) || (b1 == 0x2A && b2 == 0x2B));
}
