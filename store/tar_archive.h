// The exchange's own small tar writer and reader, for the configuration backup and the domain
// archive. Archives are whole texts in memory, in the classic (pre-POSIX, "v7") layout: a
// 512-byte header per entry, the content padded with zero bytes to a multiple of 512, and two
// zero blocks at the end. GNU tar and Python's tarfile read what we write; we read what they
// write in the v7 and ustar formats, as long as every name fits the 100-byte name field.
//
// Nothing here takes a lock or touches global state except the log and, for the tree walk, the
// file system; any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/str.h"

// Content type under which archives are served for download.
extern str const tar_content_type;  // "application/x-tar"

// Longest entry name the reader accepts: the name field is 100 bytes, and a name is only read
// back when a zero byte ends it within the first 99 of them.
constexpr int tar_max_name = 98;
// Largest content we read or write: a `str` holds at most 2^31 - 1 bytes.
constexpr int64_t tar_max_content = 0x7fffffffLL - 1024;

// An archive being written. Owned by the caller for one backup or export; dropped after
// tar_finish.
class tar_archive {
public:
  str data;              // the archive bytes so far
  int64_t mtime;         // written into every header, seconds since 1970
  int64_t max_size = 0;  // size limit in bytes; 0 means none
  // Set when an entry was left out (over the limit, a name too long for the header, an
  // unreadable file). An archive with a gap must not be taken for a complete backup.
  bool incomplete = false;

  tar_archive();
  void set_max_size(int64_t n) { max_size = n; }
};

// One entry of a directory on disk, as the tree walks see it.
struct directory_entry {
  str name;
  str path;           // the directory, "/" and the name
  bool is_directory;  // listed as a directory
};
// The entries of `dir` in listing order (list_directory with details); none when it cannot be
// listed. Names are taken up to the first blank.
std::vector<directory_entry> directory_entries(str const& dir);

// Appends one file entry. False (logged) when the name does not fit the header or the entry
// would pass the size limit; nothing is appended then and the archive is marked incomplete.
[[nodiscard]] bool tar_add_file(tar_archive& archive, str const& name, str const& content);
// Appends one directory entry named `path` + "/"; the same failures as tar_add_file.
[[nodiscard]] bool tar_add_directory(tar_archive& archive, str const& path);
// Archives a file from disk under its path. Empty and missing files are never archived (true).
[[nodiscard]] bool tar_add_disk_file(tar_archive& archive, str const& path);
// The directory entry of `dir`, then every file below it, recursively, in listing order. A
// missing directory still gets its entry. False when any entry was left out.
[[nodiscard]] bool tar_add_tree(tar_archive& archive, str const& dir);
// The archive with its two end blocks; the empty text when the end blocks would pass the limit.
str tar_finish(tar_archive& archive);

// Exactly `width` octal digits of `value` (taken as unsigned, low digits kept).
str tar_octal(uint64_t value, int width);
// The checksum field of a 512-byte header: six octal digits and a zero byte (the caller keeps
// the blank at byte 155).
str tar_checksum(char const* header);

// Reading. The name of a header block; empty when unreadable (no zero byte within the first 99
// bytes, or a byte outside 0x21..0x7E before it).
str tar_entry_name(char const* block);
// Value of a text of octal digits: 0 for none, -1 when any byte is not 0 to 7.
int64_t tar_parse_octal(char const* p, char const* end);

// One entry of an archive as read. `content` shares the archive text's storage.
struct tar_member {
  str name;        // as stored; a directory's name ends in "/"
  bool directory;  // type "5" (or an old-style entry whose name ends in "/")
  str content;     // empty for a directory
};

// Reads a whole archive and checks every header before the caller acts on any of it: readable
// names, octal sizes within the text and below 2 GiB, only file and directory entries, no ustar
// name prefix, no partial block at the end, and at least one entry. False with the
// reason in `reason` (a sentence for the log) on the first fault; `members` then holds the
// entries before it.
[[nodiscard]] bool tar_read(str const& text, std::vector<tar_member>& members, str& reason);

// Reads an archive into a map from entry name to content (files only). False (logged) when the
// archive is damaged or holds a directory; the map keeps the entries read before the fault.
[[nodiscard]] bool tar_unpack(str const& text, std::map<str, str>& files);

// True when a member name is a relative path without empty, "." or ".." components (a
// directory's trailing "/" allowed), so it cannot reach outside the directory it is unpacked in.
bool tar_name_is_confined(str const& name);
