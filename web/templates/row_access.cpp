#include "web/templates/row_access.h"

#include "store/schema.h"
#include "store/table.h"

namespace {

// The tables that `users` `type` names: each row is the settings row of one account.
char const* const settings_tables[] = {"extensions", "attendants", "callingcards", "hunts", "hoots",
                                       "srvflags", "ivrnodes", "acds", "conferences", "colines"};

}  // namespace

bool session_may_read_row(web_session const& session, str const& table_name, int row) {
  if (session.access == web_session::access_admin) return true;
  if (row <= 0 || !is_table_name(table_name)) return false;
  str domain = session.var("domain");
  if (table_name == "domains") return !domain.is_empty() && str(row, 0) == domain;
  table& t = find_table(table_name);
  if (t.has_column(str("domain"))) return !domain.is_empty() && t.get(row, str("domain")) == domain;
  bool settings_table = false;
  for (char const* name : settings_tables)
    if (table_name == name) settings_table = true;
  if (!settings_table) return true;  // a table that belongs to no domain
  int account = users.find_pair(str("type"), table_name, str("id"), str(row, 0));
  return account != 0 && !domain.is_empty() && users.get(account, str("domain")) == domain;
}
