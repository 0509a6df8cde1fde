#include "web/forms/account_csv.h"

#include <set>
#include <vector>

#include "core/csv.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

char const* const account_types[] = {"extensions", "attendants", "callingcards", "hunts",
                                     "hoots",      "srvflags",   "ivrnodes",     "acds",
                                     "conferences"};

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

str const& extensions_type() {
  static str const name("extensions");
  return name;
}

// The column that the export's "display" column fills back, by account type.
str display_column(str const& type) {
  if (type == extensions_type()) return str("display_name");
  if (type == "conferences") return str("name");
  return str("display");
}

// Writes the line's values into the new settings row (an extension's through
// set_extension_value, so that MAC addresses reach the phone index); users columns are refused
// once each, except an EPID that no account holds (an export read back keeps its phones' EPIDs).
void store_columns(std::vector<str> const& header, std::vector<str> const& values, str const& type,
                   int account, int row, std::set<str>& refused) {
  table& settings = find_table(type);
  for (size_t i = 0; i < header.size(); i++) {
    str column = header[i];
    if (column == "type" || column == "alias") continue;
    if (column == "display") column = display_column(type);
    if (column == "epid" && type == extensions_type()) {
      str const& epid = values[i];
      if (epid.length() == 10 && epid.is_number() && users.find(str("epid"), epid) == 0)
        users.set(account, str("epid"), epid, true);
      else if (!epid.is_empty())
        web_log(3, str_format("CSV import: EPID %s is not free, a new one is made", epid));
    } else if (!settings.has_column(column)) {
      if (refused.insert(column).second)
        web_log(3, str_format("CSV import: column %s is not imported", column));
    } else if (type == extensions_type()) {
      set_extension_value(account, column, values[i]);
    } else {
      settings.set(row, column, values[i], true);
    }
  }
}

// More data lines than this are refused whole: each account refreshes the domain's lists, so
// an import of that size would hold the exchange for minutes.
int const csv_import_line_limit = 10000;

int count_lines(str const& text) {
  int lines = 0;
  for (int32_t at = 0; at >= 0 && at < text.length(); lines++) {
    at = text.find_char('\n', at);
    if (at >= 0) at++;
  }
  return lines;
}

}  // namespace

bool is_account_type(str const& type) {
  for (char const* name : account_types)
    if (type == name) return true;
  return false;
}

void import_accounts_csv(str const& text, web_session& session) {
  char separator = csv_detect_separator(text);
  str rest = text;
  str header_line = csv_take_line(rest);
  std::vector<str> header;
  while (!header_line.is_empty()) header.push_back(csv_take_field(header_line, separator));
  // A name given twice is found under its last column.
  int type_column = -1, alias_column = -1;
  for (size_t i = 0; i < header.size(); i++) {
    if (header[i] == "type") type_column = int(i);
    if (header[i] == "alias") alias_column = int(i);
  }
  if (type_column < 0 || alias_column < 0) {
    web_log(3, "CSV import: the header names no type or no alias column");
    return;
  }
  if (count_lines(text) > csv_import_line_limit + 1) {
    web_log(2, str_format("CSV import: more than %d lines, nothing imported", csv_import_line_limit));
    return;
  }
  str kept_id = session.var("id");
  std::set<str> refused;
  while (!rest.is_empty()) {
    str line = csv_take_line(rest);
    std::vector<str> values;
    for (size_t i = 0; i < header.size(); i++) values.push_back(csv_take_field(line, separator));
    str type = values[type_column];
    std::vector<str> names;
    for (int w = 0;; w++) {
      str name = values[alias_column].word(w, str(" "));
      if (name.is_empty()) break;
      names.push_back(name);
    }
    if (type.is_empty() || names.empty()) continue;
    if (!is_account_type(type)) {
      web_log(3, str_format("CSV import: %s is no account type, line skipped", type));
      continue;
    }
    session.set_var("id", str());  // create, never rename the account the page works on
    int account = create_user(session, names, type);
    if (account == 0) continue;
    table& settings = find_table(type);
    int row = settings.new_row(true);
    if (row == 0) continue;
    if (type == extensions_type()) users.set(account, str("epid"), new_epid(), true);
    users.set(account, str("id"), str(row, 0), true);
    store_columns(header, values, type, account, row, refused);
  }
  session.set_var("id", kept_id);
}

namespace {

str sort_key(str const& name) {
  return name.length() >= 10 ? name : str(' ', 10 - name.length()) + name;
}

}  // namespace

// pbx_mutex stays held for the whole export: giving it up between accounts, as a busy exchange
// might want, would leave the selected row ids and the session to whatever other threads do
// meanwhile (a deleted account, an expired session). The lines show one moment.
str get_users_csv(int domain, std::map<str, str> const& type_texts) {
  std::map<str, str> lines;
  for (int account : users.select(str("domain"), str(domain, 0), no_limit, 0, false)) {
    str name = user_name(account), type = users.get(account, str("type")), mac, epid;
    if (type == extensions_type()) {
      mac = extensions.get(users.get(account, str("id")).to_int(), str("mac"));
      epid = users.get(account, str("epid"));
    }
    auto text = type_texts.find(type);
    lines[sort_key(name)] =
        str_format("%s;%s;%s;\"%s\";\"%s\"\r\n", csv_quote_field(name, ';'),
                   csv_quote_field(account_display_name(account), ';'),
                   text == type_texts.end() ? str() : text->second, mac, epid);
  }
  str out;
  for (auto const& [key, line] : lines) out += line;
  return out;
}
