#include "store/tar_archive.h"

#include <cstring>

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"

str const tar_content_type("application/x-tar");

namespace {

constexpr int block_size = 512;

void log_tar(char const* text) {
  if (log_enabled(log_web, 5)) log_message(log_web, 5, str(text));
}

// Copies the octal digits of `value` followed by a zero byte into a header field.
void put_octal(char* field, uint64_t value, int digits) {
  str text = tar_octal(value, digits);
  std::memcpy(field, text.data(), static_cast<size_t>(digits));
  field[digits] = '\0';
}

// Appends one header (and the content with its padding). The caller has checked name and limit.
void append_entry(tar_archive& archive, str const& name, str const& content, bool directory) {
  char header[block_size] = {};
  std::memcpy(header, name.data(), static_cast<size_t>(name.length()));
  std::memcpy(header + 100, directory ? "0040755" : "0100644", 8);
  put_octal(header + 108, 500, 7);
  put_octal(header + 116, 100, 7);
  put_octal(header + 124, static_cast<uint64_t>(content.length()), 11);
  put_octal(header + 136, static_cast<uint64_t>(archive.mtime), 11);
  header[156] = directory ? '5' : '0';
  std::memset(header + 148, ' ', 8);
  str sum = tar_checksum(header);
  std::memcpy(header + 148, sum.data(), 7);
  archive.data.append_bytes(header, block_size);
  if (content.is_empty()) return;
  archive.data.append_bytes(content.data(), content.length());
  int rest = content.length() % block_size;
  if (rest != 0) archive.data += str('\0', block_size - rest);
}

// True when the entry fits; otherwise logs, marks the archive and returns false.
bool entry_fits(tar_archive& archive, str const& name, int64_t content_length) {
  if (name.length() > tar_max_name || name.is_empty()) {
    if (log_enabled(log_web, 2))
      log_message(log_web, 2,
                  str_format("tar: Cannot add %s because the name is longer than %d bytes",
                             str_arg(name), tar_max_name));
    archive.incomplete = true;
    return false;
  }
  int64_t after = static_cast<int64_t>(archive.data.length()) + content_length + block_size;
  if ((archive.max_size > 0 && archive.max_size < after) || after > tar_max_content) {
    log_tar("tar: Cannot add file because it would exceed the total size");
    archive.incomplete = true;
    return false;
  }
  return true;
}

bool all_zero(char const* p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i] != '\0') return false;
  return true;
}

bool fail(str& reason, char const* text) {
  reason = str(text);
  return false;
}

}  // namespace

tar_archive::tar_archive() : mtime(now_seconds()) {}

str tar_octal(uint64_t value, int width) {
  str out('0', width);
  char* p = out.writable_data();
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  return out;
}

str tar_checksum(char const* header) {
  unsigned sum = 0;
  for (int i = 0; i < block_size; i++) sum += static_cast<unsigned char>(header[i]);
  str out = tar_octal(sum, 6);
  out += '\0';
  return out;
}

bool tar_add_file(tar_archive& archive, str const& name, str const& content) {
  if (!entry_fits(archive, name, content.length())) return false;
  append_entry(archive, name, content, false);
  return true;
}

bool tar_add_directory(tar_archive& archive, str const& path) {
  str name = path + str("/");
  if (!entry_fits(archive, name, 0)) return false;
  append_entry(archive, name, str(), true);
  return true;
}

bool tar_add_disk_file(tar_archive& archive, str const& path) {
  str content = read_file(path);
  if (content.is_empty()) return true;
  return tar_add_file(archive, path, content);
}

std::vector<directory_entry> directory_entries(str const& dir) {
  std::vector<directory_entry> entries;
  str listing = list_directory(dir, true);
  for (int i = 0;; i++) {
    str line = listing.line(i);
    if (line.is_empty()) break;
    str name = line.field(0, ' ');
    if (name.is_empty()) continue;
    entries.push_back({name, str_format("%s/%s", str_arg(dir), str_arg(name)),
                       line.field(1, ' ').equals_bytes_cstr("dir")});
  }
  return entries;
}

bool tar_add_tree(tar_archive& archive, str const& dir) {
  bool complete = tar_add_directory(archive, dir);
  for (directory_entry const& e : directory_entries(dir)) {
    bool ok = e.is_directory ? tar_add_tree(archive, e.path) : tar_add_disk_file(archive, e.path);
    complete = complete && ok;
  }
  return complete;
}

str tar_finish(tar_archive& archive) {
  int64_t after = static_cast<int64_t>(archive.data.length()) + 2 * block_size;
  if (archive.max_size > 0 && archive.max_size < after) {
    log_tar("tar: Cannot finish the archive because it would exceed the total size");
    archive.incomplete = true;
    return str();
  }
  str out = archive.data;
  out += str('\0', 2 * block_size);
  return out;
}

str tar_entry_name(char const* block) {
  for (int i = 0; i < 99; i++) {
    unsigned char c = static_cast<unsigned char>(block[i]);
    if (c == 0) return i == 0 ? str() : str(block, i);
    if (c < 0x21 || c > 0x7e) return str();
  }
  return str();
}

int64_t tar_parse_octal(char const* p, char const* end) {
  int64_t value = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '7') return -1;
    value = value * 8 + (*p - '0');
  }
  return value;
}

bool tar_name_is_confined(str const& name) {
  if (name.is_empty() || name[0] == '/') return false;
  int n = name.length();
  if (name[n - 1] == '/') n--;
  char const* p = name.data();
  int start = 0;
  for (int i = 0; i <= n; i++) {
    if (i < n && p[i] != '/') continue;
    int len = i - start;
    if (len == 0) return false;
    if (len == 1 && p[start] == '.') return false;
    if (len == 2 && p[start] == '.' && p[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

namespace {

// Reads the header at `p` (a full block that is not all zero) into `member`; `content_length`
// receives the size and the header is checked against the bytes that follow it.
bool read_header(char const* p, int64_t available, tar_member& member, int64_t& content_length,
                 str& reason) {
  member.name = tar_entry_name(p);
  if (member.name.is_empty()) return fail(reason, "This is not a tar file");
  // ustar: a name longer than 100 bytes continues in the prefix field, which we do not join.
  if (std::memcmp(p + 257, "ustar", 5) == 0 && p[345] != '\0')
    return fail(reason, "Tar entry names longer than 98 bytes are not supported");
  int64_t size = tar_parse_octal(p + 124, p + 135);
  if (size < 0) return fail(reason, "This is not a tar file");
  if (size > tar_max_content) return fail(reason, "Tar entry larger than 2 GiB");
  if (size > available) return fail(reason, "Tar file is truncated");
  char type = p[156];
  bool slash = member.name[member.name.length() - 1] == '/';
  if (type == '5' || ((type == '0' || type == '\0') && slash && size == 0)) {
    if (size != 0 || !slash) return fail(reason, "Tar directory entry is malformed");
    member.directory = true;
  } else if (type == '0' || type == '\0') {
    if (slash) return fail(reason, "Tar file entry is malformed");
    member.directory = false;
  } else {
    return fail(reason, "Tar entry is neither a file nor a directory");
  }
  content_length = size;
  return true;
}

}  // namespace

bool tar_read(str const& text, std::vector<tar_member>& members, str& reason) {
  char const* begin = text.data();
  int64_t length = text.length();
  int64_t at = 0;
  while (at < length) {
    if (length - at < block_size) return fail(reason, "Tar file is truncated");
    char const* p = begin + at;
    at += block_size;
    // End blocks, and stray zero blocks between entries, carry nothing.
    if (all_zero(p, block_size)) continue;
    tar_member member;
    int64_t size = 0;
    if (!read_header(p, length - at, member, size, reason)) return false;
    if (size > 0)
      member.content = text.substr(static_cast<int32_t>(at), static_cast<int32_t>(size));
    at += (size + block_size - 1) / block_size * block_size;
    if (at > length) return fail(reason, "Tar file is truncated");
    members.push_back(member);
  }
  if (members.empty()) return fail(reason, "Tar file holds no entries");
  return true;
}

bool tar_unpack(str const& text, std::map<str, str>& files) {
  std::vector<tar_member> members;
  str reason;
  bool ok = tar_read(text, members, reason);
  for (tar_member const& member : members) {
    if (member.directory) {
      reason = str("Can not read tar file");
      ok = false;
      break;
    }
    files[member.name] = member.content;
  }
  if (!ok && log_enabled(log_general, 0))
    log_message(log_general, 0, str_format("Configuration: %s", str_arg(reason)));
  return ok;
}
