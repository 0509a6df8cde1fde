// Crash-safe replacement of whole files for the object store and the settings file.
//
// The new content goes to "<path>.tmp" first and is renamed over the path, so a process killed at
// any point leaves either the old file or the new one, never a torn mixture. With sync, the data
// and the directory entry are flushed to the medium as well (fsync), which protects against power
// loss at the cost of a flash write; the settings file uses it, row files do not.
//
// Any thread may call these; writers of the same path must be serialised by the caller (the
// tables by `pbx_mutex`, the settings file by `settings_mutex`).
#pragma once

#include "core/str.h"

// Writes `content` to `path` through a temporary file and a rename, creating missing parent
// directories. Files are created mode 0600: row files and the settings file hold passwords. False
// (logged "Store: ...") when any step failed; the old file is then unchanged.
[[nodiscard]] bool replace_file(str const& content, str const& path, bool sync);

// Removes a file; a file that is not there counts as removed. False (logged) on other failures.
[[nodiscard]] bool remove_existing_file(str const& path);

// Suffix of the temporary files that `replace_file` leaves behind when it is interrupted.
constexpr char replace_file_suffix[] = ".tmp";
