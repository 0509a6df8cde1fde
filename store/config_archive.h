// The configuration archive: the whole configuration (settings file, the directory of every
// configuration table, the recordings) as one tar archive for backup and restore, and the
// default configuration restored at the first start.
//
// Backup and restore run on the control half with pbx_mutex held by the caller (at the first
// start, before the worker threads exist). A restore replaces every configuration file in the
// working directory and restarts the logic through `system_restart_hook`.
#pragma once

#include "core/str.h"

// The directories of a backup, relative to the working directory, in archive order; the table
// directories first, "recordings" last.
extern char const* const backup_directories[];
extern int const backup_directory_count;

// The complete backup archive, bounded by setting `max_tar` ("0" means no limit). The empty
// text (logged) when anything had to be left out: a partial archive is never handed out as a
// backup. The caller holds pbx_mutex.
str configuration_backup_tar();

// Restores a configuration from an archive text. The whole archive is checked first (headers,
// sizes, and names confined to the table directories, the settings file and "recordings"); a
// faulty archive is refused with a log line and nothing on disk or in memory changes. Then the
// tables are emptied, the data files removed, the archive's files written and the logic
// restarted. True when the archive was accepted. The caller holds pbx_mutex.
[[nodiscard]] bool restore_configuration_archive(str const& text);

// Restores the default configuration named by `default_archive_name`: that file in the working
// directory, else the web server's file of that name (the built-in "default.tar": one domain,
// two extensions, a dial plan), else (for "default.tar") the built-in Config document. A text
// beginning with "<?xml" is applied as a Config document, anything else as an archive; the
// settings are saved afterwards. A default that is not the operator's own file gets random
// passwords (set_missing_passwords), and while no domain exists (the first start) it replaces
// only the tables it holds, so rows placed in the data folder before the first start stay.
// False (logged) when nothing was restored. The caller holds pbx_mutex.
[[nodiscard]] bool restore_default_configuration();

// Gives every extension whose SIP or web password is empty a random one, and the administrator
// (setting `pw_pass`) one when it has none, each logged ("Account 100@localhost: SIP password
// ..., web password ...", "Administrator admin: password ...") for the operator's first login.
// Part of every default restore. The caller holds pbx_mutex.
void set_missing_passwords();

// The same as restore_configuration_archive for the tables that the archive holds, which are
// read again; every other table and file stays as it is and the logic is not restarted. The
// caller holds pbx_mutex.
[[nodiscard]] bool restore_archive_tables(str const& text);

// The built-in default configuration, a Config document.
str builtin_default_configuration();

// The removal walks of a restore. remove_data_files removes every ".xml", ".wav" and "index.txt"
// file below `dir`, passing over the "audio_*" directories; clear_directory removes everything
// below `dir` (failures logged, the walk goes on).
void remove_data_files(str const& dir);
void clear_directory(str const& dir);

// True when a restore may write the member `name` (after a leading "./" is dropped): the
// settings file, a table directory or a file directly in one, or anything below "recordings".
bool restore_name_allowed(str const& name);
