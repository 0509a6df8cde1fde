#include "store/schema.h"

#include <string>

#include "core/log.h"

// Every table is built before main with its persistent flag; load_database names and fills it.
table domains(true), domain_alias(true), users(true), user_alias(true), extensions(true),
    macs(false), cells(false), attendants(true), callingcards(true), hunts(true), hoots(true),
    srvflags(true), ivrnodes(true), acds(true), conferences(true), schedules(true), dial_plan(true),
    dial_plan_entry(true), adrbook(true), trunks(true), rates(true), mohs(true), button_lists(true),
    buttons(true), pnp_parms(true), accesslist(true), email_templates(true);
table calls(false), auto_callbacks(false), registrations(true), regidx(false), lamps(false),
    colines(true), cdr(true), trunk_cdr(true), messages(true), wipers(true);
table spare_table(true);

char const emergency_priority[] = "911";
char const trunk_type_gateway[] = "gateway";
char const trunk_type_register[] = "register";
char const cdr_destination_sql[] = "sql";

namespace {

// The order in which a configuration restore empties the tables.
table* const clear_order[] = {
    &domains,        &domain_alias,    &users,           &user_alias, &extensions,    &attendants,
    &auto_callbacks, &callingcards,    &hunts,           &hoots,      &srvflags,      &ivrnodes,
    &acds,           &conferences,     &schedules,       &wipers,     &registrations, &regidx,
    &dial_plan,      &dial_plan_entry, &calls,           &cdr,        &adrbook,       &messages,
    &trunks,         &colines,         &lamps,           &mohs,       &button_lists,  &buttons,
    &pnp_parms,      &accesslist,      &email_templates, &rates,      &trunk_cdr,
};

table_declaration const* declaration_of(str const& name) {
  for (auto const& declaration : table_catalogue)
    if (name.equals_bytes_cstr(declaration.directory)) return &declaration;
  return nullptr;
}

}  // namespace

void load_database() {
  for (auto const& declaration : table_catalogue) {
    table& object = *declaration.object;
    if (&object == &calls) object.refuse_missing_rows();
    // A row per call or per new binding: "index.txt" is rewritten once per hundred rows, not
    // per row.
    if (&object == &cdr || &object == &trunk_cdr || &object == &registrations)
      object.reserve_ids_in_blocks(100);
    // A call's record is written once and then only read, for days.
    if (&object == &cdr || &object == &trunk_cdr) object.keep_rows_compact();
    for (int i = 0; i < declaration.column_count; i++)
      object.add_column(str(declaration.columns[i].name), declaration.columns[i].indexed);
    object.load(str(declaration.directory));
    // Every state change of a call counts the extension's connected calls.
    if (&object == &calls) object.add_tally(str("extension"), str("state"), str("connected"));
  }
}

table& find_table(str const& name) {
  if (table_declaration const* declaration = declaration_of(name)) return *declaration->object;
  if (log_enabled(log_general, 0)) {
    std::string text =
        "Table " + std::string(name.data(), static_cast<size_t>(name.length())) + " not found";
    log_message(log_general, 0, str(text.c_str()), str::null);
  }
  return spare_table;
}

bool is_table_name(str const& name) {
  table_declaration const* declaration = declaration_of(name);
  return declaration != nullptr && declaration->generic_access;
}

void clear_all_tables() {
  for (table* object : clear_order) object->clear();
}
