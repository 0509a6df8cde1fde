/*
 * Turns table rows into the fragments that the edit forms and lists show: session variables for
 * the address book form, and HTML texts for the rest. The row builders first collect finished
 * cells in a map under a sort key and join them afterwards, so the key alone decides the order on
 * the page. Nearly all of it only reads the tables; building the rows of a button list also writes
 * to `buttons`.
 */
#include "web/forms/form_values.h"

#include <map>

#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/list_framing.h"
#include "web/templates/dictionary.h"

namespace {

str const c_selected(" selected");

}  // namespace

// The id text comes from the request, so the row is checked before anything is read into the form.
// A row that fails becomes row 0, the same case as no row at all, and the form then opens empty
// instead of showing somebody else's entry.
void load_adrbook_form_values(web_session& s, str const& id_text) {
  int r = id_text.to_int();
  // Only an entry this session may change: of its domain, and a personal one of its account.
  if (r > 0) {
    str owner = adrbook.get(r, str("user"));
    // An entry with an empty `user` is shared by the domain and passes; one with a `user` passes
    // only for that account. The test for an empty session domain comes first, since otherwise a
    // row without a domain would match a session without one.
    if (!adrbook.has_row(r) || s.var("domain").is_empty() ||
        adrbook.get(r, str("domain")) != s.var("domain") ||
        (!owner.is_empty() && owner != s.var("id")))
      r = 0;
  }
  // Row 0 gives empty texts, and these are still stored below, so values of an entry opened
  // earlier in the session do not stay in the form.
  auto cell = [r](char const* column) { return r > 0 ? adrbook.get(r, str(column)) : str(); };
  s.set_var("adrbook", id_text);
  s.set_var("first", cell("first"));
  s.set_var("last", cell("name"));
  // The number as it was written for display is preferred; `number` fills in when there is none.
  str shown = cell("display_number");
  s.set_var("number", shown.is_empty() ? cell("number") : shown);
  s.set_var("speed", cell("speed"));
  s.set_var("type", cell("type"));
  s.set_var("cmc", cell("cmc"));
  s.set_var("comment", cell("comment"));
}

str html_user_index_links(web_session& s, str const& page) {
  int d = s.vars[str("domain")].to_int();
  auto entry = domain_accounts.find(d);
  if (entry == domain_accounts.end()) return str();
  std::vector<int> const& list = entry->second;
  int n = int(list.size());
  // One link per 25 names walks the whole domain: the column is looked up once.
  int const display = user_alias.column_index(str("display"));
  str out;
  for (int i = 0; i < n; i += accounts_per_page) {
    // The last index of this link's block, cut at the end of the list. With 60 names the links
    // start at 0, 25 and 50 and end at 24, 49 and 59.
    int j = i + accounts_per_page - 1 < n - 1 ? i + accounts_per_page - 1 : n - 1;
    // Names are entered by administrators and shown here as link texts: escaped, so that a
    // name cannot carry markup into the page.
    str first = escape_html(user_alias.get(list[size_t(i)], display));
    if (!out.is_empty()) out += ' ';
    // A block of one name, such as the last of 51, gets that name alone instead of "x...x".
    if (list[size_t(i)] == list[size_t(j)]) {
      out += str_format("<A href=%s?skip=%d>%s</A>", page, i, first);
    } else {
      str last = escape_html(user_alias.get(list[size_t(j)], display));
      out += str_format("<A href=%s?skip=%d>%s...%s</A>", page, i, first, last);
    }
  }
  return out;
}

str html_button_list_select(str const& domain, str const& selected, str const& element,
                            str const& empty_label, str const& nameless_label) {
  str out = str_format("<select id=\"%s\" name=\"%s\" class=\"cselectText\">\r\n", element, element);
  if (!empty_label.is_empty())
    out += str_format("<option value=\"\">%s</option>\r\n", text_to_html(empty_label));
  int chosen = selected.to_int();
  for (int b : button_lists.select(str("domain"), domain, no_limit, 0, false)) {
    str name = button_lists.get(b, str("name"));
    str mark = b == chosen ? c_selected : str();
    // The selected list stays on offer even without a name: if it were left out, the browser would
    // preselect another option and saving the form would change the choice.
    if (name.is_empty() && b != chosen) continue;
    str label = name.is_empty() ? nameless_label : name;
    out += str_format("<option value=\"%d\"%s>%s</option>\r\n", b, mark, text_to_html(label));
  }
  out += "</select>";
  return out;
}

// The row id is part of the field names, so one form can post many buttons: row 12 posts a12, b12
// and c12. Row 0 stands for a button that does not exist yet.
str html_button_cells(int k, str const& number, str const& type, str const& parameter,
                      std::vector<str> const& options) {
  str list;
  for (str const& item : options) {
    // The first blank separates value and label, and the label may hold more blanks: "dnd Do not
    // disturb" gives the value "dnd" and the label "Do not disturb".
    str value = item.field(0, ' ');
    str label = item.field_rest(1, ' ');
    list += str_format("<option value=\"%s\"%s>%s</option>\r\n", value,
                       type == value ? c_selected : str(), text_to_html(label));
  }
  return str_format(
      "<td><input name=\"a%d\" value=\"%s\"></td><td><select name=\"b%d\">%s</select></td>"
      "<td><input name=\"c%d\" value=\"%s\"></td>",
      k, escape_html(number), k, list, k, escape_html(parameter));
}

str html_button_rows(str const& list, std::vector<str> const& options) {
  // The domain is taken from the list itself, and parameters are looked up in it. An id that names
  // no list gives 0, and then only the empty row is shown.
  int d = button_lists.get(list.to_int(), str("domain")).to_int();
  std::map<str, str> rows;
  if (d != 0) {
    for (int k : buttons.select(str("profile"), list, no_limit, 0, false)) {
      str number = buttons.get(k, str("number")), type = buttons.get(k, str("type")),
          parameter = buttons.get(k, str("parameter"));
      // These types have no account behind them, so their parameter is not looked up and `user`
      // becomes 0.
      bool keyless = type == "dnd" || type == "login" || type == "redirect";
      int account = keyless ? 0 : find_user(d, parameter, false);
      // Both columns are derived from `parameter` again at each display, so `user` follows the
      // accounts as they are now.
      buttons.set(k, str("user"), str(account, 0), false, true);
      buttons.set(k, str("line"), parameter, true, true);
      // Keys compare as text, so numbers are padded to five digits: 9 becomes 00009 and 10 becomes
      // 00010, which puts 9 before 10. Other texts sort as they are.
      str key = number;
      if (number.is_number()) key = (str("0000") + number).right(5);
      rows[key] = html_button_cells(k, number, type, parameter, options);
    }
  }
  // The empty key sorts before every other, which puts the row for a new button at the top.
  rows[str()] = html_button_cells(0, str(), str(), str(), options);
  str out;
  for (auto const& [key, cells] : rows) out += str("<tr class=\"normalText\">") + cells + "</tr>\r\n";
  return out;
}

str html_moh_list(str const& page) {
  row_map rows;
  for (int m : mohs.select_all(no_limit, 0, false)) {
    str name = mohs.get(m, str("name"));
    rows[name] = str_format("<TD><a href=\"%s?editmoh=%d\">%s</a></TD>", page, m, text_to_html(name));
  }
  return html_table_rows(rows, false);
}

str html_access_list(str const& page, str const& language) {
  str image = get_setting(setting::html_delete_transparent);
  // Translations found so far, by type: many rows share a few types, and each found text is looked
  // up once per page.
  std::map<str, str> translated;
  std::map<str, str> rows;
  for (int r : accesslist.select_all(no_limit, 0, false)) {
    str address = accesslist.get(r, str("adr")), type = accesslist.get(r, str("type")),
        reason = accesslist.get(r, str("reason"));
    int mask = accesslist.get(r, str("mask")).to_int();
    auto known = translated.find(type);
    str type_text;
    if (known != translated.end()) {
      type_text = known->second;
    } else {
      type_text = dictionary_translate(page, type, language);
      // An empty translation is not kept, so the next row of that type asks the dictionary again.
      if (!type_text.is_empty()) translated[type] = type_text;
    }
    // Reasons of automatic blacklisting quote what a peer sent: escaped.
    str reason_part = reason.is_empty() ? str() : str_format(" (%s)", escape_html(reason));
    rows[str(mask, 2) + address] = str_format(
        "<td>%s/%d</td><td>%s%s</td><td><a href=\"%s?da=%d\"><img src=%s></a></td>",
        escape_html(address), mask, type_text, reason_part, page, r, image);
  }
  str colour = get_setting(setting::html_toggle_color);
  str out;
  // Colours are given out after sorting, so they alternate as displayed: the first, third and
  // fifth rows are coloured.
  bool toggle = true;
  for (auto const& [key, cells] : rows) {
    out += toggle ? str_format("<tr bgcolor=%s>%s</tr>\r\n", colour, cells)
                  : str_format("<tr>%s</tr>\r\n", cells);
    toggle = !toggle;
  }
  return out;
}
