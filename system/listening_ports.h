// The listening sockets of the control half (web HTTP and HTTPS, SNMP, TFTP) and the server
// certificate that TLS presents.
//
// Port settings are blank-separated lists of entries: a bare port ("8080"), or an address and a
// port ("127.0.0.1:8080", "[::1]:8080"). A bare port listens on the IPv4 and/or IPv6 any
// address, as `system_ipv4` and `system_ipv6` allow.
//
// Threads: the openers run on the main thread with pbx_mutex held (the main loop's first pass,
// a restart). The main loop reads the three lists under pbx_mutex. The SIP side reads the web
// list through web_server_address and web_listen_port_text, which take web_ports_mutex only;
// writers of the web list hold both locks.
#pragma once

#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "net/tcp_socket.h"
#include "net/udp.h"

// HTTP entries first, then HTTPS, each in text order. Guarded by pbx_mutex for the main loop;
// changed only with web_ports_mutex held as well.
extern std::vector<tcp_tls_socket> web_listen_ports;
// A leaf lock: nothing is taken while it is held.
extern mutex web_ports_mutex;
// The SNMP agent's and the TFTP server's sockets; only open sockets are kept. Guarded by
// pbx_mutex.
extern std::vector<udp> snmp_read_ports;
extern std::vector<udp> tftp_read_ports;

// Appends the bind entries ("address/port") of a port text to `out`: an entry with an address
// gives one, a bare port one per enabled address family ("0.0.0.0/p", "[::]/p").
void expand_bind_addresses(str const& port_text, std::vector<str>& out);

// Reopens the web sockets when setting `ip_http_port` or `ip_https_port` changed since the last
// call; true when it reopened. A port that cannot be opened is fatal (exit code 1) unless
// --no-check-ports; when no socket at all could be opened, settings `ip_http_port` and
// `ip_https_port` go back to "80" and "443" (saved) for one more attempt.
bool open_web_ports();
// Opens one web socket per bind entry of `port_text` and appends it to web_listen_ports; the
// caller holds web_ports_mutex.
void open_web_port_list(str const& port_text, bool secure);
// Reopen the SNMP (setting `ip_snmp_port`) and TFTP (setting `ip_tftp_port`) sockets when their
// setting changed since the last call; true when they reopened. A port that cannot be opened is
// logged and skipped.
bool open_snmp_ports();
bool open_tftp_ports();

// The host part of a link to our web server as seen from `destination` (raw address bytes):
// the local address that reaches it (or "localhost"), with ":port" unless the port is the
// scheme's default. Any thread; takes web_ports_mutex and the network configuration's lock.
str web_server_address(str const& destination, bool secure);
// The host part for a known local address (raw bytes, empty when unknown) and web port.
str web_link_host(str const& local_address, int port, bool secure);
// The decimal port of the first web socket of the scheme whose bind address has the family of
// `address` (only the lengths are compared); empty when there is none. Any thread.
str web_listen_port_text(bool secure, str const& address);

// ---- Server certificate ---------------------------------------------------------------------

// The PEM pair used when setting `http_cert_file` holds none. Made for this installation at its
// first start (see server_certificate.h) and kept in `default_certificate_file`. Written at
// start-up before any thread exists; read-only afterwards.
extern str default_server_pem;
extern char const default_certificate_file[];

// Loads the certificate and RSA private key of a PEM text (certificate blocks and one PKCS#1
// "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY" block, marker lines with any number of dashes and
// any case). Without both parts, with `allow_default` the default pair is loaded instead. A
// key that is malformed or does not belong to the certificate is refused and the pair in use
// stays (the default pair is loaded only when none is in use yet). Any thread.
void load_server_certificate(str const& pem, bool allow_default);
// Decode one base64 block body each. set_server_key keeps the key aside (false when it is no
// RSA private key); set_server_certificate installs the certificate (with later blocks as its
// chain) together with that key, false when they do not match.
[[nodiscard]] bool set_server_key(str const& key_text);
[[nodiscard]] bool set_server_certificate(str const& certificate_text);

// Reads `default_certificate_file`, or makes a new pair and stores it there (mode 0600) when
// the file is missing or unusable; fills default_server_pem. Single-threaded start-up.
void prepare_default_certificate();
