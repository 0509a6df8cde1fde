// Accounts: creating them with their names within the domain limits, deleting names and
// accounts with every row and file that hangs on them, and finding the account behind a name or
// an address.
//
// An account is a `users` row; its names are `user_alias` rows (`name` canonical, `display` as
// entered). A name is unique in its domain; a "+" name (a global number) in all domains.
//
// Control half only, with `pbx_mutex` held by the caller.
#pragma once

#include <vector>

#include "core/str.h"
#include "store/web_session.h"

// Creates an account (session "id" empty or "0") or gives an existing one a new list of names,
// in session "domain". The first name is the primary one. The settings row of the type is the
// caller's business (it stores its id in `users` `id`). Returns the account id, or 0 when
// refused; the reason is in the session ("user_name", "user_exists", "domain_limit_reached") and
// in the log. A refused request changes no row. The domain's trunks are sent to the server half
// again (their DID lists changed) unless `sync_trunks` is false, for a caller that sends them
// itself once it has made all its accounts.
[[nodiscard]] int create_user(web_session& session, std::vector<str> const& names, str const& type,
                              bool sync_trunks = true);
// Deletes the account with its registrations, button list, settings row, files, messages and
// names.
void delete_user(int account);
// Deletes one name; the last name of an account deletes the account. An id without a row is
// ignored.
void delete_user_alias(int alias_row);

// Lower-case letters, digits, '_', '+', '-', '.'; or "+" followed by digits only.
bool is_valid_user_name(str const& name);

int find_user(int domain, str const& name, bool any_domain = false);
int find_user_any_domain(str const& name);
// A text of user part, '@' and domain part; the domain part resolves with the "localhost"
// fallback.
int find_user_by_address(str const& address, bool any_domain);

bool is_extension(int account);
bool is_acd(int account);
int count_extension_calls(int account);
int count_connected_calls(int account);

// Files of the voicemail store that belong to an account.
str personal_greeting_path(int account, str const& tag);
str recorded_name_path(int account);

// Removes the keys of a button list and the list itself; 0 does nothing.
void delete_button_list(int button_list_row);
