// What a network's DHCP server should hand the phones so that they find this exchange: the
// exchange's own address, the time server and the time zone, from the settings and the address
// the administrator's browser used. The exchange runs no DHCP server itself; the page shows the
// options and the lines of a dnsmasq configuration that give them.
//
// Web connection thread, pbx_mutex held (get_setting takes the settings mutex itself).
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

// One option a DHCP server hands out: its number, the value, and whether it can be given at
// all (an address option needs an address; a name cannot stand there).
struct dhcp_option {
  int code = 0;
  str value;
  bool usable = false;
};

// The host part of a Host header ("pbx.example.com:8080" gives "pbx.example.com", "[::1]:80"
// gives "[::1]"); empty when it holds anything but letters, digits, ".", "-" and, inside
// brackets, an IPv6 address.
[[nodiscard]] str dhcp_host_of(str const& host_header);

// The options for the host in order: 66 (TFTP server), 160 (provisioning address), 42 (time
// server, only an IPv4 address is usable), 100 or 101 (time zone: a POSIX rule, or a zone name
// holding "/").
[[nodiscard]] std::vector<dhcp_option> dhcp_options_for(str const& host);

// The dnsmasq lines ("dhcp-option=66,\"...\"") of the usable options; a comment line for each
// that cannot be given.
[[nodiscard]] str dnsmasq_lines(std::vector<dhcp_option> const& options);

// Whether the host is one the phones cannot reach: "localhost", 127.x.x.x or [::1].
[[nodiscard]] bool dhcp_host_is_loopback(str const& host);

// dhcp_options: table rows (option, meaning, value) of the options for the session's host;
// the meanings are the page's translations of "option_<code>", an unusable value is followed
// by the translation of "not_usable"; a loopback host adds a last row with the translation of
// "loopback".
int command_dhcp_options(template_request& r, str const& command, str const& page);
// dhcp_dnsmasq: the dnsmasq lines, escaped for the page.
int command_dhcp_dnsmasq(template_request& r, str const& command, str const& page);
