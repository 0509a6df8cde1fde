#include "core/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lock.h"
#include "core/log.h"

// Serialises directory listings (held from opendir to closedir).
mutex list_directory_mutex;

namespace {

void log_failure(int level, char const* before, str const& path, char const* after) {
  if (!log_enabled(log_general, level)) return;
  str text(before);
  text += path;
  text += after;
  log_message(log_general, level, text);
}

// Writes all of [p, p + n), retrying short writes and interruptions.
bool write_all(int fd, char const* p, int64_t n) {
  while (n > 0) {
    ssize_t done = write(fd, p, size_t(n));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

// Reads up to n bytes, retrying short reads; the count read (less only at end of file or error).
int64_t read_all(int fd, char* p, int64_t n) {
  int64_t total = 0;
  while (total < n) {
    ssize_t done = read(fd, p + total, size_t(n - total));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    total += done;
  }
  return total;
}

// Files that report no size (/proc and the like): read in chunks to the end.
str read_unsized(int fd) {
  str result;
  char chunk[2048];
  for (;;) {
    ssize_t done = read(fd, chunk, sizeof chunk);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    result.append_bytes(chunk, int(done));
  }
  return result;
}

// Flushes the directory entry of `path` (after a rename) to the medium.
bool sync_directory_of(str const& path) {
  int32_t slash = -1;
  for (int32_t at = path.find_char('/'); at >= 0; at = path.find_char('/', at + 1)) slash = at;
  str directory = slash < 0 ? str(".") : path.left(slash + 1);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

str to_forward_slashes(str const& path) {
  str result = path;
  int length = path.length();
  char const* p = path.data();
  for (int i = 0; i < length; i++) {
    if (p[i] == '\\') result.set_char(i, '/');
  }
  return result;
}

void make_directories(str const& raw_path) {
  str path = to_forward_slashes(raw_path);
  str built = path.char_at(0) == '/' ? str("/") : str();
  str slash("/");
  for (int n = 0;; n++) {
    str word = path.word(n, slash);
    if (word.is_empty()) break;
    if (!built.is_empty() && !(built.length() == 1 && built.char_at(0) == '/')) {
      mkdir(built.c_str(), 0755);  // an existing directory is fine; the open reports the rest
      built += slash;
    }
    built += word;
  }
}

bool make_directory(str const& raw_path) {
  str path = to_forward_slashes(raw_path);
  make_directories(path);
  if (mkdir(path.c_str(), 0755) == 0) return true;
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

str read_file(str const& raw_path, bool silent) {
  if (raw_path.is_empty()) return str::null;
  str path = to_forward_slashes(raw_path);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return str::null;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    if (!silent) log_failure(0, "Could not fstat ", path, "");
    close(fd);
    return str::null;
  }
  str result;
  if (status.st_size > 0x7ffffff0) {
    if (!silent) log_failure(0, "Could not read ", path, " (too large)");
    result = str::null;
  } else if (status.st_size > 0) {
    int size = int(status.st_size);
    result = str(static_cast<void const*>(nullptr), size);
    if (read_all(fd, result.writable_data(), size) != size) {
      if (!silent) log_failure(0, "Could not read ", path, "");
      result = str::null;
    }
  } else {
    result = read_unsized(fd);
  }
  close(fd);
  return result;
}

bool write_file(str const& content, str const& raw_path, int mode, file_sync sync) {
  str path = to_forward_slashes(raw_path);
  str temporary = path + temporary_file_suffix;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = open(temporary.c_str(), flags, mode);
  if (fd < 0 && errno == ENOENT) {
    // The first file of its directory: create the directories on demand, not on every write.
    make_directories(path);
    fd = open(temporary.c_str(), flags, mode);
  }
  if (fd < 0) {
    log_failure(0, "Could not open ", path, " for writing");
    return false;
  }
  // Data first, then the rename: a crash leaves the old file or the whole new one. Without
  // sync this guards against a killed process, not against power loss, and spares the flash.
  bool written = write_all(fd, content.data(), content.length());
  if (written && sync == file_sync::flush && fsync(fd) != 0) written = false;
  if (close(fd) != 0) written = false;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    log_failure(0, "Could not write ", path, "");
    unlink(temporary.c_str());
    return false;
  }
  if (sync == file_sync::flush && !sync_directory_of(path))
    log_failure(0, "Could not flush the directory of ", path, "");
  return true;
}

bool append_file(str const& content, str const& raw_path, int mode) {
  str path = to_forward_slashes(raw_path);
  make_directories(path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    log_failure(0, "Could not open ", path, " for writing");
    return false;
  }
  bool written = write_all(fd, content.data(), content.length());
  if (close(fd) != 0) written = false;
  if (!written) log_failure(0, "Could not write ", path, "");
  return written;
}

bool rename_file(str const& old_path, str const& new_path) {
  str from = old_path;
  str to = new_path;
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (log_enabled(log_general, 1)) {
    str text("Cannot rename file ");
    text += old_path;
    text += str(" to ");
    text += new_path;
    log_message(log_general, 1, text);
  }
  return false;
}

bool remove_file(str const& path, bool silent) {
  str name = path;
  if (unlink(name.c_str()) == 0) return true;
  if (!silent) log_failure(1, "Cannot remove file ", path, "");
  return false;
}

bool remove_existing_file(str const& raw_path) {
  str path = to_forward_slashes(raw_path);
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  log_failure(0, "Cannot remove file ", path, "");
  return false;
}

int64_t file_size(str const& raw_path) {
  if (raw_path.is_empty()) return 0;
  str path = to_forward_slashes(raw_path);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return int64_t(status.st_size);
}

bool file_exists(str const& raw_path) {
  if (raw_path.is_empty()) return false;
  str path = to_forward_slashes(raw_path);
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

str list_directory(str const& raw_path, bool details) {
  str path = to_forward_slashes(raw_path);
  if (path.length() > 1 && path.char_at(path.length() - 1) == '/')
    path = path.left(path.length() - 1);
  list_directory_mutex.lock();
  DIR* directory = opendir(path.is_empty() ? "." : path.c_str());
  if (directory == nullptr) {
    list_directory_mutex.unlock();
    return str::null;
  }
  str listing;
  while (dirent* entry = readdir(directory)) {
    char const* name = entry->d_name;
    if ((name[0] == '.' && name[1] == 0) || (name[0] == '.' && name[1] == '.' && name[2] == 0))
      continue;
    listing += str(name);
    if (details) {
      str full = path;
      full += str("/");
      full += str(name);
      struct stat status {};
      bool found = lstat(full.c_str(), &status) == 0;
      char text[48];
      int n =
          snprintf(text, sizeof text, " %s %lld", found && S_ISDIR(status.st_mode) ? "dir" : "file",
                   found ? (long long)status.st_size : 0LL);
      listing.append_bytes(text, n);
    }
    listing.append_bytes("\r\n", 2);
  }
  closedir(directory);
  list_directory_mutex.unlock();
  return listing;
}

void str_memory_dump() {
  if (!write_file(str_memory_statistics(), str("dump/info.txt"))) return;
  // No str may be built, copied or dropped from here on: every string lock is held.
  str_lock();
  for (int size_class = 0; size_class < 16; size_class++) {
    for (str_block* block = str::block_size[size_class].blocks; block != nullptr;
         block = block->next_in_class) {
      if (block->owner == nullptr) continue;
      char name[64];
      snprintf(name, sizeof name, "dump/s%p-%02d.bin", static_cast<void*>(block),
               int(count_references(block->owner)));
      int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) continue;  // skipped silently
      (void)write_all(fd, block->bytes(), block->capacity);
      close(fd);
    }
  }
  str_unlock();
}

bool is_safe_path(str const& text) {
  str t = text.trim(" \t\r\n");
  if (t.is_empty() || t.contains_char('\0')) return false;
  int colon = t.find_char(':');
  if (colon >= 0 && colon + 1 < t.length()) return false;
  if (t[0] == '/' || t[0] == '\\' || t[0] == '.') return false;
  return t.find("..") < 0;
}

namespace {

// Deep enough for any real tree; a deeper one is left as it is below this level.
int const max_tree_depth = 64;

void empty_tree(str const& path, int depth) {
  str listing = list_directory(path, true);
  while (!listing.is_empty()) {
    str line = listing.pop_line();
    // "name dir size" or "name file size"; the name itself may hold blanks.
    int size_at = line.length() - 1;
    while (size_at >= 0 && line[size_at] != ' ') size_at--;
    int type_at = size_at - 1;
    while (type_at >= 0 && line[type_at] != ' ') type_at--;
    if (type_at <= 0) continue;
    str name = line.left(type_at), type = line.substr(type_at + 1, size_at - type_at - 1);
    str full = path + str("/") + name;
    if (type == "dir") {
      if (name[0] != '.' && depth < max_tree_depth) empty_tree(full, depth + 1);
    } else {
      (void)remove_file(full, true);
    }
  }
}

}  // namespace

void delete_directory_tree(str const& path) { empty_tree(to_forward_slashes(path), 0); }
