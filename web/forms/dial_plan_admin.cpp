/*
 * Turns a dial plan's rules into an editable form and into semicolon-separated text, and reads
 * either one back into the store. Both views start from plan_rules and sort by numeric preference.
 * On the way back save_dial_plan picks one reader, read_text_rules or read_entry_rows, which
 * collects posted_rule values and puts those to be stored through check_rule; write_rule touches
 * dial_plan_entry only after the whole posting has passed. A refusal travels as a save_refusal to
 * refuse, which logs it and leaves it in the session for the page. The field names and numbers
 * that html_dial_plan_entry_row writes must stay in step with those read_entry_rows looks up.
 */
#include "web/forms/dial_plan_admin.h"

#include <vector>

#include "core/csv.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "web/forms/form_fields.h"
#include "web/forms/list_framing.h"

namespace {

// The largest 32-bit signed integer, passed as the row limit so that a selection is not cut short.
int const all_rows = 2147483647;

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// These three values are stored in a rule's trunk field as they stand, in place of a row id, so
// they need no entry in the map of trunk choices.
bool is_choice_value(str const& value) { return value == "-" || value == "+" || value == "*"; }

// The rules of a plan in ascending row id.
std::set<int> plan_rules(str const& dial_plan_id) {
  return dial_plan_entry.select(str("id"), dial_plan_id, all_rows, 0, false);
}

str cell(table const& t, int row, char const* column) { return t.get(row, str(column)); }

// A rule as the page and the text show and post it.
struct posted_rule {
  int entry = 0;  // existing dial_plan_entry row, 0 for a new one
  str preference, trunk, pattern, replacement;
  bool keep = true;  // false: an existing rule emptied on the form, to delete
};

// The outcome of a refused save, for the log and the page.
struct save_refusal {
  str key;   // dictionary key of the page's message
  int line;  // rule or text line it concerns (1-based), 0 for the whole plan
  str log;
};

// A line of 0 leaves "dp_line" empty rather than "0", so the page can tell a refusal of the whole
// plan from one of a single rule.
void refuse(web_session& session, save_refusal const& r) {
  web_log(2, r.log);
  session.set_var("dp_error", r.key);
  session.set_var("dp_line", r.line > 0 ? str(r.line, 0) : str());
}

}  // namespace

std::map<int, str> dial_plan_trunk_choices(int domain) {
  std::map<int, str> choices;
  std::set<int> rows = trunks.select(str("domain"), id_text(domain), all_rows, 0, false);
  // A global trunk that also belongs to the domain turns up in both selections; the set keeps it
  // once.
  for (int row : trunks.select(str("global"), str("true"), all_rows, 0, false)) rows.insert(row);
  for (int row : rows)
    if (cell(trunks, row, "dir") != "i") choices[row] = cell(trunks, row, "name");
  return choices;
}

str html_option(str const& value, str const& label, str const& selected) {
  return str_format("<option value=\"%s\"%s>%s</option>\r\n", value,
                    str(value == selected ? " selected" : ""), text_to_html(label));
}

str html_input(str const& name, str const& value, str const& css_class) {
  return str_format("<input name=\"%s\" value=\"%s\" class=\"%s\">", name, escape_html(value),
                    css_class);
}

// The number ties the five fields of one rule together: number 3 gives dpz3 (the row id), dpa3
// (preference), dpb3 (trunk), dpc3 (pattern) and dpd3 (replacement). An entry id of 0 marks a rule
// that has no row yet.
str html_dial_plan_entry_row(str const& entry_id, str const& number, str const& preference,
                             str const& trunk, str const& pattern, str const& replacement,
                             dial_plan_labels const& labels, std::map<int, str> const& choices) {
  str td("<td class=\"dual_row_left\">");
  str out = td;
  out += str_format("<input type=hidden name=dpz%s value=%s>", number, entry_id);
  out += html_input(str("dpa") + number, preference, str("inputtiny"));
  out += "</td>";
  out += td;
  out += str_format("<select name=\"dpb%s\">", number);
  // Records whether one of the options equals the stored trunk and so gets the selected mark.
  bool matched = false;
  for (auto const& [id, name] : choices) {
    str value = id_text(id);
    matched = matched || value == trunk;
    out += html_option(value, name, trunk);
  }
  str const fixed[3][2] = {{str("-"), labels.barred}, {str("+"), labels.extension},
                           {str("*"), labels.any}};
  for (auto const& f : fixed) {
    matched = matched || f[0] == trunk;
    out += html_option(f[0], f[1], trunk);
  }
  // Without a selected option a browser would preselect the first one, and saving the page would
  // quietly reroute the rule. The extra option posts the stored value back, which check_rule
  // accepts for an unchanged rule. In the new-rule row the trunk is empty, so this option also
  // makes an untouched row post an empty trunk.
  if (!matched) out += html_option(trunk, labels.unknown, trunk);
  out += "</select>\r\n</td>";
  out += td;
  out += html_input(str("dpc") + number, pattern, str("inputnormal"));
  out += "</td>";
  out += td;
  out += html_input(str("dpd") + number, replacement, str("inputnormal"));
  out += "</td>";
  return out;
}

str html_dial_plan_entries(int domain, str const& dial_plan_id, dial_plan_labels const& labels) {
  std::map<int, str> choices = dial_plan_trunk_choices(domain);
  std::multimap<int, str> rows;
  int n = 0;
  for (int row : plan_rules(dial_plan_id)) {
    // Stored rules are numbered from 1 because 0 belongs to the new-rule row. The numbers follow
    // row ids, not the display order: rows 12 (preference 200) and 15 (preference 100) get 1 and
    // 2, yet 15 is shown first. They must have no gaps, since read_entry_rows stops at the first
    // number it does not find.
    n++;
    str preference = cell(dial_plan_entry, row, "preference");
    rows.emplace(preference.to_int(),
                 html_dial_plan_entry_row(id_text(row), str(n, 0), preference,
                                          cell(dial_plan_entry, row, "trunk"),
                                          cell(dial_plan_entry, row, "pattern"),
                                          cell(dial_plan_entry, row, "replacement"), labels,
                                          choices));
  }
  // A multimap keeps equal keys in insertion order, so the new rule follows the rules of
  // preference 0 and comes before every positive one.
  rows.emplace(0, html_dial_plan_entry_row(str("0"), str("0"), str("100"), str(), str(), str(),
                                           labels, choices));
  str out;
  for (auto const& [key, cells] : rows) {
    out += "<tr class=\"normalText\">";
    out += cells;
    out += "</tr>\r\n";
  }
  return out;
}

str escape_js_string(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char c = text[i];
    if (c == '\r') continue;
    // "</script>" in a rule must not end the script element the string stands in.
    if (c == '<') {
      out += "\\x3c";
      continue;
    }
    // The backslash goes out first and the next statement adds the character itself, or "n" for a
    // line feed. A line feed thus becomes two characters that the script reads back as one, and
    // the string stays on a single source line.
    if (c == '\'' || c == '\\' || c == '\n') out += '\\';
    out += c == '\n' ? 'n' : static_cast<char>(c);
  }
  return out;
}

str dial_plan_csv_text(int, str const& dial_plan_id) {
  // By preference, equal preferences in ascending row id (the selection's order).
  std::multimap<int, str> lines;
  for (int row : plan_rules(dial_plan_id)) {
    str preference = cell(dial_plan_entry, row, "preference");
    str trunk = cell(dial_plan_entry, row, "trunk");
    // A row id means nothing to someone editing the text, so the trunk's name stands in for it;
    // resolve_trunk_name turns the name back into a row id on saving.
    if (trunk.is_number()) trunk = cell(trunks, trunk.to_int(), "name");
    // The key is the preference as a number, so 9 comes before 10, which a comparison of the texts
    // would reverse.
    lines.emplace(preference.to_int(),
                  str_format("%s;%s;%s;%s\n", preference, csv_quote_field(trunk, ';'),
                             csv_quote_field(cell(dial_plan_entry, row, "pattern"), ';'),
                             csv_quote_field(cell(dial_plan_entry, row, "replacement"), ';')));
  }
  str joined;
  for (auto const& [key, line] : lines) joined += line;
  // Escaping comes last, over the joined text, so that the line feeds between the rules are
  // escaped too.
  return escape_js_string(joined);
}

str html_dial_plan_list(str const& domain, str const& delete_page, str const& edit_page) {
  row_map rows;
  for (int row : dial_plan.select(str("domain"), domain, all_rows, 0, false)) {
    str id = id_text(row);
    str name = cell(dial_plan, row, "name");
    // The name is free text and goes through text_to_html, while the id is a plain row number. The
    // delete link sends "dialplandel", for which the form action chain checks again that the plan
    // belongs to the session's domain.
    rows[name] = str_format(
        "<td class=\"dual_row_left\">%s</td><td align=center><a href=\"%s?dialplan=%s\"><img "
        "src=\"$e\"></a></td><td align=center><a href=\"%s?dialplandel=%s\" onclick=\"return "
        "confirm_delete();\"><img src=\"$d\"></a></td>",
        text_to_html(name), edit_page, id, delete_page, id);
  }
  return html_table_rows(rows, true);
}

str html_dial_plan_links(str const& domain, str const& link_template) {
  row_map rows;
  for (int row : dial_plan.select(str("domain"), domain, all_rows, 0, false)) {
    str name = cell(dial_plan, row, "name");
    rows[name] = fill_row_template(link_template, id_text(row), name);
  }
  return html_table_rows(rows, true);
}

str dial_pattern_fault(str const& pattern) {
  if (pattern.contains_char('!')) return str("holds \"!\"");
  // Holds the closing brackets still expected, innermost last. For "([0-9]{3})" the "(" pushes
  // ")", the class is skipped, "{" pushes "}", and the two closers then pop their partners,
  // leaving the stack empty as a well-formed pattern must.
  std::vector<char> open;
  bool in_class = false;
  for (int32_t i = 0; i < pattern.length(); i++) {
    char c = static_cast<char>(pattern[i]);
    if (c == '\\') {
      // Steps over the escaped character, so "\(" opens nothing. This test stands before the class
      // test because a backslash also escapes inside a class, where "\]" does not end it.
      if (++i >= pattern.length()) return str("ends in a backslash");
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // "[]x]" and "[^]x]": a first "]" is a member of the class.
      if (pattern[i + 1] == '^') i++;
      if (pattern[i + 1] == ']') i++;
    } else if (c == '(' || c == '{') {
      open.push_back(c == '(' ? ')' : '}');
    } else if (c == ')' || c == '}' || c == ']') {
      // A "]" gets here only outside a class and is never on the stack, so "a]" is refused while
      // "a\]" passes.
      if (open.empty() || open.back() != c) return str("has unbalanced brackets");
      open.pop_back();
    }
  }
  if (in_class || !open.empty()) return str("has unbalanced brackets");
  return str();
}

namespace {

// Tabs count as control bytes here too, being below 0x20.
bool has_control_byte(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < 0x20 || text[i] == 0x7f) return true;
  return false;
}

// Checks a rule that will be stored; sets the refusal and returns false when it may not be.
bool check_rule(posted_rule const& r, int line, std::map<int, str> const& choices,
                save_refusal& why) {
  // A line break or other control byte in a field would not survive the text form (which drops
  // carriage returns and ends lines at line feeds), and no dialled number holds one.
  if (has_control_byte(r.preference) || has_control_byte(r.trunk) ||
      has_control_byte(r.pattern) || has_control_byte(r.replacement)) {
    why = {str("control_character"), line,
           str_format("Dial plan: line %d holds a control character", line)};
    return false;
  }
  if (!r.preference.is_number()) {
    why = {str("bad_preference"), line,
           str_format("Dial plan: preference %s of line %d is not a number", r.preference, line)};
    return false;
  }
  // A row id must be offered and also be written in its plain form. "007" would convert to 7 and
  // might be found among the choices, but id_text gives "7", so it is refused; the select compares
  // stored trunks as text and would not recognise it.
  bool offered = is_choice_value(r.trunk) ||
                 (r.trunk.is_number() && choices.count(r.trunk.trim(str::lws).to_int()) != 0 &&
                  id_text(r.trunk.to_int()) == r.trunk.trim(str::lws));
  // A rule left as it was keeps a trunk that is no longer offered (the form shows it as the
  // selected extra choice), so saving the page does not lose it.
  if (!offered && r.entry != 0 && r.trunk == cell(dial_plan_entry, r.entry, "trunk"))
    offered = true;
  if (!offered) {
    why = {str("unknown_trunk"), line,
           str_format("Dial plan: line %d routes to trunk %s, which the plan may not use", line,
                      r.trunk)};
    return false;
  }
  str fault = dial_pattern_fault(r.pattern);
  // The replacement is checked for the delimiter only; brackets in it need not balance.
  if (fault.is_empty() && r.replacement.contains_char('!')) fault = "replacement holds \"!\"";
  if (!fault.is_empty()) {
    why = {str("bad_pattern"), line,
           str_format("Dial plan: the pattern of line %d %s", line, fault)};
    return false;
  }
  return true;
}

// The rules of the entry rows "dpz" N ... "dpd" N of the form, checked.
bool read_entry_rows(parameter_map const& fields, str const& plan,
                     std::map<int, str> const& choices, std::vector<posted_rule>& rules,
                     save_refusal& why) {
  for (int n = 0;; n++) {
    str number(n, 0);
    auto z = fields.find(str("dpz") + number);
    if (z == fields.end()) return true;
    auto value = [&](char const* prefix) { return form_field(fields, (str(prefix) + number).c_str()); };
    // The values are in the order of posted_rule's members; reordering that struct would mix up
    // the fields here without a compile error.
    posted_rule r{z->second.to_int(), value("dpa"), value("dpb"), value("dpc"), value("dpd")};
    // The row id comes back from the browser, so it must be shown to belong to this plan;
    // otherwise the save would overwrite or delete a rule of another one.
    if (r.entry < 0 || (r.entry != 0 && cell(dial_plan_entry, r.entry, "id") != plan)) {
      why = {str("inconsistent"), n + 1,
             str("Received inconsistent input for dial plan, not writing it")};
      return false;
    }
    // Clearing any of these three fields deletes a stored rule; an empty replacement is allowed. A
    // rule to be deleted skips check_rule, since none of its values will be stored.
    if (r.preference.is_empty() || r.trunk.is_empty() || r.pattern.is_empty()) {
      if (r.entry == 0) continue;  // an untouched new-rule row
      r.keep = false;
    } else if (!check_rule(r, n + 1, choices, why)) {
      return false;
    }
    rules.push_back(r);
    // Tested after the rule is added, so 1000 rules pass and the 1001st refuses the form. Rules
    // marked for deletion count as well.
    if (int(rules.size()) > dial_plan_rule_limit) {
      why = {str("too_long"), 0,
             str_format("Dial plan: more than %d rules, not writing it", dial_plan_rule_limit)};
      return false;
    }
  }
}

// The trunk of a text line by its name: one of the domain's own trunks that the plan may use.
bool resolve_trunk_name(str const& name, str const& domain, std::map<int, str> const& choices,
                        int line, str& trunk, save_refusal& why) {
  // Tested before the lookup, so a trunk that is itself named "-", "+" or "*" cannot be reached by
  // name from the text.
  if (is_choice_value(name)) {
    trunk = name;
    return true;
  }
  int found = 0, count = 0;
  // Only trunks among the choices count, so an inbound-only trunk of the same name neither matches
  // nor makes the name ambiguous. Two usable trunks sharing a name are refused, because the text
  // cannot tell which one is meant.
  for (int row : trunks.select_pair(str("domain"), domain, str("name"), name, all_rows, 0, false))
    if (choices.count(row) != 0) {
      if (count++ == 0) found = row;
    }
  if (count == 1) {
    trunk = id_text(found);
    return true;
  }
  why = {str(count == 0 ? "unknown_trunk" : "ambiguous_trunk"), line,
         str_format(count == 0 ? "Dial plan: line %d names trunk %s, which the domain does not have"
                               : "Dial plan: line %d names trunk %s, which several trunks are called",
                    line, name)};
  return false;
}

bool read_text_rules(str text, str const& domain, std::map<int, str> const& choices,
                     std::vector<posted_rule>& rules, save_refusal& why) {
  int lines = 0;
  // Counts line feeds before any parsing, blank lines included, so an oversized text is turned
  // away without trunk lookups.
  for (int32_t i = 0; i < text.length(); i++) lines += text[i] == '\n';
  if (lines > dial_plan_rule_limit) {
    why = {str("too_long"), 0,
           str_format("Dial plan: more than %d lines, not writing it", dial_plan_rule_limit)};
    return false;
  }
  for (int line = 1; !text.is_empty(); line++) {
    str fields = csv_take_line(text);
    // A blank line is skipped but still advances the line number, so a refusal points at the line
    // the user sees.
    if (fields.trim(str::lws).is_empty()) continue;
    posted_rule r;
    // Only the preference is trimmed; spaces in the trunk name, pattern and replacement are kept
    // as part of the value.
    r.preference = csv_take_field(fields, ';').trim(str::lws);
    str name = csv_take_field(fields, ';');
    r.pattern = csv_take_field(fields, ';');
    r.replacement = csv_take_field(fields, ';');
    if (r.preference.is_empty() || name.is_empty() || r.pattern.is_empty()) {
      why = {str("missing_field"), line,
             str_format("Dial plan: line %d lacks a preference, trunk or pattern", line)};
      return false;
    }
    // This must come before check_rule, which expects a row id or a choice value in the trunk and
    // would refuse a name.
    if (!resolve_trunk_name(name, domain, choices, line, r.trunk, why)) return false;
    if (!check_rule(r, line, choices, why)) return false;
    // The entry stays 0 for rules read from text, so write_rule creates a new row for each.
    rules.push_back(r);
  }
  return true;
}

void write_rule(str const& plan, posted_rule const& r) {
  int row = r.entry;
  // read_entry_rows clears keep only for rules with an existing row, so the row here is never 0.
  if (!r.keep) {
    dial_plan_entry.remove_row(row);
    return;
  }
  if (row == 0) {
    row = dial_plan_entry.new_row(false);
    if (row == 0) return;
    dial_plan_entry.set(row, str("id"), plan);
  }
  dial_plan_entry.set(row, str("preference"), r.preference);
  dial_plan_entry.set(row, str("trunk"), r.trunk);
  dial_plan_entry.set(row, str("pattern"), r.pattern);
  dial_plan_entry.set(row, str("replacement"), r.replacement, true);
}

}  // namespace

bool save_dial_plan(web_session& session, parameter_map const& fields, bool admin) {
  // Clears what an earlier save left behind, so that the page does not show an old refusal after
  // this one.
  session.erase_var("dp_error");
  session.erase_var("dp_line");
  str domain = session.var("domain");
  int posted = form_field(fields, "dialplan").to_int();
  // Both the plan the form names and the plan the rules go to (the session's) must be a plan
  // of the session's domain, and the same one.
  str plan = session.var("dialplan");
  bool mine = posted > 0 && dial_plan.has_row(posted) && !domain.is_empty() &&
              cell(dial_plan, posted, "domain") == domain;
  // The session's plan is compared as text as well as by number, because that text is the key
  // under which the rules are selected and stored. A session without a plan may still save the
  // name and the global flag.
  if (mine && !plan.is_empty()) mine = plan.to_int() == posted && id_text(posted) == plan;
  if (!mine) {
    refuse(session, {str("other_domain"), 0,
                     str("Could not save dial plan because it affects another domain")});
    return false;
  }
  std::vector<posted_rule> rules;
  // A text that is not empty takes precedence over the entry rows. An empty one is treated as not
  // posted, so clearing the text does not by itself delete the plan's rules.
  bool from_text = !form_field(fields, "csv").is_empty();
  if (!plan.is_empty()) {
    std::map<int, str> choices = dial_plan_trunk_choices(domain.to_int());
    save_refusal why;
    bool ok = from_text ? read_text_rules(form_field(fields, "csv"), domain, choices, rules, why)
                        : read_entry_rows(fields, plan, choices, rules, why);
    if (!ok) {
      refuse(session, why);
      return false;
    }
  }
  str name = form_field(fields, "name").trim(str::lws);
  if (!name.is_empty()) {
    bool plain = true;
    for (int32_t i = 0; plain && i < name.length(); i++)
      plain = is_plain_name_char(static_cast<char>(name[i]));
    // Finding the plan itself is no conflict, so a plan can be saved under the name it already
    // has.
    int other = dial_plan.find_pair(str("domain"), domain, str("name"), name);
    if (!plain || (other != 0 && other != posted)) {
      refuse(session, {str("bad_name"), 0,
                       str_format("Dial plan: the name %s is not valid or taken", name)});
      return false;
    }
  }
  // Writing starts here, and every refusal has returned above. A new check belongs before this
  // line, or a refused save could leave the plan half changed.
  if (!name.is_empty()) dial_plan.set(posted, str("name"), name, true);
  str global = form_field(fields, "global");
  // An absent field leaves the flag alone, and one posted without the admin right is passed over
  // while the rest is still saved.
  if (!global.is_empty() && admin) dial_plan.set(posted, str("global"), global, true);
  if (plan.is_empty()) return true;
  // Text replaces the plan as a whole, so the old rows go first; after the loop this would remove
  // the new rules too. Entry rows are instead updated in place and keep their row ids.
  if (from_text) dial_plan_entry.remove_where(str("id"), plan);
  for (posted_rule const& r : rules) write_rule(plan, r);
  session.set_var("dp_saved", str("true"));
  return true;
}
