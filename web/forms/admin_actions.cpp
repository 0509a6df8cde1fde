#include "web/forms/admin_actions.h"

#include "apps/extcall/trunk_rates.h"
#include "bus/commands.h"
#include "core/csv.h"
#include "core/log.h"
#include "core/str_format.h"
#include "records/report_mail.h"
#include "store/dial_plan_rows.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/trunk_rows.h"
#include "web/forms/dial_plan_admin.h"
#include "web/forms/form_actions.h"
#include "web/forms/form_fields.h"
#include "web/forms/trunk_failover.h"
#include "web/forms/trunk_forms.h"
#include "web/server/http_request.h"

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

bool is_admin(form_context const& c) { return c.session.access == web_session::access_admin; }

// A trunk row of the session's domain; 0 for any other id.
int own_trunk(form_context const& c, str const& id) {
  int row = id.to_int();
  if (row <= 0 || id_text(row) != id.trim(str::lws) || !trunks.has_row(row) || c.domain.is_empty())
    return 0;
  return trunks.get(row, str("domain")) == c.domain ? row : 0;
}

bool is_digits(str const& text) {
  if (text.is_empty()) return false;
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "12", "0.05": digits, optionally a full stop and more digits.
bool is_amount(str const& text) {
  int32_t dot = text.find_char('.');
  if (dot < 0) return is_digits(text);
  return is_digits(text.left(dot)) && is_digits(text.substr_from(dot + 1));
}

// ---- Trunks and rates ---------------------------------------------------------------------

void action_addtrunk(form_context& c) {
  c.session.erase_var("trunk_error");
  str id = form_field(c.fields, "trunk");
  // The form names the trunk it changes; one of another domain would be moved into this one.
  if (!id.is_empty() && own_trunk(c, id) == 0) {
    web_log(2, str_format("Web: trunk %s is not of this session's domain, not saved", id));
    c.session.set_var("trunk_error", str("other_domain"));
    return;
  }
  // A trunk belongs to one domain: an administrator who works in none would make a row that
  // no domain's trunk list or dial plan shows.
  if (c.session.var("domain").is_empty()) {
    web_log(2, str("Web: trunk not saved, the session works in no domain"));
    c.session.set_var("trunk_error", str("no_domain"));
    return;
  }
  // A global trunk is offered to the dial plans of every domain: only an administrator may
  // make one. Other sessions keep the trunk's flag as it is.
  if (!is_admin(c))
    c.fields[str("reg_global")] = id.is_empty() ? str() : trunks.get(id.to_int(), str("global"));
  // A failover word the calls do not know would silently mean "never": the trunk keeps its rule.
  str failover = form_field(c.fields, "failover");
  if (!failover.is_empty() && !is_failover_rule(failover)) {
    web_log(2, str_format("Web: failover %s refused", failover.left(40)));
    c.fields[str("failover")] = id.is_empty() ? str() : trunks.get(id.to_int(), str("failover"));
  }
  // A provider names a user and a registrar; the registered account is that user unless the
  // form says otherwise.
  if (form_field(c.fields, "type") == "register" && form_field(c.fields, "reg_account").is_empty())
    c.fields[str("reg_account")] = form_field(c.fields, "reg_user");
  create_trunk_from_form(c.session, c.fields);
  str saved = form_field(c.fields, "trunk");
  if (!saved.is_empty()) {
    load_trunk_form_values(c.session, saved);
    if (c.session.var("dom_name").is_empty() && c.session.var("dom_exists").is_empty())
      c.session.set_var("trunk_saved", str("true"));
  }
}

// The trunk with its CO lines and the dial-plan rules routing to it; its rates go too, as no
// other trunk can take them over.
void delete_trunk_rows(int trunk) {
  delete_trunk_rates(trunk);
  (void)delete_trunk(trunk);
}

void action_deletetrunk(form_context& c) {
  str id = form_field(c.fields, "trunk");
  if (id.is_empty()) return;
  int trunk = own_trunk(c, id);
  if (trunk == 0 || !c.request.may_edit_trunks()) {
    web_log(1, str("Did not delete trunk because domain is not the same"));
    return;
  }
  delete_trunk_rows(trunk);
  c.fields.erase(str("trunk"));
  c.session.erase_var("trunk");
}

void action_trunkdel(form_context& c) { delete_trunk_rows(c.row); }

void action_trunkreg(form_context& c) {
  web_log(2, str_format("Web interface triggered reregistration of trunk %d", c.row));
  ctrl_send_reregister_trunk(id_text(c.row));
}

}  // namespace

str rate_table_fault(str const& text, int& line, str* cleaned) {
  str rest = text;
  if (cleaned != nullptr) *cleaned = str();
  for (line = 1; !rest.is_empty(); line++) {
    str fields = csv_take_line(rest);
    if (fields.trim(str::lws).is_empty()) continue;
    str name = csv_take_field(fields, ',');
    str prefix = csv_take_field(fields, ',').trim(str::lws);
    str price = csv_take_field(fields, ',').trim(str::lws);
    str period = csv_take_field(fields, ',').trim(str::lws);
    str upfront = csv_take_field(fields, ',').trim(str::lws);
    bool prefix_ok = prefix == "*" || is_digits(prefix) ||
                     (prefix.starts_with("+") && is_digits(prefix.substr_from(1)));
    if (!prefix_ok) return str("bad_prefix");
    if (!is_amount(price)) return str("bad_price");
    if (!period.is_empty() && (!is_digits(period) || period.to_int() <= 0))
      return str("bad_period");
    if (!upfront.is_empty() && !is_amount(upfront)) return str("bad_upfront");
    if (!fields.trim(str::lws).is_empty()) return str("extra_field");
    if (cleaned != nullptr)
      *cleaned += str_format("%s,%s,%s,%s,%s\r\n", csv_quote_field(name, ','), prefix, price,
                             period, upfront);
  }
  line = 0;
  return str();
}

namespace {

void action_setrates(form_context& c) {
  c.session.erase_var("rates_error");
  c.session.erase_var("rates_line");
  int trunk = own_trunk(c, form_field(c.fields, "trunk"));
  if (trunk == 0) {
    web_log(2, str("Web: rates not set: the trunk is not of this session's domain"));
    c.session.set_var("rates_error", str("other_domain"));
    return;
  }
  str text = form_field(c.fields, "rates"), cleaned;
  int line = 0;
  str fault = rate_table_fault(text, line, &cleaned);
  if (!fault.is_empty()) {
    web_log(2, str_format("Web: rates of trunk %d not set: line %d is not a rate", trunk, line));
    c.session.set_var("rates_error", fault);
    c.session.set_var("rates_line", str(line, 0));
    c.session.set_var("rates_posted", text);
    return;
  }
  delete_trunk_rates(trunk);
  // The numbers without the blanks a typed "Germany, 49, 0.10" has around them.
  import_trunk_rates(trunk, cleaned);
  c.session.set_var("rates_saved", str("true"));
}

// ---- Dial plans ---------------------------------------------------------------------------

void action_adddialplan(form_context& c) {
  create_dial_plan(c.session, form_field(c.fields, "name"));
}

void action_dialplanedit(form_context& c) {
  // Only a plan of the session's domain may become the one the pages edit.
  if (c.domain.is_empty() || dial_plan.get(c.row, str("domain")) != c.domain) {
    web_log(2, str_format("Web: dial plan %d is not of this session's domain", c.row));
    return;
  }
  c.session.set_var("dialplan", form_field(c.fields, "dialplanedit"));
}

void action_dialplandel(form_context& c) { delete_dial_plan(c.row); }

void action_savedial(form_context& c) {
  // The chain lets any session choose this action; only those with the dial plan right save.
  if (!c.request.may_edit_dial_plans()) {
    web_log(2, str("Web: this session may not edit dial plans"));
    return;
  }
  (void)save_dial_plan(c.session, c.fields, is_admin(c));
}

// ---- Domains ------------------------------------------------------------------------------

char const* const limit_columns[] = {"max_accounts", "max_extensions", "max_calls", "max_regs"};

bool is_limit_column(str const& column) {
  for (char const* l : limit_columns)
    if (column == l) return true;
  return false;
}

// "-12.50", "3": a signed amount (a domain's credit may be spent below zero).
bool is_credit(str const& text) {
  return is_amount(text.starts_with("-") ? text.substr_from(1) : text);
}

}  // namespace

bool domain_limits_ok(web_session& session, parameter_map const& fields) {
  session.erase_var("domain_error");
  for (char const* l : limit_columns) {
    str v = form_field(fields, l).trim(str::lws);
    if (!v.is_empty() && !is_digits(v)) {
      web_log(2, str_format("Web: domain limit %S is not a whole number: %s", l, v));
      session.set_var("domain_error", str("bad_limit"));
      return false;
    }
  }
  str credit = form_field(fields, "credit").trim(str::lws);
  if (!credit.is_empty() && !is_credit(credit)) {
    web_log(2, str_format("Web: domain credit is not an amount: %s", credit));
    session.set_var("domain_error", str("bad_credit"));
    return false;
  }
  return true;
}

void set_domain_limits(int domain, parameter_map const& fields) {
  bool changed = false;
  for (char const* column : {"max_accounts", "max_extensions", "max_calls", "max_regs", "credit"}) {
    auto it = fields.find(str(column));
    if (it == fields.end()) continue;
    domains.set(domain, str(column), it->second.trim(str::lws));
    changed = true;
  }
  if (changed) (void)domains.write_row(domain, true);
}

namespace {

void action_editdomainname(form_context& c) {
  // The limits are checked before anything is renamed or created.
  if (!domain_limits_ok(c.session, c.fields)) return;
  int domain = create_domain(c.session, form_field(c.fields, "primary_name"),
                             form_field(c.fields, "alias_name"));
  if (domain != 0) set_domain_limits(domain, c.fields);
}

bool usable_dial_plan(str const& id, str const& domain) {
  int plan = id.to_int();
  if (plan <= 0 || id_text(plan) != id || !dial_plan.has_row(plan)) return false;
  return dial_plan.get(plan, str("domain")) == domain || dial_plan.get(plan, str("global")) == "true";
}

// A domain setting is one line of text of bounded length: a line break or other control byte
// would end up in mail headers, prompts and phone files, and nothing there needs 1,000 bytes.
bool is_domain_setting_text(str const& value) {
  if (value.length() > 1000) return false;
  for (int32_t i = 0; i < value.length(); i++) {
    unsigned char b = value[i];
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// What a phone can dial as a star code: digits, "*" and "#" (empty switches the feature off).
bool is_star_code_text(str const& value) {
  if (value.length() > 32) return false;
  for (int32_t i = 0; i < value.length(); i++) {
    char b = value[i];
    if ((b < '0' || b > '9') && b != '*' && b != '#') return false;
  }
  return true;
}

void action_editdomain(form_context& c) {
  c.session.erase_var("domain_error");
  int domain = c.domain.to_int();
  if (domain <= 0 || !domains.has_row(domain)) return;
  // The whole form is refused for one bad value, so that no half of it is stored.
  for (auto const& [field, value] : c.fields) {
    if (!is_domain_setting_text(value)) {
      web_log(1, str_format("Web: domain setting %s refused (control character or too long)", field));
      c.session.set_var("domain_error", str("bad_value"));
      return;
    }
    str second = field.field(1, ':');
    if ((second.is_empty() ? field : second).starts_with("code_") &&
        !is_star_code_text(value.trim(str::lws))) {
      web_log(2, str_format("Web: star code %s refused", field));
      c.session.set_var("domain_error", str("bad_code"));
      return;
    }
  }
  bool changed = false, numbers = false;
  for (auto const& [field, raw] : c.fields) {
    str first = field.field(0, ':'), second = field.field(1, ':');
    str column = second.is_empty() ? field : second;
    if (!domains.has_column(column)) continue;
    // Blanks around a typed value are a slip; a password keeps every byte.
    str value = column == "email_pass" ? raw : raw.trim(str::lws);
    // The limits and the credit are the administrator's (editdomainname), and the name is
    // changed only with its alias rows.
    if (is_limit_column(column) || column == "credit" || column == "name") continue;
    // The domain's dial plan is one of its own or a global one.
    if (column == "default_dialplan" && !value.is_empty() && !usable_dial_plan(value, c.domain)) {
      web_log(2, str_format("Web: dial plan %s is not one of this domain", value));
      continue;
    }
    if (column == "country_code" && domains.get(domain, column) != value) numbers = true;
    domains.set(domain, column, value);
    changed = true;
  }
  if (changed) (void)domains.write_row(domain, true);
  if (numbers) refresh_domain_numbers(domain, true);
  if (changed) c.session.set_var("domain_saved", str("true"));
}

void action_domaindel(form_context& c) { delete_domain_alias(c.row); }

void action_domainedit(form_context& c) {
  int domain = domain_alias.get(c.row, str("domain")).to_int();
  c.session.set_var("domain", id_text(domain));
  str name = domains.get(domain, str("name"));
  c.session.set_var("primary_name", name);
  str aliases;
  for (int row : domain_alias.select(str("domain"), id_text(domain), 2147483647, 0, false)) {
    str alias = domain_alias.get(row, str("name"));
    if (alias == name) continue;
    if (!aliases.is_empty()) aliases += ' ';
    aliases += alias;
  }
  c.session.set_var("alias_name", domain == 0 ? str() : aliases);
  if (domain == 0) c.session.set_var("primary_name", str());
}

void action_send_cdr(form_context& c) {
  int domain = c.domain.to_int();
  if (domain <= 0) return;
  str address = domains.get(domain, str("email_cdr"));
  if (address.is_empty()) return;
  send_cdr_email(domain, 0, address);
  c.session.set_var("cdr_sent", str("true"));
}

// ---- Music on hold ------------------------------------------------------------------------

void action_savemoh(form_context& c) { save_moh_form(c.session, c.fields); }

void action_deletemoh(form_context& c) {
  int row = form_field(c.fields, "moh").to_int();
  if (row > 0) mohs.remove_row(row);
  load_moh_form_values(c.session, 0);
}

void action_newmoh(form_context& c) { load_moh_form_values(c.session, 0); }

void action_editmoh(form_context& c) { load_moh_form_values(c.session, c.row); }

}  // namespace

void register_admin_actions() {
  struct {
    char const* field;
    form_action action;
  } const actions[] = {
      {"addtrunk", action_addtrunk},         {"setrates", action_setrates},
      {"deletetrunk", action_deletetrunk},   {"trunkdel", action_trunkdel},
      {"trunkreg", action_trunkreg},         {"adddialplan", action_adddialplan},
      {"dialplanedit", action_dialplanedit}, {"dialplandel", action_dialplandel},
      {"savedial", action_savedial},         {"editdomainname", action_editdomainname},
      {"editdomain", action_editdomain},     {"domaindel", action_domaindel},
      {"domainedit", action_domainedit},     {"send_cdr", action_send_cdr},
      {"savemoh", action_savemoh},           {"deletemoh", action_deletemoh},
      {"newmoh", action_newmoh},             {"editmoh", action_editmoh},
  };
  for (auto const& a : actions) (void)set_form_action(a.field, a.action);
}
