/*
 * Tests one account's primary name against the words of another's setting, ending at the first
 * match or the first missing word.
 */
#include "apps/features/account_permissions.h"

#include "core/wildcard.h"
#include "store/account_lookup.h"

bool account_permits(int account, int other, str const& column) {
  str list = extension_value(account, column);
  str name = user_name(other);
  for (int i = 0;; i++) {
    str pattern = list.word(i, " \t\r\n");
    if (pattern.is_empty()) return false;
    if (pattern == "*" || wildcard_match(name, pattern)) return true;
  }
}
