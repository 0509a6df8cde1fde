#include "store/account_address.h"

#include <string.h>

#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

namespace {

// Texts every caller's canonical form passes, made once instead of from C text at each use.
str const text_user("user");

bool is_phone_uri(sip_uri const& uri) { return uri.param(text_user).equals_nocase_cstr("phone"); }

// First name, a blank when both are set, display name.
str extension_display(int account) {
  int r = extension_row(account);
  str first = extensions.get(r, "first_name");
  str last = extensions.get(r, "display_name");
  if (!first.is_empty() && !last.is_empty()) first += ' ';
  first += last;
  return first;
}

// The address-book entry of `number`: the account's own, else the domain's. The entry's name
// becomes the display name (logged), its client matter code goes to cmc.
void apply_address_book(name_addr& party, str const& number, int domain, int account, str& cmc) {
  // Most systems keep no address book: no text is made for the look-ups then.
  if (adrbook.size() == 0) return;
  int entry = adrbook.find_pair("number", number, "user", id_text(account));
  bool own = entry != 0;
  if (!own) entry = adrbook.find_triple("number", number, "domain", id_text(domain), "user", str());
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
  cmc = adrbook.get(entry, "cmc");
}

}  // namespace

namespace {

// The name-addr last made per account (by its low bits), with the versions of the tables its
// URI comes from and the display name it was made with: a call asks for each party's several
// times, and the URI is parsed and the text written anew each time otherwise. The extensions'
// table changes with every call (their counts of calls), so the display name is read again and
// compared instead of that table's version. Guarded by pbx_mutex.
struct kept_name_addr {
  int account = 0;
  uint64_t users_version = 0;
  uint64_t aliases_version = 0;
  uint64_t domains_version = 0;
  str display;
  str text;
};
constexpr int kept_name_addr_count = 16;
kept_name_addr kept_name_addrs[kept_name_addr_count];

}  // namespace

str user_name_addr(int account, str const& incoming) {
  if (!incoming.is_empty() && domains.get_equals(user_domain(account), "canon", "false"))
    return incoming;
  bool extension = users.get_equals(account, "type", "extensions");
  str display = extension ? extension_display(account) : str();
  kept_name_addr& kept = kept_name_addrs[unsigned(account) % kept_name_addr_count];
  if (kept.account == account && account != 0 && kept.users_version == users.version &&
      kept.aliases_version == user_alias.version && kept.domains_version == domains.version &&
      kept.display == display)
    return kept.text;
  name_addr out;
  if (extension) out.set_display_name(display);
  out.set_uri(sip_uri(user_uri(account, 0)));
  str text = out.to_text();
  kept = {account, users.version, user_alias.version, domains.version, display, text};
  return text;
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
    if (domains.get_equals(d, "canon", "false")) return party.to_text();
  }
  str global = domain_number_to_global(d, uri.user());
  if (global.is_empty()) return party.to_text();
  // A party given its URI above already holds it when the number stays as it is.
  if (d == 0 || global != uri.user()) {
    uri.set_user(global);
    party.set_uri(uri);
  }
  apply_address_book(party, global, d, account, cmc);
  return party.to_text();
}

namespace {

// The last answers of find_user_by_uri, by the URI's host and user bytes. A registration asks
// for its parties twice, for its challenge and then for its admission, and other requests of a
// phone follow one another closely; each answer is kept with the versions of the two tables it
// read, so a change of either between two requests looks the party up again. Guarded by
// pbx_mutex.
struct party_answer {
  uint64_t domain_alias_version = 0, user_alias_version = 0;
  uint64_t hash = 0;
  int account = 0, domain = 0;
  int32_t host_length = -1, user_length = 0;  // -1: unused
  char key[120];                              // the host, then the user
};
constexpr int kept_answers = 32;
party_answer party_answers[kept_answers];  // guarded by pbx_mutex
int next_party_answer = 0;                 // guarded by pbx_mutex

// FNV-1a over the host, a zero byte and the user: most kept answers differ from a new question
// in the hash alone.
uint64_t party_hash(str const& host, str const& user) {
  uint64_t h = 1469598103934665603ull;
  auto feed = [&h](char const* p, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
      h ^= static_cast<unsigned char>(p[i]);
      h *= 1099511628211ull;
    }
  };
  feed(host.peek(), host.length());
  h *= 1099511628211ull;
  feed(user.peek(), user.length());
  return h;
}

party_answer* kept_party(str const& host, str const& user, uint64_t hash) {
  for (party_answer& a : party_answers) {
    if (a.hash != hash || a.host_length != host.length() || a.user_length != user.length())
      continue;
    if (a.domain_alias_version != domain_alias.version ||
        a.user_alias_version != user_alias.version)
      continue;
    if (memcmp(a.key, host.peek(), size_t(a.host_length)) != 0 ||
        memcmp(a.key + a.host_length, user.peek(), size_t(a.user_length)) != 0)
      continue;
    return &a;
  }
  return nullptr;
}

void keep_party(str const& host, str const& user, uint64_t hash, int account, int domain) {
  if (int64_t(host.length()) + user.length() > int64_t(sizeof party_answers[0].key)) return;
  party_answer& a = party_answers[next_party_answer];
  next_party_answer = (next_party_answer + 1) % kept_answers;
  a.domain_alias_version = domain_alias.version;
  a.user_alias_version = user_alias.version;
  a.hash = hash;
  a.account = account;
  a.domain = domain;
  a.host_length = host.length();
  a.user_length = user.length();
  memcpy(a.key, host.peek(), size_t(host.length()));
  memcpy(a.key + host.length(), user.peek(), size_t(user.length()));
}

}  // namespace

bool find_user_by_uri(sip_uri const& uri, int& account, int& domain) {
  str const& host = uri.host();
  str const& user = uri.user();
  uint64_t const hash = party_hash(host, user);
  if (party_answer const* kept = kept_party(host, user, hash)) {
    account = kept->account;
    domain = kept->domain;
    return account != 0;
  }
  domain = find_domain(host);
  account = domain == 0 ? 0 : find_user(domain, user);
  keep_party(host, user, hash, account, domain);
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
