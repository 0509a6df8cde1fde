/*
 * Replaces a file by writing a sibling temporary file and renaming it over the target, and removes
 * files, with failures logged by one helper. replace_file runs in a strict order: open, write,
 * optional fsync, close, rename, optional directory fsync. One ok flag carries the first failure
 * past the later steps to a single cleanup that unlinks the temporary.
 */
#include "store/file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"

namespace {

// Reads errno, so it must run straight after the failed call, before a close or unlink can
// overwrite it.
void log_failure(char const* what, std::string const& path) {
  if (!log_enabled(log_general, 0)) return;
  std::string text = std::string("Store: ") + what + " " + path + ": " + std::strerror(errno);
  log_message(log_general, 0, str(text.c_str()), str::null);
}

// Creates every directory on the way to the file; existing ones are passed over.
void make_parent_directories(std::string const& path) {
  // Starting at index 1 skips a root slash: "/a/b/f" creates "/a" and "/a/b". The mkdir results
  // are ignored because the open that follows reports a real problem.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte; empty
// content succeeds at once.
bool write_all(int fd, char const* p, size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, p, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

bool sync_directory_of(std::string const& path) {
  size_t slash = path.rfind('/');
  // Keeping the trailing slash turns "/f" into "/" instead of an empty name.
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string to_path(str const& path) {
  std::string text(path.data(), static_cast<size_t>(path.length()));
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

bool replace_file(str const& content, str const& path, bool sync) {
  std::string target = to_path(path);
  std::string temporary = target + replace_file_suffix;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The table's first file: create its directory on demand, not on every commit.
    make_parent_directories(target);
    fd = ::open(temporary.c_str(), flags, 0600);
  }
  if (fd < 0) {
    log_failure("Could not open for writing", temporary);
    return false;
  }
  bool ok = write_all(fd, content.data(), static_cast<size_t>(content.length()));
  if (!ok) log_failure("Could not write", temporary);
  if (ok && sync && ::fsync(fd) != 0) {
    log_failure("Could not flush", temporary);
    ok = false;
  }
  // Closes after a failure too, so the descriptor does not leak, but logs a close error only when
  // nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    log_failure("Could not close", temporary);
    ok = false;
  }
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    log_failure("Could not rename temporary file to", target);
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename has already taken effect here, so a failed directory flush is logged and the result
  // stays true.
  if (sync && !sync_directory_of(target)) log_failure("Could not flush directory of", target);
  return true;
}

bool remove_existing_file(str const& path) {
  std::string target = to_path(path);
  if (::unlink(target.c_str()) == 0 || errno == ENOENT) return true;
  log_failure("Cannot remove file", target);
  return false;
}
