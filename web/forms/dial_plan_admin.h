// Dial plan administration pages: the editable table of one plan's rules, the same rules as
// semicolon-separated text for a script string, the list of a domain's plans with edit and
// delete links, a list of links from a page template, and the "savedial" action that writes a
// posted plan back.
//
// A plan (`dial_plan`: `name`, `domain`, `global`) owns rules (`dial_plan_entry`: `id` = the
// plan, `preference`, `trunk`, `pattern`, `replacement`). A rule's `trunk` is a `trunks` row id
// or one of the choices "-" (barred), "+" (an extension) and "*" (any number of the system);
// apps/extcall/dial_plan.h evaluates them. The trunks a plan may route to are the choices: the
// trunks of its domain and the global ones, inbound-only trunks left out.
//
// Saving checks the whole posted plan before it writes anything: the plan and its rules must be
// of the session's domain, every trunk one of the choices, every pattern well formed. A refusal
// leaves the stored plan as it was, logs why and tells the page through the session variables
// "dp_error" (a key of the page's dictionary section) and "dp_line" (the rule or text line).
//
// Web connection thread, pbx_mutex held.
#pragma once

#include <map>

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// Rules one plan may hold; a longer text or form is refused as a whole.
int const dial_plan_rule_limit = 1000;

// The trunks a plan of the domain may route to, by row id (ascending), with their names.
std::map<int, str> dial_plan_trunk_choices(int domain);

// "<option value=\"V\"[ selected]>LABEL</option>\r\n": the value unchanged, the label through
// text_to_html.
str html_option(str const& value, str const& label, str const& selected);
// "<input name=\"N\" value=\"V\" class=\"C\">", the value escaped for the attribute (a pattern
// holding a double quote comes back whole on the next save).
str html_input(str const& name, str const& value, str const& css_class);

// The labels of the trunk select: for "-", "+", "*" and for a stored value that is none of the
// choices.
struct dial_plan_labels {
  str barred, extension, any, unknown;
};

// The cells of one rule's row of the edit table (no row element).
str html_dial_plan_entry_row(str const& entry_id, str const& number, str const& preference,
                             str const& trunk, str const& pattern, str const& replacement,
                             dial_plan_labels const& labels, std::map<int, str> const& choices);
// The rows of the edit table of a plan: its rules by preference and the row for a new rule.
str html_dial_plan_entries(int domain, str const& dial_plan_id, dial_plan_labels const& labels);

// The rules as "preference;trunk;pattern;replacement" lines (trunks by name), escaped by
// escape_js_string for a single-quoted script string.
str dial_plan_csv_text(int domain, str const& dial_plan_id);
// A backslash before each apostrophe, backslash and line feed, the line feed itself written as
// "n", carriage returns dropped, and "<" as "\x3c" (a rule cannot end the script element).
str escape_js_string(str const& text);

// The rows of the domain's plans with their edit and delete links.
str html_dial_plan_list(str const& domain, str const& delete_page, str const& edit_page);
// One row per plan of the domain: the template with "$1" the row id and "$2" the name.
str html_dial_plan_links(str const& domain, str const& link_template);

// The "savedial" action. `admin`: the session may set the plan's `global` flag. False when the
// save was refused (the reason logged and in "dp_error").
bool save_dial_plan(web_session& session, parameter_map const& fields, bool admin);

// Why a dial pattern cannot be used, or empty: unbalanced brackets or a "!" (the rule
// delimiter of the engine).
str dial_pattern_fault(str const& pattern);
