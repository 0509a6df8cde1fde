// The database schema: every table of the exchange with its directory, its columns in declaration
// order, which columns carry an index, and whether its rows live on disk or in memory only.
//
// The 38 table objects are globals built before `main` (37 tables plus `spare_table`, which
// `find_table` yields for an unknown name). They have no name and no columns until
// `load_database` declares and loads them at start-up. All access happens with `pbx_mutex` held,
// except the start-up load, which runs before any worker thread exists.
#pragma once

#include "store/table.h"

// Configuration tables.
extern table domains, domain_alias, users, user_alias, extensions, macs, cells, attendants,
    callingcards, hunts, hoots, srvflags, ivrnodes, acds, conferences, schedules, dial_plan,
    dial_plan_entry, adrbook, trunks, rates, mohs, button_lists, buttons, pnp_parms, accesslist,
    email_templates;
// Calls, registrations and records.
extern table calls, auto_callbacks, registrations, regidx, lamps, colines, cdr, trunk_cdr, messages,
    wipers;
// Persistent, never loaded, no columns and no name: reads give "" and writes are ignored.
extern table spare_table;

struct column_declaration {
  char const* name;
  bool indexed;
};

struct table_declaration {
  table* object;
  char const* directory;
  column_declaration const* columns;
  int column_count;
  bool on_disk;
  bool cleared_by_restore;  // emptied by clear_all_tables
  bool generic_access;      // accepted by is_table_name
};

constexpr int table_catalogue_size = 37;
// The tables in the order in which load_database declares and loads them.
extern table_declaration const table_catalogue[table_catalogue_size];

// Value texts defined with the schema and used by other subsystems.
extern char const emergency_priority[];   // "911": calls.priority of an emergency call
extern char const trunk_type_gateway[];   // "gateway": trunks.type
extern char const trunk_type_register[];  // "register": trunks.type
extern char const cdr_destination_sql[];  // "sql": scheme of an SQL call record destination

// Declares the columns of every table and loads it from its directory. Running it again (after a
// configuration restore) keeps the columns and replaces the rows with what the directories hold;
// the memory-only tables come back empty.
void load_database();

// The table whose directory name equals `name` exactly; `spare_table` (logged) for any other text.
table& find_table(str const& name);

// True for the directory names that the generic database interfaces (web lists, SOAP, star
// codes) may reach: every table but "email_templates".
bool is_table_name(str const& name);

// Empties every table but the memory-only macs and cells, deleting row files and running change
// callbacks; used before a configuration restore.
void clear_all_tables();
