/*
 * Builds one select per trunk for the failover page and stores the posted choices. Field names
 * carry the trunk's row id from the list to the save, and both sides use the same three rules.
 */
#include "web/forms/trunk_failover.h"

#include <map>

#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "web/forms/list_framing.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

// The order matters: rules[i] gets its text from command word i + 1, and the last rule stands in
// for unknown stored values.
char const* const rules[] = {"always", "only_5xx", "never"};

}  // namespace

bool is_failover_rule(str const& value) {
  for (char const* rule : rules)
    if (value == rule) return true;
  return false;
}

int command_failover_list(template_request& r, str const& command, str const& page) {
  row_map rows;
  for (int trunk : trunks.select_all(no_limit, 0, false)) {
    int domain = trunks.get(trunk, str("domain")).to_int();
    str stored = trunks.get(trunk, str("failover"));
    str options;
    for (int i = 0; i < 3; i++) {
      // An empty or unknown value falls to index 2, so each select has exactly one chosen option.
      bool chosen = stored == rules[i] || (i == 2 && !is_failover_rule(stored));
      options += str_format("<option value=\"%S\"%S>%s</option>", rules[i],
                            chosen ? " selected" : "",
                            text_to_html(translate_for_session(r, page, command_word(command, i + 1))));
    }
    str name = trunks.get(trunk, str("name"));
    // The row id ends the key so that trunks of equal domain and name do not overwrite each other.
    str key = str_format("%s\t%s\t%s", domain_name(domain), name, str(trunk, 9));
    rows[key] = str_format(
        "<td>%s</td><td>%s</td><td>%s</td><td><select class=\"cselectText\" id=\"failover_%d\" "
        "name=\"failover:%d\">%s</select></td>",
        text_to_html(domain_name(domain)), text_to_html(name),
        text_to_html(trunks.get(trunk, str("reg_registrar"))), trunk, trunk, options);
  }
  r.output += html_table_rows(rows, true);
  return template_done;
}

bool save_trunk_failover_fields(parameter_map const& fields) {
  bool all = true;
  for (auto const& [name, value] : fields) {
    if (!name.starts_with("failover:")) continue;
    // "failover:" is 9 characters long: "failover:12" leaves "12".
    str row_text = name.substr_from(9);
    int trunk = row_text.is_number() ? row_text.to_int() : 0;
    if (trunk <= 0 || !trunks.has_row(trunk) || !is_failover_rule(value)) {
      if (log_enabled(log_web, 2))
        log_message(log_web, 2, str_format("Web: failover %s of trunk %s refused",
                                           value.left(40), row_text.left(20)));
      // One refused field does not stop the others from being stored.
      all = false;
      continue;
    }
    if (trunks.get(trunk, str("failover")) != value) trunks.set(trunk, str("failover"), value, true);
  }
  return all;
}
