// Writing the domain archive (see domain_archive.h for the format).
#include <initializer_list>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_archive.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/tar_archive.h"

str const domain_document_name("domain.xml");
str const domain_download_name("domain.tar");

namespace {

void erase_columns(row_map& row, std::initializer_list<char const*> columns) {
  for (char const* c : columns) row.erase(str(c));
}

str cell_of(row_map const& row, char const* column) {
  auto it = row.find(str(column));
  return it == row.end() ? str() : it->second;
}

// Replaces an id column by the `name` of the row it points to; a missing row removes it.
void rewrite_to_name(row_map& row, char const* column, table& target) {
  auto it = row.find(str(column));
  if (it == row.end()) return;
  str name = target.get(it->second.to_int(), str("name"));
  if (name.is_empty())
    row.erase(it);
  else
    it->second = name;
}

void append_element(str& out, char const* name, str const& escaped) {
  out += '<';
  out += name;
  out += '>';
  out += escaped;
  out += "</";
  out += name;
  out += '>';
}

// One item of a blank-separated list in the document: escaped, with its own blanks written as a
// character reference so that a display such as "030 1234" stays one item.
str list_item(str const& value) {
  str escaped = xml_escape(value);
  if (!escaped.contains_char(' ')) return escaped;
  str out;
  for (int32_t i = 0; i < escaped.length(); i++) {
    if (escaped[i] == ' ')
      out += "&#32;";
    else
      out += static_cast<char>(escaped[i]);
  }
  return out;
}

void append_list_item(str& list, int index, str const& value) {
  // Every item after the first gets its blank, also an empty one, so the positions of names and
  // displays stay paired.
  if (index > 0) list += ' ';
  list += list_item(value);
}

// `user_alias` rows of the account: the primary display, and the other names with theirs.
void append_account_names(str& out, int account) {
  str primary = user_name(account);
  str primary_display, names, displays;
  int others = 0;
  for (int a : user_alias.select(str("user"), id_text(account), no_limit, 0, false)) {
    str name = user_alias.get(a, str("name"));
    if (name == primary) {
      primary_display = user_alias.get(a, str("display"));
      continue;
    }
    append_list_item(names, others, name);
    append_list_item(displays, others, user_alias.get(a, str("display")));
    others++;
  }
  append_element(out, "primary", list_item(primary));
  append_element(out, "pd", list_item(primary_display));
  if (others > 0) {
    append_element(out, "alias", names);
    append_element(out, "ad", displays);
  }
}

void export_greetings(int account, row_map& row, member_map& files, int& counter) {
  str active = cell_of(row, "personal");
  str tags, active_member;
  for (str const& tag : split_to_list(cell_of(row, "personal_greetings"), ' ')) {
    str path = personal_greeting_path(account, tag);
    str content = read_file(path, true);
    if (content.is_empty()) continue;
    str member = id_text(counter++);
    files[member] = content;
    if (!tags.is_empty()) tags += ' ';
    tags += member;
    if (path == active) active_member = member;
  }
  row.erase(str("personal_greetings"));
  row.erase(str("personal"));
  if (!tags.is_empty()) row[str("personal_greetings")] = tags;
  if (!active_member.is_empty()) row[str("personal")] = active_member;
}

void append_extension_body(str& out, int account, int r, member_map& files, int& counter) {
  row_map row;
  extensions.get_row(r, row);
  erase_columns(row, {"dial_plan", "email_status", "vm_indicator", "dnd", "call_return",
                      "call_redial", "avail", "pbody", "ptag", "ptype", "active_calls"});
  if (cell_of(row, "name_use") == "true")
    export_archive_file(recorded_name_path(account), str("name_use"), row, files, counter);
  else
    row.erase(str("name_use"));
  export_greetings(account, row, files, counter);
  out += "<body>";
  out += columns_element(row, str());
  for (int b : adrbook.select(str("user"), id_text(account), no_limit, 0, false)) {
    adrbook.get_row(b, row);
    erase_columns(row, {"user", "domain"});
    out += columns_element(row, str("adrbook"));
  }
  for (int m : messages.select(str("user"), id_text(account), no_limit, 0, false)) {
    messages.get_row(m, row);
    row.erase(str("user"));
    // A message keeps its place even when its file is gone: an empty member stands for it.
    str member = id_text(counter++);
    files[member] = read_file(cell_of(row, "filename"), true);
    row[str("filename")] = member;
    out += columns_element(row, str("messages"));
  }
  out += "</body>";
}

void export_file_columns(row_map& row, std::initializer_list<char const*> columns,
                         member_map& files, int& counter) {
  for (char const* c : columns) {
    str column(c);
    export_archive_file(cell_of(row, c), column, row, files, counter);
  }
}

// The body of a type other than an extension; false for a type that has none.
bool append_type_body(str& out, str const& type, int r, member_map& files, int& counter) {
  row_map row;
  if (type == "acds") {
    acds.get_row(r, row);
    erase_columns(row, {"last_state", "usage"});
    export_file_columns(row,
                        {"wavfile0", "wavfile1", "wavfile2", "wavfile3", "wavfile4", "wavfile5",
                         "wavfile6", "wavfile7", "wavfile8", "wavfile9"},
                        files, counter);
    rewrite_to_name(row, "moh", mohs);
  } else if (type == "attendants") {
    attendants.get_row(r, row);
    export_file_columns(row, {"wavfile", "wf1", "wf2", "wf3", "wf4", "wf5"}, files, counter);
  } else if (type == "ivrnodes") {
    ivrnodes.get_row(r, row);
    export_file_columns(row, {"wavfile"}, files, counter);
  } else if (type == "colines") {
    colines.get_row(r, row);
    erase_columns(row, {"user", "ts", "call"});
    rewrite_to_name(row, "trunk", trunks);
  } else if (type == "callingcards" || type == "conferences" || type == "hoots" ||
             type == "hunts" || type == "srvflags") {
    find_table(type).get_row(r, row);
  } else {
    return false;
  }
  out += columns_element(row, str("body"));
  return true;
}

void append_account(str& out, int account, member_map& files, int& counter) {
  row_map row;
  users.get_row(account, row);
  str type = cell_of(row, "type");
  int r = cell_of(row, "id").to_int();
  erase_columns(row, {"alias", "domain", "id"});
  rewrite_to_name(row, "dial_plan", dial_plan);
  out += "<users>";
  out += columns_element(row, str());
  append_account_names(out, account);
  if (type == "extensions") {
    append_extension_body(out, account, r, files, counter);
  } else if (!append_type_body(out, type, r, files, counter)) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, str_format("Cannot serialize type %s", str_arg(type)));
  }
  out += "</users>";
}

void append_dial_plans(str& out, int domain) {
  row_map row;
  for (int p : dial_plan.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    dial_plan.get_row(p, row);
    row.erase(str("domain"));
    out += "<dial_plan>";
    out += columns_element(row, str());
    for (int e : dial_plan_entry.select(str("id"), id_text(p), no_limit, 0, false)) {
      dial_plan_entry.get_row(e, row);
      row.erase(str("id"));
      // An entry routing to trunk "0" keeps it; an empty one has no element at all.
      if (cell_of(row, "trunk").to_int() != 0) rewrite_to_name(row, "trunk", trunks);
      out += columns_element(row, str("dial_plan_entry"));
    }
    out += "</dial_plan>";
  }
}

void append_button_lists(str& out, int domain) {
  row_map row;
  for (int l : button_lists.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    button_lists.get_row(l, row);
    row.erase(str("domain"));
    out += "<button_list>";
    out += columns_element(row, str());
    for (int b : buttons.select(str("profile"), id_text(l), no_limit, 0, false)) {
      buttons.get_row(b, row);
      row.erase(str("profile"));
      int account = cell_of(row, "user").to_int();
      if (account != 0) {
        str name = user_name(account);
        if (name.is_empty())
          row.erase(str("user"));
        else
          row[str("user")] = name;
      }
      out += columns_element(row, str("buttons"));
    }
    out += "</button_list>";
  }
}

void append_open(str& out, str const& name) {
  out += '<';
  out += name;
  out += '>';
}

void append_close(str& out, str const& name) {
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

str columns_element(row_map const& row, str const& tag) {
  str out;
  if (!tag.is_empty()) append_open(out, tag);
  for (auto const& [column, value] : row) {
    if (value.is_empty()) continue;
    append_open(out, column);
    out += xml_escape(value);
    append_close(out, column);
  }
  if (!tag.is_empty()) append_close(out, tag);
  return out;
}

void export_archive_file(str const& path, str const& column, row_map& row, member_map& files,
                         int& counter) {
  str content = path.is_empty() ? str() : read_file(path, true);
  if (content.is_empty()) {
    row.erase(column);
    return;
  }
  str member = id_text(counter++);
  files[member] = content;
  row[column] = member;
}

str export_domain_document(int domain, member_map& files) {
  int counter = 1;
  str out("<?xml version=\"1.0\"?>\r\n<domain>");
  row_map row;
  domains.get_row(domain, row);
  rewrite_to_name(row, "default_dialplan", dial_plan);
  rewrite_to_name(row, "moh", mohs);
  out += columns_element(row, str("domains"));
  for (int a : domain_alias.select(str("domain"), id_text(domain), no_limit, 0, false))
    append_element(out, "alias", xml_escape(domain_alias.get(a, str("name"))));
  for (int b : adrbook.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    adrbook.get_row(b, row);
    if (!cell_of(row, "user").is_empty()) continue;
    erase_columns(row, {"user", "domain"});
    out += columns_element(row, str("adrbook"));
  }
  for (int u : users.select(str("domain"), id_text(domain), no_limit, 0, false))
    append_account(out, u, files, counter);
  for (int t : trunks.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    trunks.get_row(t, row);
    erase_columns(row, {"domain", "uuid", "status", "minor"});
    out += columns_element(row, str("trunks"));
  }
  append_dial_plans(out, domain);
  append_button_lists(out, domain);
  out += "</domain>";
  return out;
}

str export_domain(int domain) {
  member_map files;
  str document = export_domain_document(domain, files);
  tar_archive archive;
  // Without a size limit only a name too long for a header can fail, and ours are short.
  (void)tar_add_file(archive, domain_document_name, document);
  for (auto const& [name, content] : files) (void)tar_add_file(archive, name, content);
  return tar_finish(archive);
}
