// Repair and upgrade of the object store at start-up, and the reset of the run-time state a
// previous process left in the tables.
//
// Runs single-threaded at start-up (no lock) and with pbx_mutex held during a restart.
#pragma once

#include "core/str.h"

// Repairs rows that point to missing rows, fills in defaults a configuration must hold and
// upgrades rows and settings of older versions. Every deletion is logged with its row id.
void database_sanity_check();

// Deletes the rows of one account-type table that no account of `type_name` points to.
void delete_orphan_accounts(str const& table_name, str const& type_name);

// Recomputes the canonical `number` of every address book row from its `display_number` and
// domain. Start-up, after the network configuration and the number rules are loaded.
void refresh_address_book_numbers();

// Drops the registrations of a previous run, clears `avail` of every extension and loads the
// IP access list from its table.
void prepare_registrations_and_access_list();

// Removes the files named by the wipers table (except recordings) and clears the table. Only
// relative paths without ".." components are touched: a row can never remove a file outside
// the data folder.
void wipe_listed_files();

// The version value of a "a.b.c" text: a*100 + b*10 + c; missing or non-numeric parts count 0.
int version_value(str const& text);

// True when `path` is relative and free of "..", empty and "." components, so it stays inside
// the working directory.
bool is_safe_data_path(str const& path);
