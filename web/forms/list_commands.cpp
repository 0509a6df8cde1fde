// The list and form-loading commands: what each takes from its words, the session and the
// page, and which builder it calls. To add a list, write its command below (or next to its
// builder, declared in that builder's header) and put it in its row of the table at the end.
#include "web/forms/list_commands.h"

#include <map>
#include <vector>

#include "core/setting_values.h"
#include "presence/button_lists.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/account_list.h"
#include "web/forms/admin_commands.h"
#include "web/forms/call_history.h"
#include "web/forms/call_logs.h"
#include "web/forms/form_values.h"
#include "web/forms/park_commands.h"
#include "web/forms/queue_commands.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

web_session& session_of(template_request& r) { return *r.page_session; }
str& var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }
str word(str const& command, int n) { return command_word(command, n); }

int command_load_adrbook(template_request& r, str const& command, str const&) {
  load_adrbook_form_values(session_of(r), r.page_session->vars[word(command, 1)]);
  return template_done;
}

// Triples of account type, edit page and label; a later triple of a type replaces an earlier.
int command_user_list(template_request& r, str const& command, str const& page) {
  std::map<str, str> edit_pages, labels;
  for (int i = 1;; i += 3) {
    str type = word(command, i), edit = word(command, i + 1);
    if (type.is_empty() || edit.is_empty()) break;
    edit_pages[type] = edit;
    labels[type] = translate_for_session(r, page, word(command, i + 2));
  }
  r.output += html_account_list(session_of(r), page, edit_pages, labels);
  return template_done;
}

int command_user_index(template_request& r, str const&, str const& page) {
  r.output += html_user_index_links(session_of(r), page);
  return template_done;
}

// SECTION, then items "type" or "type=label key", labels translated in SECTION.
std::vector<str> button_type_options(template_request& r, str const& command) {
  str section = word(command, 1);
  std::vector<str> options;
  for (int i = 2;; i++) {
    str item = word(command, i);
    if (item.is_empty()) break;
    str type = item.field(0, '='), key = item.field(1, '=');
    if (key.is_empty()) key = type;
    options.push_back(type + " " + translate_for_session(r, section, key));
  }
  return options;
}

int command_button_show(template_request& r, str const& command, str const&) {
  std::vector<str> options = button_type_options(r, command);
  // The list id comes from a link: another domain's list shows no keys.
  str list = var(r, "button");
  int row = list.to_int();
  if (row > 0 && button_lists.get(row, str("domain")) != var(r, "domain")) list = str();
  r.output += html_button_rows(list, options);
  return template_done;
}

int command_button_user(template_request& r, str const& command, str const&) {
  std::vector<str> options = button_type_options(r, command);
  int list = button_list_of_account(var(r, "id").to_int());
  r.output += html_button_rows(str(list, 0), options);
  return template_done;
}

// A list whose builder is not there yet: nothing, and nothing logged on every page view.
int command_not_built(template_request&, str const&, str const&) { return template_done; }

struct list_command_row {
  char const* name;
  template_command command;  // null: not built yet
};

// In the processor's order. A null command outputs nothing.
list_command_row const list_command_table[] = {
    {"domain_list", command_domain_list},
    {"adrbook_list", command_adrbook_list},
    {"padrbook_list", command_padrbook_list},
    {"pac_adrbook", command_pac_adrbook},
    {"dadrbook_list", command_dadrbook_list},
    {"trunk_list", command_trunk_list},
    {"load_trunk", command_load_trunk},
    {"load_rates", command_load_rates},
    {"load_adrbook", command_load_adrbook},
    {"load_dialplan", command_load_dialplan},
    {"user_list", command_user_list},
    {"user_index", command_user_index},
    {"call_list", command_call_list},
    {"mailbox", command_mailbox},
    {"pac_mailbox", command_pac_mailbox},
    {"missed", command_missed},
    {"pac_missed", command_pac_missed},
    {"allcalls", command_allcalls},
    {"pac_allcalls", command_pac_allcalls},
    {"queue_list", command_queue_list},
    {"queue_history", command_queue_history},
    {"queue_agents", command_queue_agents},
    {"call_history", command_call_history},
    {"button_list", command_button_list},
    {"dial_plan_list", command_dial_plan_list},
    {"dial_plan_link_list", command_dial_plan_link_list},
    {"dial_plan_show", command_dial_plan_show},
    {"dial_plan_txt", command_dial_plan_txt},
    {"button_show", command_button_show},
    {"button_user", command_button_user},
    {"trunk_link_list", command_trunk_link_list},
    {"watch_group", command_watch_group},
    {"orbit_calls", command_orbit_calls},
    {"orbit_list", command_orbit_list},
};
int const table_rows = int(sizeof list_command_table / sizeof list_command_table[0]);

}  // namespace

int list_command_count() { return table_rows; }
char const* list_command_name(int i) {
  return i >= 0 && i < table_rows ? list_command_table[i].name : nullptr;
}
bool list_command_built(int i) {
  return i >= 0 && i < table_rows && list_command_table[i].command != nullptr;
}

void register_list_commands() {
  for (list_command_row const& row : list_command_table)
    (void)set_template_command(row.name, row.command != nullptr ? row.command : command_not_built);
}

int call_history_length() {
  str n = get_setting(setting::cdr_list_size);
  return n.is_number() ? n.to_int() : 30;
}
