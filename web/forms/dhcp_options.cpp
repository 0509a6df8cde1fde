/*
 * Works out DHCP options for phones from the host name in the session and from the settings, and
 * shows them as a table or as dnsmasq lines. Both commands run the host through dhcp_host_of and
 * then dhcp_options_for, so they describe the same options. Each option carries a flag telling
 * whether its value can be used: the table marks an unusable one, the dnsmasq text puts a remark
 * in its place.
 */
#include "web/forms/dhcp_options.h"

#include <vector>

#include "core/html_text.h"
#include "core/ip_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "web/templates/dictionary.h"

namespace {

bool is_name_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '-';
}

bool is_ipv6_char(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') ||
         ch == ':' || ch == '.';
}

// A value fit to stand between double quotes in a dnsmasq line: printable, no quote, no
// backslash (dnsmasq reads both as escapes).
bool quotable(str const& value) {
  if (value.is_empty()) return false;
  for (int32_t i = 0; i < value.length(); i++) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and refused as
    // control characters. A line break must be refused, since it would start a new dnsmasq line.
    unsigned char ch = (unsigned char)value[i];
    if (ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// The port number of a port setting ("8080", "0.0.0.0:8080", "[::]:8080"); empty when none.
str port_number(str const& setting_value) {
  str v = setting_value.trim(" \t\r\n");
  // The last colon counts, because an IPv6 address has colons of its own: "[::]:8080" gives
  // "8080".
  int colon = -1;
  for (int32_t i = 0; i < v.length(); i++)
    if (v[i] == ':') colon = i;
  str port = colon < 0 ? v : v.substr_from(colon + 1);
  for (int32_t i = 0; i < port.length(); i++)
    if (port[i] < '0' || port[i] > '9') return str();
  return port;
}

str& var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }

}  // namespace

str dhcp_host_of(str const& host_header) {
  str h = host_header.trim(" \t\r\n");
  if (h.is_empty()) return str();
  if (h[0] == '[') {
    int end = h.find_char(']');
    // Catches both a missing bracket and the empty "[]".
    if (end < 2) return str();
    for (int32_t i = 1; i < end; i++)
      if (!is_ipv6_char(char(h[i]))) return str();
    // The brackets stay, as a URL needs them, and what follows is dropped: "[::1]:8080" gives
    // "[::1]".
    return h.left(end + 1);
  }
  int colon = h.find_char(':');
  str name = colon < 0 ? h : h.left(colon);
  // A text that starts with a colon, such as "::1" without brackets, ends up empty here.
  if (name.is_empty() || name.length() > 253) return str();
  for (int32_t i = 0; i < name.length(); i++)
    if (!is_name_char(char(name[i]))) return str();
  return name;
}

// Expects the result of dhcp_host_of; with a port still attached, "localhost" would not match.
bool dhcp_host_is_loopback(str const& host) {
  return host.to_lower() == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// Returns the same four entries in the same order even when values are missing, so the table can
// show what is not usable.
std::vector<dhcp_option> dhcp_options_for(str const& host) {
  std::vector<dhcp_option> out;
  bool have_host = !host.is_empty();
  out.push_back({66, host, have_host});
  str http = port_number(get_setting(setting::ip_http_port));
  // The port is left out when it is 80 or when the setting yields no plain number.
  str url = !have_host          ? str()
            : http.is_empty() || http == "80" ? str_format("http://%s/", host)
                                              : str_format("http://%s:%s/", host, http);
  out.push_back({160, url, have_host});
  str ntp = get_setting(setting::ntp_host).trim(" \t\r\n");
  // A time server given by name is listed but not usable, since this option is written as a bare
  // address.
  out.push_back({42, ntp, is_ipv4_text(ntp)});
  str zone = get_setting(setting::timezone).trim(" \t\r\n");
  // The slash decides the code: "Europe/Berlin" goes out as 101, "CET-1CEST" as 100.
  out.push_back({zone.find_char('/') >= 0 ? 101 : 100, zone, quotable(zone)});
  return out;
}

str dnsmasq_lines(std::vector<dhcp_option> const& options) {
  str out;
  for (dhcp_option const& o : options) {
    bool address = o.code == 42;
    // The address needs no quoting test, as its usable flag already means IPv4 text. A refused
    // value is not repeated in the remark, so it cannot break the line.
    if (!o.usable || (!address && !quotable(o.value))) {
      out += str_format("# option %d not given\n", o.code);
    } else if (address) {
      out += str_format("dhcp-option=%d,%s\n", o.code, o.value);
    } else {
      out += str_format("dhcp-option=%d,\"%s\"\n", o.code, o.value);
    }
  }
  return out;
}

int command_dhcp_options(template_request& r, str const&, str const& page) {
  int n = 0;
  str host = dhcp_host_of(var(r, "host"));
  for (dhcp_option const& o : dhcp_options_for(host)) {
    str meaning = translate_for_session(r, page, str_format("option_%d", o.code));
    str value = text_to_html(o.value);
    // Added after the value was escaped, so that the span itself remains markup.
    if (!o.usable)
      value += str_format(" <span class=\"error\">%s</span>",
                          text_to_html(translate_for_session(r, page, str("not_usable"))));
    r.output += str_format("<tr class=\"dual_row%d\"><td id=\"option_%d\">%d</td><td>%s</td><td>%s</td></tr>\r\n",
                           n++ % 2 + 1, o.code, o.code, text_to_html(meaning), value);
  }
  if (dhcp_host_is_loopback(host))
    r.output += str_format("<tr><td colspan=\"3\" class=\"error\" id=\"loopback_note\">%s</td></tr>\r\n",
                           text_to_html(translate_for_session(r, page, str("loopback"))));
  return 0;
}

int command_dhcp_dnsmasq(template_request& r, str const&, str const&) {
  r.output += escape_html(dnsmasq_lines(dhcp_options_for(dhcp_host_of(var(r, "host")))));
  return 0;
}
