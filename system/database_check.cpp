// Start-up repair of the object store. Most repairs happen once: a repaired row no longer
// matches on the next start. The CO line, registration and access-list resets run every start.
#include "system/database_check.h"

#include <vector>

#include "apps/extcall/money.h"
#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "net/access_list.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

// The level is tested only after the caller has built the text, so costly texts are better guarded
// by the caller, as check_message_files does.
void log_line(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

str id_text(int id) { return str_format("%d", id); }

// Takes a copy of the ids before any work, so the callers can remove rows while they loop. An id
// may thus belong to a row that is already gone when its turn comes.
std::vector<int> row_ids(table const& t) {
  std::vector<int> ids;
  for (int id = t.first_row(); id != 0; id = t.next_row(id)) ids.push_back(id);
  return ids;
}

// The two arrays run in parallel: entry i of one belongs to entry i of the other. A new type needs
// an entry at the same place in both and a higher loop bound. An unknown type gives nullptr.
table* account_type_table(str const& type) {
  static table* const tables[] = {&extensions, &attendants, &callingcards, &hunts,       &hoots,
                                  &srvflags,   &ivrnodes,   &acds,         &conferences, &colines};
  static char const* const names[] = {"extensions",  "attendants", "callingcards", "hunts",
                                      "hoots",       "srvflags",   "ivrnodes",     "acds",
                                      "conferences", "colines"};
  for (int i = 0; i < 10; i++)
    if (type == names[i]) return tables[i];
  return nullptr;
}

// Only empty codes are filled, so a domain keeps the codes it has chosen. The refresh runs for
// every domain, changed or not.
void fill_star_codes() {
  static char const* const columns[] = {"code_connect", "code_seize", "code_unseize"};
  static char const* const codes[] = {"*601", "*602", "*603"};
  for (int id : row_ids(domains)) {
    for (int i = 0; i < 3; i++)
      if (domains.get(id, columns[i]).is_empty()) domains.set(id, columns[i], codes[i], true, true);
    refresh_domain_numbers(id, false);
  }
}

// An alias needs both its user and its domain. Each missing one is logged, but the alias is
// deleted once and skips the repairs below.
void check_aliases() {
  for (int id : row_ids(user_alias)) {
    str name = user_alias.get(id, "name");
    str user = user_alias.get(id, "user"), domain = user_alias.get(id, "domain");
    bool user_ok = users.has_row(user.to_int());
    bool domain_ok = domains.has_row(domain.to_int());
    if (!user_ok)
      log_line(0, str_format("User alias %s points to non-existing user %d: Removing alias.", name,
                             user.to_int()));
    if (!domain_ok)
      log_line(0, str_format("User alias %s points to non-existing domain %d: Removing alias.",
                             name, domain.to_int()));
    if (!user_ok || !domain_ok) {
      delete_user_alias(id);
      continue;
    }
    if (name.starts_with("tel:")) {
      // "tel:4930" becomes "+4930". This comes before the display text, which is then formatted
      // from the new name.
      name = str("+") + name.substr_from(4);
      user_alias.set(id, "name", name, true, true);
    }
    if (user_alias.get(id, "display").is_empty())
      user_alias.set(id, "display", format_number_for_display(domain.to_int(), name), true, true);
  }
}

// A file of zero length counts as absent.
bool file_has_content(str const& path) { return !read_file(path, true).is_empty(); }

// Old versions kept one personal greeting as "recordings/personal<account>.wav"; it becomes
// greeting "1". The old file goes only once the new one is written, so no greeting is lost.
void upgrade_personal_greeting(int account) {
  log_line(5, str_format("Upgrade personal greeting for user %s", user_address(account)));
  str old_path = str_format("recordings/personal%d.wav", account);
  str content = read_file(old_path, true);
  if (!content.is_empty()) {
    str path = personal_greeting_path(account, "1");
    set_extension_value(account, "personal_greetings", "1");
    set_extension_value(account, "personal", path);
    if (write_file(content, path))
      remove_file(old_path, true);
    else
      log_line(0,
               str_format("Database sanity check: Could not write %s, keeping %s", path, old_path));
  }
  // Replaces the old keyword "personal" with true or false, depending on whether a recorded name
  // exists. With the keyword gone, upgrade_extension does not come here again for this account.
  set_extension_value(account, "name_use",
                      file_has_content(recorded_name_path(account)) ? "true" : "false");
}

// Exact comparisons throughout: a value that is only the beginning of a keyword ("em", "m")
// is no old keyword.
void upgrade_extension(int account, int ext, int version) {
  str plan = extensions.get(ext, "dial_plan");
  // Moves the dial plan from the extension to the user row. Emptying the old column matters:
  // otherwise each start would overwrite a plan chosen later for the user.
  if (!plan.is_empty()) {
    users.set(account, "dial_plan", plan, true, true);
    extensions.set(ext, "dial_plan", str(), true, true);
  }
  // Applied again on every start: the macs and cells rows are rebuilt from the columns.
  set_extension_value(account, "mac", extension_value(account, "mac").to_upper());
  set_extension_value(account, "cell_dis", extension_value(account, "cell_dis"));
  // Applies to stores older than 2.0.4, which counts as 204, and only where no web password is
  // set.
  if (version < 204 && extensions.get(ext, "web_pass").is_empty())
    set_extension_value(account, "web_pass", extensions.get(ext, "password"));
  str mwi = extensions.get(ext, "mwi");
  // One old keyword stood for three choices: no message light, mail with the attachment, and
  // deletion afterwards. They are now stored separately.
  if (mwi == "em_att") {
    set_extension_value(account, "mwi", "false");
    set_extension_value(account, "email_vmail", "attach");
    set_extension_value(account, "vmail_option", "delete");
  } else if (mwi == "mwi") {
    set_extension_value(account, "mwi", "true");
  }
  if (extensions.get(ext, "name_use") == "personal") upgrade_personal_greeting(account);
}

// "10/30" becomes speed_limit "10" and delay "30". A limit without a slash, or with nothing after
// it, stays as it is. The delay is stored first, while the slash still marks the row as unsplit.
void split_acd_speed_limit(int acd) {
  str limit = acds.get(acd, "speed_limit");
  int slash = limit.find_char('/');
  if (slash < 0 || slash + 1 >= limit.length()) return;
  acds.set(acd, "delay", limit.substr_from(slash + 1), true, true);
  acds.set(acd, "speed_limit", limit.left(slash), true, true);
}

// Upgrades the accounts that have their detail row, then deletes those that cannot work: any
// account without its primary alias, and extensions and CO lines without a detail row.
// check_aliases must run first, so that an alias it removes counts as missing here.
void check_accounts(int version) {
  for (int id : row_ids(users)) {
    if (!users.has_row(id)) continue;  // gone with an earlier account
    str type = users.get(id, "type");
    int type_id = users.get(id, "id").to_int();
    if (type == "extensions" && extensions.has_row(type_id))
      upgrade_extension(id, type_id, version);
    if (type == "acds" && acds.has_row(type_id)) split_acd_speed_limit(type_id);
    bool keep = user_alias.has_row(users.get(id, "alias").to_int());
    if ((type == "extensions" && !extensions.has_row(type_id)) ||
        (type == "colines" && !colines.has_row(type_id)))
      keep = false;
    if (keep) continue;
    log_line(
        0, str_format("Database sanity check: Deleting user %d (%s)", id, users.get(id, "alias")));
    delete_user(id);
    // Follows delete_user so that the row and every alias pointing to it are gone whatever that
    // call leaves behind.
    users.remove_row(id);
    user_alias.remove_where("user", id_text(id));
  }
}

// No call survives a restart, so the columns of the running call are emptied on each line. A line
// then stays only if it has both an account and an existing trunk.
void check_co_lines() {
  for (int id : row_ids(colines)) {
    colines.set(id, "user", str(), false, true);
    colines.set(id, "ts", str(), false, true);
    colines.set(id, "call", str(), true, true);
    int account = users.find_pair("type", "colines", "id", id_text(id));
    if (account != 0 && trunks.has_row(colines.get(id, "trunk").to_int())) continue;
    log_line(0, str_format("Database sanity check: Deleting coline %d", id));
    if (account != 0) delete_user(account);
    // Deleting the account may have taken the line with it, so the row is checked again before it
    // is removed.
    if (colines.has_row(id)) {
      colines.remove_row(id);
      (void)colines.write_row(id, true);
    }
  }
}

// Adds the default source only to an empty table, so a list that already has entries is left
// alone. If no row can be made, the table stays empty.
void ensure_music_on_hold() {
  if (mohs.size() > 0) return;
  int id = mohs.new_row(false);
  if (id == 0) return;
  mohs.set(id, "name", "File moh.wav");
  mohs.set(id, "type", "file");
  mohs.set(id, "file", "moh.wav");
  // Holds the file name once more in the combined name and value form, so it must name the same
  // file as the column above.
  mohs.set(id, "string", join_name_value("file", "moh.wav"));
  (void)mohs.write_row(id, true);
}

void check_message_files() {
  for (int id : row_ids(messages)) {
    str name = messages.get(id, "filename");
    // A message without a file name is kept. One whose file is missing or empty is deleted.
    if (name.is_empty() || !read_file(name, true).is_empty()) continue;
    if (log_enabled(log_general, 2))
      log_message(log_general, 2,
                  str_format("Deleting message %d because the associated file %s is not present",
                             id, name));
    messages.remove_row(id);
    (void)messages.write_row(id, true);
  }
}

// Blank-separated words of a text (runs of blanks count as one).
std::vector<str> blank_words(str const& text) {
  std::vector<str> words;
  int i = 0, n = text.length();
  while (i < n) {
    while (i < n && text[i] == ' ') i++;
    int start = i;
    while (i < n && text[i] != ' ') i++;
    // Trailing blanks end in a run of length zero, which must not become a word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Works on the third word only, which must match an old year exactly: "A B 2007 C D" becomes "A B
// 2008 C D". The new years are not among the old ones, so the next start changes nothing. Runs of
// blanks shrink to one when a footer is rebuilt.
void raise_footer_year() {
  std::vector<str> words = blank_words(get_setting(setting::app_footer));
  if (words.size() < 3) return;
  char const* year = nullptr;
  if (words[2] == "2007" || words[2] == "2006")
    year = " 2008 ";
  else if (words[2] == "2005-2006" || words[2] == "2005-2007" || words[2] == "2005-2008")
    year = " 2005-2009 ";
  if (year == nullptr) return;
  str footer = words[0] + " " + words[1] + year;
  // The year text already ends with a blank, so the first word after it gets none.
  for (size_t i = 3; i < words.size(); i++) footer += (i == 3 ? str() : str(" ")) + words[i];
  (void)set_setting(setting::app_footer, footer, true);
}

// Copies values that were once set for the whole system into every domain, over whatever the
// domain holds. The settings are saved only if something was copied.
void move_obsolete_settings() {
  bool changed = false;
  if (record_setting_found) {
    for (int id : row_ids(domains)) {
      domains.set(id, "record_start", record_start_setting, false);
      domains.set(id, "record_end", record_end_setting, true, true);
    }
    changed = true;
  }
  if (!mailbox_call_setting.is_empty()) {
    for (int id : row_ids(domains))
      domains.set(id, "mailbox_call", mailbox_call_setting, true, true);
    changed = true;
  }
  if (changed) (void)save_settings();
}

// Splits the display name at its first word: "A B C" gives first name "A" and display name "B C".
// Rows that already have a first name are skipped, because a second split would take another word
// away.
void upgrade_from_1x() {
  if (extensions.size() > 0) log_line(0, "Upgrading from 1.x to 2.0");
  for (int id : row_ids(extensions)) {
    if (!extensions.get(id, "first_name").is_empty()) continue;
    std::vector<str> words = blank_words(extensions.get(id, "display_name"));
    str rest;
    for (size_t i = 1; i < words.size(); i++) rest += (i == 1 ? str() : str(" ")) + words[i];
    extensions.set(id, "first_name", words.empty() ? str() : words[0], false);
    extensions.set(id, "display_name", rest, true, true);
  }
  (void)set_setting(setting::version, "2.0.4", true);
}

}  // namespace

// "2.0.4" gives 200 + 0 + 4 = 204, and "4.0.0" gives 400. Parts after the third are ignored, and a
// part that is no number adds 0 but keeps its place. Values compare in release order as long as
// the second and third parts stay below 10.
int version_value(str const& text) {
  std::vector<str> parts = split_to_list(text, '.');
  int weights[3] = {100, 10, 1}, value = 0;
  for (size_t i = 0; i < parts.size() && i < 3; i++)
    if (parts[i].is_number()) value += parts[i].to_int() * weights[i];
  return value;
}

// Judges the text alone and touches no file. "recordings/a.wav" passes; "/etc/x", "a/../b" and
// anything with a backslash or a NUL character do not.
bool is_safe_data_path(str const& path) {
  if (path.is_empty() || path[0] == '/' || path.contains_char('\\') || path.contains_char('\0'))
    return false;
  for (str const& part : split_to_list(path, '/'))
    if (part.is_empty() || part == "." || part == "..") return false;
  return true;
}

// Removes the files listed for deletion. Rows with the context "record" and names that
// is_safe_data_path refuses keep their files, yet the final clear drops their rows as well, so the
// list starts empty after each start.
void wipe_listed_files() {
  for (int id : row_ids(wipers)) {
    if (wipers.get(id, "context") == "record") continue;
    str name = wipers.get(id, "name");
    if (!is_safe_data_path(name)) {
      log_line(2,
               str_format("Database sanity check: Not removing %s outside the data folder", name));
      continue;
    }
    remove_file(name, true);
  }
  wipers.clear();
}

// Works in the opposite direction to check_accounts: it looks for detail rows that no user row
// points to. The first name picks the table, the second is the type expected in the user row. An
// unknown table name does nothing.
void delete_orphan_accounts(str const& table_name, str const& type_name) {
  table* details = account_type_table(table_name);
  if (details == nullptr) return;
  for (int id : row_ids(*details)) {
    if (users.find_pair("id", id_text(id), "type", type_name) != 0) continue;
    log_line(0, str_format("Database sanity check: Deleting account %d (type %s)", id, type_name));
    details->remove_row(id);
    (void)details->write_row(id, true);
  }
}

// The order matters: aliases are checked before the accounts that need them, and accounts before
// the detail rows they may leave behind. A failure to write the index file is only logged.
void database_sanity_check() {
  if (!write_file(" ", "recordings/index.txt", 0644))
    log_line(2, "Database sanity check: Could not write recordings/index.txt");
  wipe_listed_files();
  // Read before any upgrade changes the setting, so check_accounts and the 1.x test both see the
  // version the store came with.
  int version = version_value(get_setting(setting::version));
  fill_star_codes();
  check_aliases();
  check_accounts(version);
  static char const* const types[] = {"extensions", "attendants", "callingcards",
                                      "hunts",      "hoots",      "srvflags",
                                      "ivrnodes",   "acds",       "conferences"};
  // CO lines are not in this list, because check_co_lines also has to look at their trunks.
  for (char const* type : types) delete_orphan_accounts(type, type);
  check_co_lines();
  ensure_music_on_hold();
  check_message_files();
  raise_footer_year();
  move_obsolete_settings();
  // This upgrade stores 2.0.4, so the next test reads the setting again and a 1.x store passes
  // through both upgrades in one start.
  if (version <= 199) upgrade_from_1x();
  // Releases before 4.0 wrote negative credits as the next integer below and a positive rest.
  if (version_value(get_setting(setting::version)) < 400) {
    // The version is raised to 4.0.0 right after, which counts as 400 and keeps the credits from
    // being converted twice.
    upgrade_legacy_credits();
    (void)set_setting(setting::version, "4.0.0", true);
  }
}

// Derives the stored number again from the number as displayed, by the rules of the entry's
// domain. Only entries whose result differs are written.
void refresh_address_book_numbers() {
  for (int id : row_ids(adrbook)) {
    str number = normalize_phone_number(adrbook.get(id, "domain").to_int(),
                                        adrbook.get(id, "display_number"));
    if (number != adrbook.get(id, "number")) adrbook.set(id, "number", number, true, true);
  }
}

void prepare_registrations_and_access_list() {
  for (int id : row_ids(registrations)) {
    // Only registrations with a date are dropped; those without one stay.
    if (registrations.get(id, "date").is_empty()) continue;
    registrations.remove_row(id);
    (void)registrations.write_row(id, true);
  }
  // Emptied along with the rows, so that no index entry points to a removed registration.
  regidx.clear();
  for (int id : row_ids(extensions))
    if (!extensions.get(id, "avail").is_empty()) extensions.set(id, "avail", str(), true, true);
  // Cleared before it is filled from the rows, so an entry whose row is gone does not linger. Only
  // the exact text "true" in the type column passes true; any other value counts as false.
  access_list_clear();
  for (int id : row_ids(accesslist))
    (void)access_list_set(parse_ip_address(accesslist.get(id, "adr")),
                          accesslist.get(id, "mask").to_int(),
                          accesslist.get(id, "type") == "true");
}
