/*
 * Renders rows of the store's tables as HTML table rows for the administration pages. Each builder
 * selects row numbers, makes one string of cells per row and collects the strings in a map that
 * html_table_rows turns into the list. The map's key therefore sets the order, and of two rows
 * with the same key the one visited later stays. The tables are only read here; changes come back
 * as link parameters such as trunkdel=7, which the form actions handle.
 */
#include "web/forms/admin_lists.h"

#include "callctl/call_rows.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "presence/click_to_dial.h"
#include "records/cdr_format.h"
#include "store/account_address.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/forms/list_framing.h"

namespace {

// The largest 32-bit int, given as the row limit of a selection so that it cuts nothing off.
int const all_rows = 2147483647;
char const td[] = "<td class=\"dual_row_left\">";

str cell(table const& t, int row, char const* column) { return t.get(row, str(column)); }

// Which columns of an address book entry a search looks at, and how its rows look.
struct book_style {
  bool personal;  // the personal pages: three columns, their own icons
};

// The entries of a book, at most `maximum` with the smallest keys; the map never holds more
// than one entry beyond it, and a row whose key cannot enter is skipped before it is filtered.
str address_book_rows(std::set<int> const& rows, int owner, str const& search, int maximum,
                      str const& delete_page, str const& edit_page, book_style style) {
  // A maximum of 0 or less is not taken as "no entries" or "no limit" but becomes 10.
  if (maximum < 1) maximum = 10;
  str filter = search.to_lower();
  row_map entries;
  for (int row : rows) {
    str number = cell(adrbook, row, "number");
    str shown = cell(adrbook, row, "display_number");
    // The displayed number is both the sort key and the text shown, but the link still dials the
    // plain number.
    str key = shown.is_empty() ? number : shown;
    // Only matching entries are in the map, so once it is full a larger key could not stay. With a
    // maximum of 2 and the keys 10 and 20 held, 30 is skipped here, while 15 goes in and pushes 20
    // out below. An equal key passes and, if it matches, replaces the entry already held.
    if (int(entries.size()) >= maximum && entries.rbegin()->first < key) continue;
    str first = cell(adrbook, row, "first"), name = cell(adrbook, row, "name");
    str cmc = cell(adrbook, row, "cmc"), speed = cell(adrbook, row, "speed");
    // The personal pages do not show cmc and speed, so a match there would list an entry for no
    // visible reason.
    bool match = matches_filter(filter, key) || matches_filter(filter, number) ||
                 matches_filter(filter, first) || matches_filter(filter, name) ||
                 (!style.personal && (matches_filter(filter, cmc) || matches_filter(filter, speed)));
    if (!match) continue;
    str cells = td;
    if (owner != 0)
      cells += str_format("<a href=\"%s\">%s</a>",
                          escape_html(click_to_dial_link(owner, number, style.personal)),
                          text_to_html(key));
    else
      cells += text_to_html(key);
    cells += str_format("</td>%s%s</td>%s%s</td>", str(td), text_to_html(first), str(td),
                        text_to_html(name));
    if (!style.personal)
      cells += str_format("%s%s</td>%s%s</td>", str(td), text_to_html(cmc), str(td),
                          text_to_html(speed));
    if (!edit_page.is_empty() && !delete_page.is_empty()) {
      str id = id_text(row);
      // The personal texts close the src attribute and open further ones, leaving the last quote
      // to the format: src="%S" becomes src="img/pac_edit_adr.png" alt="edit" class="small".
      char const* edit_image =
          style.personal ? "img/pac_edit_adr.png\" alt=\"edit\" class=\"small" : "$e";
      char const* delete_image =
          style.personal ? "img/pac_del_adr.png\" alt=\"delete\" class=\"small" : "$d";
      cells += str_format(
          "<td align=center><a href=\"%s?adrbook=%s\"><img src=\"%S\"></a></td><td "
          "align=center><a href=\"%s?adrbookdel=%s\" onclick=\"return confirm_delete();\"><img "
          "src=\"%S\"></a></td>",
          edit_page, id, edit_image, delete_page, id, delete_image);
    }
    entries[key] = cells;
    if (int(entries.size()) > maximum) entries.erase(std::prev(entries.end()));
  }
  return html_table_rows(entries, true);
}

}  // namespace

str html_address_book(int domain, int owner, str const& search, int maximum, bool domain_book,
                      str const& delete_page, str const& edit_page) {
  // A domain book consists of the domain's entries whose user is empty; there the owner only
  // serves the dial links. Otherwise the owner alone selects the rows and the domain is unused.
  std::set<int> rows =
      domain_book ? adrbook.select_pair(str("domain"), id_text(domain), str("user"), str(),
                                        all_rows, 0, false)
                  : adrbook.select(str("user"), id_text(owner), all_rows, 0, false);
  return address_book_rows(rows, owner, search, maximum, delete_page, edit_page, {false});
}

str html_address_book_pac(int owner, str const& search, int maximum, str const& delete_page,
                          str const& edit_page) {
  std::set<int> rows = adrbook.select(str("user"), id_text(owner), all_rows, 0, false);
  return address_book_rows(rows, owner, search, maximum, delete_page, edit_page, {true});
}

str html_trunk_list(int domain, str const& current_page, str const& edit_page, bool may_edit) {
  row_map rows;
  for (int row : trunks.select(str("domain"), id_text(domain), all_rows, 0, false)) {
    str name = cell(trunks, row, "name");
    // Only a trunk of type "register" shows a status and a REGISTER link; for another type both
    // cells stay empty.
    bool registers = cell(trunks, row, "type") == "register";
    str status;
    if (registers) {
      status = cell(trunks, row, "status");
      str minor = cell(trunks, row, "minor");
      if (!minor.is_empty()) status += str_format(" (%s)", minor);
    }
    str cells = str_format("%S%s (%d)</td>%S%s</td>", td, text_to_html(name), row, td,
                           text_to_html(status));
    // Both branches add two cells, so a row has five columns whether or not the session may edit.
    if (may_edit)
      cells += str_format(
          "<td align=center><a href=\"%s?trunk=%d\"><img src=\"$e\"></a></td><td "
          "align=center><a href=\"%s?trunkdel=%d\" onclick=\"return confirm_delete();\"><img "
          "src=\"$d\"></a></td>",
          edit_page, row, current_page, row);
    else
      cells += "<td class=\"dual_row_left\"></td><td class=\"dual_row_left\"></td>";
    cells += "<td align=center>";
    if (registers) cells += str_format("<a href=\"%s?trunkreg=%d\">REGISTER</a>", current_page, row);
    cells += "</td>";
    rows[name] = cells;
  }
  return html_table_rows(rows, true);
}

str html_trunk_links(str const& domain, str const& row_template) {
  row_map rows;
  for (int row : trunks.select(str("domain"), domain, all_rows, 0, false)) {
    str name = cell(trunks, row, "name");
    rows[name] = fill_row_template(row_template, id_text(row), escape_html(name));
  }
  return html_table_rows(rows, true);
}

namespace {

// " [name]" of the trunk a leg runs on, nothing for a leg without one.
str trunk_suffix(int leg) {
  if (leg == 0) return str();
  int trunk = cell(calls, leg, "trunk").to_int();
  if (trunk == 0) return str();
  return str_format(" [%s]", text_to_html(cell(trunks, trunk, "name")));
}

}  // namespace

str html_call_list(bool domain_scope, str const& current_page, int domain) {
  // The empty reference picks one row per call; the other leg's row is looked up in the loop, so a
  // call is not listed twice.
  std::set<int> rows = domain_scope ? calls.select_pair(str("domain"), id_text(domain),
                                                        str("reference"), str(), all_rows, 0, false)
                                    : calls.select(str("reference"), str(), all_rows, 0, false);
  // The domain's zone; the empty text is the system's.
  str zone = domain_scope && domain_timezone_source != nullptr ? domain_timezone_source(domain)
                                                               : str();
  row_map out;
  for (int row : rows) {
    int other = other_call_row(row);
    // The "from" side carries the trunk of this row and the "to" side that of the other leg, if
    // there is one. The last cell is left open, because the level texts are added to it before its
    // closing tag.
    str cells = str_format(
        "%S%s</td>%S%s%s</td>%S%s%s</td>%S%s</td>%S<a href=\"%s?delete_call=%d\"><img src=$d></a>",
        td, text_to_html(local_date_time_text(cell(calls, row, "start"), zone)), td,
        text_to_html(party_display_text(cell(calls, row, "from"), domain)), trunk_suffix(row), td,
        text_to_html(party_display_text(cell(calls, row, "to"), domain)), trunk_suffix(other), td,
        text_to_html(cell(calls, row, "state")), td, current_page, row);
    for (char const* column : {"stat0", "stat1"}) {
      str level = cell(calls, row, column).word(1, str(" "));
      if (!level.is_empty()) cells += level_db_text(level);
    }
    cells += "</td>";
    // The keys sort as text, where a bare 10 would come before 9; the fixed width keeps the rows
    // in number order.
    out[str(row, 9)] = cells;
  }
  return html_table_rows(out, true);
}

str html_button_lists(std::map<str, str> const& vars, str const& edit_page) {
  auto domain = vars.find(str("domain")), file = vars.find(str("filename"));
  if (domain == vars.end() || file == vars.end()) {
    if (log_enabled(log_web, 5)) log_message(log_web, 5, str("Missing session variables"));
    return str();
  }
  // The links add their own query, so an old one is cut from both pages. A filename of
  // /lists.htm?bd=4 gives lists.htm and then lists.htm?bc=7; if it were kept, the earlier bd=4
  // would be sent again with the next click.
  str edit = edit_page.field(0, '?');
  str target = file->second;
  int32_t query = target.find_char('?');
  if (query >= 0) target = target.left(query);
  while (!target.is_empty() && target[0] == '/') target = target.substr_from(1);
  row_map rows;
  for (int row : button_lists.select_pair(str("domain"), domain->second, str("user"), str(),
                                          all_rows, 0, false)) {
    str name = cell(button_lists, row, "name");
    if (name.is_empty()) continue;
    rows[name] = str_format(
        "<td>%s</td><td><a href=\"%s?button=%d\"><img src=\"$e\"></a> <a href=\"%s?bc=%d\" "
        "onclick=\"return confirm_copy();\"><img src=\"$c\"></a> <a href=\"%s?bd=%d\" "
        "onclick=\"return confirm_delete();\"><img src=\"$d\"></a></td>",
        text_to_html(name), edit, row, target, row, target, row);
  }
  return html_table_rows(rows, true);
}

// There is one row per alias, so a domain with three names appears three times with the same
// account count. The parameters domainedit and domaindel carry the alias row, while gotodomain
// carries the domain's id.
str html_domain_list(str const& current_page, str const& domain_page, str const& edit_page) {
  row_map rows;
  for (int row : domain_alias.select_all(all_rows, 0, false)) {
    str alias = cell(domain_alias, row, "name");
    str domain = cell(domain_alias, row, "domain");
    int accounts = users.count(str("domain"), domain);
    rows[alias] = str_format(
        "%S%s</td>%S<a href=\"%s?gotodomain=%s\">%s</a></td>%S%d</td><td align=center><a "
        "href=\"%s?domainedit=%d\"><img src=\"$e\"></a></td><td align=center><a "
        "href=\"%s?domaindel=%d\" onclick=\"return confirm_delete();\"><img src=\"$d\"></a></td>",
        td, text_to_html(alias), td, domain_page, domain,
        text_to_html(cell(domains, domain.to_int(), "name")), td, accounts, edit_page, row,
        current_page, row);
  }
  return html_table_rows(rows, true);
}
