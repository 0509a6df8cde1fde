#include "store/account_admin.h"

#include <utility>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/trunk_rows.h"

namespace {

void log_refusal(char const* format, str const& value) {
  if (log_enabled(log_general, 5)) log_message(log_general, 5, str_format(format, str_arg(value)));
}

// False (logged, session variable set) when the domain has no room for another account.
bool within_domain_limits(web_session& session, int d, str const& type) {
  str limit = domains.get(d, str("max_accounts"));
  // Compared as unsigned: a negative limit never refuses, 0 always does.
  if (limit.is_number() && static_cast<unsigned>(users.count(str("domain"), id_text(d))) >=
                               static_cast<unsigned>(limit.to_int())) {
    log_refusal("Create User: Domain %s does not permit more accounts", domain_name(d));
    session.set_var("domain_limit_reached", str("true"));
    return false;
  }
  limit = domains.get(d, str("max_extensions"));
  if (type == "extensions" && limit.is_number() &&
      static_cast<unsigned>(
          users.count_pair(str("domain"), id_text(d), str("type"), str("extensions"))) >=
          static_cast<unsigned>(limit.to_int())) {
    log_refusal("Create User: Domain %s does not permit more extensions", domain_name(d));
    session.set_var("domain_limit_reached", str("true"));
    return false;
  }
  return true;
}

// Checks one (canonical, as given) pair; false (logged, session variable set) when refused.
bool name_is_free(web_session& session, int d, int e, std::pair<str, str> const& name) {
  str const& n = name.first;
  if (!is_valid_user_name(n)) {
    log_refusal("Create User: Invalid username %s", name.second);
    session.set_var("user_name", str("true"));
    return false;
  }
  bool global = n.starts_with("+");
  int f = global ? find_user_any_domain(n) : find_user(d, n);
  if (f != 0 && f != e) {
    log_refusal("Create User: The name %s is already in use", name.second);
    session.set_var("user_exists", str("true"));
    return false;
  }
  // Only an administrator hands out global numbers, also to a new account (e = 0).
  if (global && session.access != web_session::access_admin && (f == 0 || f != e)) {
    log_refusal("No permission to setup %s", name.second);
    session.set_var("user_exists", str("true"));
    return false;
  }
  return true;
}

void add_alias(int account, int d, std::pair<str, str> const& name, str const* type) {
  int a = user_alias.new_row(false);
  if (a == 0) return;
  if (type != nullptr) {
    if (!type->is_empty()) users.set(account, str("type"), *type);
    users.set(account, str("alias"), id_text(a));
    users.set(account, str("domain"), id_text(d), true, true);
  }
  user_alias.set(a, str("user"), id_text(account));
  user_alias.set(a, str("domain"), id_text(d));
  user_alias.set(a, str("name"), name.first);
  user_alias.set(a, str("display"), name.second, true, true);
}

void sync_domain_trunks(int d) {
  for (int t : trunks.select(str("domain"), id_text(d), no_limit, 0, false)) sync_trunk(t);
}

void delete_files_of(table& t, int row, std::initializer_list<char const*> columns) {
  for (char const* c : columns) delete_data_file(t.get(row, str(c)));
}

void delete_settings_row(int u, str const& type, int r) {
  if (type == "extensions") {
    delete_data_file(recorded_name_path(u));
    for (str const& w : split_to_list(extensions.get(r, str("personal_greetings")), ' '))
      delete_data_file(personal_greeting_path(u, w));
    adrbook.remove_where(str("user"), id_text(u));
    // The phone and cell number indexes: left behind, a deleted extension's MAC address would
    // still provision its old settings and refuse the address to every other account.
    macs.remove_where(str("user"), id_text(u));
    cells.remove_where(str("user"), id_text(u));
    extensions.remove_row(r);
  } else if (type == "colines") {
    colines.remove_row(r);
  } else if (type == "attendants") {
    delete_files_of(attendants, r, {"wavfile", "wf1", "wf2", "wf3", "wf4", "wf5"});
    attendants.remove_row(r);
  } else if (type == "callingcards" || type == "hunts" || type == "hoots" || type == "srvflags") {
    find_table(type).remove_row(r);
  } else if (type == "ivrnodes") {
    delete_files_of(ivrnodes, r, {"wavfile"});
    ivrnodes.remove_row(r);
  } else if (type == "acds") {
    delete_files_of(acds, r,
                    {"wavfile0", "wavfile1", "wavfile2", "wavfile3", "wavfile4", "wavfile5",
                     "wavfile6", "wavfile7", "wavfile8", "wavfile9"});
    acds.remove_row(r);
  } else if (type == "conferences") {
    for (int s : schedules.select(str("id"), id_text(u), no_limit, 0, false)) {
      if (scheduled_conference_deleter != nullptr)
        scheduled_conference_deleter(s);
      else
        schedules.remove_row(s);
    }
    conferences.remove_row(r);
  }
}

}  // namespace

bool is_valid_user_name(str const& name) {
  int32_t n = name.length();
  if (n == 0) return false;
  if (n > 1 && name[0] == '+') {
    for (int32_t i = 1; i < n; i++)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  }
  for (int32_t i = 0; i < n; i++) {
    char c = static_cast<char>(name[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int create_user(web_session& session, std::vector<str> const& names, str const& type,
                bool sync_trunks) {
  int e = session.var("id").to_int();
  int d = session.var("domain").to_int();
  if (d != 0 && !within_domain_limits(session, d, type)) return 0;
  std::vector<std::pair<str, str>> list;
  for (str const& name : names) {
    str n = normalize_phone_number(d, name);
    if (!n.is_empty()) list.emplace_back(n, name);
  }
  if (list.empty()) {
    if (log_enabled(log_general, 5)) log_message(log_general, 5, str("No username provided"));
    return 0;
  }
  for (auto const& name : list)
    if (!name_is_free(session, d, e, name)) return 0;
  if (e != 0) {
    user_alias.remove_where(str("user"), id_text(e));
  } else {
    e = users.new_row(false);
    if (e == 0) return 0;
  }
  for (size_t i = 0; i < list.size(); i++) add_alias(e, d, list[i], i == 0 ? &type : nullptr);
  refresh_domain_accounts(d);
  refresh_button_users(d);
  if (sync_trunks) sync_domain_trunks(d);
  session.set_var("user_created", str("true"));
  session.set_var("user_primary", list[0].second);
  return e;
}

void delete_user(int u) {
  if (u <= 0 || !users.has_row(u)) return;
  int d = user_domain(u);
  delete_registrations_where(str("tuser"), id_text(u));
  delete_registrations_where(str("fuser"), id_text(u));
  delete_button_list(button_lists.find(str("user"), id_text(u)));
  delete_settings_row(u, users.get(u, str("type")), users.get(u, str("id")).to_int());
  for (int m : messages.select(str("user"), id_text(u), no_limit, 0, false)) {
    delete_data_file(messages.get(m, str("filename")));
    messages.remove_row(m);
  }
  users.remove_row(u);
  user_alias.remove_where(str("user"), id_text(u));
  refresh_domain_accounts(d);
  refresh_button_users(d);
}

void delete_user_alias(int alias_row) {
  // A stale id from an old web page reads as an alias of account 0 in domain 0: leave it.
  if (alias_row <= 0 || !user_alias.has_row(alias_row)) return;
  int u = user_alias.get(alias_row, str("user")).to_int();
  int p = users.get(u, str("alias")).to_int();
  int d = user_domain(u);
  user_alias.remove_row(alias_row);
  if (u != 0 && p == alias_row) {
    int a = user_alias.find(str("user"), id_text(u));
    if (a != 0) {
      users.set(u, str("alias"), id_text(a));
      users.set(u, str("domain"), user_alias.get(a, str("domain")), true, true);
    } else {
      delete_user(u);
    }
  }
  refresh_domain_accounts(d);
  refresh_button_users(d);
}

int find_user_any_domain(str const& name) {
  int row = user_alias.find(str("name"), name);
  return row == 0 ? 0 : user_alias.get(row, str("user")).to_int();
}

int find_user(int domain, str const& name, bool any_domain) {
  // By name first: a domain may hold thousands of aliases, a name only a few.
  int row = user_alias.find_pair("name", name, "domain", id_text(domain));
  if (row != 0) return user_alias.get_int(row, "user");
  return any_domain ? find_user_any_domain(name) : 0;
}

int find_user_by_address(str const& address, bool any_domain) {
  str user = address.field(0, '@');
  str host = address.field(1, '@');
  if (user.is_empty() || host.is_empty()) return 0;
  int d = find_domain(host);
  if (d != 0) {
    int row = user_alias.find_pair(str("name"), user, str("domain"), id_text(d));
    if (row != 0) return user_alias.get(row, str("user")).to_int();
  }
  return any_domain ? find_user_any_domain(user) : 0;
}

bool is_extension(int account) {
  return account != 0 && users.get_equals(account, "type", "extensions");
}
bool is_acd(int account) { return account != 0 && users.get_equals(account, "type", "acds"); }

int count_extension_calls(int account) { return calls.count("extension", id_text(account)); }
int count_connected_calls(int account) {
  // Asked at every change of an extension's calls: the texts are made once.
  static str const connected("connected");
  return calls.count_pair("extension", id_text(account), "state", connected);
}

str personal_greeting_path(int account, str const& tag) {
  return str_format("recordings/personal%d-%s.wav", account, str_arg(tag));
}
str recorded_name_path(int account) { return str_format("recordings/name%d.wav", account); }

void delete_button_list(int row) {
  if (row <= 0) return;
  buttons.remove_where(str("profile"), id_text(row));
  button_lists.remove_row(row);
}
