#include "store/account_address.h"

#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

bool is_phone_uri(sip_uri const& uri) { return uri.param(str("user")).equals_nocase_cstr("phone"); }

// First name, a blank when both are set, display name.
str extension_display(int account) {
  int r = users.get(account, str("id")).to_int();
  str first = extensions.get(r, str("first_name"));
  str last = extensions.get(r, str("display_name"));
  if (!first.is_empty() && !last.is_empty()) first += ' ';
  first += last;
  return first;
}

// The address-book entry of `number`: the account's own, else the domain's. The entry's name
// becomes the display name (logged), its client matter code goes to cmc.
void apply_address_book(name_addr& party, str const& number, int domain, int account, str& cmc) {
  int entry = adrbook.find_pair(str("number"), number, str("user"), id_text(account));
  bool own = entry != 0;
  if (!own)
    entry = adrbook.find_triple(str("number"), number, str("domain"), id_text(domain), str("user"),
                                str());
  if (entry == 0) return;
  str name = adrbook_entry_name(entry);
  if (!name.is_empty()) {
    if (log_enabled(log_app, 8)) {
      if (own)
        log_message(log_app, 8,
                    str_format("Found %s in address book of user %s", str_arg(number),
                               str_arg(user_address(account))));
      else
        log_message(log_app, 8,
                    str_format("Found %s in address book of domain %s", str_arg(number),
                               str_arg(domain_name(domain))));
    }
    party.set_display_name(name);
  }
  cmc = adrbook.get(entry, str("cmc"));
}

}  // namespace

str user_name_addr(int account, str const& incoming) {
  if (!incoming.is_empty() && domains.get(user_domain(account), str("canon")) == "false")
    return incoming;
  name_addr out;
  if (users.get(account, str("type")) == "extensions")
    out.set_display_name(extension_display(account));
  out.set_uri(sip_uri(user_uri(account, 0)));
  return out.to_text();
}

str canonicalise_caller(str const& text, int domain, int account, str& cmc) {
  name_addr party(text);
  party.set_tag(str());
  // The name-addr rebuilds its text only from its own changes: edit a copy of the URI.
  sip_uri uri = party.uri();
  int d = is_phone_uri(uri) ? domain : find_domain(uri.host());
  if (d != 0) {
    uri.set_host(domain_name(d));
    party.set_uri(uri);
    if (domains.get(d, str("canon")) == "false") return party.to_text();
  }
  str global = domain_number_to_global(d, uri.user());
  if (global.is_empty()) return party.to_text();
  uri.set_user(global);
  party.set_uri(uri);
  apply_address_book(party, global, d, account, cmc);
  return party.to_text();
}

bool find_user_by_uri(sip_uri const& uri, int& account, int& domain) {
  domain = find_domain(uri.host());
  account = domain == 0 ? 0 : find_user(domain, uri.user());
  return account != 0;
}

bool find_user_by_name_addr(str const& text, int& account, int& domain) {
  name_addr party(text);
  return find_user_by_uri(party.uri(), account, domain);
}

bool is_unknown_destination(name_addr const& destination) {
  sip_uri const& uri = destination.uri();
  str const& user = uri.user();
  int d = find_domain(uri.host());
  if (d != 0 && find_user(d, user) != 0) return false;
  for (int32_t i = 0; i < user.length(); i++) {
    char c = static_cast<char>(user[i]);
    bool number_char = (c >= '0' && c <= '9') || (c == '+' && i == 0);
    if (!number_char) return true;
  }
  return user.length() < 3;
}

str local_party_number(str const& text, int domain) {
  name_addr party(text);
  sip_uri const& uri = party.uri();
  if (is_phone_uri(uri) || find_domain(uri.host()) == domain) return uri.user();
  return str();
}

str party_display_text(str const& text, int domain) {
  name_addr party(text);
  sip_uri const& uri = party.uri();
  int p = find_domain(uri.host());
  str number = format_number_for_display(domain, uri.user());
  str remote = number;
  remote += '@';
  remote += uri.host();
  str const& display = party.display_name();
  if (display.is_empty()) return is_phone_uri(uri) || p == domain ? number : remote;
  str const& shown = p == domain && domain != 0 ? number : remote;
  if (display == shown) return display;
  str out = display;
  out += " (";
  out += shown;
  out += ')';
  return out;
}
