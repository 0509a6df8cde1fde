// The value keywords of phone templates.
#include "provisioning/template_variables.h"

#include "apps/extcall/phone_dial_plans.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "crypto/md5.h"
#include "net/network_config.h"
#include "provisioning/phone_template.h"
#include "provisioning/ua_profile.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_uri.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "store/account_lookup.h"
#include "store/schema.h"

str (*pnp_time_zone_hook)(int account, str const& variable, str const& phone_address) = nullptr;

namespace {

str const blanks = " \t\r\n";

str value_of(std::map<str, str> const& values, str const& key) {
  auto it = values.find(key);
  return it == values.end() ? str() : it->second;
}

str arg(std::vector<str> const& words, size_t n) { return n < words.size() ? words[n] : str(); }

// A plug-and-play parameter's value; false when there is no such parameter.
bool parameter_value(str const& name, str& value) {
  int row = pnp_parms.find("name", name);
  if (row == 0) return false;
  value = pnp_parms.get(row, "value");
  return true;
}

// Form-urlencoded text: "+" is a blank, "%" and two hex digits the byte.
str form_decoded(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++) out += text[i] == '+' ? ' ' : char(text[i]);
  uri_unescape(out);
  return out;
}

// "key=value" of a mapping word: the key up to the first "=", the value up to a further one.
void split_mapping(str const& word, str& key, str& value) {
  int equal = word.find_char('=');
  if (equal < 0) {
    key = word;
    value = str();
    return;
  }
  key = word.left(equal);
  value = word.substr_from(equal + 1);
  int again = value.find_char('=');
  if (again >= 0) value = value.left(again);
}

// The address through which the exchange reaches the phone, as peers are shown it.
str local_address_text(std::map<str, str> const& values) {
  str local = get_local_address(value_of(values, "ip"));
  return ip_replacement(ip_address_text(local, true));
}

transport_type transport_named(str const& word) {
  if (word.equals_nocase_cstr("tls")) return transport_type::tls;
  if (word.equals_nocase_cstr("tcp")) return transport_type::tcp;
  return transport_type::udp;
}

// The SIP socket a message to the phone leaves from. The sockets belong to the server half.
ip_port local_sip_address(transport_type transport, std::map<str, str> const& values) {
  mutex_guard server(srv_run_mutex);
  return get_local_sip_address(str(), transport, value_of(values, "ip"));
}

str sip_port_text(transport_type transport, std::map<str, str> const& values) {
  ip_port local = local_sip_address(transport, values);
  return local.port > 0 ? str(local.port, 0) : str();
}

str web_port(bool secure, std::map<str, str> const& values) {
  return pnp_web_port_text ? pnp_web_port_text(secure, value_of(values, "ip")) : str();
}

str outbound_proxy(int account, str const& parameter, std::map<str, str> const& values) {
  if (get_setting(setting::provision_domain_name) == "true")
    return "sip:" + domain_name(user_domain(account));
  transport_type transport = transport_type::udp;
  str named;
  if (parameter_value(parameter, named))
    transport = transport_named(named);
  else if (!get_setting(setting::ip_sip_tls_port).trim(blanks).is_empty())
    transport = transport_type::tls;
  else if (!get_setting(setting::ip_sip_tcp_port).trim(blanks).is_empty())
    transport = transport_type::tcp;
  // The replacement list is keyed by plain addresses: it is applied to the address alone.
  ip_port local = local_sip_address(transport, values);
  str text = ip_replacement(ip_address_text(local.address, true)) + ":" + str(local.port, 0);
  if (transport == transport_type::tls) return str_format("sip:%s;transport=tls", text);
  if (transport == transport_type::tcp) return str_format("sip:%s;transport=tcp", text);
  return "sip:" + text;
}

// "buddy n" / "presence n": the n-th word of the column as a SIP URI in the account's domain.
str buddy_uri(int account, str const& column, str const& number) {
  int n = number.to_int();
  if (n < 1) return str();
  str word = extension_value(account, column).word(n - 1, blanks);
  if (word.is_empty()) return str();
  return "sip:" + word + "@" + domain_name(user_domain(account));
}

// "enum scope column default key=value...": a column of the account or its domain mapped to
// a vendor's code. False when nothing at all is inserted (another scope, or no account).
bool enum_value(int account, std::vector<str> const& words, str& out) {
  str scope = arg(words, 0).to_lower(), column = arg(words, 1).to_lower();
  if (account == 0) return false;
  str current;
  int domain = user_domain(account);
  if (scope == "extension") {
    if (column == "lang_web") current = user_web_language(account);
    else if (column == "lang_audio") current = user_audio_language(account, domain);
    else current = extension_value(account, column);
  } else if (scope == "domain") {
    if (column == "lang_web") current = domain_web_language(domain);
    else if (column == "lang_audio") current = domain_audio_language(domain);
    else if (column == "lang_tones") current = domain_tones_language(domain);
    else current = domains.get(domain, column);
  } else {
    return false;
  }
  out = arg(words, 2);
  for (size_t i = 3; i < words.size(); i++) {
    str key, value;
    split_mapping(words[i], key, value);
    if (form_decoded(key) == current) {
      out = form_decoded(value);
      break;
    }
  }
  return true;
}

str enum_button_value(int account, std::vector<str> const& words) {
  str number = arg(words, 0);
  str result = form_decoded(arg(words, 1));
  int list = pnp_button_list_of_account(account);
  int domain = user_domain(account);
  for (int row : buttons.select("number", number, 100000, 0, false)) {
    if (buttons.get(row, "profile").to_int() != list || list == 0) continue;
    if (button_lists.get(list, "domain").to_int() != domain) continue;
    str type = buttons.get(row, "type");
    for (size_t i = 2; i < words.size() && !words[i].is_empty(); i++) {
      str key, value;
      split_mapping(words[i], key, value);
      if (key == type) {
        result = form_decoded(value);
        break;
      }
    }
  }
  return result;
}

str adrbook_value(str const& keyword, int row, bool& known) {
  known = true;
  str first = adrbook.get(row, "first"), name = adrbook.get(row, "name");
  if (keyword == "adrbook-first-name") return first;
  if (keyword == "adrbook-last-name") return name;
  if (keyword == "adrbook-name")
    return first + (!first.is_empty() && !name.is_empty() ? " " : "") + name;
  if (keyword == "adrbook-number") return adrbook.get(row, "number");
  if (keyword == "adrbook-speed") return adrbook.get(row, "speed").substr_from(1);
  known = false;
  return str();
}

// Keywords that need an account and insert an encoded value; false for any other keyword.
bool account_value(str const& keyword, int a, str const& argument,
                   std::map<str, str> const& values, str& v) {
  int domain = user_domain(a);
  if (keyword == "account") v = user_name(a);
  else if (keyword == "domain") v = domain_name(domain);
  else if (keyword == "id") v = str(a, 0);
  else if (keyword == "webhash") v = md5_hex(user_name(a) + ":" + extension_value(a, "web_pass"));
  else if (keyword == "password" || keyword == "sip-pass") v = extension_value(a, "password");
  else if (keyword == "web-pass") v = extension_value(a, "web_pass");
  else if (keyword == "pin") v = extension_value(a, "mb_pin");
  else if (keyword == "admin-pass") v = domains.get(domain, "prov_pass");
  else if (keyword == "display-name") v = account_display_name(a);
  else if (keyword == "lines") v = extension_value(a, "lines");
  else if (keyword == "mwicallback") v = domains.get(domain, "mb_prefix") + user_name(a);
  else if (keyword == "parameter1" || keyword == "parameter2" || keyword == "parameter3")
    v = users.get(a, "param" + keyword.right(1));
  else if (keyword == "outbound-proxy") v = outbound_proxy(a, argument, values);
  else if (keyword == "button-parameter") v = pnp_button_parameter(a, argument);
  else return false;
  return true;
}

// Keywords that need an account and insert a raw value.
bool account_raw_value(str const& keyword, int a, std::vector<str> const& words, str& v) {
  int domain = user_domain(a);
  if (keyword == "starcode") {
    v = domains.get(domain, arg(words, 0));
  } else if (keyword == "dialplan") {
    str plan = domains.get(domain, "dp");
    v = plan.is_empty() ? str() : dial_plan_for_vendor(plan, arg(words, 0));
  } else if (keyword == "buddy" || keyword == "presence") {
    v = buddy_uri(a, keyword == "buddy" ? str("buddies") : str("presence"), arg(words, 0));
  } else if (keyword == "multicast-adr" || keyword == "multicast-port" ||
             keyword == "multicast-size") {
    v = paging_multicast_value(a, keyword == "multicast-adr" ? 0 : keyword == "multicast-port" ? 1 : 2);
  } else if (keyword == "enum_button") {
    v = enum_button_value(a, words);
  } else {
    return false;
  }
  return true;
}

// Keywords that need no account and insert an encoded value.
bool device_value(str const& keyword, std::vector<str> const& words,
                  std::map<str, str> const& values, str& v) {
  if (keyword == "ip-adr") {
    v = local_address_text(values);
  } else if (keyword == "sip-udp-port" || keyword == "sip-tcp-port" || keyword == "sip-tls-port") {
    v = sip_port_text(transport_named(keyword.substr(4, 3)), values);
  } else if (keyword == "sip-port") {
    str named;
    if (!parameter_value(arg(words, 0), named)) {
      if (log_enabled(log_tftp, 7))
        log_message(log_tftp, 7, str_format("PnP parameter %s not found", arg(words, 0)));
      return false;
    }
    v = sip_port_text(transport_named(named), values);
  } else if (keyword == "http-url" || keyword == "https-url") {
    bool secure = keyword == "https-url";
    str path = arg(words, 0).is_empty() ? str("provisioning") : arg(words, 0);
    v = str_format("%S://%s:%s/%s", secure ? "https" : "http", local_address_text(values),
                   web_port(secure, values), path);
  } else if (keyword == "http-resource") {
    str named;
    if (!parameter_value(arg(words, 0), named)) return false;
    if (named.starts_with("http://") || named.starts_with("https://")) {
      v = named;
    } else {
      str path = arg(words, 1).is_empty() ? str("provisioning") : arg(words, 1);
      v = str_format("http://%s:%s/%s/%s", local_address_text(values), web_port(false, values),
                     path, named);
    }
  } else if (keyword == "global") {
    int n = find_setting(arg(words, 0).to_lower());
    v = n >= 0 && n < setting_count ? get_setting(setting(n)) : str();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int pnp_button_list_of_account(int account) {
  if (account == 0) return 0;
  int list = button_lists.find("user", str(account, 0));
  return list != 0 ? list : extension_value(account, "profile").to_int();
}

bool pnp_button_type(int account, str const& number, str& type) {
  int list = pnp_button_list_of_account(account);
  int domain = user_domain(account);
  bool found = false;
  type = str();
  if (list == 0) return false;
  for (int row : buttons.select("number", number, 100000, 0, false)) {
    if (buttons.get(row, "profile").to_int() != list) continue;
    if (button_lists.get(list, "domain").to_int() != domain) continue;
    type = buttons.get(row, "type");
    found = true;
  }
  return found;
}

str pnp_button_parameter(int account, str const& number) {
  int list = pnp_button_list_of_account(account);
  int domain = user_domain(account);
  str parameter;
  if (list == 0) return parameter;
  for (int row : buttons.select("number", number, 100000, 0, false)) {
    if (buttons.get(row, "profile").to_int() != list) continue;
    if (button_lists.get(list, "domain").to_int() != domain) continue;
    parameter = buttons.get(row, "parameter");
  }
  return parameter;
}

str paging_multicast_value(int account, int kind) {
  str domain(user_domain(account), 0);
  for (int row : users.select_pair("domain", domain, "type", "hoots", 100000, 0, false)) {
    int hoot = users.get(row, "id").to_int();
    if (hoots.get(hoot, "mode") != "multicast") continue;
    str ext = hoots.get(hoot, "ext");
    if (kind == 2) return get_setting(setting::packet_size);
    int colon = ext.find_char(':');
    if (kind == 0) return colon < 0 ? ext : ext.left(colon);
    if (colon < 0) return str();
    str port = ext.substr_from(colon + 1);
    int again = port.find_char(':');
    return again < 0 ? port : port.left(again);
  }
  return str();
}

bool append_pnp_variable(str& out, pnp_variable_context const& c, str const& keyword,
                         std::vector<str> const& words, str const& rest) {
  int a = c.account();
  str v;
  if (keyword == "mac") {
    str mac = value_of(c.values, "mac");
    out += mac.is_empty() ? str("000000000000") : mac;
  } else if (keyword == "lc" || keyword == "loop-count") {
    out += str(c.counter + arg(words, 0).to_int(), 0);
  } else if (keyword == "attribute") {
    auto it = c.values.find(arg(words, 0));
    if (it != c.values.end()) out += it->second;
  } else if (keyword == "tz") {
    str zone_words = rest.trim(blanks);
    if (pnp_time_zone_hook) out += pnp_time_zone_hook(a, zone_words, value_of(c.values, "ip"));
  } else if (device_value(keyword, words, c.values, v)) {
    out += encode_pnp_value(v, c.encoding);
  } else if (keyword.starts_with("adrbook-")) {
    bool known = false;
    v = adrbook_value(keyword, a, known);
    if (!known) return false;
    out += encode_pnp_value(v, c.encoding);
  } else if (keyword == "enum") {
    if (!enum_value(a, words, v)) return false;
    out += encode_pnp_value(v, c.encoding);
  } else if (a == 0) {
    return false;
  } else if (account_value(keyword, a, arg(words, 0), c.values, v)) {
    out += encode_pnp_value(v, c.encoding);
  } else if (account_raw_value(keyword, a, words, v)) {
    out += v;
  } else {
    return false;
  }
  return true;
}
