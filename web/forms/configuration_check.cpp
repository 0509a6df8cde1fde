/*
 * Works out from settings and tables which set-up steps are done and writes one table row for
 * each. configuration_checks evaluates all of them anew on every call, so the rows show the state
 * at that moment, and command_configuration_checks adds the translations and links.
 */
#include "web/forms/configuration_check.h"

#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

// A setting of blanks or line breaks alone counts as not set.
bool is_set(setting n) { return !get_setting(n).trim(" \t\r\n").is_empty(); }

// Every domain has an extension that may log in to the domain's pages: one marked
// administrator with a web password.
bool every_domain_administered() {
  // Without this the loop would have nothing to object to, and a system with no domain would pass.
  if (domains.size() == 0) return false;
  for (int domain : domains.select_all(no_limit, 0, false)) {
    bool found = false;
    for (int account : users.select_pair(str("domain"), str(domain, 0), str("type"),
                                         str("extensions"), no_limit, 0, false)) {
      // Both conditions must hold for the same extension; one domain without such an extension
      // fails the whole check.
      if (extension_value(account, str("admin")) == "true" &&
          !extension_value(account, str("web_pass")).is_empty()) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::vector<configuration_check> configuration_checks() {
  return {
      {"admin_password", "reg_settings.htm", is_set(setting::pw_pass)},
      {"system_name", "reg_settings.htm", is_set(setting::sys_name)},
      {"domain", "reg_create_domain.htm", domains.size() > 0},
      {"domain_admin", "reg_domains.htm", every_domain_administered()},
      {"mail_server", "reg_email.htm", is_set(setting::email_smtp) && is_set(setting::email_from)},
      {"time", "reg_dhcp.htm", is_set(setting::ntp_host) && is_set(setting::timezone)},
      {"trunk", "reg_domains.htm", trunks.size() > 0},
  };
}

int command_configuration_checks(template_request& r, str const& command, str const& page) {
  int n = 0;
  for (configuration_check const& c : configuration_checks()) {
    // Word 1 of the command is the text for a finished check, word 2 for an open one.
    str state = translate_for_session(r, page, command_word(command, c.done ? 1 : 2));
    // Name and page go in unescaped, which works because both are literals from the list above.
    // The name also forms the cell's id, such as "check_trunk".
    r.output += str_format(
        "<tr class=\"dual_row%d\"><td>%s</td><td class=\"%S\" id=\"check_%S\">%s</td>"
        "<td><a href=\"%S\">%s</a></td></tr>\r\n",
        n++ % 2 + 1, text_to_html(translate_for_session(r, page, str(c.name))),
        c.done ? "check_done" : "check_todo", c.name, text_to_html(state), c.page,
        text_to_html(translate_for_session(r, page, str("change"))));
  }
  return template_done;
}
