#include "store/domain_admin.h"

#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/trunk_rows.h"

namespace {

struct star_code {
  char const* column;
  char const* code;
};

star_code const default_star_codes[] = {
    {"code_callcell", "*00"}, {"code_connect", "*601"},    {"code_seize", "*602"},
    {"code_unseize", "*603"}, {"code_credit", "*61"},      {"code_wakeup", "*62"},
    {"code_trace", "*63"},    {"code_agent_login", "*64"}, {"code_agent_logout", "*65"},
    {"code_redial", "*66"},   {"code_bcide", "*67"},       {"code_bcidd", "*68"},
    {"code_return", "*69"},   {"code_cfr", "*70"},         {"code_cfae", "*71"},
    {"code_cfad", "*72"},     {"code_cfbe", "*73"},        {"code_cfbd", "*74"},
    {"code_cfne", "*75"},     {"code_cfnd", "*76"},        {"code_transfer", "*77"},
    {"code_dnde", "*78"},     {"code_dndd", "*79"},        {"code_barge", "*81"},
    {"code_teach", "*82"},    {"code_listen", "*83"},      {"code_park", "*85"},
    {"code_retrieve", "*86"}, {"code_pickup", "*87"},      {"code_banoe", "*88"},
    {"code_banod", "*89"},    {"code_intercom", "*90"},    {"code_white", "*91"},
    {"code_black", "*92"},    {"code_vme", "*95"},         {"code_vmd", "*96"},
    {"code_govm", "*97"},     {"code_rec", "*98"},         {"code_clrvm", "*99"},
};

// A display text written as a telephone number (digits with the usual separators, a leading
// "+"): only such a display may rewrite an alias name. A name shown as "Extension 100" is not
// a number and must leave the alias "100" alone.
bool written_as_number(str const& text) {
  bool digit = false;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text[i]);
    if (c >= '0' && c <= '9')
      digit = true;
    else if (!(c == '+' && i == 0) && c != '-' && c != '(' && c != ')' && c != ' ' && c != '/' &&
             c != '.')
      return false;
  }
  return digit;
}

void refuse(web_session& session, char const* reason, str const& primary, str const& aliases) {
  session.set_var(reason, str("true"));
  session.set_var("primary_name", primary);
  session.set_var("alias_name", aliases);
}

// The alias words up to the first empty field.
std::vector<str> alias_words(str const& aliases) {
  std::vector<str> words;
  for (int32_t i = 0;; i++) {
    str w = aliases.field(i, ' ');
    if (w.is_empty()) break;
    words.push_back(w);
  }
  return words;
}

bool clashes(str const& name, int e) {
  int d = domain_of_alias(name);
  return d != 0 && d != e;
}

void add_domain_alias(int d, str const& name) {
  int row = domain_alias.new_row(false);
  if (row == 0) return;
  domain_alias.set(row, str("domain"), id_text(d));
  domain_alias.set(row, str("name"), name, true, true);
}

void sync_domain_trunks(int d) {
  for (int t : trunks.select(str("domain"), id_text(d), no_limit, 0, false)) sync_trunk(t);
}

}  // namespace

void set_default_star_codes(int domain) {
  for (auto const& c : default_star_codes) domains.set(domain, str(c.column), str(c.code));
  (void)domains.write_row(domain, true);  // a failed write stays dirty and is retried
}

int create_domain(web_session& session, str const& name, str const& alias_list) {
  str primary = name.to_lower();
  str aliases = alias_list.to_lower();
  std::vector<str> words = alias_words(aliases);
  bool valid = is_valid_domain_name(primary);
  for (str const& w : words) valid = valid && is_valid_domain_name(w);
  if (!valid) {
    refuse(session, "dom_name", primary, aliases);
    return 0;
  }
  int e = session.var("domain").to_int();
  bool clash = clashes(primary, e);
  for (str const& w : words) clash = clash || clashes(w, e);
  if (clash) {
    refuse(session, "dom_exists", primary, aliases);
    return 0;
  }
  int d = e;
  if (e == 0) {
    d = domains.new_row(false);
    if (d == 0) return 0;
    set_default_star_codes(d);
    domains.set(d, str("cfn_timeout"), str("10"));
    domains.set(d, str("mb_timeout"), str("20"));
    domains.set(d, str("mb_pinsize"), str("4"));
    domains.set(d, str("mb_prefix"), str("8"));
    domains.set(d, str("mb_size"), str("20"), true, true);
  } else {
    domain_alias.remove_where(str("domain"), id_text(d));
  }
  domains.set(d, str("name"), primary, true, true);
  add_domain_alias(d, primary);
  for (str const& w : words) add_domain_alias(d, w);
  session.set_var("dom_created", str("true"));
  session.set_var("dom_primary", primary);
  if (e == 0) {
    session.erase_var("primary_name");
    session.erase_var("alias_name");
  } else {
    session.set_var("primary_name", primary);
    session.set_var("alias_name", aliases);
  }
  sync_domain_trunks(d);
  refresh_all_domains();
  return d;
}

void delete_domain_alias(int alias_row) {
  // A stale id (a repeated deletion from an old page) must never reach domain 0.
  if (alias_row <= 0 || !domain_alias.has_row(alias_row)) return;
  int d = domain_alias.get(alias_row, str("domain")).to_int();
  str n = domain_alias.get(alias_row, str("name"));
  str p = domains.get(d, str("name"));
  domain_alias.remove_row(alias_row);
  if (d == 0 || n != p) return;
  int first = domain_alias.find(str("domain"), id_text(d));
  if (first != 0) {
    domains.set(d, str("name"), domain_alias.get(first, str("name")), true, true);
    return;
  }
  if (log_enabled(log_web, 2))
    log_message(log_web, 2, str("Deleting last alias, removing all domain data"));
  delete_domain_data(d);
}

void delete_domain_data(int d) {
  if (d <= 0) return;
  str id = id_text(d);
  for (int a : user_alias.select(str("domain"), id, no_limit, 0, false)) delete_user_alias(a);
  for (int p : dial_plan.select(str("domain"), id, no_limit, 0, false)) delete_dial_plan(p);
  for (int t : trunks.select(str("domain"), id, no_limit, 0, false)) trunks.remove_row(t);
  delete_registrations_where(str("domain"), id);
  adrbook.remove_where(str("domain"), id);
  domain_alias.remove_where(str("domain"), id);
  domains.remove_row(d);
  refresh_all_domains();
}

void refresh_domain_numbers(int d, bool full) {
  str id = id_text(d);
  for (int a : user_alias.select(str("domain"), id, no_limit, 0, false)) {
    str display = user_alias.get(a, str("display"));
    if (!written_as_number(display)) continue;
    str n = normalize_phone_number(d, display);
    if (!n.is_empty()) user_alias.set(a, str("name"), n, true, true);
  }
  for (int b : adrbook.select(str("domain"), id, no_limit, 0, false)) {
    str n = normalize_phone_number(d, adrbook.get(b, str("display_number")));
    if (!n.is_empty()) adrbook.set(b, str("number"), n, true, true);
  }
  for (int u :
       users.select_pair(str("domain"), id, str("type"), str("extensions"), no_limit, 0, false)) {
    str cells_text = extension_value(u, str("cell_dis"));
    if (!cells_text.is_empty()) set_extension_value(u, str("cell_dis"), cells_text);
  }
  if (!full) return;
  refresh_domain_accounts(d);
  sync_domain_trunks(d);
}

void refresh_all_domains() {
  domain_accounts.clear();
  for (int d : domains.select_all(no_limit, 0, false)) {
    refresh_domain_accounts(d);
    refresh_button_users(d);
    // The cells table is memory-only: after a start or a restored configuration it is built
    // again from every extension's cell-phone numbers, or no cell phone would ring.
    for (int u : users.select_pair(str("domain"), id_text(d), str("type"), str("extensions"),
                                   no_limit, 0, false)) {
      str numbers = extension_value(u, str("cell_dis"));
      if (!numbers.is_empty()) set_extension_value(u, str("cell_dis"), numbers);
    }
  }
}
