/*
 * Turns the list and form commands of a page template into calls of the HTML builders and form
 * loaders. The words of a command give the pages its links lead to, a row template or the name of
 * a session variable, while the domain, the search text and the ids come from the session. List
 * commands append to the request's output; the load commands fill session variables, so they must
 * run before the page shows those fields.
 */
#include "web/forms/admin_commands.h"

#include "apps/extcall/trunk_rates.h"
#include "store/schema.h"
#include "web/forms/admin_lists.h"
#include "web/forms/dial_plan_admin.h"
#include "web/forms/trunk_forms.h"
#include "web/server/request_parameters.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

// A session variable read as the pages do: a missing one is entered with the empty value.
str& var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }
int var_int(template_request& r, char const* name) { return var(r, name).to_int(); }
str word(str const& command, int n) { return command_word(command, n); }

// The session's dial plan when it is one of the session's domain, else the empty text: the
// request dispatcher copies any "dialplan" parameter into the session, so the id may name a
// plan of another domain, whose rules these pages must not show.
str own_dial_plan(template_request& r) {
  str plan = var(r, "dialplan"), domain = var(r, "domain");
  int id = plan.to_int();
  // A plan row with an empty domain column would equal a session that has no domain, hence the
  // separate test for an empty domain.
  bool mine = id > 0 && dial_plan.has_row(id) && !domain.is_empty() &&
              dial_plan.get(id, str("domain")) == domain;
  return mine ? plan : str();
}

}  // namespace

int command_domain_list(template_request& r, str const& command, str const& page) {
  r.output += html_domain_list(page, word(command, 1), word(command, 2));
  return template_done;
}

// Shared by the commands that use the full layout. An owner of 0 leaves the numbers as plain text,
// any other turns them into click-to-dial links; without word 1, the edit page, the rows get
// neither edit nor delete links.
static int address_book(template_request& r, str const& command, str const& page, int owner,
                 bool domain_book) {
  r.output += html_address_book(var_int(r, "domain"), owner, var(r, "search"),
                                var_int(r, "maxlen"), domain_book, page, word(command, 1));
  return template_done;
}

int command_adrbook_list(template_request& r, str const& command, str const& page) {
  return address_book(r, command, page, 0, true);
}

int command_padrbook_list(template_request& r, str const& command, str const& page) {
  return address_book(r, command, page, var_int(r, "id"), false);
}

// The same entries as command_adrbook_list, but with links that dial from account "id".
int command_dadrbook_list(template_request& r, str const& command, str const& page) {
  return address_book(r, command, page, var_int(r, "id"), true);
}

int command_pac_adrbook(template_request& r, str const& command, str const& page) {
  r.output += html_address_book_pac(var_int(r, "id"), var(r, "search"), var_int(r, "maxlen"),
                                    page, word(command, 1));
  return template_done;
}

int command_trunk_list(template_request& r, str const& command, str const& page) {
  r.output += html_trunk_list(var_int(r, "domain"), page, word(command, 1),
                              check_condition(r, str("trunks"), str()));
  return template_done;
}

int command_load_trunk(template_request& r, str const& command, str const&) {
  // Word 1 is the name of the session variable that holds the trunk's id, not the id itself. The
  // copy keeps the id unchanged while the loader works on the same session.
  str id = var(r, word(command, 1).c_str());
  load_trunk_form_values(*r.page_session, id);
  return template_done;
}

int command_load_rates(template_request& r, str const& command, str const&) {
  int trunk = var(r, word(command, 1).c_str()).to_int();
  // As the trunk form: only the rates of a trunk of the session's domain.
  str domain = var(r, "domain");
  if (trunks.has_row(trunk) && !domain.is_empty() && trunks.get(trunk, str("domain")) == domain)
    var(r, "rates") = trunk_rates_text(trunk);
  return template_done;
}

int command_load_dialplan(template_request& r, str const& command, str const&) {
  int plan = var(r, word(command, 1).c_str()).to_int();
  str domain = var(r, "domain");
  bool mine = dial_plan.has_row(plan) && !domain.is_empty() &&
              dial_plan.get(plan, str("domain")) == domain;
  // Both fields are written in either case, so a plan of another domain empties the form instead
  // of leaving the values of a plan loaded earlier.
  var(r, "name") = mine ? dial_plan.get(plan, str("name")) : str();
  var(r, "global") = mine ? dial_plan.get(plan, str("global")) : str();
  return template_done;
}

int command_call_list(template_request& r, str const& command, str const& page) {
  // Any non-empty word 1 limits the list to the session's domain; without it the calls of the
  // whole system are listed, with the numbers still shown as in that domain.
  r.output += html_call_list(!word(command, 1).is_empty(), page, var_int(r, "domain"));
  return template_done;
}

int command_button_list(template_request& r, str const& command, str const&) {
  r.output += html_button_lists(r.page_session->vars, word(command, 1));
  return template_done;
}

int command_dial_plan_list(template_request& r, str const& command, str const& page) {
  r.output += html_dial_plan_list(var(r, "domain"), page, word(command, 1));
  return template_done;
}

int command_dial_plan_link_list(template_request& r, str const& command, str const&) {
  // The row template is one form-urlencoded word of the command: a %22 in it becomes a quote
  // before the rows are filled.
  r.output += html_dial_plan_links(var(r, "domain"), decode_form_urlencoded(word(command, 1)));
  return template_done;
}

int command_dial_plan_show(template_request& r, str const& command, str const& page) {
  int domain = var_int(r, "domain");
  if (domain == 0) return template_done;
  auto t = [&](int n) { return translate_for_session(r, page, word(command, n)); };
  // The last two labels are crossed: the third field takes word 4 and the fourth takes word 3.
  dial_plan_labels labels{t(1), t(2), t(4), t(3)};
  r.output += html_dial_plan_entries(domain, own_dial_plan(r), labels);
  return template_done;
}

int command_dial_plan_txt(template_request& r, str const&, str const&) {
  int domain = var_int(r, "domain");
  if (domain != 0) r.output += dial_plan_csv_text(domain, own_dial_plan(r));
  return template_done;
}

int command_trunk_link_list(template_request& r, str const& command, str const&) {
  r.output += html_trunk_links(var(r, "domain"), decode_form_urlencoded(word(command, 1)));
  return template_done;
}
