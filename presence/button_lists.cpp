/*
 * Creates and copies button lists and finds the one an account uses. Each function answers 0 when
 * it has no list to give.
 */
#include "presence/button_lists.h"

#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

int create_button_list(int domain, str const& name) {
  if (domain == 0) return 0;
  int list = button_lists.new_row(false);
  if (list == 0) return 0;
  button_lists.set(list, "name", name);
  button_lists.set(list, "domain", id_text(domain), true, true);
  return list;
}

int copy_button_list(int list, str const& name) {
  if (list == 0) return 0;
  int copy = button_lists.new_row(false);
  if (copy == 0) return 0;
  button_lists.set(copy, "name", name);
  button_lists.set(copy, "domain", button_lists.get(list, "domain"), true, true);
  // The profile column is not among these, since each new key must name the copy instead of the
  // source.
  static char const* const copied[] = {"number", "type", "parameter", "user", "line"};
  for (int key : buttons.select(str("profile"), id_text(list), no_limit, 0, false)) {
    int k = buttons.new_row(false);
    // When no further row can be had, the copy keeps the keys made so far and is still returned.
    if (k == 0) break;
    for (char const* column : copied) buttons.set(k, column, buttons.get(key, column));
    buttons.set(k, "profile", id_text(copy), true, true);
  }
  return copy;
}

int button_list_of_account(int account) {
  if (account == 0) return 0;
  int own = button_lists.find(str("user"), id_text(account));
  if (own != 0) return own;
  if (!is_extension(account)) return 0;
  return extension_value(account, str("profile")).to_int();
}
