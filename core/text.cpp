#include "core/text.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

#include "core/log.h"
#include "core/str_format.h"

// ---- Text start, splitting and joining -----------------------------------------------------

int32_t text_start(str const& text) {
  char const* d = text.peek();
  int32_t n = text.length();
  int32_t i = 0;
  while (i < n && (d[i] == 0 || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == ' ')) i++;
  return i;
}

namespace {

template <class Add>
void for_each_piece(str const& text, char separator, Add add) {
  char const* d = text.peek();
  int32_t n = text.length();
  int32_t i = 0;
  while (i < n) {
    while (i < n && d[i] == separator) i++;
    int32_t start = i;
    while (i < n && d[i] != separator) i++;
    if (i > start) add(text.view(start, i));
  }
}

template <class Items>
str join_items(Items const& items) {
  str out;
  for (auto const& item : items) {
    if (!out.is_empty()) out.append_char(' ');
    out += item;
  }
  return out;
}

}  // namespace

std::vector<str> split_to_list(str const& text, char separator) {
  std::vector<str> out;
  for_each_piece(text, separator, [&](str const& piece) { out.push_back(piece); });
  return out;
}

std::set<str> split_to_set(str const& text, char separator) {
  std::set<str> out;
  for_each_piece(text, separator, [&](str const& piece) { out.insert(piece); });
  return out;
}

str join_list(std::vector<str> const& items) { return join_items(items); }
str join_set(std::set<str> const& items) { return join_items(items); }

// ---- Random values ---------------------------------------------------------------------------

namespace {

// Fills the buffer from the kernel; /dev/urandom when getrandom is missing. Without either the
// process cannot make safe tags or nonces, so it stops.
void kernel_random(void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t r = fd >= 0 ? read(fd, p, n) : -1;
    if (fd >= 0) close(fd);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    static char const message[] = "Random: no kernel random source, ending the process\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    syslog(LOG_CRIT, "Random: no kernel random source, ending the process");
    abort();
  }
}

// Each thread draws from its own buffer, refilled 4 KB at a time, so a random number costs no
// lock and rarely a system call: a call's tags, branches and keys take about 200 bytes, so a
// refill serves some twenty calls instead of one.
struct random_pool {
  unsigned char bytes[4096];
  int used = sizeof bytes;
};

// Draws of this many bytes or more (keys) are read from the kernel directly, not from the pool.
int32_t const pooled_draw_limit = 256;
thread_local random_pool pool;

// A forked child must not replay the bytes its parent has still to use.
void discard_pool_in_child() { pool.used = sizeof pool.bytes; }
int const atfork_registered = pthread_atfork(nullptr, nullptr, discard_pool_in_child);

void pool_bytes(unsigned char* out, int n) {
  while (n > 0) {
    if (pool.used == static_cast<int>(sizeof pool.bytes)) {
      kernel_random(pool.bytes, sizeof pool.bytes);
      pool.used = 0;
    }
    int take = static_cast<int>(sizeof pool.bytes) - pool.used;
    if (take > n) take = n;
    memcpy(out, pool.bytes + pool.used, static_cast<size_t>(take));
    memset(pool.bytes + pool.used, 0, static_cast<size_t>(take));  // used bytes do not linger
    pool.used += take;
    out += take;
    n -= take;
  }
}

}  // namespace

int random_number() {
  (void)atfork_registered;
  uint32_t v;
  pool_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return static_cast<int>(v & 0x7fffffffu);
}

str core_text::random_bytes(int32_t n) {
  if (n <= 0) return str();
  str out(nullptr, n);
  // Short draws (nonces, tags) come out of the thread's pool, which saves a system call per
  // value; a long one (a key) is read from the kernel directly rather than through the pool.
  if (n < pooled_draw_limit)
    pool_bytes(reinterpret_cast<unsigned char*>(out.writable_data()), n);
  else
    kernel_random(out.writable_data(), static_cast<size_t>(n));
  return out;
}

str random_text(int32_t n) {
  static char const alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n <= 0) return str();
  str out(nullptr, n);
  char* w = out.writable_data();
  int32_t i = 0;
  while (i < n) {
    unsigned char b;
    pool_bytes(&b, 1);
    if (b >= 252) continue;  // 252 = 7 x 36: keeps every character equally likely
    w[i++] = alphabet[b % 36];
  }
  return out;
}

// ---- Number texts, folding, wrapping ------------------------------------------------------------

str increment_number_text(str const& text) {
  str copy(text);
  for (int32_t i = copy.length() - 1; i >= 0; i--) {
    int c = copy.char_at(i);
    if (c == '9') {
      copy.set_char(i, '0');
      continue;
    }
    if (c >= '0' && c <= '8') {
      copy.set_char(i, static_cast<char>(c + 1));
      return copy;
    }
    return text;
  }
  return str("1") + copy;
}

str fold_long_lines(str const& text, int width) {
  if (width < 3) width = 3;  // narrower widths could never make progress
  str out;
  str rest(text);
  while (!rest.is_empty()) {
    // A rest of exactly `width` bytes fits: folding it would leave a continuation line
    // holding only blanks, which adds a blank to the value.
    if (rest.length() <= width) {
      out += rest;
      break;
    }
    int32_t cut = -1;
    for (int32_t k = width - 1; k >= 2; k--)
      if (rest.char_at(k) == ' ') {
        cut = k;
        break;
      }
    if (cut > 0) {
      out += rest.left(cut);
      out += str::crlf;
      rest = str::space + rest.substr_from(cut);
    } else {
      out += rest.left(width);
      out += str::crlf;
      rest = str(' ', 2) + rest.substr_from(width);
    }
  }
  return out;
}

namespace {

// Appends one input line (without its line end), wrapped.
void wrap_line(str line, int width, str& out) {
  int32_t indent = 0;
  while (line.char_at(indent) == ' ') indent++;
  int32_t continuation = indent;
  int b0 = line.char_at(indent), b1 = line.char_at(indent + 1);
  if ((b0 == '-' || b0 == 'o') && b1 == ' ') continuation = indent + 2;
  line = line.substr_from(indent);
  if (line.is_empty()) {
    out += str::crlf;
    return;
  }
  bool first = true;
  while (!line.is_empty()) {
    int32_t pad = first ? indent : continuation;
    first = false;
    out += str(' ', pad);
    int32_t len = line.length();
    int32_t pos = width - pad;
    while (pos > 0 && pos < len && line.char_at(pos) != ' ') pos--;
    if (pos <= 0) {
      if (log_enabled(log_general, 9))
        log_message(log_general, 9,
                    str_format("Warning: Line break for %s was not possible", line));
      pos = 0;
      while (pos < len && line.char_at(pos) != ' ') pos++;
    }
    if (pos > len) pos = len;
    out += line.left(pos).trim(str::lws);
    out += str::crlf;
    line = line.substr_from(pos).trim(str::lws);
  }
}

}  // namespace

str wrap_text(str const& text, int width) {
  str out;
  str rest(text);
  while (!rest.is_empty()) wrap_line(rest.pop_line(), width, out);
  return out;
}

str strip_trailing_slash(str const& text) {
  int last = text.char_at(text.length() - 1);
  if (last == '/' || last == '\\') return text.left(text.length() - 1);
  return text;
}

// Blanks and tabs, an optional '+', an optional '-', digits (wrapping around); 0 without digits.
int decimal_in(unsigned char const* p, unsigned char const* end) {
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  if (p < end && *p == '+') p++;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  unsigned value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) value = value * 10 + unsigned(*p - '0');
  return negative ? int(0u - value) : int(value);
}

str own_text(str const& text) {
  return text.is_empty() ? str() : str(text.data(), text.length());
}

void pack_texts(std::initializer_list<str*> fields) {
  str all;
  for (str* field : fields) all += *field;
  all = own_text(all);
  int32_t at = 0;
  for (str* field : fields) {
    int32_t n = field->length();
    *field = n > 0 ? all.substr(at, n) : str();
    at += n;
  }
}
