#include "web/forms/account_actions.h"

#include <vector>

#include "callctl/call_rows.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "records/account_mail.h"
#include "store/account_admin.h"
#include "store/column_defaults.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "web/forms/account_csv.h"
#include "web/forms/form_actions.h"
#include "web/forms/form_fields.h"
#include "web/forms/save_handlers.h"

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

str field_of(parameter_map const& fields, str const& name) {
  auto it = fields.find(name);
  return it == fields.end() ? str() : it->second;
}

std::vector<str> split_names(str const& text, char separator) {
  std::vector<str> names;
  for (int i = 0;; i++) {
    str name = text.field(i, separator);
    if (name.is_empty()) break;
    names.push_back(name);
  }
  return names;
}

// ---- editaccount ---------------------------------------------------------------------------

struct edited_account {
  int account = 0, row = 0;
  str type;
  table* settings = nullptr;
};

// A password pair "column:first:second": the column takes the first value when both agree
// (two empty fields clear it). True when the column was set.
// A pair that differs leaves the column and sets the session variable "<hint>_differs" for the
// page, which shows it next to the fields.
bool apply_password_hint(web_session& session, edited_account const& a,
                         parameter_map const& fields, char const* hint) {
  str value = field_of(fields, str(hint));
  str column = value.field(0, ':');
  if (column.is_empty() || !a.settings->has_column(column)) return false;
  if (column == "password" && session.access >= web_session::access_user &&
      get_setting(setting::perm_sip_pass) == "false") {
    web_log(2, str("Edit account: users may not set the SIP password"));
    return false;
  }
  str first = field_of(fields, value.field(1, ':')), second = field_of(fields, value.field(2, ':'));
  if (first != second) {
    session.vars[str(hint) + "_differs"] = str("true");
    return false;
  }
  a.settings->set(a.row, column, first);
  return true;
}

void apply_alias_hint(web_session& session, edited_account const& a, parameter_map const& fields) {
  str field = field_of(fields, str("alias_hint")).field(0, ':');
  if (field.is_empty()) return;
  // An account's numbers are given by the administrators; a user keeps them.
  if (session.access >= web_session::access_user) {
    web_log(2, str("Edit account: a user may not rename the account"));
    return;
  }
  str value = field_of(fields, field);
  if (value == user_alias_displays(a.account)) return;
  std::vector<str> names = split_names(value, ' ');
  // create_user changes nothing when it refuses (a name taken, invalid or missing).
  if (create_user(session, names, str()) == 0)
    web_log(3, str_format("Edit account: the names \"%s\" were refused", value));
}

void apply_check_hint(parameter_map& fields) {
  str hint = field_of(fields, str("check_hint"));
  str fallback = hint.field(0, ' ');
  for (int i = 1;; i++) {
    str name = hint.field(i, ' ');
    if (name.is_empty()) break;
    if (field_of(fields, name).is_empty()) fields[name] = fallback;
  }
}

void store_upload(edited_account const& a, parameter_map const& fields, str const& entry,
                  char const* extension, bool picture) {
  str field = entry.field(0, ':'), column = entry.field(1, ':'), prefix = entry.field(2, ':');
  if (!a.settings->has_column(column)) return;
  str content = field_of(fields, field);
  if (content.is_empty()) return;
  if (!is_safe_file_prefix(prefix)) {
    web_log(2, str_format("Edit account: file prefix \"%s\" refused", prefix));
    return;
  }
  str file = str_format("%s%d.%S", prefix, a.account, extension);
  (void)write_file(content, str("recordings/") + file);
  a.settings->set(a.row, column,
                  picture ? str("http://{x-pre-http}/images/") + file : str("recordings/") + file);
}

void apply_uploads(edited_account const& a, parameter_map const& fields) {
  str wavs = field_of(fields, str("wav_hint"));
  for (int i = 0;; i++) {
    str entry = wavs.field(i, ' ');
    if (entry.is_empty()) break;
    store_upload(a, fields, entry, "wav", false);
  }
  str image = field_of(fields, str("image_hint"));
  if (!image.is_empty()) store_upload(a, fields, image.field(0, ' '), "bmp", true);
}

// A dial plan the session's domain may use: none, one of the domain, or a global one.
bool dial_plan_allowed(str const& value, int domain) {
  if (value.is_empty()) return true;
  int plan = value.to_int();
  if (plan <= 0 || !dial_plan.has_row(plan)) return false;
  return dial_plan.get(plan, str("domain")).to_int() == domain ||
         dial_plan.get(plan, str("global")) == "true";
}

// "table:column[:variable]": the account's own settings row, or `epid`, `ani`, `dial_plan` of
// its users row. Anything else would let a page write rows of other accounts and domains.
void apply_reference(web_session& session, edited_account const& a, str const& name,
                     str const& value) {
  str table_name = name.field(0, ':'), column = name.field(1, ':'), variable = name.field(2, ':');
  int wanted = variable.is_empty() ? 0 : session.var(variable.c_str()).to_int();
  bool own_row = table_name == a.type && (wanted == 0 || wanted == a.row);
  bool users_cell = table_name == "users" && (wanted == 0 || wanted == a.account) &&
                    (column == "epid" || column == "ani" || column == "dial_plan");
  if (!own_row && !users_cell) {
    web_log(2, str_format("Edit account: field %s refused", name));
    return;
  }
  if (own_row) {
    if (!a.settings->has_column(column)) return;
    if (!set_special_account_field(session.access, a.type, a.account, a.row, column, value))
      a.settings->set(a.row, column, value, true);
    return;
  }
  if (column == "dial_plan" && !dial_plan_allowed(value, user_domain(a.account))) {
    web_log(2, str_format("Edit account: dial plan %s refused", value));
    return;
  }
  if (!set_special_account_field(session.access, str("users"), a.account, a.account, column, value))
    users.set(a.account, column, value, true);
}

// Columns that an administrator or domain administrator sets for an account: its rights, its
// reach into other accounts and calls, its phones and what it may cost. A user's own pages never
// post them, and a user who forges one of them is refused.
char const* const administered_columns[] = {
    "admin",         "dial_plan",     "auth_adr",      "mb_size",     "mailbox_access",
    "barge",         "listen",        "teach",         "mac",         "profile",
    "codecs",        "register_permit", "rec_extension", "rec_internal",
    "rec_external",  "rec_911",       "login_stat",    "active_calls", "cleanup",
    "log_register",  "showacd",       "orbits",        "pickups",     "personal_greetings",
    "picom",         "predir",        "disturb",       "lines",
};
int32_t const longest_column_value = 4096;

// A user may pick as greeting only one of the own recorded greetings (or none); anything else
// would let callers hear any file of the exchange.
bool greeting_allowed(edited_account const& a, str const& value) {
  if (value.is_empty()) return true;
  str tags = a.settings->get(a.row, str("personal_greetings"));
  for (int n = 0;; n++) {
    str tag = tags.word(n, str::lws);
    if (tag.is_empty()) return false;
    if (value == personal_greeting_path(a.account, tag)) return true;
  }
}

// True when the posted value may not be written into the column: control bytes (a CR/LF in a
// display name would end up in SIP headers), overlong texts, and for users the columns above.
bool column_refused(web_session const& session, edited_account const& a, str const& column,
                    str const& value) {
  bool refused = value.length() > longest_column_value;
  for (int32_t i = 0; i < value.length() && !refused; i++) {
    unsigned char c = (unsigned char)value[i];
    if (c < 0x20 || c == 0x7f) refused = true;
  }
  // The mailbox switch is "true", "false" (empty: on) or "orbit", which makes the extension a
  // park orbit. Only administrators make or unmake an orbit: a user's mailbox page would clear
  // it with its unticked box, and an orbit hands its parked calls to whoever calls it.
  if (column == "mb_enable" && a.type == "extensions") {
    if (value != "" && value != "true" && value != "false" && value != "orbit") refused = true;
    if (session.access >= web_session::access_user &&
        (value == "orbit" || a.settings->get(a.row, column) == "orbit"))
      refused = true;
  }
  if (session.access >= web_session::access_user) {
    for (char const* name : administered_columns)
      if (column == name) refused = true;
    if (column == "personal" && !greeting_allowed(a, value)) refused = true;
    // The settings decide whether users choose whom they watch and set their SIP password.
    if (column == "pacusers" && get_setting(setting::usr_change_watch) != "true") refused = true;
    if (column == "password" && get_setting(setting::perm_sip_pass) == "false") refused = true;
  }
  if (refused) web_log(2, str_format("Edit account: value of %s refused", column));
  return refused;
}

void apply_columns(web_session& session, edited_account const& a, parameter_map const& fields) {
  for (auto const& [name, value] : fields) {
    str column = name.field(1, ':').is_empty() ? name : name.field(1, ':');
    if (column_refused(session, a, column, value)) {
      // Said next to the form's button, not only in the log.
      session.set_var("form_refused", str("editaccount"));
      session.set_var("form_refused_reason", str("refused_value"));
      continue;
    }
    if (!name.field(1, ':').is_empty()) {
      apply_reference(session, a, name, value);
    } else if (a.settings->has_column(name)) {
      // A form saved untouched posts what an empty cell means: the cell stays empty.
      if (posted_value_keeps_cell(a.settings->name, name, a.settings->get(a.row, name), value))
        continue;
      if (!set_special_account_field(session.access, a.type, a.account, a.row, name, value))
        a.settings->set(a.row, name, value);
    }
  }
}

// ---- addacc --------------------------------------------------------------------------------

// The settings row of a new account and its `users` `id`. 0 when the table gives none.
int add_settings_row(int account, table& settings) {
  int row = settings.new_row(true);
  if (row != 0) users.set(account, str("id"), str(row, 0), true);
  return row;
}

// The posted mode selects "temp" or "perm" when it is a leading part of the word.
str plug_and_play_mark(str const& given) {
  str mode = given;
  if (mode.is_empty()) return str();
  if (str("temp").starts_with(mode.c_str())) return str("?");
  if (str("perm").starts_with(mode.c_str())) return str("*");
  return str();
}

int add_extension_rows(web_session& session, parameter_map const& fields) {
  str plan = field_of(fields, str("dialplan"));
  if (!dial_plan_allowed(plan, session.var("domain").to_int())) {
    web_log(2, str_format("Add account: dial plan %s refused", plan));
    plan = str();
  }
  str mac = plug_and_play_mark(field_of(fields, str("pnp")));
  int made = 0;
  for (int n = 1; n <= account_creation_rows; n++) {
    auto numbered = [&](char const* name) { return field_of(fields, str_format("%S%d", name, n)); };
    std::vector<str> names = split_names(numbered("account"), '/');
    if (names.empty()) continue;
    int account = create_user(session, names, str("extensions"));
    if (account == 0) continue;
    int row = extensions.new_row(true);
    users.set(account, str("epid"), new_epid());
    users.set(account, str("id"), str(row, 0));
    users.set(account, str("dial_plan"), plan, true);
    set_extension_value(account, str("first_name"), numbered("first_name"));
    set_extension_value(account, str("display_name"), numbered("last_name"));
    set_extension_value(account, str("password"), numbered("pass_sip"));
    set_extension_value(account, str("web_pass"), numbered("pass_web"));
    set_extension_value(account, str("mb_pin"), numbered("pin"));
    set_extension_value(account, str("email_address"), numbered("email"));
    set_extension_value(account, str("mac"), mac);
    (void)extensions.write_row(row, true);
    (void)send_welcome_email(account);
    made++;
  }
  return made;
}

int add_listed_accounts(web_session& session, str const& type, str const& list) {
  table& settings = find_table(type);
  int made = 0;
  for (str const& entry : split_names(list, ' ')) {
    std::vector<str> names = split_names(entry, '/');
    if (names.empty()) continue;
    int account = create_user(session, names, type);
    if (account == 0) continue;
    if (add_settings_row(account, settings) != 0) made++;
  }
  return made;
}

void action_editaccount(form_context& c) { edit_account(c.session, c.fields); }
void action_addacc(form_context& c) { (void)add_accounts(c.session, c.fields); }
// The guard has checked that the session's account belongs to the session's domain.
void action_welcome(form_context& c) {
  c.session.set_var("welcome_sent",
                    send_welcome_email(c.session.var("id").to_int()) ? str("true") : str("false"));
}

}  // namespace

bool is_safe_file_prefix(str const& prefix) {
  if (prefix.is_empty()) return false;
  for (int32_t i = 0; i < prefix.length(); i++) {
    char ch = char(prefix[i]);
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

void edit_account(web_session& session, parameter_map& fields) {
  edited_account a;
  a.account = session.var("id").to_int();
  str domain = session.var("domain");
  if (a.account < 1 || domain.is_empty() || users.get(a.account, str("domain")) != domain) return;
  a.type = users.get(a.account, str("type"));
  a.row = users.get(a.account, str("id")).to_int();
  if (!is_table_name(a.type) || a.row == 0) return;
  a.settings = &find_table(a.type);
  if (apply_password_hint(session, a, fields, "password_hint") &&
      registration_password_pusher != nullptr)
    registration_password_pusher(a.account);
  (void)apply_password_hint(session, a, fields, "webpass_hint");
  (void)apply_password_hint(session, a, fields, "pin_hint");
  apply_alias_hint(session, a, fields);
  apply_check_hint(fields);
  apply_uploads(a, fields);
  apply_columns(session, a, fields);
  (void)a.settings->write_row(a.row, true);
  if (field_of(fields, str("update_hint")) == "true" && account_state_notifier != nullptr)
    account_state_notifier(a.account);
}

int add_accounts(web_session& session, parameter_map const& fields) {
  str type = field_of(fields, str("type")), list = field_of(fields, str("account"));
  if (!type.is_empty() && !is_account_type(type)) {
    web_log(2, str_format("Add account: %s is no account type", type));
    return 0;
  }
  // create_user renames the account in "id": the creation page must never do that.
  str kept_id = session.var("id");
  session.set_var("id", str());
  int made = 0;
  if (type == "extensions") made += add_extension_rows(session, fields);
  if (type.is_empty()) {
    str csv = field_of(fields, str("csv"));
    if (!csv.is_empty()) import_accounts_csv(csv, session);
  } else {
    made += add_listed_accounts(session, type, list);
  }
  session.set_var("id", kept_id);
  return made;
}

void register_account_actions() {
  (void)set_form_action("editaccount", action_editaccount);
  (void)set_form_action("addacc", action_addacc);
  (void)set_form_action("welcome", action_welcome);
}
