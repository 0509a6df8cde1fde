// Button lists: named sets of programmable keys that phones of a domain show. A list is shared
// (chosen by extensions through their `profile` column) or private to one account (`user` set).
// `button_lists` rows hold the lists (`name`, `domain`, `user`), `buttons` rows their keys
// (`profile` the list, `number`, `type`, `parameter`, `user` the watched account or "0",
// `line`), in ascending row id. delete_button_list (store/account_admin.h) removes a list with
// its keys.
//
// Control half only, with pbx_mutex held; the row files are written during the call.
#pragma once

#include "core/str.h"

// Adds a shared list to the domain; domain 0 does nothing. Returns the new list (0: none).
int create_button_list(int domain, str const& name);
// Adds a shared list named `name` in the source's domain with a copy of every key (new row ids,
// same order). A private source gives a shared copy. List 0 does nothing. Returns the copy.
int copy_button_list(int list, str const& name);
// The account's private list, else the list its extension `profile` names; 0 for none.
int button_list_of_account(int account);
