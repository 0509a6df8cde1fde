/*
 * Chooses the agent group a page looks at and delivers its calls or its report. On an extension's
 * page the group is the session's "queue", which action_watch_queue sets once the extension proves
 * entitled to it; on a group's own page it is the account itself. The commands return
 * template_done even when no group fits, so the page simply goes on without that part.
 */
#include "web/forms/queue_commands.h"

#include "apps/groups/acd_report.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

str& var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }

// The group whose queue the page shows: see command_queue_list.
int page_group(template_request& r) {
  int account = var(r, "id").to_int();
  if (account != 0 && is_extension(account)) return var(r, "queue").to_int();
  if (account != 0 && is_acd(account)) return account;
  return 0;
}

// Compares whole words, so "sale" is not found in "sales support". An empty field alone does not
// end the list, because doubled blanks produce one: in "100  200" field 1 is empty while the rest
// still holds "200".
bool names_word(str const& list, str const& word) {
  for (int i = 0;; i++) {
    str w = list.field(i, ' ');
    if (w.is_empty() && list.field_rest(i, ' ').is_empty()) return false;
    if (w == word) return true;
  }
}

}  // namespace

int command_queue_list(template_request& r, str const& command, str const& page) {
  int group = page_group(r);
  // "queue" is a stored number that page_group passes on untested, so the group is checked again
  // here.
  if (group == 0 || !is_acd(group)) return template_done;
  auto label = [&](int n) { return translate_for_session(r, page, command_word(command, n)); };
  r.output += acd_queue_calls_html(var(r, "domain").to_int(), group, label(1), label(2), label(3));
  return template_done;
}

int command_queue_agents(template_request& r, str const&, str const&) {
  int group = var(r, "id").to_int();
  if (group != 0 && is_acd(group)) fill_acd_report(group, r.page_session->vars, false, false);
  return template_done;
}

int command_watch_group(template_request& r, str const&, str const&) {
  web_session& s = *r.page_session;
  int group = var(r, "id").to_int();
  str domain = var(r, "domain");
  // A higher access number means fewer rights. The domain comparison keeps an administrator of one
  // domain from watching a group of another.
  if (s.access > web_session::access_domain_admin || group <= 0 || !is_acd(group) ||
      domain.is_empty() || users.get(group, str("domain")) != domain)
    return template_done;
  s.set_var("queue", str(group, 0));
  return template_done;
}

void action_watch_queue(form_context& c) {
  int account = c.session.var("id").to_int();
  str name = c.fields[str("sq")].trim(str(" \t\r\n"));
  // The name must be non-empty before names_word sees it, since an empty word would match the gap
  // between doubled blanks.
  if (account == 0 || !is_extension(account) || name.is_empty() ||
      !names_word(extension_value(account, str("showacd")), name))
    return;
  // The name is looked up in the extension's own domain, so a group of the same name elsewhere is
  // not picked.
  int group = find_user(user_domain(account), name, false);
  if (group == 0 || !is_acd(group)) return;
  c.session.set_var("queue", str(group, 0));
}
