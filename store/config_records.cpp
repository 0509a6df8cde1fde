// Applying a Config document: the settings and table records that export_configuration writes.
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include <map>

#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "core/setting_values.h"

namespace {

// Element name without a namespace prefix ("sns:Config" -> "Config").
str local_name(str const& name) {
  char const* p = name.data();
  for (int i = name.length() - 1; i >= 0; i--)
    if (p[i] == ':') return name.substr_from(i + 1);
  return name;
}

table* schema_table(str const& name) {
  for (auto const& declaration : table_catalogue)
    if (name.equals_bytes_cstr(declaration.directory)) return declaration.object;
  return nullptr;
}

int row_id_of(str const& text) { return parse_row_id(text.data(), text.data() + text.length()); }

bool apply_set_entry(xml_element const& record) {
  table* target = schema_table(record.attribute(str("table")));
  int row_id = row_id_of(record.attribute(str("row")));
  if (target == nullptr || row_id == 0) return false;
  str body = record.body();
  std::map<str, str> values;
  while (!body.is_empty()) {
    xml_element column(xml_next_element(body), 0);
    if (!local_name(column.name()).equals_nocase_cstr("Column")) continue;
    str name = column.attribute(str("name"));
    if (!name.is_empty()) values[name] = column.decoded_body();
  }
  // A record without columns removes the row.
  if (values.empty()) {
    target->remove_row(row_id);
    return true;
  }
  bool new_domain = target == &domains && !domains.has_row(row_id);
  for (auto const& [name, value] : values) target->set(row_id, name, value, false, true);
  (void)target->write_row(row_id, true);
  // A domain the document creates without naming a star code gets a new domain's codes, as
  // one created on the web: otherwise none of its users could dial a feature.
  bool names_codes = false;
  for (auto const& entry : values) names_codes = names_codes || entry.first.starts_with("code_");
  if (new_domain && !names_codes) set_default_star_codes(row_id);
  return true;
}

bool apply_record(xml_element const& record, bool& settings_changed) {
  str kind = local_name(record.name());
  if (kind.equals_nocase_cstr("DeleteTable")) {
    table* target = schema_table(record.attribute(str("table")));
    if (target == nullptr) return false;
    target->clear();
    return true;
  }
  if (kind.equals_nocase_cstr("SetSetting")) {
    int n = find_setting(record.attribute(str("name")));
    if (n < 0 || n >= setting_count) return false;
    // Saved once when the document is done: one flash write instead of one per setting.
    (void)set_setting(setting(n), record.decoded_body(), false);
    settings_changed = true;
    return true;
  }
  if (kind.equals_nocase_cstr("DeleteDirectory")) {
    // Documents may come from a server: only a folder below the working directory.
    str path = record.decoded_body().trim(" \t\r\n");
    if (!is_safe_path(path)) {
      if (log_enabled(log_web, 2))
        log_message(log_web, 2, str_format("Loading Configuration: directory %s refused", path));
      return false;
    }
    delete_directory_tree(path);
    return true;
  }
  if (kind.equals_nocase_cstr("SetEntry")) return apply_set_entry(record);
  return false;
}

}  // namespace

int apply_config_document(str const& document) {
  assert_locked(pbx_mutex, "apply_config_document");
  int applied = 0;
  bool settings_changed = false;
  str rest = document;
  while (!rest.is_empty()) {
    xml_element top(xml_next_element(rest), 0);
    if (!local_name(top.name()).equals_nocase_cstr("Config")) continue;
    str body = top.body();
    while (!body.is_empty()) {
      xml_element record(xml_next_element(body), 0);
      if (!record.name().is_empty() && apply_record(record, settings_changed)) applied++;
    }
  }
  if (settings_changed) (void)save_settings();
  return applied;
}

void apply_config_response(str const&, str const&, str const&, int status, str const& document,
                           str const&) {
  if (status < 200 || status > 299) {
    if (log_enabled(log_web, 2))
      log_message(log_web, 2, str_format("Loading Configuration: Server returned %d", status));
    return;
  }
  (void)apply_config_document(document);
}
