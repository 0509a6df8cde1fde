/*
 * Builds a base URL from the settings or, when none is set, from the local address that faces the
 * internet, and puts a page name and an encoded query behind it. Personal links need no base and
 * stay relative.
 */
#include "presence/click_to_dial.h"

#include "core/html_text.h"
#include "core/ip_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/sip_message.h"
#include "store/account_lookup.h"

bool (*web_https_listening)() = nullptr;

namespace {

// Any address on the internet reached over the default route; only asked which local address
// faces it, never sent to.
char const probe_address[] = "198.41.0.4";

}  // namespace

str pbx_web_url() {
  str root = get_setting(setting::c2d_root);
  if (!root.is_empty()) return root;
  str scheme = get_setting(setting::pref_http_scheme);
  bool tls = false;
  // With any other scheme text `tls` stays false, and the host below is then asked for with that
  // flag, whatever the scheme says.
  if (scheme.is_empty() || scheme == "https") {
    tls = web_https_listening != nullptr && web_https_listening();
    scheme = str(tls ? "https" : "http");
  }
  str host = sip_hooks.web_server_address != nullptr
                 ? sip_hooks.web_server_address(parse_ip_address(str(probe_address)), tls)
                 : str("localhost");
  return str_format("%s://%s", scheme, host);
}

str click_to_dial_link(int account, str const& number, bool personal) {
  str dest = url_encode(number);
  if (personal) return str_format("%S?dest=%s", "pac_remote_call.htm", dest);
  str base = pbx_web_url();
  str uri = user_uri(account, 0);
  // Cuts the scheme off: "sip:40@localhost" leaves "40@localhost" to be encoded, and a text
  // without a colon is taken whole.
  int colon = uri.find_char(':');
  str user = url_encode(colon < 0 ? uri : uri.substr_from(colon + 1));
  if (base == "-") return str_format("%S?user=%s&dest=%s", "remote_call.htm", user, dest);
  return str_format("%s/%S?user=%s&dest=%s", base, "remote_call.htm", user, dest);
}
