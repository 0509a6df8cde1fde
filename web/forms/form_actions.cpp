#include "web/forms/form_actions.h"

#include "web/forms/queue_commands.h"

#include <cstring>

#include "callctl/call_hangup.h"
#include "callctl/call_timing.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/admin_actions.h"
#include "web/forms/form_fields.h"
#include "web/forms/queue_commands.h"
#include "web/forms/save_handlers.h"
#include "web/forms/system_actions.h"
#include "web/forms/trunk_failover.h"
#include "web/forms/user_actions.h"
#include "web/server/http_request.h"

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

enum field_test { by_button, by_value };
// Part of the test: a failed right lets the chain go on.
enum test_right { right_none, right_admin, right_dial_plans, right_trunks, right_restore };
// Checked once the action is chosen: a failed guard ends the chain with nothing run.
enum action_guard {
  guard_none,
  guard_domain_admin,     // administrators and domain administrators
  guard_account_right,    // may_create_accounts
  guard_session_account,  // session "id" is an account of the session domain
  guard_account_row,      // the same, and the value is a positive row id
  guard_row_id,           // the value is a positive row id
  guard_domain_row,       // the value names a row of `table` in the session domain
  guard_trunk_row,        // the trunk right, and a trunk of the session domain
  guard_call_row,         // a call: administrators any, others one of the session domain
};

struct action_entry {
  char const* field;
  field_test test;
  test_right right;
  action_guard guard;
  table* rows;  // the table of guard_domain_row
  form_action action;
};

// Written at start-up only (set_form_action); read under pbx_mutex afterwards. The order is the
// chain's: when several action fields are posted, the first here whose test passes runs.
action_entry chain[form_action_count] = {
    {"save", by_button, right_admin, guard_none, nullptr, nullptr},
    {"adddomain", by_button, right_admin, guard_none, nullptr, nullptr},
    {"savetar", by_button, right_admin, guard_none, nullptr, nullptr},
    {"savepnp", by_button, right_admin, guard_none, nullptr, nullptr},
    {"loadcore", by_button, right_admin, guard_none, nullptr, nullptr},
    {"savemoh", by_button, right_admin, guard_none, nullptr, nullptr},
    {"deletemoh", by_button, right_admin, guard_none, nullptr, nullptr},
    {"newmoh", by_button, right_admin, guard_none, nullptr, nullptr},
    {"restart", by_button, right_admin, guard_none, nullptr, nullptr},
    {"restore", by_button, right_restore, guard_none, nullptr, nullptr},
    {"upload", by_button, right_admin, guard_none, nullptr, nullptr},
    {"dump", by_button, right_admin, guard_none, nullptr, nullptr},
    {"templates", by_button, right_admin, guard_none, nullptr, nullptr},
    {"editdomainname", by_button, right_admin, guard_none, nullptr, nullptr},
    {"getconfig", by_button, right_admin, guard_none, nullptr, nullptr},
    {"adddialplan", by_button, right_dial_plans, guard_none, nullptr, nullptr},
    {"addtrunk", by_button, right_trunks, guard_none, nullptr, nullptr},
    {"setrates", by_button, right_trunks, guard_none, nullptr, nullptr},
    {"addbutton", by_button, right_none, guard_none, nullptr, nullptr},
    {"addconf", by_button, right_none, guard_none, nullptr, nullptr},
    {"searchadrbook", by_button, right_none, guard_none, nullptr, nullptr},
    {"addadrbook", by_button, right_none, guard_none, nullptr, nullptr},
    {"loadadrbook", by_button, right_none, guard_none, nullptr, nullptr},
    {"deletetrunk", by_button, right_none, guard_none, nullptr, nullptr},
    {"editaccount", by_button, right_none, guard_session_account, nullptr, nullptr},
    {"addacc", by_button, right_none, guard_account_right, nullptr, nullptr},
    {"editdomain", by_button, right_none, guard_domain_admin, nullptr, nullptr},
    {"savedial", by_button, right_none, guard_none, nullptr, nullptr},
    {"savebutton", by_button, right_none, guard_none, nullptr, nullptr},
    {"editbutton", by_button, right_none, guard_none, nullptr, nullptr},
    {"addreg", by_button, right_none, guard_session_account, nullptr, nullptr},
    {"sendim", by_button, right_none, guard_none, nullptr, nullptr},
    {"clearlog", by_value, right_admin, guard_none, nullptr, nullptr},
    {"clearreg", by_value, right_none, guard_session_account, nullptr, nullptr},
    {"welcome", by_value, right_none, guard_session_account, nullptr, nullptr},
    {"checksync", by_value, right_none, guard_account_row, nullptr, nullptr},
    {"trunkdel", by_value, right_none, guard_trunk_row, &trunks, nullptr},
    {"trunkreg", by_value, right_none, guard_trunk_row, &trunks, nullptr},
    {"adrbookdel", by_value, right_none, guard_domain_row, &adrbook, nullptr},
    {"domaindel", by_value, right_admin, guard_row_id, nullptr, nullptr},
    {"gotodomain", by_value, right_admin, guard_none, nullptr, nullptr},
    {"domainedit", by_value, right_admin, guard_row_id, nullptr, nullptr},
    {"dialplanedit", by_value, right_dial_plans, guard_row_id, nullptr, nullptr},
    {"dialplandel", by_value, right_dial_plans, guard_domain_row, &dial_plan, nullptr},
    {"bd", by_value, right_none, guard_domain_row, &button_lists, nullptr},
    {"send_cdr", by_value, right_none, guard_none, nullptr, nullptr},
    {"midnight_event", by_value, right_admin, guard_none, nullptr, nullptr},
    {"sq", by_value, right_none, guard_none, nullptr, nullptr},
    {"addaccess", by_value, right_admin, guard_none, nullptr, nullptr},
    {"da", by_value, right_admin, guard_row_id, nullptr, nullptr},
    {"bc", by_value, right_none, guard_domain_row, &button_lists, nullptr},
    {"msgdel", by_value, right_none, guard_account_row, nullptr, nullptr},
    {"editmoh", by_value, right_admin, guard_row_id, nullptr, nullptr},
    {"delete_conf", by_value, right_none, guard_row_id, nullptr, nullptr},
    {"sched_conf", by_value, right_none, guard_row_id, nullptr, nullptr},
    {"load_conf", by_value, right_none, guard_row_id, nullptr, nullptr},
    {"delete_call", by_value, right_none, guard_call_row, &calls, nullptr},
    {"resetcert", by_button, right_admin, guard_none, nullptr, nullptr},
};

bool right_holds(http_request& request, test_right right) {
  switch (right) {
    case right_none:
      return true;
    case right_admin:
      return request.is_admin_session();
    case right_dial_plans:
      return request.may_edit_dial_plans();
    case right_trunks:
      return request.may_edit_trunks();
    case right_restore:
      return request.is_admin_session() && !default_archive_name.is_empty();
  }
  return false;
}

bool test_passes(http_request& request, parameter_map const& fields, action_entry const& e) {
  bool present = e.test == by_button ? form_has_button(fields, e.field)
                                     : form_has_value(fields, e.field);
  return present && right_holds(request, e.right);
}

// The actions that write rows of the session's domain (addtrunk says so itself): without a
// valid domain (an administrator who has not chosen one) they would store rows of domain 0,
// which no phone can reach and the next start deletes.
bool needs_domain(char const* field) {
  static char const* const writers[] = {"addacc",     "editdomain", "adddialplan",
                                        "addbutton",  "addconf",    "addadrbook",  "loadadrbook",
                                        "editaccount", "savedial",  "savebutton",  "editbutton"};
  for (char const* w : writers)
    if (std::strcmp(w, field) == 0) return true;
  return false;
}

bool valid_domain(str const& domain) {
  int d = domain.is_number() ? domain.to_int() : 0;
  return d > 0 && domains.has_row(d);
}

// A refused save says so next to its button (the button command shows the variables).
void note_refusal(web_session& session, char const* field, char const* reason) {
  session.set_var("form_refused", str(field));
  session.set_var("form_refused_reason", str(reason));
}

bool row_in_domain(table& t, int row, str const& domain) {
  return row > 0 && t.has_row(row) && !domain.is_empty() && t.get(row, str("domain")) == domain;
}

bool guard_passes(form_context& c, action_entry const& e) {
  int row = form_field(c.fields, e.field).to_int();
  switch (e.guard) {
    case guard_none:
      return true;
    case guard_domain_admin:
      return c.session.access == web_session::access_admin ||
             c.session.access == web_session::access_domain_admin;
    case guard_account_right:
      return may_create_accounts(c.session);
    case guard_session_account:
      return form_session_account(c) != 0;
    case guard_account_row:
      c.row = row;
      return form_session_account(c) != 0 && row > 0;
    case guard_row_id:
      c.row = row;
      return row > 0;
    case guard_trunk_row:
      c.row = row;
      return c.request.may_edit_trunks() && row_in_domain(*e.rows, row, c.domain);
    case guard_domain_row:
      c.row = row;
      return row_in_domain(*e.rows, row, c.domain);
    case guard_call_row:
      c.row = row;
      if (row <= 0 || !calls.has_row(row)) return false;
      return c.session.access == web_session::access_admin ||
             (c.domain.to_int() != 0 && calls.get(row, str("domain")).to_int() == c.domain.to_int());
  }
  return false;
}

// ---- The actions built here --------------------------------------------------------------

void action_save(form_context& c) {
  if (!save_settings_form(c.fields)) c.session.set_var("cert_result", str("refused"));
  if (!save_trunk_failover_fields(c.fields)) c.session.set_var("failover_refused", str("true"));
}

// A new domain may come with its limits, checked before it is created.
void action_adddomain(form_context& c) {
  if (!domain_limits_ok(c.session, c.fields)) return;
  int domain = add_domain_form(c.session, c.fields);
  if (domain != 0) set_domain_limits(domain, c.fields);
}

void action_addreg(form_context& c) {
  str contact = form_field(c.fields, "contact");
  if (contact.is_empty()) return;
  str scheme = contact.find_char(':') > 0 ? contact.left(contact.find_char(':')) : str();
  bool web = scheme == "http" || scheme == "https";
  add_registration(c.session, contact, web ? str("dialog") : str());
}

void action_gotodomain(form_context& c) {
  str value = form_field(c.fields, "gotodomain");
  int id = value.is_number() ? value.to_int() : find_domain(value);
  if (id > 0 && domains.has_row(id)) c.session.set_var("domain", str(id, 0));
}

// A call the account takes part in: it owns the call row or one of its legs.
bool takes_part(int call_row, int account) {
  if (account == 0) return false;
  str id = id_text(account);
  if (calls.get(call_row, str("ivr_user")) == id) return true;
  for (int leg : calls.select(str("reference"), id_text(call_row), 64, 0, false))
    if (calls.get(leg, str("ivr_user")) == id) return true;
  int parent = calls.get(call_row, str("reference")).to_int();
  return parent > 0 && calls.has_row(parent) && calls.get(parent, str("ivr_user")) == id;
}

// The guard let through any call of the session domain (any call for administrators); a user
// ends only the calls the account takes part in. Every path takes an agent-group call out of its
// queue first.
void action_delete_call(form_context& c) {
  if (c.session.access == web_session::access_user &&
      !takes_part(c.row, form_session_account(c))) {
    web_log(2, str_format("Web: call %d is not a call of this session's account", c.row));
    return;
  }
  drop_call(c.row);
  c.session.set_var("call_dropped", str("true"));
}

}  // namespace

int form_session_account(form_context const& c) {
  int account = c.session.var("id").to_int();
  if (account <= 0 || !users.has_row(account) || c.domain.is_empty()) return 0;
  return users.get(account, str("domain")) == c.domain ? account : 0;
}

bool may_create_accounts(web_session const& session) {
  if (session.access == web_session::access_admin) return true;
  return session.access == web_session::access_domain_admin &&
         get_setting(setting::ac_dom_admin) != "false";
}

bool set_form_action(char const* field, form_action action) {
  for (action_entry& e : chain)
    if (std::strcmp(e.field, field) == 0) {
      e.action = action;
      return true;
    }
  return false;
}

char const* form_action_field(int index) {
  return index >= 0 && index < form_action_count ? chain[index].field : nullptr;
}

form_result run_form_action(http_request& request, str const& page, parameter_map& fields,
                            bool& answered) {
  form_result result;
  answered = false;
  if (!request.has_session()) return result;
  web_session& session = request.bound_session();
  form_context c{request, session, page, fields, session.var("domain")};
  for (int i = 0; i < form_action_count; i++) {
    action_entry const& e = chain[i];
    if (!test_passes(request, fields, e)) continue;
    result.index = i;
    result.outcome = form_refused;
    if (!request.form_token_ok) {
      web_log(2, str_format("Form: %S refused: the link carries no form token", e.field));
      return result;
    }
    if (needs_domain(e.field) && !valid_domain(c.domain)) {
      web_log(3, str_format("Form: %S refused: no domain chosen", e.field));
      note_refusal(session, e.field, "refused_no_domain");
      return result;
    }
    if (!guard_passes(c, e)) {
      web_log(3, str_format("Form: %S refused for this session", e.field));
      note_refusal(session, e.field, "refused_not_allowed");
      return result;
    }
    if (e.action == nullptr) {
      web_log(4, str_format("Form: %S is not available", e.field));
      result.outcome = form_nothing;
      return result;
    }
    e.action(c);
    answered = c.answered;
    result.outcome = form_ran;
    return result;
  }
  return result;
}

void handle_form(http_request& request, str const& page, parameter_map& fields) {
  bool answered = false;
  form_result result = run_form_action(request, page, fields, answered);
  if (answered) return;
  // The page that follows an action tells how it fared next to the form's button ("Saved" or
  // refused); only this page: a reload of it shows nothing.
  web_session* session = request.page_session;
  if (session != nullptr && result.outcome != form_nothing)
    session->set_var("form_outcome", str(result.outcome == form_ran ? "saved" : "refused"));
  request.serve_file(page.is_empty() ? str("reg_index.htm") : page, str());
  session = request.page_session;
  if (session != nullptr) session->erase_var("form_outcome");
}

void register_form_actions() {
  (void)set_form_action("save", action_save);
  (void)set_form_action("adddomain", action_adddomain);
  (void)set_form_action("addreg", action_addreg);
  (void)set_form_action("gotodomain", action_gotodomain);
  (void)set_form_action("delete_call", action_delete_call);
  (void)set_form_action("sq", action_watch_queue);
  register_admin_actions();
  register_system_actions();
  register_user_actions();
}
