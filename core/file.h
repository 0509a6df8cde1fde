// Whole-file operations on `str` values: read, write (atomically), append, rename, remove,
// list, make directories. Paths are relative to the working directory unless absolute;
// backslashes in paths are taken as "/". Failures are reported by the result and logged in
// category 0. Any thread; only list_directory serialises (list_directory_mutex).
//
// Files are created mode 0600 (they may hold keys and passwords) unless a caller asks for
// another mode; directories 0755. The process umask still applies.
#pragma once

#include <cstdint>

#include "core/str.h"

// The file's bytes; str::null when it is missing or cannot be read (logged unless `silent`,
// except a missing file, which is never logged).
str read_file(str const& path, bool silent = false);

// Whether `write_file` flushes the new file and its directory entry to the medium (fsync).
enum class file_sync { none, flush };

// Suffix of the temporary file that `write_file` writes next to its target. One that is left
// behind was interrupted before its rename, so its target is intact and it can be removed.
constexpr char temporary_file_suffix[] = ".tmp";

// Replaces the file with `content`: writes "<path>.tmp" and renames it over the old one, so a
// crash at any moment leaves the old or the new content, never a mix. Creates missing parent
// directories. With `file_sync::flush` the data and the rename also survive a power loss, at
// the cost of a flash write. True when every byte reached the new file; false (logged) leaves
// the old file unchanged. Writers of one path must be serialised by the caller.
[[nodiscard]] bool write_file(str const& content, str const& path, int mode = 0600,
                              file_sync sync = file_sync::none);

// Appends `content` (creating the file and its directories when missing). Short writes are
// retried; true when every byte was written.
[[nodiscard]] bool append_file(str const& content, str const& path, int mode = 0600);

// Renames; false (and a log line) on failure.
bool rename_file(str const& old_path, str const& new_path);
// Removes a file; false on failure, logged unless `silent`.
bool remove_file(str const& path, bool silent = false);
// Removes a file; one that is not there counts as removed. False (logged) on other failures.
[[nodiscard]] bool remove_existing_file(str const& path);
// Creates every directory on the way to the path's last component (not the last one itself):
// "a/b/c" creates "a" and "a/b". Existing directories are passed over.
void make_directories(str const& path);
// Creates a directory and its parents (the last component too). True when it exists after.
bool make_directory(str const& path);
// Size in bytes, 0 on any failure.
int64_t file_size(str const& path);
// True when the path names an existing regular file.
bool file_exists(str const& path);
// One line per entry (not "." and ".."), each ending in CRLF: the name, or with `details` the
// name, " dir " or " file " and the size. str::null when the directory cannot be opened.
str list_directory(str const& path, bool details);
// True when a path may name a file below the working directory: not empty, no NUL byte, no
// ":" followed by more text, not beginning with "/", "\" or ".", and no "..".
bool is_safe_path(str const& text);
// Empties a directory tree of its files: every file (a symbolic link counts as one) below
// `path` is removed silently; directories, the given one included, stay, and a directory whose
// name begins with "." is left untouched with everything in it. A path that cannot be opened
// removes nothing.
void delete_directory_tree(str const& path);
// Diagnostic of the string storage: writes the statistics text to "dump/info.txt" and every
// block in use to "dump/s<address>-<handles>.bin" (its whole capacity), all mode 0600. Holds
// every string lock while it walks the blocks, so every string operation that needs one waits.
void str_memory_dump();
// The path with every backslash turned into "/"; shares storage when there is none.
str to_forward_slashes(str const& path);
