/*
 * Carries out the commands that page templates contain. Each handler takes its arguments as
 * blank-separated words of the command, counted from word 1, appends its result to the request's
 * output and returns a code for the template processor. Session variables are the shared state:
 * some commands fill them, as load does from a table row, and others read them for menus, links
 * and selections. Those handlers use page_session without testing it, so the request must have a
 * session by then. The main menus share next_main_item and the sub-menus share walk_sub_menu, each
 * with its own drawing.
 */
#include "web/templates/page_commands.h"

#include <ctime>

#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "core/xml_element.h"
#include "store/column_defaults.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/templates/dictionary.h"
#include "web/templates/row_access.h"
#include "web/templates/template_processor.h"

char const page_version_text[] = "4.0.0.3204 (Linux)";
// Replaces the time conversion when set; while it is null, page_local_time uses the C library's
// local time zone.
str (*page_local_time_source)(uint32_t seconds) = nullptr;

static str c_library_local_time(uint32_t seconds);

str page_local_time(uint32_t seconds) {
  return page_local_time_source != nullptr ? page_local_time_source(seconds)
                                           : c_library_local_time(seconds);
}

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// A variable that does not exist is entered empty by this access, and the result refers to the
// stored value itself. Use page_var_is or find() where a missing variable must stay missing.
str& read_var(template_request& r, char const* name) { return r.page_session->vars[str(name)]; }

// The page variable VAR exists and equals NAME (looked up without entering it).
bool page_var_is(template_request& r, str const& var, str const& name) {
  auto it = r.page_session->vars.find(var);
  return it != r.page_session->vars.end() && it->second == name;
}

// A menu item word: NAME, or NAME/CONDITION; false when its condition is set and false.
bool item_visible(template_request& r, str const& item, str& name) {
  // The name is set even when the answer is false. An item without "/" has no condition and is
  // always visible.
  name = item.field(0, '/');
  str condition = item.field(1, '/');
  return condition.is_empty() || check_condition(r, condition, str());
}

char const cell_format[] =
    "<TD><IMG src=\"%s\"></TD><TD background=\"%s\"><A href=\"%s\"><SPAN "
    "class=\"%s\"><nobr>%s</nobr></SPAN></A></TD>";
char const edge_format[] = "<TD><IMG src=\"%s\"></TD>";

// The left edge image between the tab drawn before and this one.
char const* edge_image(bool previous, bool selected, char const* const images[3]) {
  if (!previous && selected) return images[1];
  if (previous && !selected) return images[2];
  return images[0];
}

// The entries of a sub-menu, with the agent groups of "$acds" appended at the end.
struct menu_entry {
  str text, link;
  bool selected;
};

// Word 1 names the variable that holds the current page; from word 2 on come pairs of item and
// link. Each visible pair is handed to draw, and the first incomplete pair ends the menu.
// `previous` is passed through to draw, so that the caller knows afterwards whether the last entry
// was selected.
void walk_sub_menu(template_request& r, str const& command, void (*draw)(template_request&,
                                                                          menu_entry const&,
                                                                          bool&),
                   bool& previous) {
  str var = command_word(command, 1);
  int domain = read_var(r, "domain").to_int();
  int queue = read_var(r, "queue").to_int();
  str rest = command_rest(command, 2);
  while (!rest.is_empty()) {
    str item = rest.field(0, ' '), link = rest.field(1, ' ');
    if (item.is_empty() || link.is_empty()) return;
    // The pair is removed before any test can skip it; otherwise a hidden item would be read again
    // forever.
    rest = rest.field_rest(2, ' ');
    str name;
    if (!item_visible(r, item, name)) continue;
    if (item[0] == '$') {
      // "$acds" is the one list known here; other "$" items draw nothing.
      if (item.substr_from(1) != "acds") continue;
      int account = read_var(r, "id").to_int();
      if (account == 0 || !is_extension(account)) continue;
      // The groups are not drawn now but appended as ordinary pairs, which this same loop reaches
      // after the remaining items. Group 70 with the link "acd.htm" appends " #70 acd.htm?sq=70".
      // The leading "#" marks the text as a number, to be shown without translation.
      for (str const& group : split_to_set(extension_value(account, "showacd"), ' '))
        rest += str_format(" #%s %s?sq=%s", group, link, group);
      continue;
    }
    menu_entry e{str(), link, false};
    if (item[0] == '#') {
      e.text = item.substr_from(1);
      auto it = r.page_session->vars.find(var);
      // A group can be selected only while the page variable is missing or empty, so it never
      // competes with a selected page item. The test for queue 0 matters because find_user gives 0
      // for an unknown number, which would otherwise match an unset queue.
      if (it == r.page_session->vars.end() || it->second.is_empty())
        e.selected = queue != 0 && queue == find_user(domain, e.text, false);
    } else {
      e.selected = page_var_is(r, var, name);
      e.text = translate_for_session(r, str("menu"), name);
    }
    draw(r, e, previous);
  }
}

// Draws the edge to the left neighbour and then the cell, and records its own state for the next
// edge. The right edge of a selected last cell is left to command_header2.
void draw_sub_cell(template_request& r, menu_entry const& e, bool& previous) {
  static char const* const images[3] = {"img/sub_sel0.gif", "img/sub_sel1.gif",
                                        "img/sub_sel2.gif"};
  r.output += str_format(cell_format, str(edge_image(previous, e.selected, images)),
                         str(e.selected ? "img/sub_slice2.gif" : "img/sub_slice1.gif"),
                         e.link, str(e.selected ? "submenuText2" : "submenuText1"), e.text);
  previous = e.selected;
}

// Leaves the selection unused: this menu style has no edge images and marks no current entry.
void draw_sub_link(template_request& r, menu_entry const& e, bool&) {
  r.output += str_format("<a class=\"subnav\" href=\"%s\"><img src=\"%s\" height=\"8\" "
                         "width=\"7\" />%s</a>",
                         e.link, str("img/pointer.png"), e.text);
}

// The link of `link` and `xml-link`.
str session_link(template_request& r, str const& command) {
  str page = command_word(command, 1);
  if (page.is_empty())
    return read_var(r, "scheme") + read_var(r, "host") + read_var(r, "filename");
  return str_format("%s%s/%s?user=%s&auth=%s%s", read_var(r, "scheme"), read_var(r, "host"), page,
                    read_var(r, "user"), read_var(r, "auth"), command_word(command, 2));
}

str two(int v) { return str(v, 2); }

}  // namespace

static str c_library_local_time(uint32_t seconds) {
  // localtime_r fills the local structure rather than a buffer shared between threads. The C
  // library counts months from 0, years from 1900 and weekdays from Sunday as 0, hence the
  // additions below: second 0 in UTC, a Thursday, gives year 1970, month 1 and weekday 5.
  time_t t = time_t(seconds);
  struct tm parts {};
  localtime_r(&t, &parts);
  return str_format("%d %s %s %s:%s:%s %d", parts.tm_year + 1900, two(parts.tm_mon + 1),
                    two(parts.tm_mday), two(parts.tm_hour), two(parts.tm_min), two(parts.tm_sec),
                    parts.tm_wday + 1);
}

namespace {

// The next drawn pair of a main menu, from word i on (advanced past it); false where the menu
// ends: an item without its link, or no item left.
bool next_main_item(template_request& r, str const& command, int& i, str& name, str& link,
                    bool& selected) {
  for (;; i += 2) {
    // Hidden items are stepped over together with their link. Past the last word the item is empty
    // and has no condition, so it counts as visible and the test for an empty name ends the loop.
    if (!item_visible(r, command_word(command, i), name)) continue;
    link = command_word(command, i + 1);
    if (name.is_empty() || link.is_empty()) return false;
    selected = page_var_is(r, command_word(command, 1), name);
    i += 2;
    return true;
  }
}

}  // namespace

int command_header1(template_request& r, str const& command, str const&) {
  static char const* const images[3] = {"img/main_sel0.gif", "img/main_sel1.gif",
                                        "img/main_sel2.gif"};
  bool previous = false, selected = false;
  str name, link;
  // Pairs start at word 2, since word 1 names the variable compared with each item; next_main_item
  // moves i on by itself.
  for (int i = 2; next_main_item(r, command, i, name, link, selected);) {
    r.output += str_format(cell_format, str(edge_image(previous, selected, images)),
                           str(selected ? "img/main_slice2.gif" : "img/main_slice1.gif"),
                           link, str(selected ? "menuText2" : "menuText1"),
                           translate_for_session(r, str("menu"), name));
    previous = selected;
  }
  // Each tab draws only its left edge, so a selected last tab still needs its right one.
  if (previous) r.output += str_format(edge_format, str("img/main_sel2.gif"));
  return template_done;
}

int command_header1_v4(template_request& r, str const& command, str const&) {
  str const gap(' ', 30);
  bool selected = false;
  str name, link;
  for (int i = 2; next_main_item(r, command, i, name, link, selected);) {
    // The image name comes from the link up to its first dot: "users.htm" gives "img/users.gif",
    // or "img/sel_users.gif" when selected. Every linked page therefore needs both pictures.
    str base = link.field(0, '.');
    str image = selected ? str_format("img/sel_%s.gif", base) : str_format("img/%s.gif", base);
    char const* start = selected ? "sel_tab_menu_start" : "tab_menu_start";
    char const* middle = selected ? "sel_tab_menu_middle" : "tab_menu_middle";
    char const* end = selected ? "sel_tab_menu_end" : "tab_menu_end";
    // In these formats %S is given a plain C text and %s a str; the arguments must keep to that.
    r.output += str_format("<td class=\"%S\"><img border=\"0\" src=\"%s\" valign=\"bottom\" /></td>",
                           start, image);
    r.output += gap;
    r.output += str_format("<td class=\"%S\"><a class=\"top_nav\" href=\"%s\"><nobr>%s</nobr></a></td>",
                           middle, link, translate_for_session(r, str("menu"), name));
    r.output += gap;
    r.output += str_format("<td class=\"%S\"><img src=\"%S\" /></td>", end,
                           selected ? "img/sel_tab_end.gif" : "img/tab_end.gif");
  }
  return template_done;
}

int command_header2(template_request& r, str const& command, str const&) {
  bool previous = false;
  walk_sub_menu(r, command, draw_sub_cell, previous);
  if (previous) r.output += str_format(edge_format, str("img/sub_sel2.gif"));
  return template_done;
}

int command_header2_v4(template_request& r, str const& command, str const&) {
  bool previous = false;
  walk_sub_menu(r, command, draw_sub_link, previous);
  return template_done;
}

// Words: label, field name, then optionally a tab index and the name of a script function. A
// fourth word "check" gives onclick="return check();", so the function's result decides whether
// the form is sent.
int command_button(template_request& r, str const& command, str const&) {
  str label = dictionary_translate(str("button"), command_word(command, 1), read_var(r, "langsel"));
  str out = str_format("<INPUT type=\"submit\" value=\"%s\" name=\"%s\"", label,
                       command_word(command, 2));
  str tabindex = command_word(command, 3), onclick = command_word(command, 4);
  if (!tabindex.is_empty()) out += str_format(" tabindex=\"%s\"", tabindex);
  if (!onclick.is_empty()) out += str_format(" onclick=\"return %s();\"", onclick);
  out += ">";
  // A save this button sent that was refused says so here, once.
  auto refused = r.page_session->vars.find(str("form_refused"));
  // The refusal names the button it belongs to, so other buttons on the page leave it in place.
  // Showing it erases both variables, and the next drawing of the page is without the message.
  if (refused != r.page_session->vars.end() && refused->second == command_word(command, 2)) {
    str reason = read_var(r, "form_refused_reason");
    out += str_format(" <span class=\"error\" id=\"form_refused\">%s</span>",
                      dictionary_translate(str("button"), reason, read_var(r, "langsel")));
    r.page_session->vars.erase(refused);
    r.page_session->vars.erase(str("form_refused_reason"));
  }
  r.output += out;
  return template_done;
}

// The picture column is written by users and administrators: escaped, so that it can neither
// end the attribute nor bring markup.
int command_userphoto(template_request& r, str const&, str const&) {
  int account = read_var(r, "id").to_int();
  if (account == 0) return template_done;
  str picture = extension_value(account, "picture");
  if (picture.is_empty()) return template_done;
  int32_t at = picture.find(str("{x-pre-http}"));
  // 12 is the length of the placeholder "{x-pre-http}". Only its first occurrence is replaced:
  // with the host "pbx", "{x-pre-http}/a.jpg" becomes "pbx/a.jpg". The escaping below comes after
  // this step and so covers the inserted host too.
  if (at >= 0) picture = picture.left(at) + read_var(r, "host") + picture.substr_from(at + 12);
  r.output += str_format("<img src=\"%s\">", escape_html(picture));
  return template_done;
}

int command_link(template_request& r, str const& command, str const&) {
  r.output += session_link(r, command);
  return template_done;
}

int command_xml_link(template_request& r, str const& command, str const&) {
  // The link joins its parameters with "&", which must become an entity before it may stand in
  // XML.
  r.output += xml_escape(session_link(r, command));
  return template_done;
}

int command_web_width(template_request& r, str const& command, str const&) {
  // Gives the width left over for the page: a setting of 1000 and an argument of 200 write 800.
  r.output += str(get_setting(setting::web_width).to_int() - command_word(command, 1).to_int(), 0);
  return template_done;
}

int command_permission(template_request& r, str const& command, str const&) {
  str level = command_word(command, 1);
  int access = r.page_session->access;
  // An administrator passes whatever the word is. "domain" also admits domain administrators,
  // "user" admits those and users, and a missing or unknown word admits administrators alone.
  bool pass = access == web_session::access_admin ||
              ((level == "domain" || level == "user") && access == web_session::access_domain_admin) ||
              (level == "user" && access == web_session::access_user);
  // Only the status is changed, and the command still reports itself as done. A later permission
  // command that passes does not take the 403 back.
  if (!pass) r.status = 403;
  return template_done;
}

int command_version(template_request& r, str const&, str const&) {
  r.output += page_version_text;
  return template_done;
}

int command_date(template_request& r, str const&, str const&) {
  uint32_t now = uint32_t(now_seconds());
  r.output += page_local_time(now);
  return template_done;
}

int command_copyright(template_request& r, str const&, str const&) {
  r.output += "\xC2\xA9";
  return template_done;
}

int command_copyright2(template_request& r, str const&, str const&) {
  r.output += "\xC2\xA9 2024-2026";
  return template_done;
}

int command_rvar(template_request& r, str const& command, str const&) {
  str name = command_word(command, 1);
  if (!name.is_empty() && name.equals_cstr("log_filename")) {
    r.output += get_setting(setting::log_filename);
    return template_done;
  }
  int n = find_setting(name);
  // For an unknown name find_setting gives an index that is not below setting_count; it must not
  // be used as a setting, and nothing is written.
  if (n < setting_count) r.output += escape_html(get_setting(setting(n)));
  return template_done;
}

int command_pname(template_request& r, str const& command, str const&) {
  // Word 1 is the name of the variable holding the account id, not the id itself.
  int account = r.page_session->vars[command_word(command, 1)].to_int();
  r.output += backslash_escape(user_alias_displays(account));
  return template_done;
}

int command_template(template_request& r, str const& command, str const&) {
  // Only templates with an empty domain count here. Row id 0 means there is none, and the answer
  // is stored as the text "true" or "false" under the variable named by word 1.
  bool stored = email_templates.find_pair(str("name"), command_word(command, 2), str("domain"),
                                          str()) != 0;
  r.page_session->vars[command_word(command, 1)] = stored ? "true" : "false";
  return template_done;
}

int command_dialplan_select(template_request& r, str const& command, str const& page) {
  str selected = r.page_session->vars[command_word(command, 1)];
  r.output += str_format(
      "<select name=\"%s\" size=\"1\" class=\"cselectText\">\r\n<option value=\"\">%s</option>\r\n",
      command_word(command, 2), text_to_html(translate_for_session(r, page, command_word(command, 3))));
  // The set joins the domain's own plans with the global ones: a plan that is both is offered
  // once, and the options appear in ascending id order.
  std::set<int> ids = dial_plan.select(str("domain"), read_var(r, "domain"), 2147483647, 0, false);
  for (int id : dial_plan.select(str("global"), str("true"), 2147483647, 0, false)) ids.insert(id);
  for (int id : ids) {
    str number(id, 0);
    r.output += str_format("<option value=\"%s\"%S>%s</option>\r\n", number,
                           number == selected ? " selected" : "",
                           text_to_html(dial_plan.get(id, str("name"))));
  }
  r.output += "</select>\r\n";
  return template_done;
}

int command_load(template_request& r, str const& command, str const&) {
  str table_name = command_word(command, 1);
  // "admin" stands for the settings rather than a table, so it is handled before the table name is
  // checked, and it needs no row or column list.
  if (!table_name.is_empty() && table_name.equals_cstr("admin")) {
    add_setting_variables(r.page_session->vars);
    return template_done;
  }
  if (!is_table_name(table_name)) {
    web_log(0, str_format("load: Table %s not found", table_name));
    return template_done;
  }
  table& t = find_table(table_name);
  str id_var = command_word(command, 2);
  int row = r.page_session->vars[id_var].to_int();
  // Without a row the variables keep what they held before, unlike a refused row below, which
  // empties them.
  if (row == 0) {
    web_log(2, str_format("load: Index %s not set", id_var));
    return template_done;
  }
  // The row id comes from a page link: another domain's row fills the variables empty, so that
  // the form shows nothing of it (nor what an earlier page loaded).
  bool allowed = session_may_read_row(*r.page_session, table_name, row);
  if (!allowed)
    web_log(2, str_format("load: %s row %d is not of this session's domain", table_name, row));
  // Trimmed so that blanks or a line break at the end of the command do not yield an extra empty
  // word.
  str items = command_rest(command, 3).trim(str(" \t\r\n"));
  while (!items.is_empty()) {
    str word = items.field(0, ' ');
    items = items.field_rest(1, ' ');
    // "title=name" puts column name into variable title, while "name" alone uses the same word for
    // both. A column the table does not have sets its variable to empty.
    str variable = word.field(0, '='), column = word.field(1, '=');
    if (column.is_empty()) column = variable;
    // Check boxes and selects show what an empty cell means (a mailbox switched on).
    r.page_session->vars[variable] =
        allowed && t.has_column(column) ? column_value_in_effect(t.name, column, t.get(row, column))
                                        : str();
  }
  return template_done;
}

// Writes nothing; the return code tells the template processor whether to keep the attribute this
// command stands in. An unknown setting counts as not equal, so the attribute is dropped.
int command_rsel(template_request&, str const& command, str const&) {
  int n = find_setting(command_word(command, 1));
  bool equal = n < setting_count && get_setting(setting(n)) == command_word(command, 2);
  return equal ? template_keep_name : template_drop_attribute;
}
