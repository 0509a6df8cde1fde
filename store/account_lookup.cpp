/*
 * Resolves account and domain row ids by chaining cell reads: a `users` row leads through `alias`
 * to its `user_alias` row and from there to a `domains` row, while `type` and `id` lead to the row
 * that holds the account's settings. Empty values fall back step by step, from account to domain
 * and, for languages, on to the global setting. Calling numbers are brought to one canonical form
 * before they are compared, so both sides of a comparison pass through `normalize_phone_number`.
 * Extension rows are remembered in a small array shared by the callers, which is why `pbx_mutex`
 * must be held even for plain reads.
 */
#include "store/account_lookup.h"

#include <vector>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "core/setting_values.h"

namespace {

str cell(table& t, int row, char const* column) { return t.get(row, column); }

int primary_alias(int account) { return users.get_int(account, "alias"); }

str first_then(str const& a, str const& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return a + str(" ") + b;
}

// The result is not empty: `value` wins, then the global setting `which`, then "en".
str setting_or_en(str const& value, setting which) {
  if (!value.is_empty()) return value;
  str s = get_setting(which);
  return s.is_empty() ? str("en") : s;
}

// An empty text passes as digits; `number_to_global` has already returned short texts before it
// asks.
bool is_digits(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The list of an account, or its domain's when the account's own is empty.
str ani_list(int account, int domain) {
  str list = cell(users, account, "ani");
  return list.is_empty() ? cell(domains, domain, "ani") : list;
}

}  // namespace

str domain_name(int domain) { return cell(domains, domain, "name"); }

str user_name(int account) { return cell(user_alias, primary_alias(account), "name"); }

str user_alias_displays(int account) {
  str primary = user_name(account);
  std::vector<str> list;
  // The primary name is recognised by its canonical `name`, since `display` may be spelled
  // differently, and is put in front wherever its row turns up.
  for (int row : user_alias.select(str("user"), id_text(account), no_limit, 0, false)) {
    str display = cell(user_alias, row, "display");
    if (cell(user_alias, row, "name") == primary)
      list.insert(list.begin(), display);
    else
      list.push_back(display);
  }
  return join_list(list);
}

int user_domain(int account) {
  if (account == 0) return 0;
  int d = users.get_int(account, "domain");
  if (d != 0) return d;
  d = user_alias.get_int(primary_alias(account), "domain");
  // Stored only when a domain was found and the account row exists, so a failed look-up leaves no
  // trace and is tried again next time.
  if (d != 0 && users.has_row(account)) users.set(account, "domain", id_text(d), true, true);
  return d;
}

// List entries are separated by blanks and are either "number" or "trunk:number". From "gw:300 101
// 102" this gives 101.
str user_ani(int account) {
  int d = user_domain(account);
  for (str const& entry : split_to_list(ani_list(account, d), ' ')) {
    if (!entry.field(1, ':').is_empty()) continue;  // bound to a trunk
    return normalize_phone_number(d, entry.field(0, ':'));
  }
  return str();
}

str account_display_name(int account) {
  str type = cell(users, account, "type");
  int r = users.get_int(account, "id");
  if (type == "extensions") {
    str name = first_then(cell(extensions, r, "first_name"), cell(extensions, r, "display_name"));
    return name.is_empty() ? user_name(account) : name;
  }
  if (type == "conferences") return cell(conferences, r, "name");
  static char const* const with_display[] = {"srvflags", "hoots",      "hunts",
                                             "ivrnodes", "attendants", "acds"};
  // The type doubles as the name of the table that `id` points into. Types not handled here or
  // above give the empty text.
  for (char const* t : with_display)
    if (type == t) return find_table(type).get(r, "display");
  return str();
}

str adrbook_entry_name(int row) {
  return first_then(cell(adrbook, row, "first"), cell(adrbook, row, "name"));
}

str user_address(int account) {
  int a = primary_alias(account);
  return cell(user_alias, a, "name") + str("@") +
         domain_name(user_alias.get_int(a, "domain"));
}

// RFC 3261 25.1: the user part keeps unreserved and user-unreserved characters; the rest is
// written as %XX.
static str escape_user_part(str const& user) {
  // '@' is not in the set, so one inside a name is escaped and cannot end the user part early; '+'
  // is, so global numbers stay readable.
  static char const keep[] = "-_.!~*'()&=+$,;?/";
  str out;
  for (int32_t i = 0; i < user.length(); i++) {
    unsigned char c = user[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The test for 0 is needed because strchr also finds the terminating NUL of `keep`; without it
    // a zero byte would go out unescaped.
    bool plain = alnum || (c != 0 && __builtin_strchr(keep, c) != nullptr);
    if (plain)
      out += static_cast<char>(c);
    else
      out += str("%") + hex_text(c, 2);
  }
  return out;
}

str user_uri(int account, int alias_row) {
  int a = alias_row != 0 ? alias_row : primary_alias(account);
  str host = domain_name(user_alias.get_int(a, "domain"));
  return str("sip:") + escape_user_part(cell(user_alias, a, "name")) + str("@") + host;
}

// Leading zeros are possible, so an EPID is text, not a number. Nothing is reserved here: the
// caller has to store the result before it gives up `pbx_mutex`.
str new_epid() {
  for (;;) {
    str epid;
    for (int i = 0; i < 10; i++) epid += static_cast<char>('0' + random_number() % 10);
    if (users.find(str("epid"), epid) == 0) return epid;
  }
}

str caller_identity_for_trunk(int account, int trunk, str const& wanted) {
  int d = user_domain(account);
  str w = normalize_phone_number(d, wanted);
  // An EPID trunk ignores both `wanted` and the number list.
  if (cell(trunks, trunk, "use_epid") == "true") {
    str epid = cell(users, account, "epid");
    if (!epid.is_empty()) return epid;
    epid = new_epid();
    users.set(account, "epid", epid, true, true);
    if (log_enabled(log_general, 5))
      log_message(
          log_general, 5,
          str_format("Generated EPID %s for user %s", str_arg(epid), str_arg(user_name(account))));
    return epid;
  }
  str matching, first;
  str trunk_name = cell(trunks, trunk, "name");
  // An entry bound to this trunk wins at once, even over an earlier match. With "101 gw:300 102",
  // trunk gw gives 300; on another trunk, wanted 102 gives 102 and wanted 999 gives 101, the first
  // plain number.
  for (str const& entry : split_to_list(ani_list(account, d), ' ')) {
    str number = entry.field(1, ':');
    if (number.is_empty()) {
      str n = normalize_phone_number(d, entry.field(0, ':'));
      if (first.is_empty()) first = n;
      if (n == w) matching = n;
      continue;
    }
    if (trunk != 0 && entry.field(0, ':').equals_nocase(trunk_name))
      return normalize_phone_number(d, number);
  }
  return matching.is_empty() ? first : matching;
}

int find_redirected_user(int domain, str const& address) {
  for (int x : extensions.select("cfr", address, no_limit, 0, false)) {
    // Leads back from the extension row to its account. The stored `domain` cell is compared,
    // without the fallback of `user_domain`.
    int u = users.find_pair("id", id_text(x), "domain", id_text(domain));
    if (u != 0) return u;
  }
  return 0;
}

namespace {

// The last `id` read per account (by its low bits) with the users table's version then: an
// extension's settings are read a few dozen times a call, each through this row number, and
// the table changes far more seldom. Guarded by pbx_mutex.
struct kept_extension_row {
  int account = 0;
  int row = 0;
  uint64_t users_version = 0;
};
constexpr int kept_extension_row_count = 16;
kept_extension_row kept_extension_rows[kept_extension_row_count];

}  // namespace

// Accounts whose ids differ by a multiple of 16, such as 5 and 21, share a slot and displace each
// other. The cast to unsigned keeps the index in range for a negative id.
int extension_row(int account) {
  kept_extension_row& kept = kept_extension_rows[unsigned(account) % kept_extension_row_count];
  // An unused slot holds account 0, so 0 must not count as a hit. A changed `users.version`
  // outdates every slot at once.
  if (kept.account == account && account != 0 && kept.users_version == users.version)
    return kept.row;
  int row = users.get_int(account, "id");
  kept = {account, row, users.version};
  return row;
}

str extension_value(int account, str const& column) {
  return extensions.get(extension_row(account), column);
}

str extension_value(int account, char const* column) {
  return extensions.get(extension_row(account), column);
}

str domain_tones_language(int domain) {
  return setting_or_en(cell(domains, domain, "lang_tones"), setting::language_tones);
}
str domain_audio_language(int domain) {
  return setting_or_en(cell(domains, domain, "lang_audio"), setting::language_audio);
}
str user_audio_language(int account, int domain) {
  str lang = extension_value(account, str("lang_audio"));
  return lang.is_empty() ? domain_audio_language(domain) : lang;
}
str default_web_language() { return setting_or_en(str(), setting::language_web); }
str domain_web_language(int domain) {
  return setting_or_en(cell(domains, domain, "lang_web"), setting::language_web);
}
str user_web_language(int account) {
  str lang = extension_value(account, str("lang_web"));
  return lang.is_empty() ? domain_web_language(user_domain(account)) : lang;
}

// Without a registered converter: "00" starts an international number, "0" a national one,
// anything else is a local number of the area.
str number_to_global(str const& country_code, str const& area_code, str const& number) {
  if (number.length() <= 5 || !is_digits(number)) return number;
  if (number_globaliser != nullptr) return number_globaliser(country_code, area_code, number);
  // Tested before "0", which would match too, and before the country code check, because the
  // number already carries its own: "0049301234567" becomes "+49301234567".
  if (number.starts_with("00")) return str("+") + number.substr_from(2);
  if (country_code.is_empty()) {
    if (log_enabled(log_general, 7))
      log_message(log_general, 7,
                  str_format("Cannot convert number %s into global format", str_arg(number)));
    return number;
  }
  // With country 49 and area 30, "0301234567" and the local "1234567" both become "+49301234567".
  if (number.starts_with("0")) return str("+") + country_code + number.substr_from(1);
  return str("+") + country_code + area_code + number;
}

// "030" becomes "30", because the area code is placed directly behind the country code.
static str area_code_of(int domain) {
  str area = cell(domains, domain, "area_code");
  return area.starts_with("0") ? area.substr_from(1) : area;
}

str domain_number_to_global(int domain, str const& number) {
  if (number.length() <= 5) return number;
  return number_to_global(cell(domains, domain, "country_code"), area_code_of(domain), number);
}

// "+49 (30) 123-456" becomes "+4930123456". A '+' after the first character, or any other foreign
// character, returns the text as it came, separators included.
str normalize_phone_number(int domain, str const& text) {
  str digits;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text[i]);
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '+' && i == 0) {
      digits += c;
    } else if (c != '-' && c != '(' && c != ')' && c != ' ' && c != '/' && c != '.') {
      return text;
    }
  }
  return domain_number_to_global(domain, digits);
}

str format_number_for_display(int domain, str const& number) {
  if (number.length() <= 5 || !number.starts_with("+")) return number;
  if (number_display_formatter != nullptr) return number_display_formatter(domain, number);
  str country = cell(domains, domain, "country_code");
  str prefix = str("+") + country;
  // With an empty country the prefix would be a bare "+", which every number reaching this point
  // starts with. For country 49, "+49301234567" is shown as "0301234567"; numbers of other
  // countries keep their "+".
  if (country.is_empty() || !number.starts_with(prefix.c_str())) return number;
  return str("0") + number.substr_from(prefix.length());
}
