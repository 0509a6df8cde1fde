/*
 * Builds the addresses of a trunk leg in two steps: trunk_leg_headers collects the raw values, and
 * header_for_trunk rewrites one header at a time for the provider. A telephone number only changes
 * its style, while a local account goes through account_header, which picks the number to show. An
 * empty result from there means that nothing applied, and the header stays as it was.
 */
#include "apps/extcall/trunk_leg_headers.h"

#include "apps/extcall/number_formats.h"
#include "core/ip_text.h"
#include "core/text.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

str trunk_cell(int trunk, char const* column) { return trunks.get(trunk, column); }

// Points the URI at the trunk's registrar (when it has one) as a telephone number.
void to_registrar(sip_uri& uri, str const& registrar) {
  if (!registrar.is_empty()) {
    uri.set_host(host_part(registrar));
    uri.set_port(port_part(registrar));
  }
  // Set even without a registrar, so the URI is marked as a number in either case.
  uri.set_param(str("user"), str("phone"));
}

// The identity presenting `number`: normalised, in the trunk's style, at the registrar.
void present_number(name_addr& header, int domain, int trunk, str const& number) {
  sip_uri& uri = header.uri();
  uri.set_user(format_number_for_trunk(trunk, normalize_phone_number(domain, number)));
  to_registrar(uri, trunk_cell(trunk, "reg_registrar"));
}

// The number a `remote_party` entry of a selector presents for the account, or empty.
str selected_number(str const& entry, int account, int domain) {
  // An entry "40:300" gives 300 to the account that 40 names in this domain; "*:300" gives it to
  // every account.
  str selector = entry.field(0, ':');
  if (selector != "*" && find_user(domain, selector, false) != account) return str();
  return entry.field(1, ':');
}

str account_header(int domain, int trunk, name_addr header, int account) {
  // Kept because a colonless entry in the loop overwrites the user in `header`, and the prefix
  // step needs the one it came with.
  str original_user = header.uri().user();
  str fallback;
  // The first matching selector wins, so "*:200 40:300" shows 200 for account 40 too. An entry
  // without a colon is only remembered, and it yields to a later selector, the calling number and
  // the prefix.
  for (str const& entry : split_to_list(trunk_cell(trunk, "remote_party"), ' ')) {
    if (entry.find_char(':') < 0) {
      if (fallback.is_empty()) {
        present_number(header, domain, trunk, entry);
        fallback = header.to_angle_text();
      }
      continue;
    }
    str number = selected_number(entry, account, domain);
    if (number.is_empty()) continue;
    present_number(header, domain, trunk, number);
    return header.to_angle_text();
  }
  str calling = caller_identity_for_trunk(account, trunk, header.uri().user());
  if (!calling.is_empty()) {
    present_number(header, domain, trunk, calling);
    return header.to_angle_text();
  }
  str prefix = trunk_cell(trunk, "prefix");
  if (!prefix.is_empty()) {
    present_number(header, domain, trunk, prefix + original_user);
    return header.to_angle_text();
  }
  if (!fallback.is_empty()) return fallback;
  // With no fallback the loop has left `header` alone, so this step keeps the user and changes
  // only host, port and the user parameter.
  str registrar = trunk_cell(trunk, "reg_registrar");
  if (registrar.is_empty()) return str();
  to_registrar(header.uri(), registrar);
  return header.to_angle_text();
}

}  // namespace

trunk_leg_addresses trunk_leg_headers(int trunk, int account, name_addr const& from,
                                      name_addr const& to) {
  trunk_leg_addresses out;
  out.from = from.to_angle_text();
  out.to = to.to_angle_text();
  out.request_uri = to.uri().to_text();
  str user = trunk_cell(trunk, "reg_user");
  str registrar = trunk_cell(trunk, "reg_registrar");
  if (!user.is_empty() && !registrar.is_empty()) {
    name_addr identity(sip_uri(str("sip"), user, host_part(registrar), port_part(registrar)));
    identity.set_display_name(trunk_cell(trunk, "reg_display"));
    out.identity = identity.to_angle_text();
  } else {
    out.identity = name_addr(user_name_addr(account, str())).to_angle_text();
  }
  str proxy = trunk_cell(trunk, "outbound_proxy");
  if (!proxy.is_empty()) {
    sip_uri uri(proxy);
    if (uri.scheme().is_empty()) uri.set_scheme(str("sip"));
    out.outbound_proxy = uri.to_text();
  }
  return out;
}

str header_for_trunk(int domain, int trunk, str const& header) {
  if (trunk_cell(trunk, "tel") == "false") return header;
  name_addr value(header);
  str user = value.uri().user();
  if (value.uri().param(str("user")) == "phone") {
    str styled = format_number_for_trunk(trunk, domain_number_to_global(domain, user));
    // An unchanged number returns the text as received, not a re-rendered one.
    if (styled == user) return header;
    value.uri().set_user(styled);
    return value.to_angle_text();
  }
  int account = find_user(domain, user, false);
  if (account == 0) return header;
  str rewritten = account_header(domain, trunk, value, account);
  return rewritten.is_empty() ? header : rewritten;
}
