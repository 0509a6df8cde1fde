// Phone configuration files over HTTP and HTTPS: the phone is known by the MAC address of its
// IP address, or by Basic credentials checked against its domain's provisioning password or
// its account's web password.
#include "core/encoding.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "net/network_config.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "core/setting_values.h"
#include "core/ip_text.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"

namespace {

str const lws = " \t\r\n";

// The product name, the realm phones are asked to authenticate for.
str product_realm() {
  str name;
  branding_text(name, setting::app_product);
  return name;
}

// Of the accounts bound to a MAC address, those the credentials may provision: the account
// itself for its web password, every account of the domain for the domain's password.
std::vector<int> accounts_within(std::vector<int> const& bound, int account, int domain,
                                 bool by_domain_password) {
  std::vector<int> out;
  for (int a : bound)
    if (by_domain_password ? user_domain(a) == domain : a == account) out.push_back(a);
  return out;
}

}  // namespace

bool http_request::check_provisioning_password(str const& head, str const& authorization,
                                               int& account, int& domain,
                                               bool& by_domain_password) {
  by_domain_password = false;
  str decoded = base64_decode(authorization.word(1, " "));
  str user = decoded.field(0, ':');
  str password = decoded.field_rest(1, ':');
  // field() stops at line ends; the password is the rest of the decoded text.
  int colon = decoded.find_char(':');
  if (colon >= 0) {
    int32_t from = colon;
    while (from < decoded.length() && decoded[from] == ':') from++;
    password = decoded.substr_from(from);
  }
  if (colon == 0) user = str();
  str name = user.field(0, '@');
  str domain_name = user.find_char('@') >= 0 ? user.substr_from(user.find_char('@') + 1) : str();
  if (domain_name.is_empty()) domain_name = header_value(head, "Host", ':', lws);
  domain = find_domain(domain_name);
  account = domain == 0 ? 0 : find_user(domain, name, false);
  if (domain != 0 && account != 0) {
    str domain_password = domains.get(domain, "prov_pass");
    if (!domain_password.is_empty() && domain_password == password) {
      by_domain_password = true;
      return true;
    }
    str web_password = extension_value(account, "web_pass");
    if (!web_password.is_empty() && web_password == password) return true;
  }
  slowdown(5);
  return false;
}

void http_request::send_provisioning_file(str const& name, str const& message,
                                          parameter_map& parameters) {
  str scheme = connection.is_secure() ? "https" : "http";
  str key = pnp_file_finder != nullptr ? pnp_file_finder(name, scheme) : str();
  if (key.is_empty()) {
    send_error_page("404 Not Found", str_format("File %s not found", escape_html(name)));
    return;
  }
  bool use_mac = get_setting(setting::pnp_use_mac) == "true";
  str address = peer_address_bytes();
  str mac = lookup_mac_address(address);
  str vendor = mac.is_empty() || mac_vendor_finder == nullptr ? str() : mac_vendor_finder(mac);
  if (use_mac && !mac.is_empty() && vendor.is_empty() && log_enabled(log_tftp, 8))
    log_message(log_tftp, 8, str_format("Could not identify phone vendor for MAC %s", mac));
  std::vector<int> accounts;
  if (use_mac && !vendor.is_empty() && mac_binder != nullptr) accounts = mac_binder(mac);
  if (accounts.empty()) {
    str head = message_head(message);
    str authorization = header_value(head, "Authorization", ':', lws);
    if (authorization.is_empty()) {
      auto it = parameters.find("authorization");
      if (it != parameters.end()) authorization = it->second;
    }
    int account = 0, domain = 0;
    bool by_domain = false;
    if (!check_provisioning_password(head, authorization, account, domain, by_domain)) {
      if (authorization.is_empty())
        send_unauthorized(product_realm());
      else
        send_error_page("400 Check Authorization", "Check the password settings on your device");
      return;
    }
    auto it = parameters.find("mac");
    if (it != parameters.end() && !it->second.is_empty() && mac_binder != nullptr)
      accounts = accounts_within(mac_binder(it->second), account, domain, by_domain);
    else
      accounts.push_back(account);
  }
  parameters["ip"] = address;
  parameters["mac"] = mac;
  parameters["filename"] = name;
  str file =
      generated_file_writer != nullptr ? generated_file_writer(accounts, key, parameters) : str();
  if (file.is_empty()) {
    send_error_page("404 Not Found", str_format("File %s is empty", escape_html(name)));
    return;
  }
  send_ok(file, file.starts_with("<") ? "text/xml" : "text/plain", true);
}
