#include "store/dial_plan_rows.h"

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/trunk_rows.h"

void create_dial_plan(web_session& session, str const& name) {
  session.erase_var("dom_exists");
  session.erase_var("dom_name");
  str n = name.trim(str::lws);
  bool plain = !n.is_empty();
  for (int32_t i = 0; plain && i < n.length(); i++)
    plain = is_plain_name_char(static_cast<char>(n[i]));
  if (!plain) {
    session.set_var("dom_name", str("true"));
    session.set_var("name", n);
    return;
  }
  str d = session.var("domain");
  if (dial_plan.find_pair(str("domain"), d, str("name"), n) != 0) {
    session.set_var("dom_exists", str("true"));
    session.set_var("name", n);
    return;
  }
  int row = dial_plan.new_row(false);
  if (row == 0) return;
  dial_plan.set(row, str("domain"), d);
  dial_plan.set(row, str("name"), n, true, true);
  session.erase_var("name");
}

void delete_dial_plan(int dial_plan_id) {
  if (dial_plan_id <= 0) return;
  dial_plan_entry.remove_where(str("id"), id_text(dial_plan_id));
  dial_plan.remove_row(dial_plan_id);
}

void delete_registration(int registration_id) {
  if (registration_id <= 0) return;
  regidx.remove_where(str("reg"), id_text(registration_id));
  registrations.remove_row(registration_id);
}

void delete_registrations_where(str const& column, str const& value) {
  for (int row : registrations.select(column, value, no_limit, 0, false)) delete_registration(row);
}

void clear_account_registrations(int account) {
  delete_registrations_where(str("tuser"), id_text(account));
}

bool delete_trunk(int trunk_id) {
  set_trunk_co_lines(trunk_id, str(), str());
  dial_plan_entry.remove_where(str("trunk"), id_text(trunk_id));
  trunks.remove_row(trunk_id);
  return true;
}

void register_wipe_file(str const& context, str const& file_name) {
  int row = wipers.find(str("name"), file_name);
  if (row == 0) {
    row = wipers.new_row(false);
    if (row == 0) return;
    wipers.set(row, str("name"), file_name);
  }
  wipers.set(row, str("context"), context, true, true);
}

void wipe_context_files(str const& context) {
  for (int row : wipers.select(str("context"), context, no_limit, 0, false)) {
    delete_data_file(wipers.get(row, str("name")));
    wipers.remove_row(row);
  }
}

void wipe_all_files() {
  for (int row : wipers.select_all(no_limit, 0, false))
    if (wipers.get(row, str("context")) != "record") delete_data_file(wipers.get(row, str("name")));
  wipers.clear();
}

static bool is_store_directory(str const& first_component) {
  if (first_component == "pbx.xml") return true;
  for (auto const& d : table_catalogue)
    if (first_component == d.directory) return true;
  return false;
}

bool is_deletable_data_file(str const& path) {
  if (path.is_empty() || path[0] == '/' || path[0] == '~' || path.contains_char('\\') ||
      path.contains_char('\0'))
    return false;
  int32_t start = 0;
  int component = 0;
  for (int32_t i = 0; i <= path.length(); i++) {
    if (i < path.length() && path[i] != '/') continue;
    str part = path.substr(start, i - start);
    if (part == "..") return false;
    if (component == 0 && is_store_directory(part)) return false;
    if (!part.is_empty() && part != ".") component++;
    start = i + 1;
  }
  return component > 0 && path[path.length() - 1] != '/';
}

void delete_data_file(str const& path) {
  if (path.is_empty()) return;
  if (!is_deletable_data_file(path)) {
    if (log_enabled(log_general, 3))
      log_message(log_general, 3,
                  str_format("Refusing to delete %s: outside the data folders", str_arg(path)));
    return;
  }
  (void)remove_file(path, true);
}
