// The template commands that need the web server's request or the forms' own services:
// `delete_user_alias`, `dbsel` and `templc`, and the start-up registration of this folder.
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "records/mail_template.h"
#include "store/account_admin.h"
#include "store/schema.h"
#include "web/forms/account_actions.h"
#include "web/forms/status_commands.h"
#include "web/forms/form_actions.h"
#include "web/forms/list_commands.h"
#include "web/forms/multipart_form.h"
#include "web/forms/option_lists.h"
#include "web/forms/table_reference.h"
#include "web/server/http_request.h"
#include "web/templates/template_processor.h"

namespace {

// A pending alias deletion (session "delalias", set from the link's parameter). The page runs
// it once and drops the variable, so a reload deletes nothing more. Only a link of this site
// (form token), only for a session with the account right, and only an alias of the session's
// domain: the row id comes from the browser.
int command_delete_user_alias(template_request& r, str const&, str const&) {
  web_session& s = *r.page_session;
  auto it = s.vars.find(str("delalias"));
  if (it == s.vars.end()) return template_done;
  int alias = it->second.to_int();
  s.vars.erase(it);
  http_request& request = request_of(r);
  str domain = s.var("domain");
  bool allowed = request.form_token_ok && may_create_accounts(s) && alias > 0 &&
                 user_alias.has_row(alias) && !domain.is_empty() &&
                 user_alias.get(alias, str("domain")) == domain;
  if (!allowed) {
    if (log_enabled(log_web, 2))
      log_message(log_web, 2, str_format("Web: alias %d not deleted for this session", alias));
    return template_done;
  }
  delete_user_alias(alias);
  return template_done;
}

int command_dbsel(template_request& r, str const& command, str const&) {
  str cell = table_cell_by_reference(*r.page_session, command_word(command, 1));
  return cell == command_word(command, 2) ? template_keep_name : template_drop_attribute;
}

int command_templc(template_request& r, str const& command, str const&) {
  r.output += escape_html(load_mail_template(0, command_word(command, 1)));
  return template_done;
}

}  // namespace

void register_form_handlers() {
  form_handler = handle_form;
  multipart_handler = handle_multipart;
  register_form_actions();
  register_account_actions();
  register_list_commands();
  register_option_list_commands();
  register_status_commands();
  (void)set_template_command("delete_user_alias", command_delete_user_alias);
  (void)set_template_command("dbsel", command_dbsel);
  (void)set_template_command("templc", command_templc);
}
