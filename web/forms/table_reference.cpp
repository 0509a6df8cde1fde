/*
 * Splits a reference at its colons and reads one cell, taking the row either from a named session
 * variable or from the session's current account. Both ways read as empty unless the session may
 * read the row they start from.
 */
#include "web/forms/table_reference.h"

#include "store/schema.h"
#include "store/table.h"
#include "web/templates/row_access.h"

str table_cell_by_reference(web_session const& session, str const& reference) {
  str table_name = reference.field(0, ':'), column = reference.field(1, ':'),
      variable = reference.field(2, ':');
  if (!variable.is_empty()) {
    auto it = session.vars.find(variable);
    int row = it == session.vars.end() ? 0 : it->second.to_int();
    if (row <= 0 || !is_table_name(table_name)) return str();
    if (!session_may_read_row(session, table_name, row)) return str();
    return find_table(table_name).get(row, column);
  }
  int account = session.var("id").to_int();
  if (account == 0) return str();
  // The `users` row points on to a second row: cell `type` names the table, cell `id` the row in
  // it.
  int row = users.get(account, str("id")).to_int();
  str type = users.get(account, str("type"));
  if (row <= 0 || !is_table_name(type)) return str();
  // "id" comes from the page link: an account of another domain reads as nothing.
  if (!session_may_read_row(session, str("users"), account)) return str();
  return find_table(type).get(row, column);
}
