// Reading a domain archive into a new domain (see domain_archive.h for the format).
#include <initializer_list>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/domain_archive.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/tar_archive.h"
#include "store/web_session.h"

namespace {

void log_import(char const* text) {
  if (log_enabled(log_general, 3)) log_message(log_general, 3, str(text));
}

bool is_element_name(str const& name) {
  if (name.is_empty()) return false;
  char c = static_cast<char>(name[0]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Calls visit(element, raw text) for every element of a run of elements; declarations,
// comments and stray text are passed over.
template <typename visitor>
void for_each_element(str text, visitor&& visit) {
  while (!text.is_empty()) {
    str piece = xml_next_element(text);
    xml_element element(piece, 0);
    if (is_element_name(element.name())) visit(element, piece);
  }
}

str cell_of(row_map const& row, char const* column) {
  auto it = row.find(str(column));
  return it == row.end() ? str() : it->second;
}

void erase_columns(row_map& row, std::initializer_list<char const*> columns) {
  for (char const* c : columns) row.erase(str(c));
}

// The items of a blank-separated list as the export writes it: split at single blanks (empty
// items kept, so names and displays stay paired), each item decoded on its own.
std::vector<str> list_items(str const& raw) {
  std::vector<str> items;
  int32_t start = 0;
  for (int32_t i = 0; i <= raw.length(); i++) {
    if (i < raw.length() && raw[i] != ' ') continue;
    items.push_back(xml_decode_entities(raw.view(start, i)));
    start = i + 1;
  }
  return items;
}

// The names to create the account with. Each name is taken as it was entered (its display) when
// the archive holds one for it, else in its stored form. An archive whose displays cannot be
// paired with the names (an older writer dropped empty displays) falls back to the names.
std::vector<str> account_names(std::vector<str> const& names, std::vector<str> const& displays) {
  bool any_display = false;
  for (str const& d : displays) any_display = any_display || !d.is_empty();
  std::vector<str> out;
  if (any_display && displays.size() != names.size()) {
    for (str const& n : names)
      if (!n.is_empty()) out.push_back(n);
    if (out.empty())
      for (str const& d : displays)
        if (!d.is_empty()) out.push_back(d);
    return out;
  }
  for (size_t i = 0; i < names.size(); i++) {
    str const& pick = i < displays.size() && !displays[i].is_empty() ? displays[i] : names[i];
    if (!pick.is_empty()) out.push_back(pick);
  }
  return out;
}

bool member_content(member_map const& files, str const& member, str& content) {
  if (member.is_empty()) return false;
  auto it = files.find(member);
  if (it == files.end() || it->second.is_empty()) return false;
  content = it->second;
  return true;
}

void import_greetings(int account, row_map& row, member_map const& files) {
  str active_member = cell_of(row, "personal");
  str tags, active;
  int k = 0;
  for (str const& word : split_to_list(cell_of(row, "personal_greetings"), ' ')) {
    k++;  // a word without member still takes its number
    str content;
    if (!member_content(files, word, content)) continue;
    str tag = id_text(k);
    str path = personal_greeting_path(account, tag);
    if (!write_file(content, path)) continue;
    if (!tags.is_empty()) tags += ' ';
    tags += tag;
    if (word == active_member || active.is_empty()) active = path;
  }
  erase_columns(row, {"personal_greetings", "personal"});
  if (!tags.is_empty()) row[str("personal_greetings")] = tags;
  if (!active.is_empty()) row[str("personal")] = active;
}

void import_messages(int account, std::vector<str> const& texts, member_map const& files) {
  row_map row;
  for (str const& text : texts) {
    read_child_columns(xml_element(text, 0).body(), row);
    int m = messages.new_row(false);
    if (m == 0) return;
    row.erase(str("user"));
    import_archive_file(str("filename"), row, files, str_format("recordings/msg%d.wav", m));
    messages.set_row(m, row);
    messages.set(m, str("user"), id_text(account));
    (void)messages.write_row(m, true);
  }
}

void import_address_book(int domain, int account, std::vector<str> const& texts) {
  row_map row;
  for (str const& text : texts) {
    read_child_columns(xml_element(text, 0).body(), row);
    int b = adrbook.new_row(false);
    if (b == 0) return;
    erase_columns(row, {"user", "domain"});
    adrbook.set_row(b, row);
    adrbook.set(b, str("user"), account == 0 ? str() : id_text(account));
    adrbook.set(b, str("domain"), id_text(domain));
    (void)adrbook.write_row(b, true);
  }
}

void import_wav_columns(int account, row_map& row, member_map const& files,
                        std::initializer_list<std::pair<char const*, char const*>> columns) {
  for (auto const& [column, format] : columns)
    import_archive_file(str(column), row, files, str_format(format, account));
}

void import_recorded_name(int account, row_map& row, member_map const& files) {
  str content;
  bool have = member_content(files, cell_of(row, "name_use"), content);
  row.erase(str("name_use"));
  if (have && write_file(content, recorded_name_path(account))) row[str("name_use")] = str("true");
}

// The file columns and references of a type row; false for a type without a row.
bool prepare_type_row(str const& type, int account, row_map& row, member_map const& files,
                      bool& co_line) {
  co_line = false;
  if (type == "extensions") {
    import_recorded_name(account, row, files);
    import_greetings(account, row, files);
  } else if (type == "acds") {
    import_wav_columns(account, row, files,
                       {{"wavfile0", "recordings/acd0_%d.wav"},
                        {"wavfile1", "recordings/acd1_%d.wav"},
                        {"wavfile2", "recordings/acd2_%d.wav"},
                        {"wavfile3", "recordings/acd3_%d.wav"},
                        {"wavfile4", "recordings/acd4_%d.wav"},
                        {"wavfile5", "recordings/acd5_%d.wav"},
                        {"wavfile6", "recordings/acd6_%d.wav"},
                        {"wavfile7", "recordings/acd7_%d.wav"},
                        {"wavfile8", "recordings/acd8_%d.wav"},
                        {"wavfile9", "recordings/acd9_%d.wav"}});
    erase_columns(row, {"last_state", "usage"});
    str moh = cell_of(row, "moh");
    int m = moh.is_empty() ? 0 : mohs.find(str("name"), moh);
    if (m != 0) row[str("moh")] = id_text(m);
  } else if (type == "attendants") {
    import_wav_columns(account, row, files,
                       {{"wavfile", "recordings/att%d.wav"},
                        {"wf1", "recordings/att1_%d.wav"},
                        {"wf2", "recordings/att2_%d.wav"},
                        {"wf3", "recordings/att3_%d.wav"},
                        {"wf4", "recordings/att4_%d.wav"},
                        {"wf5", "recordings/att5_%d.wav"}});
  } else if (type == "ivrnodes") {
    import_wav_columns(account, row, files, {{"wavfile", "recordings/ivr%d.wav"}});
  } else if (type == "colines") {
    erase_columns(row, {"user", "ts", "call"});
    co_line = true;
  } else if (!(type == "callingcards" || type == "conferences" || type == "hoots" ||
               type == "hunts" || type == "srvflags")) {
    return false;
  }
  return true;
}

// The parts of a `users` element.
struct account_element {
  row_map row;
  str type, epid, body, primary, primary_display;
  std::vector<str> aliases, alias_displays;
};

void read_account_element(str const& element, account_element& a) {
  for_each_element(xml_element(element, 0).body(), [&a](xml_element const& child, str const&) {
    str name = child.name();
    if (name == "primary") {
      a.primary = child.decoded_body();
    } else if (name == "pd") {
      a.primary_display = child.decoded_body();
    } else if (name == "alias") {
      for (str const& item : list_items(child.body())) a.aliases.push_back(item);
    } else if (name == "ad" || name == "sd") {
      // "ad" is what we write; "sd" is read too, for archives of older systems.
      for (str const& item : list_items(child.body())) a.alias_displays.push_back(item);
    } else if (name == "body") {
      a.body = child.body();
    } else if (name == "epid") {
      a.epid = child.decoded_body();
    } else {
      a.row[name] = child.decoded_body();
    }
  });
  a.type = cell_of(a.row, "type");
  // Links to rows of this system are made here, never taken from the archive.
  erase_columns(a.row, {"alias", "domain", "id"});
}

bool is_epid(str const& text) {
  if (text.length() != 10) return false;
  for (int32_t i = 0; i < 10; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int create_account(int domain, account_element const& a) {
  std::vector<str> names{a.primary}, displays{a.primary_display};
  names.insert(names.end(), a.aliases.begin(), a.aliases.end());
  displays.insert(displays.end(), a.alias_displays.begin(), a.alias_displays.end());
  web_session creator;
  creator.access = web_session::access_admin;
  creator.set_var("domain", id_text(domain));
  return create_user(creator, account_names(names, displays), a.type);
}

// Turns a name held in `column` back into the id of the row of that name (plain lookup in the
// domain, then among the global dial plans when `global_plans`); an unknown name stays as text.
void resolve_reference(table& t, int row, char const* column, table& target, int domain,
                       bool global_plans) {
  str name = t.get(row, str(column));
  if (name.is_empty()) return;
  int found = target.find_pair(str("domain"), id_text(domain), str("name"), name);
  if (found == 0 && global_plans)
    found = target.find_pair(str("name"), name, str("global"), str("true"));
  if (found != 0) t.set(row, str(column), id_text(found), true, true);
}

// Rows of one document, remembered until every row exists.
struct import_state {
  int domain;
  member_map files;
  std::set<int> entries, buttons, co_lines;
};

// A new row from cells, linked to `link_value` in `link_column`, committed once.
int add_linked_row(table& t, row_map& row, char const* link_column, str const& link_value) {
  int r = t.new_row(false);
  if (r == 0) return 0;
  row.erase(str(link_column));
  t.set_row(r, row);
  t.set(r, str(link_column), link_value);
  (void)t.write_row(r, true);
  return r;
}

void import_dial_plan(import_state& s, str const& body) {
  row_map row;
  std::vector<str> entries;
  split_list_body(body, row, str("dial_plan_entry"), entries);
  int plan = add_linked_row(dial_plan, row, "domain", id_text(s.domain));
  if (plan == 0) return;
  for (str const& text : entries) {
    read_child_columns(xml_element(text, 0).body(), row);
    int e = add_linked_row(dial_plan_entry, row, "id", id_text(plan));
    if (e != 0) s.entries.insert(e);
  }
}

void import_button_list(import_state& s, str const& body) {
  row_map row;
  std::vector<str> keys;
  split_list_body(body, row, str("buttons"), keys);
  erase_columns(row, {"user"});  // a list bound to an account of another system
  int list = add_linked_row(button_lists, row, "domain", id_text(s.domain));
  if (list == 0) return;
  for (str const& text : keys) {
    read_child_columns(xml_element(text, 0).body(), row);
    int b = add_linked_row(buttons, row, "profile", id_text(list));
    if (b != 0) s.buttons.insert(b);
  }
}

void import_section(import_state& s, xml_element const& child, str const& raw) {
  str name = child.name();
  row_map row;
  if (name == "domains") {
    read_child_columns(child.body(), row);
    row.erase(str("name"));  // the domain keeps the name it was created with
    domains.set_row(s.domain, row);
    (void)domains.write_row(s.domain, true);
  } else if (name == "adrbook") {
    import_address_book(s.domain, 0, {raw});
  } else if (name == "users") {
    import_account(s.domain, raw, s.files, s.co_lines);
  } else if (name == "dial_plan") {
    import_dial_plan(s, child.body());
  } else if (name == "trunks") {
    read_child_columns(child.body(), row);
    // The identifier and the registration state belong to the trunk of the other system.
    erase_columns(row, {"uuid", "status", "minor"});
    (void)add_linked_row(trunks, row, "domain", id_text(s.domain));
  } else if (name == "button_list") {
    import_button_list(s, child.body());
  }
}

void resolve_references(import_state const& s) {
  for (int e : s.entries) resolve_reference(dial_plan_entry, e, "trunk", trunks, s.domain, false);
  for (int b : s.buttons) {
    str name = buttons.get(b, str("user"));
    int account = name.is_empty() ? 0 : find_user(s.domain, name);
    buttons.set(b, str("user"), account == 0 ? str() : id_text(account), true, true);
  }
  for (int c : s.co_lines) resolve_reference(colines, c, "trunk", trunks, s.domain, false);
  for (int u : users.select(str("domain"), id_text(s.domain), no_limit, 0, false))
    resolve_reference(users, u, "dial_plan", dial_plan, s.domain, true);
  resolve_reference(domains, s.domain, "default_dialplan", dial_plan, s.domain, true);
  str moh = domains.get(s.domain, str("moh"));
  int m = moh.is_empty() ? 0 : mohs.find(str("name"), moh);
  if (m != 0) domains.set(s.domain, str("moh"), id_text(m), true, true);
}

}  // namespace

void read_child_columns(str const& text, row_map& row) {
  row.clear();
  for_each_element(text, [&row](xml_element const& child, str const&) {
    row[child.name()] = child.decoded_body();
  });
}

void split_list_body(str const& text, row_map& row, str const& child, std::vector<str>& list) {
  split_account_body(text, row, child, list, str(), list);
}

void split_account_body(str const& text, row_map& row, str const& name_a, std::vector<str>& list_a,
                        str const& name_b, std::vector<str>& list_b) {
  row.clear();
  for_each_element(text, [&](xml_element const& element, str const& raw) {
    str name = element.name();
    if (name == name_a)
      list_a.push_back(raw);
    else if (!name_b.is_empty() && name == name_b)
      list_b.push_back(raw);
    else
      row[name] = element.decoded_body();
  });
}

bool import_archive_file(str const& column, row_map& row, member_map const& files,
                         str const& path) {
  auto it = row.find(column);
  if (it == row.end()) return false;
  str content;
  bool written = member_content(files, it->second, content) && write_file(content, path);
  // A value naming no member is cleared: it must never stay behind as a path that playback or
  // a later deletion would follow.
  if (written)
    it->second = path;
  else
    row.erase(it);
  return written;
}

void import_account(int domain, str const& element, member_map const& files,
                    std::set<int>& co_line_rows) {
  account_element a;
  read_account_element(element, a);
  int u = create_account(domain, a);
  if (u == 0) return;
  users.set_row(u, a.row);
  if (is_epid(a.epid) && users.find(str("epid"), a.epid) == 0) users.set(u, str("epid"), a.epid);
  row_map row;
  std::vector<str> message_texts, book_texts;
  split_account_body(a.body, row, str("messages"), message_texts, str("adrbook"), book_texts);
  bool co_line = false;
  if (!prepare_type_row(a.type, u, row, files, co_line)) {
    if (log_enabled(log_general, 0))
      log_message(log_general, 0, str_format("Cannot load type %s", str_arg(a.type)));
    (void)users.write_row(u, true);
    return;
  }
  table& type_table = find_table(a.type);
  int r = type_table.new_row(false);
  if (r == 0) {
    (void)users.write_row(u, true);
    return;
  }
  users.set(u, str("id"), id_text(r), true, true);
  type_table.set_row(r, row);
  (void)type_table.write_row(r, true);
  if (co_line) co_line_rows.insert(r);
  if (a.type != "extensions") return;
  import_messages(u, message_texts, files);
  import_address_book(domain, u, book_texts);
}

bool import_domain(int domain, str const& archive) {
  import_state s;
  s.domain = domain;
  if (domain <= 0 || !domains.has_row(domain)) {
    log_import("Domain import: the target domain does not exist");
    return false;
  }
  if (!tar_unpack(archive, s.files)) {
    log_import("Domain import: the upload is not a readable domain archive; nothing imported");
    return false;
  }
  auto doc = s.files.find(domain_document_name);
  xml_element root(doc == s.files.end() ? str() : doc->second, 1);
  if (root.name() != "domain") {
    log_import("Domain import: the archive holds no domain document; nothing imported");
    return false;
  }
  str name = domains.get(domain, str("name"));
  for_each_element(root.body(), [&s](xml_element const& child, str const& raw) {
    import_section(s, child, raw);
  });
  resolve_references(s);
  domains.set(domain, str("name"), name, true, true);
  return true;
}
