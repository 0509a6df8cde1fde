// Opening the web, SNMP and TFTP listening sockets, and loading the server certificate.
#include "system/listening_ports.h"

#include <unistd.h>

#include "core/encoding.h"
#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "crypto/certificate.h"
#include "crypto/tls.h"
#include "net/ip_port.h"
#include "net/network_config.h"
#include "core/setting_values.h"
#include "store/settings.h"
#include "system/server_certificate.h"
#include "system/startup.h"

std::vector<tcp_tls_socket> web_listen_ports;
mutex web_ports_mutex;
std::vector<udp> snmp_read_ports;
std::vector<udp> tftp_read_ports;
str default_server_pem;
char const default_certificate_file[] = "server_certificate.pem";

namespace {

// The texts each opener applied last; main thread only (pbx_mutex).
str applied_http, applied_https, applied_snmp, applied_tftp;

// The key that set_server_key decoded, waiting for its certificate. Guarded by pending_mutex.
mutex pending_mutex;
str pending_key_der;

void log_line(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

struct bind_entry {
  str address;  // raw bytes
  int port = 0;
};

// "address/port" into raw address bytes and the port number; an invalid port becomes the
// service's default with the service's message.
bind_entry read_bind_entry(str const& entry, char const* service, int default_port) {
  int slash = entry.find_char('/');
  bind_entry e;
  e.address = parse_ip_address(slash < 0 ? entry : entry.left(slash));
  e.port = slash < 0 ? 0 : entry.substr_from(slash + 1).to_int();
  if (e.port < 1 || e.port > 65535) {
    log_line(0, str_format("%S: Port number %d is invalid, taking %d instead", service, e.port,
                           default_port));
    e.port = default_port;
  }
  return e;
}

bool open_udp_ports(setting which, int default_port, std::vector<udp>& list, str& applied,
                    char const* service) {
  str text = get_setting(which);
  if (text == applied) return false;
  // Recorded before opening: a port that cannot be opened is not tried again until the
  // setting changes.
  applied = text;
  list.clear();
  std::vector<str> entries;
  expand_bind_addresses(text, entries);
  for (str const& entry : entries) {
    bind_entry e = read_bind_entry(entry, service, default_port);
    udp socket;
    if (!socket.open(e.port, e.address, true))
      log_line(0, str_format("Could not open UDP port %d for %S", e.port, service));
    if (!socket.is_open()) continue;
    // Every port the exchange listens on is in the log, as the SIP and web ports are.
    log_line(1, str_format("%S: Listening on %s", service,
                           ip_port(socket.bind_address(), socket.local_port()).to_text()));
    list.push_back(socket);
  }
  return true;
}

[[noreturn]] void fatal_port_exit() {
  // The log writer thread may not run again: the line must reach the file and the terminal.
  log_write_pending();
  ::_exit(1);
}

// The lines of the blocks of a PEM text, by kind.
struct pem_parts {
  std::vector<str> certificates;  // base64 bodies, one per block
  str key;
};

// RFC 7468 marker lines; dashes stripped and case ignored, as hand-edited files have them.
pem_parts split_pem(str const& pem) {
  pem_parts parts;
  str text = pem;
  bool in_certificate = false, in_key = false;
  while (!text.is_empty()) {
    str line = text.pop_line().trim(" \t").trim_char('-').trim(" \t");
    if (line.is_empty()) continue;
    if (line.equals_nocase_cstr("BEGIN CERTIFICATE")) {
      in_certificate = true;
      parts.certificates.push_back(str());
    } else if (line.equals_nocase_cstr("END CERTIFICATE")) {
      in_certificate = false;
    } else if (line.equals_nocase_cstr("BEGIN RSA PRIVATE KEY") ||
               line.equals_nocase_cstr("BEGIN PRIVATE KEY")) {
      in_key = true;
    } else if (line.equals_nocase_cstr("END RSA PRIVATE KEY") ||
               line.equals_nocase_cstr("END PRIVATE KEY")) {
      in_key = false;
    } else if (in_certificate) {
      parts.certificates.back() += line;
    } else if (in_key) {
      parts.key += line;
    }
  }
  std::erase_if(parts.certificates, [](str const& body) { return body.is_empty(); });
  return parts;
}

str certificate_pem_of(str const& der) { return pem_block("CERTIFICATE", der); }

// True when the key decodes and belongs to the first certificate.
bool usable_pair(pem_parts const& parts) {
  if (parts.certificates.empty() || parts.key.is_empty()) return false;
  rsa_key key;
  rsa_key_init(&key);
  str modulus, exponent;
  bool ok = rsa_private_key_from_der(base64_decode(parts.key), &key) &&
            certificate_public_key(base64_decode(parts.certificates[0]), &modulus, &exponent) &&
            big_to_byte_str(&key.n) == modulus;
  rsa_key_clear(&key);
  return ok;
}

}  // namespace

void expand_bind_addresses(str const& port_text, std::vector<str>& out) {
  for (int i = 0;; i++) {
    str entry = port_text.field(i, ' ');
    if (entry.is_empty()) break;
    str port = port_part(entry);
    if (port.is_empty()) {
      if (system_ipv4) out.push_back(str_format("0.0.0.0/%s", entry));
      if (system_ipv6) out.push_back(str_format("[::]/%s", entry));
    } else {
      out.push_back(str_format("%s/%s", host_part(entry), port));
    }
  }
}

void open_web_port_list(str const& port_text, bool secure) {
  std::vector<str> entries;
  expand_bind_addresses(port_text, entries);
  for (str const& entry : entries) {
    bind_entry e = read_bind_entry(entry, "HTTP", secure ? 443 : 80);
    tcp_tls_socket socket;
    socket.tls = secure;
    if (!socket.open(e.port, e.address)) {
      log_line(0, str_format("FATAL: Could not open TCP port %d for HTTP/HTTPS", e.port));
      if (startup_options.check_ports) fatal_port_exit();
    }
    if (socket.fd() >= 0) web_listen_ports.push_back(socket);
  }
}

bool open_web_ports() {
  str http = get_setting(setting::ip_http_port), https = get_setting(setting::ip_https_port);
  if (http == applied_http && https == applied_https) return false;
  applied_http = http;
  applied_https = https;
  bool had_ports = false;
  {
    mutex_guard guard(web_ports_mutex);
    had_ports = !web_listen_ports.empty();
    web_listen_ports.clear();
  }
  // Give the kernel a moment to let go of the old sockets before the ports are bound again.
  if (had_ports) ::usleep(2000);
  bool none = false;
  {
    mutex_guard guard(web_ports_mutex);
    open_web_port_list(http, false);
    open_web_port_list(https, true);
    // A queue of 10 overflows while a flood of connections is refused and opened again, and
    // the kernel then drops the SYN of a logged-in browser, which waits a second to send it
    // again: the queue holds as many as the kernel lets a socket have, up to 128.
    for (tcp_tls_socket& s : web_listen_ports) s.listen(128);
    none = web_listen_ports.empty();
  }
  if (none) {
    log_line(0, "Could not get http port, resetting to use default setting");
    (void)set_setting(setting::ip_http_port, "80", true);
    (void)set_setting(setting::ip_https_port, "443", true);
    // Returns at once when the settings already were 80 and 443: at most one retry.
    (void)open_web_ports();
  }
  for (tcp_tls_socket const& s : web_listen_ports)
    log_line(1, str_format("Web: Listening for %S on %s", s.tls ? "HTTPS" : "HTTP",
                           ip_port(s.address(), s.port()).to_text()));
  return true;
}

bool open_snmp_ports() {
  return open_udp_ports(setting::ip_snmp_port, 161, snmp_read_ports, applied_snmp, "SNMP");
}

bool open_tftp_ports() {
  return open_udp_ports(setting::ip_tftp_port, 69, tftp_read_ports, applied_tftp, "TFTP");
}

str web_server_address(str const& destination, bool secure) {
  int port = 0;
  {
    mutex_guard guard(web_ports_mutex);
    for (tcp_tls_socket const& s : web_listen_ports)
      if (s.tls == secure) port = s.port();
  }
  return web_link_host(get_local_address(destination), port, secure);
}

str web_link_host(str const& local, int port, bool secure) {
  int default_port = secure ? 443 : 80;
  if (local.is_empty())
    return port == default_port ? str("localhost") : str_format("localhost:%d", port);
  if (port == default_port) return ip_address_text(local, true);
  return ip_port(local, port).to_text();
}

str web_listen_port_text(bool secure, str const& address) {
  mutex_guard guard(web_ports_mutex);
  for (tcp_tls_socket const& s : web_listen_ports)
    if (s.address().length() == address.length() && s.tls == secure)
      return str_format("%d", s.port());
  return str();
}

bool set_server_key(str const& key_text) {
  str der = base64_decode(key_text);
  rsa_key key;
  rsa_key_init(&key);
  if (!rsa_private_key_from_der(der, &key)) return false;
  rsa_key_clear(&key);
  mutex_guard guard(pending_mutex);
  pending_key_der = der;
  return true;
}

bool set_server_certificate(str const& certificate_text) {
  str chain;
  for (int i = 0;; i++) {
    str block = certificate_text.field(i, ' ');
    if (block.is_empty()) break;
    chain += certificate_pem_of(base64_decode(block));
  }
  str key_pem;
  {
    mutex_guard guard(pending_mutex);
    key_pem = pem_block("RSA PRIVATE KEY", pending_key_der);
  }
  // The pair is swapped in as one under the TLS layer's lock, so a handshake in progress keeps
  // the pair it started with.
  return tls_set_server_identity(chain, key_pem);
}

void load_server_certificate(str const& pem, bool allow_default) {
  pem_parts parts = split_pem(pem);
  // An ECDSA key ("EC PRIVATE KEY", or PKCS #8): TLS reads the pair itself and serves it in
  // TLS 1.3 and 1.2 (the TLS 1.0 engine of old phones needs an RSA key).
  bool const other_key = pem.to_lower().find("begin ec private key") >= 0 ||
                         (!parts.key.is_empty() && !set_server_key(parts.key));
  if (!parts.certificates.empty() && other_key && tls_set_server_identity(pem, pem)) return;
  if (!parts.certificates.empty() && !parts.key.is_empty()) {
    str joined;
    for (str const& body : parts.certificates)
      joined += (joined.is_empty() ? str() : str(" ")) + body;
    if (set_server_key(parts.key) && set_server_certificate(joined)) return;
    // A bad key never replaces a working pair.
    if (tls_server_identity() != nullptr || !allow_default) {
      log_line(0,
               "Error reading certificate file: the key is not valid for the certificate, "
               "keeping the current one");
      return;
    }
  }
  if (allow_default) {
    log_line(5, "Error reading certificate file: Loading defaults");
    load_server_certificate(default_server_pem, false);
  } else {
    log_line(5, "Error reading certificate file: Final.");
  }
}

void prepare_default_certificate() {
  str stored = read_file(default_certificate_file, true);
  if (usable_pair(split_pem(stored))) {
    default_server_pem = stored;
    return;
  }
  if (!stored.is_empty())
    log_line(0, str_format("%S holds no usable key and certificate: making new ones",
                           default_certificate_file));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  log_line(1, "Making the server key and certificate of this installation");
  default_server_pem = make_server_pem(2048, host);
  if (default_server_pem.is_empty()) return;
  if (!write_file(default_server_pem, default_certificate_file, 0600))
    log_line(0, str_format("Could not write %S: a new key is made at the next start",
                           default_certificate_file));
}
