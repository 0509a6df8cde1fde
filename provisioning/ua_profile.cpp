// Answering ua-profile subscriptions.
#include "provisioning/ua_profile.h"

#include "core/html_text.h"
#include "core/ip_text.h"
#include "core/regex.h"
#include "core/str_format.h"
#include "net/network_config.h"
#include "provisioning/pnp_config.h"
#include "sip/syntax/sip_text.h"
#include "sip/syntax/sip_uri.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"

str (*pnp_web_port_text)(bool secure, str const& address) = nullptr;
int (*pnp_tftp_port)() = nullptr;

namespace {

bool matches(str const& pattern, str const& value) {
  return value.is_empty() || !regex_find(value, pattern, true).is_empty();
}

}  // namespace

pnp_entry const* find_ua_profile_entry(pnp_description const& d, str const& vendor,
                                       str const& model, str const& version) {
  for (auto const& [name, e] : d.entries) {
    if (e.pnp_vendor.is_empty() || !matches(e.pnp_vendor, vendor)) continue;
    if (!e.pnp_model.is_empty() && !matches(e.pnp_model, model)) continue;
    if (!e.pnp_version.is_empty() && !matches(e.pnp_version, version)) continue;
    return &e;
  }
  return nullptr;
}

namespace {

void answer(sip_message const& request, int code, str const& reason, bool expires_zero) {
  sip_message response(code, reason, request);
  if (expires_zero) response.expires = "0";
  send_packet(response);
}

// The phone's MAC: the second colon-separated field of the Request-URI's user part.
str mac_of(sip_message const& request) {
  str user = request.request_uri.user();
  uri_unescape(user);
  int first = user.find_char(':');
  if (first < 0) return str();
  str rest = user.substr_from(first + 1);
  int second = rest.find_char(':');
  return second < 0 ? rest : rest.left(second);
}

}  // namespace

void handle_pnp(sip_message& request, str const& event, ip_port const& source) {
  str vendor = get_param_value(event, "vendor", ';');
  str model = get_param_value(event, "model", ';');
  str version = get_param_value(event, "version", ';');
  if (request.contact.size() != 1) {
    answer(request, 404, "Unsupported User-Agent", false);
    return;
  }
  // The snapshot stays whole while we use it, whatever a reload on the control half does.
  auto description = pnp_snapshot();
  pnp_entry const* entry = find_ua_profile_entry(*description, vendor, model, version);
  if (entry == nullptr) {
    answer(request, 404, "Unsupported User-Agent", false);
    return;
  }
  answer(request, 200, "Ok", true);
  srv_run_mutex.unlock();
  str local = get_local_address(source.address);
  srv_run_mutex.lock();
  std::map<str, str> values;
  values["ip-adr"] = ip_address_text(local, true);
  int tftp = pnp_tftp_port != nullptr ? pnp_tftp_port() : 0;
  values["tftp-port"] = tftp > 0 ? str(tftp, 0) : str();
  values["http-port"] = pnp_web_port_text ? pnp_web_port_text(false, source.address) : str();
  values["https-port"] = pnp_web_port_text ? pnp_web_port_text(true, source.address) : str();
  values["mac"] = mac_of(request);
  values["vendor"] = vendor;
  values["model"] = model;
  values["path"] = "provisioning";
  values["https-url"] =
      str_format("https://%s:%s/provisioning", values["ip-adr"], values["https-port"]);
  values["http-url"] = str_format("http://%s:%s/provisioning", values["ip-adr"], values["http-port"]);
  values["http-arg"] = url_encode(values["http-url"]);
  values["https-arg"] = url_encode(values["https-url"]);
  sip_message notify("NOTIFY", request.to, request.from, request.call_id, "NOTIFY");
  notify.request_uri = request.contact.front().uri();
  notify.add_header("Subscription-State", "terminated;reason=noresource");
  notify.add_header("Event", "ua-profile");
  notify.content_type = entry->pnp_content_type;
  notify.other_bodies.push_back(expand_pnp_placeholders(entry->pnp_url, values));
  send_packet(notify);
}
