#include "store/config_archive.h"

#include <unistd.h>

#include <vector>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "crypto/md5.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/tar_archive.h"

char const* const backup_directories[] = {
    "domain_alias",    "domains",    "trunks",       "user_alias",    "users",       "acds",
    "adrbook",         "attendants", "callingcards", "colines",       "conferences", "dial_plan",
    "dial_plan_entry", "extensions", "hoots",        "hunts",         "ivrnodes",    "lamps",
    "messages",        "mohs",       "regidx",       "registrations", "schedules",   "srvflags",
    "button_lists",    "buttons",    "pnp_parms",    "accesslist",    "recordings",
};
int const backup_directory_count = sizeof(backup_directories) / sizeof(backup_directories[0]);

namespace {

void log_config(str const& text) {
  if (log_enabled(log_general, 0)) log_message(log_general, 0, text);
}

// The member name with any leading "./" dropped (GNU tar -C dir . writes them).
str without_dot_prefix(str name) {
  while (name.length() >= 2 && name[0] == '.' && name[1] == '/') name = name.substr_from(2);
  return name;
}

// The backup directory that `name` starts with, followed by '/'; the length of that prefix, or
// 0 when none matches. Sets `recordings` when it is the recordings folder.
int backup_prefix(str const& name, bool& recordings) {
  for (int i = 0; i < backup_directory_count; i++) {
    str dir(backup_directories[i]);
    int n = dir.length();
    if (name.length() > n && name[n] == '/' && name.left(n) == dir) {
      recordings = i == backup_directory_count - 1;
      return n + 1;
    }
  }
  return 0;
}

// Checks every member before anything is removed.
bool check_members(std::vector<tar_member> const& members) {
  for (tar_member const& member : members) {
    if (restore_name_allowed(member.name)) continue;
    log_config(
        str_format("Configuration: Refusing the archive because its entry %s lies outside "
                   "the configuration",
                   str_arg(member.name)));
    return false;
  }
  return true;
}

bool write_members(std::vector<tar_member> const& members) {
  bool ok = true;
  for (tar_member const& member : members) {
    str name = without_dot_prefix(member.name);
    if (name.is_empty()) continue;  // the "./" entry itself
    if (member.directory) {
      clear_directory(name.left(name.length() - 1));
    } else if (!member.content.is_empty() && !write_file(member.content, name)) {
      ok = false;  // write_file has logged the reason
    }
  }
  return ok;
}

// The domains whose row file in the archive names no star code at all: a domain written by
// hand or by another program, which gets a new domain's codes like one created on the web. A row
// file names every code that is set, so a backup of a domain whose codes were switched off one
// by one still names the ones left on.
std::vector<int> domains_without_star_codes(std::vector<tar_member> const& members) {
  std::vector<int> ids;
  for (tar_member const& member : members) {
    str name = without_dot_prefix(member.name);
    if (member.directory || !name.starts_with("domains/") || name.length() <= 12 ||
        name.substr_from(name.length() - 4) != ".xml")
      continue;
    str stem = name.substr(8, name.length() - 12);
    int id = parse_row_id(stem.data(), stem.data() + stem.length());
    if (id > 0 && member.content.find(str("<code_")) < 0) ids.push_back(id);
  }
  return ids;
}

void restart_logic() {
  if (system_restart_hook != nullptr) {
    system_restart_hook();
    return;
  }
  load_settings();
  load_database();
}

}  // namespace

bool restore_name_allowed(str const& raw_name) {
  str name = without_dot_prefix(raw_name);
  if (name.is_empty()) return raw_name.length() == 2;  // "./"
  if (!tar_name_is_confined(name)) return false;
  bool directory = name[name.length() - 1] == '/';
  if (!directory && name == config_file_name) return true;
  bool recordings = false;
  str bare = directory ? name.left(name.length() - 1) : name;
  for (int i = 0; i < backup_directory_count; i++)
    if (bare.equals_bytes_cstr(backup_directories[i])) return directory;
  int prefix = backup_prefix(name, recordings);
  if (prefix == 0) return false;
  if (recordings) return true;
  // A table directory holds only its row files and "index.txt": no subdirectories.
  return !directory && name.find_char('/', prefix) < 0;
}

str configuration_backup_tar() {
  assert_locked(pbx_mutex, "configuration_backup_tar");
  tar_archive archive;
  archive.set_max_size(get_setting(setting::max_tar).to_int());
  bool complete = tar_add_disk_file(archive, config_file_name);
  for (int i = 0; i < backup_directory_count; i++) {
    bool ok = tar_add_tree(archive, str(backup_directories[i]));
    complete = complete && ok;
  }
  str result = tar_finish(archive);
  if (!complete || archive.incomplete || result.is_empty()) {
    log_config(
        str("Configuration: The backup is incomplete because it exceeds the size limit "
            "(max_tar) or holds an unreadable entry; no backup was made"));
    return str();
  }
  return result;
}

bool restore_configuration_archive(str const& text) {
  assert_locked(pbx_mutex, "restore_configuration_archive");
  if (text.is_empty()) {
    log_config(str("Configuration: No tar file specified"));
    return false;
  }
  std::vector<tar_member> members;
  str reason;
  if (!tar_read(text, members, reason)) {
    log_config(str_format("Configuration: %s; the configuration was not changed", str_arg(reason)));
    return false;
  }
  if (!check_members(members)) return false;
  std::vector<int> without_codes = domains_without_star_codes(members);
  clear_all_tables();
  remove_data_files(str("."));
  if (write_members(members)) {
    log_config(str("Configuration: Successfully loaded configuration"));
  } else {
    log_config(str("Configuration: Some files of the archive could not be written"));
  }
  syslog_write(str("Configuration restored from an archive"));
  // The tables in memory are empty now, so the logic restarts on whatever reached the disk.
  restart_logic();
  for (int id : without_codes)
    if (domains.has_row(id)) set_default_star_codes(id);
  return true;
}

bool restore_archive_tables(str const& text) {
  assert_locked(pbx_mutex, "restore_archive_tables");
  std::vector<tar_member> members;
  str reason;
  if (!tar_read(text, members, reason)) {
    log_config(str_format("Configuration: %s; the configuration was not changed", str_arg(reason)));
    return false;
  }
  if (!check_members(members)) return false;
  std::vector<str> held;
  for (tar_member const& member : members) {
    str name = without_dot_prefix(member.name);
    int slash = name.find_char('/');
    if (slash <= 0) continue;
    str dir = name.left(slash);
    bool seen = false;
    for (str const& d : held) seen = seen || d == dir;
    if (seen) continue;
    held.push_back(dir);
    find_table(dir).clear();
    remove_data_files(dir);
  }
  if (write_members(members)) {
    log_config(str("Configuration: Successfully loaded configuration"));
  } else {
    log_config(str("Configuration: Some files of the archive could not be written"));
  }
  // Only these tables changed: they are read again, the rest of the logic goes on.
  for (str const& dir : held) find_table(dir).load(dir);
  return true;
}

void remove_data_files(str const& dir) {
  for (directory_entry const& e : directory_entries(dir)) {
    if (e.is_directory) {
      if (!e.name.starts_with("audio_")) remove_data_files(e.path);
      continue;
    }
    int n = e.name.length();
    bool data = e.name.equals_bytes_cstr("index.txt") ||
                (n > 4 && (e.name.right(4) == ".xml" || e.name.right(4) == ".wav"));
    if (data) remove_file(e.path, true);
  }
}

void clear_directory(str const& dir) {
  for (directory_entry& e : directory_entries(dir)) {
    if (e.is_directory) {
      clear_directory(e.path);
      if (::rmdir(e.path.c_str()) != 0)
        log_config(str_format("Configuration: Cannot remove %s", str_arg(e.path)));
    } else {
      remove_file(e.path);
    }
  }
}

str builtin_default_configuration() {
  return str(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Config>"
      "<DeleteTable table=\"domains\"/>"
      "<DeleteTable table=\"domain_alias\"/>"
      "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
      "<Column name=\"display\">Local domain</Column></SetEntry>"
      "<SetEntry table=\"domain_alias\" row=\"1\"><Column name=\"domain\">1</Column>"
      "<Column name=\"name\">localhost</Column></SetEntry>"
      "</Config>");
}

void set_missing_passwords() {
  assert_locked(pbx_mutex, "set_missing_passwords");
  for (int account = users.first_row(); account != 0; account = users.next_row(account)) {
    if (!users.get_equals(account, "type", "extensions")) continue;
    int row = users.get_int(account, "id");
    if (row <= 0 || !extensions.has_row(row)) continue;
    bool sip = extensions.get_is_empty(row, "password");
    bool web = extensions.get_is_empty(row, "web_pass");
    if (!sip && !web) continue;
    if (sip) extensions.set(row, "password", random_text(12));
    if (web) extensions.set(row, "web_pass", random_text(12));
    (void)extensions.write_row(row, true);
    int alias = user_alias.find("user", str(account, 0));
    str name = alias == 0 ? str(account, 0) : user_alias.get(alias, "name");
    str domain = domains.get(users.get_int(account, "domain"), "name");
    log_config(str_format("Account %s@%s: SIP password %s, web password %s", name, domain,
                          extensions.get(row, "password"), extensions.get(row, "web_pass")));
  }
  if (get_setting(setting::pw_pass).is_empty()) {
    str password = random_text(12);
    if (set_setting(setting::pw_pass, md5_hex(password), false))
      log_config(str_format("Administrator %s: password %s", get_setting(setting::pw_user),
                            password));
  }
}

bool restore_default_configuration() {
  assert_locked(pbx_mutex, "restore_default_configuration");
  if (default_archive_name.is_empty()) {
    log_config(str("Cannot restore default configuration because there is no filename for this."));
    return false;
  }
  str text = read_file(default_archive_name, true);
  // An operator's own file says what he wants, passwords included; the default that comes
  // with the program must not give every installation the same ones.
  bool own_file = !text.is_empty();
  if (text.is_empty() && web_file_reader != nullptr) text = web_file_reader(default_archive_name);
  if (text.is_empty() && default_archive_name.equals_bytes_cstr("default.tar"))
    text = builtin_default_configuration();
  if (text.is_empty()) {
    log_config(
        str("Cannot restore default configuration because the default configuration "
            "cannot be found."));
    return false;
  }
  log_config(str("Restoring default configuration"));
  bool ok = true;
  if (text.starts_with("<?xml")) {
    apply_config_document(text);
  } else if (!own_file && domains.size() == 0) {
    ok = restore_archive_tables(text);
  } else {
    ok = restore_configuration_archive(text);
  }
  if (ok && !own_file) set_missing_passwords();
  // The domain of the default that comes with the program is a new domain: without the star
  // codes every created domain gets, none of its users could dial a feature.
  if (ok && !own_file)
    for (int id = domains.first_row(); id != 0; id = domains.next_row(id))
      if (domains.get_is_empty(id, "code_park") && domains.get_is_empty(id, "code_dnde"))
        set_default_star_codes(id);
  if (ok && !save_settings()) ok = false;
  // What is derived from the restored rows (name order, button owners, the memory-only cells)
  // is built again, as after a start.
  refresh_all_domains();
  return ok;
}
